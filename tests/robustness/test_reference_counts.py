"""Every public entry point of the four modules, called again and again, gives
back every reference it takes: of its inputs, of its result and of the host's
shared objects."""

import ctypes
import sys
import textwrap

import pytest

import tarn.builtin.builtin_table as builtin_table
import tarn.ir as ir
import tarn.ir.expressions as expressions
from hostile_cases import PassSubject
from reference_counts import assert_calls_keep_no_references
from tarn.analysis import guard_refine
from tarn.analysis.guard_refine import GuardRefineInfo, WrapperTypeConfig, get_wrapper_registry
from tarn.frontend import parse_module
from tarn.inference import infer_types
from tarn.passes import cpp_mapping
from tarn.passes.arg_usage import ArgUsagePass, ParameterUsageInfo
from tarn.passes.base import PassContext, PassStage
from tarn.passes.cpp_mapping import CppMappingPass, get_expression_value_category
from tarn.passes.suspend_split import SuspendSplitPass
from tarn.types.symbol_meta import TypeInfo, TypeKind

# The host's classes and members, the modules' own, and texts the modules
# intern: a module that takes a reference to one of them per call and never
# gives it back shows here.
SHARED = [
    *{obj for space in (vars(ir), vars(expressions)) for obj in space.values() if isinstance(obj, type)},
    SuspendSplitPass, CppMappingPass, ArgUsagePass, ParameterUsageInfo, PassStage.PRE_ANALYSIS,
    PassStage.POST_ANALYSIS, *TypeKind, cpp_mapping.CONVERTIBLE_NODE_TYPES, builtin_table.BUILTIN_CONFIG,
    *map(sys.intern, ["cpp_type", "inferred_type", "optimized_cpp_type", "usage_stats", "parent",
                      "statements", "value", "id", "orin::variant", "iter", "next", "append",
                      "extension_params", "body", "is_async", "const_ref", "value_context"]),
]

INT = TypeInfo("int", TypeKind.PRIMITIVE)
OPTIONAL = TypeInfo("Optional", TypeKind.GENERIC, (INT,))


def fresh(build):
    """A row whose inputs are new on every call: ``build()`` gives the callable
    and its arguments."""
    def call():
        function, args = build()
        return function(*args), args
    return call


def same(function, *args):
    """A row that calls ``function`` with the very same arguments every time."""
    return lambda: (function(*args), args)


# -- the await lowering -------------------------------------------------------

# The hostile-host suite's async module: every kind of statement the pass rewrites.
async_program = PassSubject("suspend_split").fresh


def body(source):
    """The first statement of ``async def main(): <source>`` and a pass whose
    current function is ``main``; the statement keeps its module alive."""
    module = parse_module("async def main():\n" + textwrap.indent(textwrap.dedent(source), "    "))
    (function,) = [n for n in module.walk() if isinstance(n, ir.IRFunctionNode)]
    pass_ = SuspendSplitPass()
    pass_._current_function = function
    return pass_, function.body.statements[0]


def statement_method(name, source):
    def build():
        pass_, stmt = body(source)
        return getattr(pass_, name), (stmt,)
    return fresh(build)


# The arguments that the builders take, as parts of the assignment `stmt`.
PARTS = {
    "target": lambda stmt: stmt.get_target_expr(),
    "value": lambda stmt: stmt.value,
    "parent": lambda stmt: stmt.parent,
    "line": lambda stmt: 3,
    "annotation": lambda stmt: None,
    "is_and": lambda stmt: True,
    "temp": lambda stmt: "__await_temp_9",
    "first": lambda stmt: stmt.value.values[0],
    "second": lambda stmt: stmt.value.values[1],
    "element": lambda stmt: stmt.value.elements[0],
    "key0": lambda stmt: stmt.value.keys[0],
    "value0": lambda stmt: stmt.value.values[0],
    "generators": lambda stmt: stmt.value.generators,
    "elt": lambda stmt: stmt.value.elt,
    "key": lambda stmt: stmt.value.key,
    "comp_value": lambda stmt: stmt.value.value,
    "ifs": lambda stmt: stmt.value.generators[0].ifs,
    "rest": lambda stmt: stmt.value.generators[1:],
}


