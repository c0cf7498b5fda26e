"""Closure analysis of lambdas and nested functions: usage mode, captures and
their strategies, parameters, storage, the registry of stack closures and the
return type entries of nested functions."""

import pytest

from tarn import ir
from tarn.closure_facts import write_closure_facts
from tarn.passes.cpp_mapping import CppMappingPass
from tarn.types.symbol_meta import TypeInfo, TypeKind
from mapping_helpers import (
    ANY, INT, NONE, STR, RecordingModule, attach, ext, function, function_type, generic,
    lambdas, mapped, name_node, nodes, typed,
)

OPAQUE = TypeInfo("Opaque", TypeKind.UNKNOWN)
LAMBDA_H = ("require_include", "<halv/builtins/lambda.h>")


class RecordingPass(CppMappingPass):
    """Records what the analyses hand the capture-strategy decider."""

    def __init__(self, config=None):
        super().__init__(config)
        self.decided = []

    def _determine_capture_strategy_with_dataflow(self, cpp_type, type_info, closure_usage,
                                                  var_name="", node=None):
        self.decided.append((cpp_type, type_info, closure_usage, var_name, node))
        return super()._determine_capture_strategy_with_dataflow(
            cpp_type, type_info, closure_usage, var_name, node
        )


def analysed_lambda(lam=None, module=None, pass_=None, **entries):
    lam = lam or ir.IRLambda()
    lam.source_line = lam.source_line or 5
    lam.extension_params.update(entries)
    module = module or RecordingModule()
    module.module_full_name = "app"
    if lam.parent is None:
        attach(module, nodes=[lam])
    (pass_ or CppMappingPass())._analyze_lambda_capture_strategy(lam, module)
    return lam, module


# ---- lambdas ----------------------------------------------------------------------


def test_non_lambda_untouched():
    module = RecordingModule()
    node = name_node("x", INT)
    CppMappingPass()._analyze_lambda_capture_strategy(node, module)
    assert node.extension_params == {"inferred_type": INT} and module.calls == []


def test_lambda_without_captures():
    lam, module = analysed_lambda()
    assert ext(lam, "captured_cpp_types") == {} and ext(lam, "capture_strategies") == {}
    assert lam.usage_mode == "extension"
    assert lam.functor_name == ext(lam, "functor_name") == "__lambda_app_5_0"
    assert ext(lam, "cpp_type") == "orin::variant"
    assert module.calls == [LAMBDA_H]
    assert list(lam.extension_params)[:2] == ["captured_cpp_types", "capture_strategies"]


def test_lambda_captures():
    pass_ = RecordingPass()
    captured = {"n": INT, "items": generic("list", INT), "o": OPAQUE}
    lam, _ = analysed_lambda(pass_=pass_, captured_var_types=captured, closure_usage_n="read")
    assert ext(lam, "captured_cpp_types") == {
        "n": "int64_t", "items": "orin::array<int64_t>", "o": "orin::variant",
    }
    assert list(ext(lam, "capture_strategies").items()) == [
        ("n", "shared_ref"), ("items", "value"), ("o", "shared_ref"),
    ]
    assert pass_.decided == [
        ("int64_t", INT, "read", "n", lam),
        ("orin::array<int64_t>", captured["items"], None, "items", lam),
        ("orin::variant", OPAQUE, None, "o", lam),
    ]


def test_decider_result_must_be_text():
    class Bad(CppMappingPass):
        def _determine_capture_strategy_with_dataflow(self, *args):
            return 1

    with pytest.raises(TypeError, match="result"):
        analysed_lambda(pass_=Bad(), captured_var_types={"n": INT})


def test_captured_types_must_be_a_mapping():
    with pytest.raises(AttributeError):
        analysed_lambda(captured_var_types=["n"])


def call_with(lam, as_callee):
    call = ir.IRCall()
    if as_callee:
        attach(call, func=lam, args=[])
    else:
        attach(call, func=name_node("sorted"), args=[lam])
    return call


