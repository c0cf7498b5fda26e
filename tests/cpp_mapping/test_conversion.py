"""Node type conversion: which nodes get C++ type text, the text and headers
each rule gives, the future rule and its error guard, and the return type
entries of functions with the async result wrapping."""

import pytest

from tarn import ir
from tarn.passes.cpp_mapping import CppMappingPass
from tarn.types.symbol_meta import TypeInfo, TypeKind
from mapping_helpers import (
    ANY, INT, NONE, STR, T, RecordingModule, attach, ext, function, function_type, generic,
    mapped, name_node, nodes, typed,
)

VARIANT_H = ("require_include", "<orin/variant.h>")
ARRAY_H = ("require_include", "<orin/array.h>")
OPAQUE = TypeInfo("Opaque", TypeKind.UNKNOWN)


def typed_node(cls, type_info=None, **children):
    node = attach(cls(), **children)
    if type_info is not None:
        node.extension_params["inferred_type"] = type_info
    return node


def convert(node, module=None):
    module = module or RecordingModule()
    assert CppMappingPass()._convert_node_type(node, module) is None
    includes = [call for call in module.calls if call[0].startswith("require")]
    return node.extension_params.get("cpp_type"), includes


# ---- the filter ---------------------------------------------------------------


def function_node(type_info=None):
    func = ir.IRFunctionNode()
    func.node_type = "def"  # a kind text outside every set
    if type_info:
        func.extension_params["inferred_type"] = type_info
    return func


@pytest.mark.parametrize(
    "make, admitted",
    [
        (lambda: name_node("x", INT), True),
        (lambda: name_node("x"), False),
        (lambda: name_node("x", INT, cpp_type="Done"), False),
        (lambda: name_node("x", INT, cpp_type=""), True),
        (lambda: typed_node(ir.IRLambda, function_type()), False),
        (lambda: typed_node(ir.IRBinOp), True),
        (lambda: typed_node(ir.IRSubscript), True),
        (lambda: typed_node(ir.IRConditional), True),
        (lambda: typed_node(ir.IRConstant, INT), True),
        (lambda: typed_node(ir.IRBoolOp, INT), False),
        (lambda: function_node(function_type()), True),
        (lambda: function_node(), False),
    ],
)
def test_filter(make, admitted):
    assert CppMappingPass()._should_convert_node(make()) is admitted


def test_filter_needs_type_for_other_configured_kinds():
    pass_ = CppMappingPass({"convertible_node_types": ["binop_like"]})
    node = typed_node(ir.IRBinOp)
    node.node_type = "binop_like"
    assert pass_._should_convert_node(node) is False
    node.extension_params["inferred_type"] = INT
    assert pass_._should_convert_node(node) is True


# ---- the conversion rules -------------------------------------------------------


def dict_of(value):
    return generic("dict", STR, value)


def bin_op(left, right, kind=None):
    node = typed_node(ir.IRBinOp, INT, left=left, right=right)
    if kind:
        node.node_type = kind
    return node


