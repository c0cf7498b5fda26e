"""The pass as a whole: the class, its methods and parameters, construction and
configuration, run, and the post-order walk with the order and gates of its
per-node steps."""

import re

import pytest

import tarn.passes.cpp_mapping as cpp_mapping
from tarn import ir
from tarn.passes.base import BasePass, PassStage
from tarn.passes.cpp_mapping import CONVERTIBLE_NODE_TYPES, CppMappingPass
from mapping_helpers import attach, function, mapped, name_node, names, nodes, typed

DEFAULT_KINDS = {
    "property", "parameter", "function", "method", "call", "name", "constant", "attribute",
    "subscript", "binop", "bin_op", "unaryop", "unary_op", "compare", "conditional", "list",
    "dict", "tuple", "set", "list_comp", "set_comp", "dict_comp", "lambda", "await", "assign",
    "return",
}

# Method, then its parameters after self, in the order the class defines them.
METHODS = [
    ("__init__", "config=None"),
    ("run", "ir_module, context"),
    ("_postorder_convert", "node, ir_module"),
    ("_process_iter_call_type", "node, ir_module"),
    ("_should_convert_node", "node"),
    ("_convert_node_type", "node, ir_module"),
    ("_convert_loop_var_types", "node, ir_module"),
    ("_analyze_lambda_capture_strategy", "node, ir_module"),
    ("_fix_assignment_target_type", "node, ir_module"),
    ("_mark_shared_ptr_variables", "func_node, ir_module"),
    ("_collect_shared_ptr_variables", "func_node"),
    ("_is_nested_function_of", "nested_func, outer_func"),
    ("_mark_assignment_nodes_for_shared_ptr", "func_node, shared_ptr_vars"),
    ("_fix_stack_lambda_references", "node, ir_module"),
    ("_determine_capture_strategy", "cpp_type, type_info"),
    ("_determine_capture_strategy_with_dataflow",
     "cpp_type, type_info, closure_usage, var_name='', node=None"),
    ("_determine_capture_strategy_with_traits", "cpp_type, type_info, node=None"),
    ("_determine_lambda_usage_mode", "node"),
    ("_analyze_nested_function_capture_strategy", "node, ir_module"),
    ("_is_nested_function", "func_node"),
    ("_determine_nested_function_storage_mode", "node, ir_module"),
    ("_get_containing_function", "node"),
    ("_convert_async_state_vars", "func_node"),
]

STEPS = [
    "_analyze_lambda_capture_strategy", "_analyze_nested_function_capture_strategy",
    "_process_iter_call_type", "_should_convert_node", "_convert_node_type",
    "_convert_loop_var_types", "_fix_assignment_target_type", "_mark_shared_ptr_variables",
    "_fix_stack_lambda_references", "_convert_async_state_vars",
]


def parameters(method):
    """The parameters after self as written in the signature, types dropped."""
    signature = method.__doc__.splitlines()[0]
    inside = signature[signature.index("(") + 1 : signature.rindex(")")]
    params = [re.sub(r": object \| None", "", p.strip()) for p in inside.split(", ")]
    return ", ".join(p.replace(" = ", "=") for p in params[1:])


class LoggingPass(CppMappingPass):
    """Records every step the walk calls, with the node it was called for."""

    def __init__(self, config=None):
        super().__init__(config)
        self.log = []

    def _postorder_convert(self, node, ir_module):
        self.log.append(("_postorder_convert", node))
        return super()._postorder_convert(node, ir_module)


def _logged(step):
    def method(self, *args):
        self.log.append((step, args[0]))
        return getattr(CppMappingPass, step)(self, *args)

    return method


for _step in STEPS:
    setattr(LoggingPass, _step, _logged(_step))


def steps_of(log, node):
    return [step for step, seen in log if seen is node]


def test_class():
    assert issubclass(CppMappingPass, BasePass)
    assert CppMappingPass.name == "cpp_mapping"
    assert CppMappingPass.stage is PassStage.POST_ANALYSIS
    assert list(vars(CppMappingPass())) == ["config", "convertible_node_types"]
    assert callable(cpp_mapping.get_expression_value_category)