@pytest.mark.parametrize(
    "setup, mode",
    [
        (lambda lam: call_with(lam, True), "cpp_lambda"),
        (lambda lam: call_with(lam, False), "extension"),
        (lambda lam: lam.extension_params.update(async_then_callback=True), "cpp_lambda"),
        (lambda lam: setattr(lam, "usage_mode", "cpp_lambda"), "cpp_lambda"),
        (lambda lam: setattr(lam, "usage_mode", "extension"), "extension"),
        (lambda lam: None, "extension"),
    ],
)
def test_usage_mode(setup, mode):
    lam = ir.IRLambda()
    setup(lam)
    assert CppMappingPass()._determine_lambda_usage_mode(lam) == mode
    analysed_lambda(lam)
    assert lam.usage_mode == mode


def test_usage_mode_from_source():
    module = mapped("a = (lambda x: x)(1)\nb = sorted([1], key=lambda v: v)\n")
    assert [lam.usage_mode for lam in lambdas(module)] == ["cpp_lambda", "extension"]


def lambda_with_params(count):
    lam = ir.IRLambda()
    params = []
    for index in range(count):
        param = ir.IRParameter()
        param.name = f"p{index}"
        params.append(param)
    attach(lam, params=params)
    return lam


def test_lambda_parameters():
    lam = lambda_with_params(3)
    lam.extension_params["inferred_type"] = function_type(INT, OPAQUE)
    analysed_lambda(lam)
    entries = [p.extension_params for p in lam.params]
    assert entries == [
        {"lambda_arg_index": 0, "inferred_type": INT, "cpp_type": "int64_t"},
        {"lambda_arg_index": 1, "inferred_type": OPAQUE},
        {"lambda_arg_index": 2},
    ]


def test_lambda_parameters_without_function_type():
    lam = lambda_with_params(2)
    analysed_lambda(lam)
    assert [p.extension_params for p in lam.params] == [{"lambda_arg_index": 0}, {"lambda_arg_index": 1}]


@pytest.mark.parametrize("mode, stack", [("stack", True), ("heap", False), (None, False), ("Stack", False)])
def test_lambda_cpp_type_follows_storage(mode, stack):
    lam, _ = analysed_lambda(storage_mode=mode)
    assert ext(lam, "cpp_type") == (lam.functor_name if stack else "orin::variant")


def test_second_run_keeps_mode_and_name():
    module = mapped("f = lambda: 1\n")
    (lam,) = lambdas(module)
    name, mode = lam.functor_name, lam.usage_mode
    lam.source_line = 99
    CppMappingPass().run(module, None)
    assert (lam.functor_name, lam.usage_mode) == (name, mode)


def test_one_closure_header_per_lambda():
    module = RecordingModule()
    for _ in range(3):
        analysed_lambda(module=module)
    assert module.calls.count(LAMBDA_H) == 3


# ---- nested functions ------------------------------------------------------------


def nested(source, before_run=None, name="inner"):
    module = mapped(source, before_run=before_run)
    return function(module, name), module


def entries_of(func):
    keys = ("captured_cpp_types", "capture_strategies", "storage_mode", "cpp_type",
            "cpp_return_type", "cpp_return_value_type", "wrap_return_as_result")
    return {k: func.extension_params[k] for k in keys if k in func.extension_params}


def test_top_level_function_untouched():
    module = RecordingModule()
    func = ir.IRFunctionNode()
    func.name = "f"
    attach(module, nodes=[func])
    CppMappingPass()._analyze_nested_function_capture_strategy(func, module)
    assert func.extension_params == {} and module.calls == []
    assert CppMappingPass()._is_nested_function(func) is False
    assert CppMappingPass()._get_containing_function(func) is None


def test_nested_function_without_captures():
    inner, module = nested("def outer():\n    def inner():\n        pass\n    inner()\n")
    functor = "__nested_func_app_outer_inner_2"
    assert inner.extension_params["functor_name"] == functor
    assert entries_of(inner) == {
        "captured_cpp_types": {}, "capture_strategies": {}, "storage_mode": "stack",
        "cpp_type": functor, "cpp_return_type": "void",
    }
    assert module.extension_params["stack_lambda_vars"] == {"inner": functor}
    assert "<halv/builtins/lambda.h>" in module.includes


