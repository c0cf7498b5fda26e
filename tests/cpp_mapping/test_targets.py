"""Names that stand for values: assignment targets and the registration of
stack lambdas, async state variables, and references to stack closures."""

import pytest

from tarn import ir
from tarn.passes.cpp_mapping import CppMappingPass
from tarn.types.symbol_meta import TypeInfo, TypeKind
from mapping_helpers import (
    INT, STR, RecordingModule, assignment_to, attach, ext, function, function_type, lambdas,
    mapped, name_node, names, nodes, typed,
)

OPAQUE = TypeInfo("Opaque", TypeKind.UNKNOWN)


def assign(target, value):
    return attach(ir.IRAssign(), target_exprs=[target], value=value)


def set_storage(mode, index=0):
    def before_run(module):
        lambdas(module)[index].extension_params["storage_mode"] = mode

    return before_run


# ---- assignment targets -------------------------------------------------------


def test_value_text_carried_to_assignment_and_name():
    module = ir.IRModule()
    node = assign(name_node("y"), name_node("x", cpp_type="T"))
    CppMappingPass()._fix_assignment_target_type(node, module)
    assert ext(node, "cpp_type") == ext(node.target_exprs[0], "cpp_type") == "T"


def test_value_type_spelled_when_value_has_no_text():
    call = attach(ir.IRCall(), func=name_node("func"), args=[])
    call.extension_params["inferred_type"] = INT
    node = assign(name_node("z"), call)
    CppMappingPass()._fix_assignment_target_type(node, ir.IRModule())
    assert ext(node, "cpp_type") == ext(node.target_exprs[0], "cpp_type") == "int64_t"
    assert "cpp_type" not in call.extension_params


@pytest.mark.parametrize(
    "make",
    [
        lambda: assign(name_node("z"), name_node("v")),
        lambda: assign(name_node("z"), name_node("v", OPAQUE)),
        lambda: attach(ir.IRAssign(), target_exprs=[name_node("a"), name_node("b")],
                       value=name_node("p", cpp_type="P"), is_tuple_unpacking=True),
        lambda: assign(attach(ir.IRAttribute(), value=name_node("obj"), attr="x"),
                       name_node("v", cpp_type="V")),
        lambda: assign(attach(ir.IRSubscript(), value=name_node("d"), slice=name_node("k")),
                       name_node("v", cpp_type="V")),
        lambda: assign(name_node("x"), None),
        lambda: attach(ir.IRAugAssign(), target=name_node("x"), value=name_node("v", cpp_type="V")),
    ],
    ids=["untyped", "unspellable", "unpacking", "attribute", "subscript", "declaration", "aug"],
)
def test_nothing_written(make):
    node = make()
    module = ir.IRModule()
    CppMappingPass()._fix_assignment_target_type(node, module)
    assert all("cpp_type" not in n.extension_params for n in node.walk() if n is not getattr(node, "value", None))
    assert module.extension_params == {}


def test_bare_declaration_in_a_function():
    module = mapped("def f():\n    x: int\n    x = 1\n    return x\n")
    assert function(module, "f").extension_params["cpp_return_type"] == "int64_t"


@pytest.mark.parametrize("mode, registered", [("stack", True), ("heap", False), (None, False)])
def test_lambda_assigned_to_a_name(mode, registered):
    module = mapped("def g():\n    f = lambda: 1\n    return f()\n", before_run=set_storage(mode))
    (lam,) = lambdas(module)
    functor = lam.functor_name
    expected = functor if registered else "orin::variant"
    assert [ext(n, "cpp_type") for n in names(module, "f")] == [expected, expected]
    # The assignment holds the lambda as the same type as its target.
    (assign,) = [n for n in module.walk() if isinstance(n, ir.IRAssign)]
    assert ext(assign, "cpp_type") == expected
    registry = module.extension_params.get("stack_lambda_vars")
    assert registry == ({"f": functor} if registered else None)


def test_later_stack_lambda_replaces_the_registry_entry():
    def both_on_stack(module):
        for lam in lambdas(module):
            lam.extension_params["storage_mode"] = "stack"

    module = mapped("f = lambda: 1\nf = lambda: 2\n", before_run=both_on_stack)
    assert module.extension_params["stack_lambda_vars"] == {"f": lambdas(module)[1].functor_name}


@pytest.mark.parametrize("present", [{}, None])
def test_present_but_empty_registry_is_replaced(present):
    def prepare(module):
        module.extension_params["stack_lambda_vars"] = present
        set_storage("stack")(module)

    module = mapped("f = lambda: 1\n", before_run=prepare)
    assert module.extension_params["stack_lambda_vars"] == {"f": lambdas(module)[0].functor_name}