def test_methods_and_parameters():
    defined = [name for name in vars(CppMappingPass) if callable(getattr(CppMappingPass, name))]
    assert defined == [name for name, _ in METHODS]
    for name, expected in METHODS:
        assert parameters(getattr(CppMappingPass, name)) == expected, name


def test_default_node_types():
    assert type(CONVERTIBLE_NODE_TYPES) is set
    assert CONVERTIBLE_NODE_TYPES == DEFAULT_KINDS and len(CONVERTIBLE_NODE_TYPES) == 26


@pytest.mark.parametrize(
    "config",
    [None, {}, {"other": 1}, {"convertible_node_types": None},
     {"convertible_node_types": []}, {"convertible_node_types": ""},
     {"convertible_node_types": 0}],
)
def test_default_set_is_shared(config):
    pass_ = CppMappingPass(config)
    assert pass_.convertible_node_types is CONVERTIBLE_NODE_TYPES
    assert CppMappingPass().convertible_node_types is pass_.convertible_node_types


@pytest.mark.parametrize(
    "value, expected",
    [(["call", "name"], {"call", "name"}), ({"call", "list"}, {"call", "list"}),
     ({"name": 1}, {"name"}), ("call", {"c", "a", "l"}), (("x",), {"x"})],
)
def test_configured_set_replaces_default(value, expected):
    config = {"convertible_node_types": value, "ignored": True}
    pass_ = CppMappingPass(config)
    assert pass_.convertible_node_types == expected and type(pass_.convertible_node_types) is set
    assert pass_.convertible_node_types is not value
    assert pass_.config is config
    if isinstance(value, list):
        value.append("assign")
        assert pass_.convertible_node_types == expected


def test_configured_set_drives_conversion():
    module = mapped("x = 1\ny = x\n", config={"convertible_node_types": ["name"]})
    assert [n.extension_params.get("cpp_type") for n in names(module, "x")] == ["int64_t"] * 2
    constant = nodes(module, ir.IRConstant)[0]
    assert "cpp_type" not in constant.extension_params


@pytest.mark.parametrize("config", [["a"], "text", 3])
def test_config_must_be_a_mapping(config):
    with pytest.raises(TypeError, match="config"):
        CppMappingPass(config)


def test_uniterable_node_types_refused():
    with pytest.raises(TypeError):
        CppMappingPass({"convertible_node_types": 5})


def test_config_by_keyword_and_identity():
    given = {"convertible_node_types": ["name"]}
    assert CppMappingPass(config=given).config is given
    empty = {}
    assert CppMappingPass(empty).config == {} and CppMappingPass(empty).config is not empty


def test_run_returns_the_module_and_visits_it_last():
    module = ir.IRModule()
    pass_ = LoggingPass()
    assert pass_.run(module, object()) is module
    assert steps_of(pass_.log, module) == [
        "_postorder_convert", "_analyze_lambda_capture_strategy",
        "_analyze_nested_function_capture_strategy", "_should_convert_node",
        "_convert_loop_var_types", "_fix_assignment_target_type",
    ]


def test_steps_in_order_children_first():
    module = typed("def f(a: int):\n    b = [a + 1]\n    return iter(b)\n")
    pass_ = LoggingPass()
    pass_.run(module, None)
    func = function(module, "f")
    assign = nodes(module, ir.IRAssign)[0]
    call = nodes(module, ir.IRCall)[0]
    # An assignment gets every per-node step; the conversion only when admitted.
    assert steps_of(pass_.log, assign) == [
        "_postorder_convert", "_analyze_lambda_capture_strategy",
        "_analyze_nested_function_capture_strategy", "_should_convert_node",
        "_convert_node_type", "_convert_loop_var_types", "_fix_assignment_target_type",
        "_fix_stack_lambda_references",
    ]
    assert steps_of(pass_.log, call)[3] == "_process_iter_call_type"
    # Every step of a node comes after all steps of the nodes below it, except
    # the function-level fix-up that the enclosing function runs over them.
    position = {}
    for index, (step, node) in enumerate(pass_.log):
        if step != "_fix_stack_lambda_references":
            position[id(node)] = index
    for node in module.walk():
        for child in node.get_child_nodes():
            first_of_parent = next(
                i for i, (step, seen) in enumerate(pass_.log)
                if seen is node and step != "_postorder_convert"
            )
            assert position[id(child)] < first_of_parent
    # The function-level work: promotion, the fix-up over f.walk(), no async step.
    tail = [(step, node) for step, node in pass_.log if node is func or step in STEPS[7:]]
    level = [entry for entry in tail if entry[0] in STEPS[7:]]
    assert level[0] == ("_mark_shared_ptr_variables", func)
    assert [node for step, node in level[1:]] == list(func.walk())
    assert "_convert_async_state_vars" not in [step for step, _ in pass_.log]