def test_nested_function_captures():
    def capture(module):
        inner = function(module, "inner")
        inner.extension_params["captured_var_types"] = {"total": INT, "seen": generic("set", STR), "o": OPAQUE}
        inner.extension_params["closure_usage_total"] = "written"

    pass_ = RecordingPass()
    module = typed("def outer():\n    def inner():\n        pass\n    inner()\n")
    capture(module)
    pass_.run(module, None)
    inner = function(module, "inner")
    assert inner.extension_params["captured_cpp_types"] == {
        "total": "int64_t", "seen": "orin::set<halv::str>", "o": "orin::variant",
    }
    assert inner.extension_params["capture_strategies"] == {
        "total": "shared_ref", "seen": "value", "o": "shared_ref",
    }
    assert pass_.decided[0] == ("int64_t", INT, "written", "total", inner)
    assert pass_.decided[2][0] == "orin::variant"


OUTER = "def outer(xs: list[int], hooks, obj, on):\n"
ASYNC_OUTER = "async " + OUTER
INNER = "    def inner(v=0):\n        return 1\n"
ASYNC_INNER = "    async def inner():\n        return 1\n"
GENERATOR = "    def inner():\n        yield 1\n"


@pytest.mark.parametrize(
    "source, storage",
    [
        # Named in a returned expression.
        (OUTER + INNER + "    return inner\n", "heap"),
        (OUTER + INNER + "    return inner()\n", "heap"),
        (OUTER + INNER + "    return [inner, 1]\n", "heap"),
        (OUTER + INNER + "    return wrap(inner)\n", "heap"),
        (OUTER + INNER + "    def other():\n        return inner\n    other()\n", "heap"),
        # Kept where a callee or a later frame can reach it.
        (OUTER + INNER + "    keep = [inner]\n    return keep\n", "heap"),
        (OUTER + INNER + "    table = {'k': inner}\n", "heap"),
        (OUTER + INNER + "    hooks.append(inner)\n", "heap"),
        (OUTER + INNER + "    hooks[0] = inner\n", "heap"),
        (OUTER + INNER + "    obj.cb = inner\n", "heap"),
        (OUTER + INNER + "    alias = inner\n    alias()\n", "heap"),
        (OUTER + INNER + "    found = None\n    def bind():\n        nonlocal found\n        found = inner\n"
         "    bind()\n", "heap"),
        (OUTER + "    global inner\n" + INNER + "    inner()\n", "heap"),
        (OUTER + INNER + "    yield inner\n", "heap"),
        (OUTER + INNER + "    on(inner)\n", "heap"),
        (OUTER + INNER + "    on(callback=inner)\n", "heap"),
        (OUTER + INNER + "    for v in map(inner, xs):\n        pass\n", "heap"),
        (OUTER + INNER + "    min(xs, default=inner)\n", "heap"),
        (OUTER + INNER + "    hooks.sort(key=inner)\n", "heap"),  # not known to be a list
        (OUTER + INNER + "    sorted = on\n    sorted(xs, key=inner)\n", "heap"),
        (OUTER + "    @on\n" + INNER + "    inner()\n", "heap"),
        (OUTER + "    class Local:\n        def inner(self):\n            return 1\n    Local().inner()\n", "heap"),
        # Captured by a closure that is itself on the heap.
        (OUTER + INNER + "    def other():\n        inner()\n    hooks.append(other)\n", "heap"),
        (OUTER + INNER + "    hooks.append(lambda: inner())\n", "heap"),
        (OUTER + INNER + "    hooks.extend(inner() for v in xs)\n", "heap"),
        # Only called, here or by a built-in that keeps nothing.
        (OUTER + INNER + "    inner()\n", "stack"),
        (OUTER + INNER + "    x = inner()\n    return x\n", "stack"),
        (OUTER + INNER + "    inner()\n    return\n", "stack"),
        (OUTER + INNER + "    sorted(xs, key=inner)\n", "stack"),
        (OUTER + INNER + "    min(xs, key=inner)\n    max(xs, key=inner)\n", "stack"),
        (OUTER + INNER + "    xs.sort(key=inner)\n", "stack"),
        (OUTER + INNER + "    def other():\n        inner()\n    other()\n", "stack"),
        (OUTER + INNER + "    (lambda: inner())()\n", "stack"),
        (OUTER + INNER + "    [inner() for v in xs]\n", "stack"),
        # A coroutine or generator holds its closure: it must run to its end in place.
        (ASYNC_OUTER + ASYNC_INNER + "    await inner()\n", "stack"),
        (ASYNC_OUTER + "    async def inner():\n        yield 1\n    async for v in inner():\n        pass\n",
         "stack"),
        (OUTER + GENERATOR + "    for v in inner():\n        pass\n", "stack"),
        (OUTER + GENERATOR + "    [v for v in inner()]\n", "stack"),
        (ASYNC_OUTER + ASYNC_INNER + "    task = on(inner())\n    await task\n", "heap"),
        (ASYNC_OUTER + ASYNC_INNER + "    coro = inner()\n    await coro\n", "heap"),
        (OUTER + GENERATOR + "    it = inner()\n    next(it)\n", "heap"),
        (OUTER + GENERATOR + "    sorted(xs, key=inner)\n", "heap"),
    ],
)
def test_storage_mode(source, storage):
    inner, module = nested(source, before_run=write_closure_facts)
    assert inner.extension_params["storage_mode"] == storage
    registry = module.extension_params.get("stack_lambda_vars") or {}
    if storage == "heap":
        assert inner.extension_params["cpp_type"] == "orin::variant" and "inner" not in registry
    else:
        assert registry["inner"] == inner.extension_params["cpp_type"] == inner.extension_params["functor_name"]