def builder_method(name, source, parts):
    def build():
        pass_, stmt = body(source)
        return getattr(pass_, name), [PARTS[part](stmt) for part in parts.split()]
    return fresh(build)


def _expression(source):
    return body(source)[1].expr


def _suspend_split_rows():
    pass_ = SuspendSplitPass()
    target = body("a, (b, [c, *d]) = v")[1].target_exprs[0]
    expr = _expression("f(a.b, x[1]) + (y or await g())")
    name = ir.IRName(id="a")
    statements = body("x = 1\nawait f()")[1].parent.statements
    function = body("pass")[1].parent.parent
    return {
        "__init__": same(SuspendSplitPass, {"key": "value"}),
        "run": fresh(lambda: (SuspendSplitPass().run, (async_program(), PassContext()))),
        "_has_await_in_statements": same(pass_._has_await_in_statements, statements),
        "_generate_temp_var": same(pass_._generate_temp_var, function),
        "_extract_var_names_from_target": same(pass_._extract_var_names_from_target, target),
        "_var_used_in_expr": same(pass_._var_used_in_expr, "y", expr),
        "_is_simple_expr": same(pass_._is_simple_expr, name),
        "_may_raise_exception": same(pass_._may_raise_exception, expr),
        "_needs_short_circuit_transform": same(pass_._needs_short_circuit_transform, expr.right),
        "_clone_name": same(pass_._clone_name, name),
        "_create_name_ref": same(pass_._create_name_ref, "a"),
        **{method: statement_method(method, source) for method, source in [
            ("_transform_statement", "x = await f() + await g()"),
            ("_transform_assignment", "x = await f() + await g()"),
            ("_transform_return", "return await f()"),
            ("_transform_expr_stmt", "print(await f())"),
            ("_transform_while_body", "while c:\n    x = await f() + 1"),
            ("_transform_for_range_body", "for i in range(3):\n    x = await f() + i"),
            ("_transform_if_body", "if c:\n    x = await f() + 1\nelse:\n    y = await g() + 1"),
            ("_transform_if_with_await_in_test", "if await f() + 1:\n    await g()"),
            ("_transform_while_with_await_in_test", "while await f():\n    x = await g() + 1"),
            ("_transform_try_except", "try:\n    x = await f() + 1\nexcept E:\n    await g(await h())\n"
                                      "else:\n    pass\nfinally:\n    y = [await k()]"),
            ("_transform_if_in_try", "if g():\n    await f()"),
            ("_transform_while_in_try", "while g():\n    await f()"),
            ("_transform_for_range_in_try", "for i in range(g(), h()):\n    await f(i)"),
            ("_transform_for_each", "for a, b in items:\n    await f(a)"),
            ("_split_expression_in_return", "return f(await g())"),
            ("_split_expression_in_expr_stmt", "await g(await h())"),
            ("_split_expression_in_assignment", "x = a or await f()"),
            ("_transform_tuple_unpacking_with_await", "a, b = await f()"),
            ("_transform_comprehension_assignment", "x = [await f(v) for v in items if v]"),
            ("_transform_literal_assignment", "x = [await f(), g(), await h()]"),
        ]},
        "_extract_await_expressions": fresh(lambda: (
            SuspendSplitPass()._extract_await_expressions, (_expression("f(await g(), await h(await k()))"),))),
        "_extract_await_stmt": fresh(lambda: (
            SuspendSplitPass()._extract_await_stmt, (_expression("await g(await h())"), []))),
        **{method: builder_method(method, source, parts) for method, source, parts in [
            ("_split_with_short_circuit", "x = a or await f()", "target value parent"),
            ("_split_boolop_with_short_circuit", "x = a and await f() and await g()", "target value parent"),
            ("_split_conditional_with_short_circuit", "x = await f() if c else await g()", "target value parent"),
            ("_create_conditional_assignment", "x = await f(await g())", "target value is_and parent"),
            ("_create_branch_assignment", "x = await f(await g())", "target value parent"),
            ("_create_short_circuit_if", "x = a or await f()", "target first second is_and parent"),
            ("_create_simple_assignment", "x = f(1)", "target value parent"),
            ("_create_assignment_with_await", "x = await f(await g())", "target value parent"),
            ("_create_temp_assignment", "x = await f(await g())", "temp value parent"),
            ("_transform_list_comp_to_for_loop", "x = [await f(v) for v in items if v]", "target value parent"),
            ("_transform_set_comp_to_for_loop", "x = {await f(v) for v in items if v}", "target value parent"),
            ("_transform_dict_comp_to_for_loop", "x = {v: await f(v) for v in items if v}", "target value parent"),
            ("_build_comprehension_loop_body", "x = [await f(v) for v in items if v]",
             "generators elt target parent line"),
            ("_build_set_comp_loop_body", "x = {await f(v) for v in items if v}", "generators elt target parent line"),
            ("_build_dict_comp_loop_body", "x = {v: await f(v) for v in items if v}",
             "generators key comp_value target parent line"),
            ("_build_condition_check", "x = [await f(v, w) for v in items if await g(v) for w in v]",
             "ifs rest elt target parent line"),
            ("_build_set_condition_check", "x = {await f(v, w) for v in items if await g(v) for w in v}",
             "ifs rest elt target parent line"),
            ("_build_dict_condition_check", "x = {v: await f(w) for v in items if await g(v) for w in v}",
             "ifs rest key comp_value target parent line"),
            ("_build_element_append", "x = [await f(await g())]", "element target parent line"),
            ("_build_element_add", "x = {await f(await g())}", "element target parent line"),
            ("_build_dict_element_set", "x = {await f(): await g(await h())}", "key0 value0 target parent line"),
            ("_transform_list_literal_assignment", "x = [await f(), g(), await h()]", "target value parent annotation"),
            ("_transform_set_literal_assignment", "x = {await f(), g()}", "target value parent annotation"),
            ("_transform_dict_literal_assignment", "x = {g(): await f(), 1: await h()}",
             "target value parent annotation"),
            ("_transform_tuple_literal_assignment", "x = (g(), await f(), await h())",
             "target value parent annotation"),
        ]},
    }