def test_registry_stores():
    module = RecordingModule()
    lam = ir.IRLambda()
    lam.extension_params.update(storage_mode="stack", cpp_type="F1")
    CppMappingPass()._fix_assignment_target_type(assign(name_node("f"), lam), module)
    registry = module.extension_params["stack_lambda_vars"]
    lam2 = ir.IRLambda()
    lam2.extension_params.update(storage_mode="stack", cpp_type="F2")
    CppMappingPass()._fix_assignment_target_type(assign(name_node("g"), lam2), module)
    assert module.extension_params["stack_lambda_vars"] is registry
    assert registry == {"f": "F1", "g": "F2"}
    assert module.calls == [("set", "stack_lambda_vars", False)] * 2


# ---- async state variables --------------------------------------------------------


class Promotion:
    def __init__(self, type_info):
        self.type_info = type_info


class ItemsOnly:
    def __init__(self, pairs):
        self._pairs = pairs

    def items(self):
        return iter(self._pairs)


def async_function(state_vars):
    func = ir.IRFunctionNode()
    func.is_async = True
    if state_vars is not None:
        func.extension_params["async_state_vars"] = state_vars
    return func


def test_async_state_vars_converted_in_order():
    state = {"a": INT, "b": None, "c": Promotion(None), "d": Promotion(STR), "e": "Text",
             "f": OPAQUE, "g": Promotion(OPAQUE)}
    func = async_function(state)
    assert CppMappingPass()._convert_async_state_vars(func) is None
    converted = func.extension_params["async_state_vars"]
    assert converted is not state
    assert list(converted.items()) == [
        ("a", "int64_t"), ("b", "orin::variant"), ("c", "orin::variant"), ("d", "halv::str"),
        ("e", "Text"), ("f", "orin::variant"), ("g", "orin::variant"),
    ]
    CppMappingPass()._convert_async_state_vars(func)
    assert func.extension_params["async_state_vars"] == converted


def test_async_state_vars_of_any_items_object():
    func = async_function(ItemsOnly([("x", INT)]))
    CppMappingPass()._convert_async_state_vars(func_node=func)
    assert func.extension_params["async_state_vars"] == {"x": "int64_t"}


@pytest.mark.parametrize("state", [None, {}])
def test_empty_async_state_vars_untouched(state):
    func = async_function(state)
    before = dict(func.extension_params)
    CppMappingPass()._convert_async_state_vars(func)
    assert func.extension_params == before


def test_async_state_vars_through_the_walk():
    def give_state(module):
        for name in ("f", "g"):
            function(module, name).extension_params["async_state_vars"] = {"n": INT}

    module = mapped("async def f():\n    pass\ndef g():\n    pass\n", before_run=give_state)
    assert function(module, "f").extension_params["async_state_vars"] == {"n": "int64_t"}
    assert function(module, "g").extension_params["async_state_vars"] == {"n": INT}


def test_async_state_error_keeps_the_old_mapping():
    class Failing:
        @property
        def kind(self):
            raise ValueError("no kind")

    state = {"a": INT, "b": Failing()}
    func = async_function(state)
    with pytest.raises(ValueError, match="no kind"):
        CppMappingPass()._convert_async_state_vars(func)
    assert func.extension_params["async_state_vars"] is state


# ---- references to stack closures ----------------------------------------------------


NESTED = """\
def outer():
    def inner():
        return 1
    return_value = inner()
    return return_value
"""


def prepared(source, **entries):
    """The typed module of ``source``, with the registry and the given
    extension parameters of the function ``inner`` set by hand."""
    module = typed(source)
    module.extension_params["stack_lambda_vars"] = {"inner": "F"}
    function(module, "inner").extension_params.update(entries)
    return module


def fix(module, node):
    assert CppMappingPass()._fix_stack_lambda_references(node, module) is None
    return {k: v for k, v in node.extension_params.items() if k in ("cpp_type", "is_stack_lambda_ref")}