HELPER = "    def helper() -> int:\n        return 1\n"
USER = "    def user() -> None:\n        {}\n"


@pytest.mark.parametrize(
    "body, captured, holders",
    [
        (HELPER + USER.format("print(helper())"), "helper", {"user": "__nested_func_app_outer_helper_2"}),
        # Analysed before the closure it captures.
        (USER.format("print(helper())") + HELPER, "helper", {"user": "__nested_func_app_outer_helper_4"}),
        (HELPER + USER.format("(lambda: helper())()"), "helper",
         {"user": "__nested_func_app_outer_helper_2", "lambda": "__nested_func_app_outer_helper_2"}),
        ("    scale = lambda v: v * 2\n" + USER.format("print(scale(1))"), "scale",
         {"user": "__lambda_app_2_12"}),
        # A closure returning a function is held as a variant, and so are references to it.
        ("    def helper():\n        return lambda: 1\n" + USER.format("print(helper())"), "helper",
         {"user": "orin::variant"}),
    ],
)
def test_captured_stack_closure_has_the_type_of_its_references(body, captured, holders):
    module = mapped("def outer():\n" + body + "    user()\n", before_run=write_closure_facts)
    found = {}
    for closure in nodes(module, (ir.IRFunctionNode, ir.IRLambda)):
        cpp_types = closure.extension_params.get("captured_cpp_types") or {}
        if captured in cpp_types:
            found[getattr(closure, "name", "lambda")] = cpp_types[captured]
            refs = [n for n in closure.body.walk() if isinstance(n, ir.IRName) and n.id == captured]
            assert {ref.extension_params["cpp_type"] for ref in refs} == {cpp_types[captured]}
    assert found == holders


def test_recursive_nested_function_is_heap():
    inner, _ = nested("def outer(n):\n    def inner(k):\n        return inner(k - 1)\n    inner(n)\n")
    assert inner.extension_params["storage_mode"] == "heap"


def test_storage_mode_without_containing_function():
    func = ir.IRFunctionNode()
    func.name = "f"
    assert CppMappingPass()._determine_nested_function_storage_mode(func, None) == "stack"


def test_storage_mode_result_must_be_text():
    class Bad(CppMappingPass):
        def _determine_nested_function_storage_mode(self, node, ir_module):
            return None

    with pytest.raises(TypeError, match="storage_mode"):
        Bad().run(typed("def outer():\n    def inner():\n        pass\n"), None)


def test_kept_functor_name():
    def keep(module):
        function(module, "inner").extension_params["functor_name"] = "Mine"

    inner, module = nested("def outer():\n    def inner():\n        pass\n    inner()\n", before_run=keep)
    assert inner.extension_params["cpp_type"] == "Mine"
    assert module.extension_params["stack_lambda_vars"] == {"inner": "Mine"}


@pytest.mark.parametrize("present", ["", None])
def test_present_but_false_functor_name_is_replaced(present):
    def prepare(module):
        function(module, "inner").extension_params["functor_name"] = present

    inner, module = nested("def outer():\n    def inner():\n        pass\n    inner()\n", before_run=prepare)
    functor = "__nested_func_app_outer_inner_2"
    assert inner.extension_params["functor_name"] == inner.extension_params["cpp_type"] == functor
    assert module.extension_params["stack_lambda_vars"] == {"inner": functor}