# -- the C++ type mapping -----------------------------------------------------

# The hostile-host suite's typed module, with what earlier stages leave on it.
typed_program = PassSubject("cpp_mapping").fresh


def _of(module, cls, pred=lambda node: True):
    return next(node for node in module.walk() if isinstance(node, cls) and pred(node))


def _cpp_mapping_rows():
    module = typed_program()
    pass_ = CppMappingPass()
    pass_.run(module, None)
    top = _of(module, ir.IRFunctionNode, lambda f: f.name == "top")
    helper = _of(module, ir.IRFunctionNode, lambda f: f.name == "helper")
    lam = _of(module, ir.IRLambda)
    subscript = _of(module, expressions.IRSubscript)
    return {
        "__init__": same(CppMappingPass, {"convertible_node_types": {"name"}}),
        "run": fresh(lambda: (CppMappingPass().run, (typed_program(), PassContext()))),
        "_should_convert_node": same(pass_._should_convert_node, subscript),
        "_collect_shared_ptr_variables": same(pass_._collect_shared_ptr_variables, top),
        "_is_nested_function_of": same(pass_._is_nested_function_of, helper, top),
        "_determine_capture_strategy": same(pass_._determine_capture_strategy, "orin::array<int64_t>", INT),
        "_determine_capture_strategy_with_dataflow": same(
            pass_._determine_capture_strategy_with_dataflow, "int64_t", INT, "read", "total", lam),
        "_determine_capture_strategy_with_traits": same(
            pass_._determine_capture_strategy_with_traits, "orin::array<int64_t>", OPTIONAL, lam),
        "_determine_lambda_usage_mode": same(pass_._determine_lambda_usage_mode, lam),
        "_is_nested_function": same(pass_._is_nested_function, helper),
        "_determine_nested_function_storage_mode": same(
            pass_._determine_nested_function_storage_mode, helper, module),
        "_get_containing_function": same(pass_._get_containing_function, lam),
    }