@pytest.mark.parametrize(
    "make, cpp_type, includes",
    [
        (lambda: name_node("x", generic("list", ANY)), "orin::variants", [VARIANT_H, ARRAY_H]),
        (lambda: name_node("x", generic("list", generic("list", ANY))),
         "orin::array<orin::variants>", [VARIANT_H, ARRAY_H]),
        (lambda: name_node("x", generic("list", generic("list", generic("list", ANY)))),
         "orin::array<orin::array<orin::variants>>", [VARIANT_H, ARRAY_H]),
        (lambda: name_node("x", generic("list", INT)), "orin::array<int64_t>",
         [("require_includes", ["<orin/array.h>", "<cstdint>"])]),
        (lambda: name_node("x", generic("list")), "orin::variants",
         [("require_includes", ["<orin/array.h>", "<orin/variant.h>"])]),
        (lambda: name_node("x", generic("list", ANY, ANY)), "orin::variants",
         [("require_includes", ["<orin/array.h>", "<orin/variant.h>"])]),
        (lambda: typed_node(ir.IRCall, generic("list", ANY), func=name_node("f"), args=[]),
         "orin::variants", [VARIANT_H, ARRAY_H]),
        (lambda: typed_node(ir.IRSubscript, INT, value=name_node("d", dict_of(INT)),
                            slice=ir.IRConstant(value="a")), "orin::variant", [VARIANT_H]),
        (lambda: typed_node(ir.IRSubscript, value=name_node("d", cpp_type="orin::variant")),
         "orin::variant", [VARIANT_H]),
        (lambda: typed_node(ir.IRSubscript, value=name_node("d", cpp_type="orin::variants")),
         None, []),
        (lambda: typed_node(ir.IRSubscript, INT, value=name_node("v", generic("list", INT))),
         "int64_t", [("require_includes", ["<cstdint>"])]),
        (lambda: typed_node(ir.IRConditional, INT, test=name_node("c"), body=name_node("a", ANY),
                            orelse=name_node("b", INT)), "orin::variant", [VARIANT_H]),
        (lambda: typed_node(ir.IRConditional, INT, test=name_node("c"), body=name_node("a", INT),
                            orelse=name_node("b", cpp_type="orin::variant")),
         "orin::variant", [VARIANT_H]),
        (lambda: typed_node(ir.IRConditional, test=name_node("c"), body=name_node("a", INT),
                            orelse=name_node("b", INT)), None, []),
        (lambda: bin_op(name_node("a", INT), name_node("b", ANY)), "orin::variant", [VARIANT_H]),
        (lambda: bin_op(name_node("a", cpp_type="orin::variant"), name_node("b", INT), "bin_op"),
         "orin::variant", [VARIANT_H]),
        (lambda: bin_op(name_node("a", INT), name_node("b", INT)), "int64_t",
         [("require_includes", ["<cstdint>"])]),
        (lambda: name_node("x", OPAQUE), None, []),
        (lambda: name_node("f", generic("future", T)), "orin::future<orin::variant>",
         [("require_include", "<orin/future.h>"), ("require_includes", ["<orin/future.h>"])]),
        (lambda: name_node("f", generic("Future", T)), "orin::future<orin::variant>",
         [("require_include", "<orin/future.h>"), ("require_includes", ["<orin/future.h>"])]),
        (lambda: name_node("f", generic("future", INT)), "orin::future<int64_t>",
         [("require_includes", ["<orin/future.h>", "<cstdint>"])]),
    ],
)
def test_conversion(make, cpp_type, includes):
    assert convert(make()) == (cpp_type, includes)


def test_conversion_from_source():
    module = mapped("d = {'a': {'b': 1}}\nv = d['a']['b']\nw = [1] + [2]\n")
    (outer,) = nodes(module, ir.IRSubscript, lambda s: isinstance(s.value, ir.IRSubscript))
    assert ext(outer, "cpp_type") == ext(outer.value, "cpp_type") == "orin::variant"
    (add,) = nodes(module, ir.IRBinOp)
    assert ext(add, "cpp_type") == "orin::array<int64_t>"
    assert {"<orin/dict.h>", "<orin/variant.h>", "<orin/array.h>"} <= set(module.includes)


class FutureLike:
    """A type that the mapping spells by its name, with members that fail."""

    kind = TypeKind.CLASS

    def __init__(self, name, error):
        self.name = name
        self._error = error

    @property
    def args(self):
        raise self._error


def test_future_rule_ignores_ordinary_errors():
    node = name_node("f", FutureLike("future", RuntimeError("bad args")))
    assert convert(node) == ("future", [("require_includes", [])])