def test_same_name_in_two_functions_keeps_the_later_entry():
    source = "def a():\n    def inner():\n        pass\n    inner()\ndef b():\n    def inner():\n        pass\n    inner()\n"
    module = mapped(source)
    later = [f for f in nodes(module, ir.IRFunctionNode) if f.name == "inner"][1]
    assert module.extension_params["stack_lambda_vars"] == {"inner": later.extension_params["functor_name"]}


def test_function_in_a_method_and_in_a_lambda():
    module = typed("class C:\n    def m(self):\n        def inner():\n            pass\n        inner()\n")
    inner = function(module, "inner")
    method = function(module, "m")
    pass_ = CppMappingPass()
    assert pass_._get_containing_function(inner) is method and pass_._is_nested_function(inner)
    # A function whose parent is a lambda inside a function.
    outer = function(typed("def f():\n    pass\n"), "f")
    lam = ir.IRLambda()
    deep = ir.IRFunctionNode()
    deep.name = "deep"
    attach(lam, body=deep)
    attach(outer.body, statements=[lam])
    assert pass_._get_containing_function(deep) is outer


@pytest.mark.parametrize(
    "returns, is_async, has_await, entries, result_header",
    [
        (function_type(), False, None, {"cpp_return_type": "orin::variant"}, False),
        (function_type(), True, None, {"cpp_return_type": "orin::variant"}, False),
        (INT, True, True, {"cpp_return_value_type": "int64_t",
                           "cpp_return_type": "orin::result<int64_t>"}, True),
        (INT, True, None, {"cpp_return_value_type": "int64_t",
                           "cpp_return_type": "orin::result<int64_t>",
                           "wrap_return_as_result": True}, True),
        (NONE, False, None, {"cpp_return_type": "void"}, False),
        (NONE, True, True, {"cpp_return_value_type": "void",
                            "cpp_return_type": "orin::result<void>"}, True),
        (generic("Coroutine", ANY, ANY, INT), True, True,
         {"cpp_return_value_type": "orin::future<int64_t>",
          "cpp_return_type": "orin::result<orin::future<int64_t>>"}, True),
        (OPAQUE, True, None, {}, False),
        (None, False, None, {}, False),
    ],
)
def test_nested_return_entries(returns, is_async, has_await, entries, result_header):
    module = RecordingModule()
    outer = ir.IRFunctionNode()
    outer.name = "outer"
    inner = ir.IRFunctionNode()
    inner.name, inner.is_async, inner.source_line = "inner", is_async, 2
    attach(module, nodes=[outer])
    attach(outer, body=attach(ir.IRStmtBlock(), statements=[inner]))
    if returns is not None:
        inner.extension_params["inferred_type"] = function_type(returns=returns)
    if has_await:
        inner.extension_params["has_await_expressions"] = True
    CppMappingPass()._analyze_nested_function_capture_strategy(inner, module)
    keys = ("cpp_return_type", "cpp_return_value_type", "wrap_return_as_result")
    assert {k: inner.extension_params[k] for k in keys if k in inner.extension_params} == entries
    assert (("require_include", "<orin/result.h>") in module.calls) is result_header
    assert module.calls[-1] == LAMBDA_H
    assert not [c for c in module.calls if c[0] == "require_includes"]


def test_nested_function_is_not_converted_again():
    inner, _ = nested("def outer():\n    def inner() -> str:\n        return 'a'\n    inner()\n")
    assert inner.extension_params["cpp_return_type"] == "halv::str"
    assert inner.extension_params["cpp_type"] == inner.extension_params["functor_name"]


def test_one_closure_header_per_nested_function():
    source = "def outer():\n" + "".join(
        f"    def f{i}():\n        pass\n    f{i}()\n" for i in range(3)
    )
    module = typed(source)
    recording = RecordingModule()
    recording.__dict__.update(module.__dict__)
    for node in recording.nodes:
        node.parent = recording
    CppMappingPass().run(recording, None)
    assert recording.calls.count(LAMBDA_H) == 3