def test_async_function_gets_state_step():
    module = typed("async def f():\n    return 1\n")
    pass_ = LoggingPass()
    pass_.run(module, None)
    assert steps_of(pass_.log, function(module, "f"))[-1] == "_convert_async_state_vars"


def call_node(func, args, node_type=None):
    call = ir.IRCall()
    attach(call, func=func, args=args)
    if node_type:
        call.node_type = node_type
    return call


class NotACall(ir.IRExpr):
    node_type = "call"

    def get_func_name(self):
        return "iter"


@pytest.mark.parametrize(
    "make, typed_",
    [
        (lambda: call_node(name_node("iter"), [name_node("x")]), True),
        (lambda: call_node(name_node("iter"), [name_node("x"), name_node("s")]), True),
        (lambda: call_node(name_node("iter"), []), False),
        (lambda: call_node(name_node("next"), [name_node("x")]), False),
        (lambda: call_node(name_node("iter"), [name_node("x")], node_type="invoke"), False),
        (lambda: NotACall(), False),
    ],
    ids=["iter(x)", "iter(f, s)", "iter()", "next(x)", "other-kind", "not-a-call"],
)
def test_iter_step_gate(make, typed_):
    module = ir.IRModule()
    node = make()
    attach(module, nodes=[node])
    pass_ = LoggingPass()
    pass_.run(module, None)
    assert ("_process_iter_call_type" in steps_of(pass_.log, node)) is typed_


def test_nested_function_finishes_first():
    module = typed("def f():\n    def g():\n        return x\n    g()\n")
    pass_ = LoggingPass()
    pass_.run(module, None)
    f, g = function(module, "f"), function(module, "g")
    g_level = pass_.log.index(("_mark_shared_ptr_variables", g))
    g_fixups = pass_.log[g_level + 1 : g_level + 1 + len(list(g.walk()))]
    assert [node for _, node in g_fixups] == list(g.walk())
    f_first = next(
        i for i, (step, node) in enumerate(pass_.log) if node is f and step != "_postorder_convert"
    )
    assert g_level + len(g_fixups) < f_first
    (x,) = names(module, "x")
    assert steps_of(pass_.log, x).count("_fix_stack_lambda_references") == 2


def test_rejected_node_still_gets_later_steps():
    class Rejecting(LoggingPass):
        def _should_convert_node(self, node):
            self.log.append(("_should_convert_node", node))
            return False

    module = typed("x = 1\n")
    pass_ = Rejecting()
    pass_.run(module, None)
    assign = nodes(module, ir.IRAssign)[0]
    # Only the assignment target typing wrote, from the value's inferred type.
    written = [node for node in module.walk() if "cpp_type" in node.extension_params]
    assert written == [assign, assign.target_exprs[0]]
    assert steps_of(pass_.log, assign)[-2:] == [
        "_convert_loop_var_types", "_fix_assignment_target_type",
    ]
    assert "_convert_node_type" not in [step for step, _ in pass_.log]


def test_errors_go_out_of_run():
    class Failing(CppMappingPass):
        def _convert_loop_var_types(self, node, ir_module):
            raise KeyError("host")

    module = typed("x = 1\n")
    with pytest.raises(KeyError, match="host"):
        Failing().run(module, None)
    # What the steps wrote before the error stays.
    assert nodes(module, ir.IRConstant)[0].extension_params["cpp_type"] == "int64_t"


def test_node_without_kind_fails():
    class Bare(ir.IRNode):
        @property
        def node_type(self):
            raise AttributeError("node_type")

    module = ir.IRModule()
    attach(module, nodes=[Bare()])
    with pytest.raises(AttributeError, match="node_type"):
        CppMappingPass().run(module, None)