# -- the parameter usage ------------------------------------------------------

USAGE_PROGRAM = """\
def f(p: Point, items: list[int], n: int, s: str):
    items.append(n)
    n = n + 1
    for v in items:
        print(v, p, key=s)
    def inner():
        return p
    return s
"""


def usage_program():
    module = infer_types(parse_module(USAGE_PROGRAM))
    texts = {"Point": "Point", "list[int]": "orin::array<int>", "int": "int", "str": "halv::str"}
    for node in module.walk():
        if isinstance(node, ir.IRFunctionNode):
            for param in node.params:
                param.extension_params["cpp_type"] = texts[param.annotation]
    return module


def usage(modified=False, mutated=False):
    info = ParameterUsageInfo("p")
    info.is_read, info.is_modified, info.is_mutated = True, modified, mutated
    return info


def _arg_usage_rows():
    module = usage_program()
    function = _of(module, ir.IRFunctionNode)
    param = function.params[0]
    target = _of(module, ir.IRAssign).target_exprs[0]
    pass_ = ArgUsagePass()
    base = "".join(["Po", "int"])  # texts of this test alone
    return {
        "ArgUsagePass.__init__": same(ArgUsagePass, {"key": "value"}),
        "ArgUsagePass.run": fresh(lambda: (ArgUsagePass().run, (usage_program(), PassContext()))),
        "ArgUsagePass._extract_param_name": same(pass_._extract_param_name, target),
        "ArgUsagePass._is_mutating_method_from_config": same(pass_._is_mutating_method_from_config, "append"),
        "ParameterUsageInfo.__init__": same(ParameterUsageInfo, "".join(["p", "aram"])),
        **{f"ParameterUsageInfo.get_cpp_parameter_type[{kind}]": same(
            info.get_cpp_parameter_type, text, param, module) for kind, info, text in [
                ("value", usage(), "int"), ("const ref", usage(), base), ("ref", usage(mutated=True), base),
                ("modified", usage(modified=True), base), ("const", usage(mutated=True), "const " + base)]},
        "ParameterUsageInfo._get_pass_by_from_config": same(usage()._get_pass_by_from_config, param, module),
        "ParameterUsageInfo._apply_pass_by_strategy": same(usage()._apply_pass_by_strategy, base, "const_ref"),
        "ParameterUsageInfo._is_definitely_simple_type": same(usage()._is_definitely_simple_type, "int"),
        "ParameterUsageInfo._is_definitely_complex_type": same(usage()._is_definitely_complex_type, base),
    }


# -- the wrapper registry -----------------------------------------------------


def _guard_refine_rows():
    registry = get_wrapper_registry()
    record = registry.get_wrapper_config(OPTIONAL)
    context = "".join(["member", "_access"])
    return {
        "get_wrapper_registry": same(get_wrapper_registry),
        "WrapperTypeRegistry.__init__": same(guard_refine.WrapperTypeRegistry),
        "WrapperTypeRegistry.is_wrapper_type": same(registry.is_wrapper_type, OPTIONAL),
        "WrapperTypeRegistry.get_wrapper_config": same(registry.get_wrapper_config, OPTIONAL),
        "WrapperTypeRegistry.get_inner_type": same(registry.get_inner_type, OPTIONAL),
        "WrapperTypeRegistry.get_unwrap_strategy": same(registry.get_unwrap_strategy, OPTIONAL, context),
        "WrapperTypeRegistry.get_truthiness_check": same(registry.get_truthiness_check, OPTIONAL),
        "WrapperTypeRegistry._get_base_name": same(registry._get_base_name, OPTIONAL),
        "WrapperTypeConfig.__init__": same(WrapperTypeConfig, "Box[T]", True, "T", "box<T>", ["<box>"],
                                           [{"condition": context}], "{self}.ok()"),
        "WrapperTypeConfig.get_unwrap_strategy": same(record.get_unwrap_strategy, context),
        "WrapperTypeConfig.__repr__": same(repr, record),
        "GuardRefineInfo.__init__": same(GuardRefineInfo, "v", OPTIONAL, INT, context),
        "GuardRefineInfo.__repr__": same(repr, GuardRefineInfo("v", OPTIONAL, INT, context)),
    }