def test_future_rule_keeps_interrupts():
    node = name_node("f", FutureLike("future", KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        convert(node)


def test_future_argument_without_kind():
    class NoKind:
        name = "T"

    node = name_node("f", TypeInfo("future", TypeKind.CLASS, (NoKind(),)))
    assert convert(node)[0] == "future"


def test_failing_future_header_registration_propagates():
    class Refusing(RecordingModule):
        def require_include(self, header):
            raise OSError(f"cannot register {header}")

    node = name_node("f", generic("future", T))
    with pytest.raises(OSError, match="future.h"):
        convert(node, Refusing())
    assert "cpp_type" not in node.extension_params


# ---- calls ----------------------------------------------------------------------


class RegistryModule(RecordingModule):
    def get_registry(self):
        self.calls.append(("get_registry",))
        return super().get_registry()


class NoRegistryModule(RecordingModule):
    @property
    def get_registry(self):
        raise AttributeError("get_registry")


def call_of(callee, type_info):
    return typed_node(ir.IRCall, type_info, func=callee, args=[])


def top_level(module, name, returns):
    func = ir.IRFunctionNode()
    func.name = name
    func.extension_params["inferred_type"] = function_type(returns=returns, name=name)
    module.nodes.append(func)
    func.parent = module
    return func


def test_call_with_registry():
    module = RegistryModule()
    assert convert(call_of(name_node("f"), INT), module)[0] == "int64_t"
    assert module.calls == [("get_registry",)]


def test_call_of_a_list_of_any_never_asks_the_registry():
    module = RegistryModule()
    convert(call_of(name_node("f"), generic("list", ANY)), module)
    assert ("get_registry",) not in module.calls


def test_call_without_registry_member():
    assert convert(call_of(name_node("f"), INT), NoRegistryModule())[0] == "int64_t"


def test_call_falls_back_to_first_module_function_with_a_return_text():
    module = RecordingModule()
    top_level(module, "g", INT)
    top_level(module, "f", OPAQUE)
    top_level(module, "f", STR)
    top_level(module, "f", INT)
    assert convert(call_of(name_node("f"), OPAQUE), module) == ("halv::str", [])


def test_call_fallback_without_match_goes_to_general_mapping():
    module = RecordingModule()
    top_level(module, "f", OPAQUE)
    assert convert(call_of(name_node("f"), OPAQUE), module) == (None, [])


def test_method_call_skips_the_call_rule():
    module = RegistryModule()
    top_level(module, "m", STR)
    callee = attach(ir.IRAttribute(), value=name_node("obj"), attr="m")
    assert convert(call_of(callee, INT), module) == ("int64_t", [("require_includes", ["<cstdint>"])])
    assert ("get_registry",) not in module.calls


# ---- return typing ----------------------------------------------------------------


def converted_function(source, name="f", before_run=None):
    module = mapped(source, before_run=before_run)
    func = function(module, name)
    keys = ("cpp_return_type", "cpp_return_value_type", "wrap_return_as_result")
    return {k: func.extension_params[k] for k in keys if k in func.extension_params}, module


@pytest.mark.parametrize(
    "source, entries, result_header",
    [
        ("def f() -> int:\n    return 1\n", {"cpp_return_type": "int64_t"}, False),
        ("def f():\n    pass\n", {"cpp_return_type": "void"}, False),
        ("def f(x):\n    return x\n", {"cpp_return_type": "orin::variant"}, False),
        ("from typing import Any, Coroutine\ndef f() -> Coroutine[Any, Any, int]:\n    return g()\n",
         {"cpp_return_type": "orin::future<int64_t>"}, False),
        ("def f() -> Nope:\n    pass\n", {}, False),
        ("async def f() -> int:\n    return 1\n",
         {"cpp_return_type": "orin::result<int64_t>", "cpp_return_value_type": "int64_t",
          "wrap_return_as_result": True}, True),
        ("async def f():\n    pass\n",
         {"cpp_return_type": "orin::result<void>", "cpp_return_value_type": "void",
          "wrap_return_as_result": True}, True),
    ],
)
def test_return_typing(source, entries, result_header):
    found, module = converted_function(source)
    assert found == entries
    assert ("<orin/result.h>" in module.includes) is result_header


def test_async_function_that_awaits_is_not_wrapped():
    def mark(module):
        function(module, "f").extension_params["has_await_expressions"] = True

    found, _ = converted_function("async def f() -> str:\n    return 'a'\n", before_run=mark)
    assert found == {"cpp_return_type": "orin::result<halv::str>",
                     "cpp_return_value_type": "halv::str"}


def test_return_type_from_annotation_when_inferred_type_has_none():
    def drop_return(module):
        function(module, "f").extension_params["inferred_type"] = function_type()

    found, module = converted_function("def f() -> str:\n    return 'a'\n", before_run=drop_return)
    assert found == {"cpp_return_type": "halv::str"}
    assert "<halv/str.h>" in module.includes


def test_return_headers_after_result_header():
    module = RecordingModule()
    func = function_node(function_type(returns=generic("Coroutine", ANY, ANY, STR)))
    func.is_async = True
    CppMappingPass()._convert_node_type(func, module)
    headers = [call for call in module.calls if call[0].startswith("require")]
    assert headers == [
        ("require_includes", ["<orin/variant.h>"]),
        ("require_include", "<orin/result.h>"),
        ("require_includes", ["<halv/str.h>"]),
    ]
    assert func.extension_params["cpp_return_type"] == "orin::result<halv::str>"


def test_short_coroutine_type_fails_after_earlier_entries():
    func = function_node(function_type(returns=generic("Coroutine", INT)))
    func.is_async = True
    with pytest.raises(IndexError):
        CppMappingPass()._convert_node_type(func, RecordingModule())
    assert func.extension_params["cpp_type"] == "orin::variant"
    assert "cpp_return_type" not in func.extension_params


def test_function_kind_outside_the_set_is_still_converted():
    module = mapped("def f() -> int:\n    return 1\n", config={"convertible_node_types": ["name"]})
    assert function(module, "f").extension_params["cpp_return_type"] == "int64_t"
    assert nodes(module, ir.IRParameter) == []


def test_parameters_get_their_base_type():
    module = mapped("def f(a: int, b: list[str], c):\n    return a\n")
    texts = [p.extension_params.get("cpp_type") for p in function(module, "f").params]
    assert texts == ["int64_t", "orin::array<halv::str>", "orin::variant"]