@pytest.mark.parametrize(
    "entries, fixed",
    [
        ({"storage_mode": "stack", "cpp_return_type": "int"},
         {"cpp_type": "F", "is_stack_lambda_ref": True}),
        ({"storage_mode": "stack", "cpp_return_type": "orin::result<orin::variant>"}, {}),
        ({"storage_mode": "stack", "cpp_return_type": "int",
          "inferred_type": function_type(returns=TypeInfo("Callable", TypeKind.CALLABLE))}, {}),
        ({"storage_mode": "stack", "inferred_type": function_type(returns=TypeInfo("P", TypeKind.PROTOCOL))}, {}),
        ({"storage_mode": "stack", "inferred_type": function_type(returns=TypeInfo.any())}, {}),
        ({"storage_mode": "stack", "inferred_type": function_type(returns=INT)},
         {"cpp_type": "F", "is_stack_lambda_ref": True}),
        ({"storage_mode": "heap", "cpp_return_type": "int"}, {}),
        # The declaring function's own functor name wins over the registry's.
        ({"storage_mode": "stack", "cpp_return_type": "int", "functor_name": "Own"},
         {"cpp_type": "Own", "is_stack_lambda_ref": True}),
    ],
)
def test_reference_to_nested_function(entries, fixed):
    entries.setdefault("inferred_type", None)
    module = prepared(NESTED, **entries)
    reference = names(module, "inner")[0]
    reference.extension_params["cpp_type"] = "Earlier"
    expected = {"cpp_type": "Earlier", **fixed}
    assert fix(module, reference) == expected


def lambda_module(source, **entries):
    module = typed(source)
    lambdas(module)[0].extension_params.update(entries)
    return module


@pytest.mark.parametrize(
    "registry, entries, fixed",
    [
        ({"f": "__lambda_app_2_8"}, {"storage_mode": "stack", "cpp_type": "__lambda_app_2_8"},
         {"cpp_type": "__lambda_app_2_8", "is_stack_lambda_ref": True}),
        ({}, {"storage_mode": "stack", "cpp_type": "__lambda_app_2_8"},
         {"cpp_type": "__lambda_app_2_8"}),
        ({"f": "F"}, {"storage_mode": "heap", "cpp_type": "orin::variant"},
         {"cpp_type": "orin::variant"}),
        ({"f": "F"}, {"storage_mode": "stack"}, {"cpp_type": "F", "is_stack_lambda_ref": True}),
        # The registry holds another closure's name: the bound lambda's wins.
        ({"f": "__lambda_app_9_4"}, {"storage_mode": "stack", "cpp_type": "__lambda_app_2_8"},
         {"cpp_type": "__lambda_app_2_8", "is_stack_lambda_ref": True}),
        ({}, {"storage_mode": "heap"}, {}),
    ],
)
def test_reference_to_lambda(registry, entries, fixed):
    module = lambda_module("def g():\n    f = lambda: 1\n    return f()\n", **entries)
    module.extension_params["stack_lambda_vars"] = registry
    reference = names(module, "f")[1]
    assert fix(module, reference) == fixed


@pytest.mark.parametrize(
    "make",
    [lambda: ir.IRConstant(value=1), lambda: attach(ir.IRModule(), nodes=[name_node("unbound")]).nodes[0]],
)
def test_no_symbol_or_no_name_unchanged(make):
    node = make()
    module = ir.IRModule()
    module.extension_params["stack_lambda_vars"] = {"unbound": "F"}
    assert fix(module, node) == {}


def test_references_fixed_through_the_walk():
    module = mapped(NESTED)
    inner = function(module, "inner")
    functor = inner.extension_params["functor_name"]
    assert module.extension_params["stack_lambda_vars"] == {"inner": functor}
    for reference in names(module, "inner"):
        assert reference.extension_params["cpp_type"] == functor
        assert reference.extension_params["is_stack_lambda_ref"] is True


SAME_NAMES = """\
def outer():
    def a():
        def inner():
            return 1
        x = inner()
        f = lambda: 1
        return x + f()
    def b():
        def inner():
            return 2
        y = inner()
        f = lambda: 2
        return y + f()
    return a() + b()
"""


def test_reference_takes_its_declaring_closures_name():
    # The registry, keyed by bare names, keeps the closure registered last;
    # each reference still names the closure it refers to.
    def stack_lambdas(module):
        for lam in lambdas(module):
            lam.extension_params["storage_mode"] = "stack"

    module = mapped(SAME_NAMES, before_run=stack_lambdas)
    first, second = [f for f in nodes(module, ir.IRFunctionNode) if f.name == "inner"]
    own = [first.extension_params["functor_name"], second.extension_params["functor_name"]]
    assert module.extension_params["stack_lambda_vars"] == {
        "inner": own[1], "f": "__lambda_app_12_0"}
    assert [ref.extension_params["cpp_type"] for ref in names(module, "inner")] == own
    assert [ref.extension_params["cpp_type"] for ref in names(module, "f")] == [
        "__lambda_app_6_0", "__lambda_app_6_0", "__lambda_app_12_0", "__lambda_app_12_0"]
    assert all(ref.extension_params["is_stack_lambda_ref"] for ref in names(module, "f"))