ROWS = {
    **{f"SuspendSplitPass.{name}": row for name, row in _suspend_split_rows().items()},
    **{f"CppMappingPass.{name}": row for name, row in _cpp_mapping_rows().items()},
    "get_expression_value_category": same(get_expression_value_category, _of(typed_program(), expressions.IRSubscript)),
    **_arg_usage_rows(),
    **_guard_refine_rows(),
}

# What gives none back, and is reached through `run` above.
RETURNS_NONE = {
    "SuspendSplitPass._transform_async_functions", "SuspendSplitPass._transform_function_body",
    *(f"CppMappingPass.{name}" for name in [
        "_postorder_convert", "_process_iter_call_type", "_convert_node_type", "_convert_loop_var_types",
        "_analyze_lambda_capture_strategy", "_fix_assignment_target_type", "_mark_shared_ptr_variables",
        "_mark_assignment_nodes_for_shared_ptr", "_fix_stack_lambda_references",
        "_analyze_nested_function_capture_strategy", "_convert_async_state_vars"]),
    *(f"ArgUsagePass.{name}" for name in [
        "visit_module", "visit_node", "visit_function", "visit_statement_block", "visit_statement",
        "visit_return", "visit_assign", "visit_aug_assign", "visit_control_flow", "visit_expression",
        "visit_name", "visit_call", "visit_method_call", "visit_attribute"]),
    "WrapperTypeRegistry._load_builtin_configs", "WrapperTypeRegistry.register_wrapper_type",
}


@pytest.mark.parametrize("entry", ROWS)
def test_repeated_calls_keep_no_references(entry):
    assert_calls_keep_no_references(ROWS[entry], SHARED)


def test_every_entry_point_has_a_row():
    classes = [SuspendSplitPass, CppMappingPass, ArgUsagePass, ParameterUsageInfo,
               guard_refine.WrapperTypeRegistry, WrapperTypeConfig, GuardRefineInfo]
    methods = {f"{cls.__name__}.{name}" for cls in classes for name, value in vars(cls).items()
               if callable(value) and (not name.startswith("__") or name == "__init__")}
    covered = {entry.split("[")[0] for entry in ROWS} | RETURNS_NONE
    assert methods - covered == set()


def _leaking(make_result, leak_input=False):
    """A call that forgets one reference per call, as a native function would
    with a stray incref: on its result, or on its input."""
    shared = "".join(["sha", "red"])

    def call():
        result = make_result(shared)
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(shared if leak_input else result))
        return result, (shared,)
    return call


# Under PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no
# memory blocks, so only reference counts can show a lost reference.
COUNTS_BLOCKS = sys.getallocatedblocks() > 0


@pytest.mark.parametrize("call", [
    pytest.param(_leaking(lambda text: text + "&"),  # a new text each call
                 marks=pytest.mark.skipif(not COUNTS_BLOCKS, reason="no block counts")),
    _leaking(lambda text: text),                   # the same text each call
    _leaking(lambda text: None),                   # a shared singleton
    _leaking(lambda text: [text], leak_input=True),
])
def test_the_check_sees_a_lost_reference(call):
    with pytest.raises(AssertionError):
        assert_calls_keep_no_references(call)
