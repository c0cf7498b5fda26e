"""Value categories, the iterator member type of iter calls, and the C++
companions of loop variable types."""

import pytest

from tarn import ir
from tarn.passes.cpp_mapping import CppMappingPass, get_expression_value_category
from tarn.types.symbol_meta import TypeInfo
from mapping_helpers import (
    ANY, INT, RecordingModule, attach, generic, mapped, name_node, nodes, typed,
)


def literal(cls):
    node = cls()
    if cls is ir.IRDict:
        attach(node, keys=[], values=[])
    return node


def subscript(base, index=None):
    return attach(ir.IRSubscript(), value=base, slice=index or ir.IRConstant(value=0))


def slice_of(base, dimensions=False):
    index = ir.IRSlice()
    if dimensions:  # `base[0, 1:]`
        index = attach(ir.IRTuple(), elements=[ir.IRConstant(value=0), index])
    return subscript(base, index)


def call_typed(pass_by):
    call = attach(ir.IRCall(), func=name_node("load"), args=[])
    if pass_by != "untyped":
        call.extension_params["inferred_type"] = TypeInfo("Box", INT.kind, pass_by=pass_by)
    return call


def attribute():
    return attach(ir.IRAttribute(), value=name_node("self"), attr="items")


@pytest.mark.parametrize(
    "make, category",
    [
        (lambda: literal(ir.IRList), "rvalue"),
        (lambda: literal(ir.IRDict), "rvalue"),
        (lambda: literal(ir.IRSet), "rvalue"),
        (lambda: literal(ir.IRTuple), "rvalue"),
        (lambda: name_node("x"), "lvalue"),
        (lambda: subscript(name_node("d")), "lvalue"),
        (lambda: subscript(subscript(name_node("m"))), "lvalue"),
        # An element of a temporary or of an attribute read by value is no
        # lvalue: a reference to it would outlive its container.
        (lambda: subscript(call_typed("value")), "rvalue"),
        (lambda: subscript(call_typed("const_ref")), "lvalue"),
        (lambda: subscript(subscript(call_typed("value"))), "rvalue"),
        (lambda: subscript(attribute()), "rvalue"),
        (lambda: subscript(literal(ir.IRList)), "rvalue"),
        (lambda: subscript(literal(ir.IRTuple)), "rvalue"),
        # A slice is a new container, whatever it is taken of.
        (lambda: slice_of(name_node("items")), "rvalue"),
        (lambda: slice_of(subscript(name_node("m"))), "rvalue"),
        (lambda: slice_of(name_node("grid"), dimensions=True), "rvalue"),
        (lambda: subscript(name_node("grid"), attach(ir.IRTuple(), elements=[ir.IRConstant(value=0)])),
         "lvalue"),
        (lambda: call_typed("const_ref"), "lvalue"),
        (lambda: call_typed("rvalue_ref"), "lvalue"),
        (lambda: call_typed("value"), "rvalue"),
        (lambda: call_typed("auto"), "rvalue"),
        (lambda: call_typed(None), "rvalue"),
        (lambda: call_typed("untyped"), "rvalue"),
        (attribute, "rvalue"),
        (lambda: ir.IRConstant(value=1), "rvalue"),
        (lambda: ir.IRLambda(), "rvalue"),
        (lambda: None, "rvalue"),
    ],
)
def test_value_category(make, category):
    assert get_expression_value_category(make()) == category


def test_value_category_by_keyword_and_pass_by_of_any_type():
    call = call_typed("value")
    object.__setattr__(call.extension_params["inferred_type"], "pass_by", 3)
    assert get_expression_value_category(expr=call) == "rvalue"

    class NoPassBy:
        pass

    call.extension_params["inferred_type"] = NoPassBy()
    assert get_expression_value_category(call) == "rvalue"


def iter_call(source):
    module = mapped(source)
    (call,) = [c for c in nodes(module, ir.IRCall) if c.get_func_name() == "iter"]
    return call.extension_params


@pytest.mark.parametrize(
    "source, category, member",
    [
        ("items = [1, 2]\niter(items)\n", "lvalue", "halv::iter_t<const orin::array<int64_t>&>"),
        ("a = 1\niter([a, 2])\n", "rvalue", "halv::iter_t<orin::array<int64_t>>"),
        ("d = {1: [2]}\niter(d[1])\n", "lvalue", "halv::iter_t<const orin::array<int64_t>&>"),
        ("iter([[1], [2]][0])\n", "rvalue", "halv::iter_t<orin::array<int64_t>>"),
        # What the await lowering makes of `for x in items[1:]: await send(x)`:
        # the iterator holds the slice itself, not a reference to it.
        ("items = [1, 2]\nit = iter(items[1:])\n", "rvalue", "halv::iter_t<orin::array<int64_t>>"),
        ("s = 'ab'\niter(s, 1)\n", "lvalue", "halv::iter_t<const halv::str&>"),
        ("iter(x)\n", None, "orin::variant"),
        ("x: list = []\niter(x)\n", "lvalue", "halv::iter_t<const orin::variants&>"),
    ],
)
def test_iter_member_type(source, category, member):
    params = iter_call(source)
    assert params.get("iter_member_type") == member
    assert params.get("iter_arg_value_category") == category
    if category:
        keys = list(params)
        assert keys.index("iter_arg_value_category") + 1 == keys.index("iter_member_type")


def test_iter_member_type_from_argument_type_not_its_text():
    module = typed("items = [1]\niter(items)\n")
    call = nodes(module, ir.IRCall)[0]
    call.args[0].extension_params["cpp_type"] = "Custom"
    CppMappingPass()._process_iter_call_type(call, module)
    assert call.extension_params["iter_member_type"] == "halv::iter_t<const orin::array<int64_t>&>"


def test_iter_typing_without_arguments_writes_nothing():
    module = ir.IRModule()
    call = attach(ir.IRCall(), func=name_node("iter"), args=[])
    assert CppMappingPass()._process_iter_call_type(node=call, ir_module=module) is None
    assert call.extension_params == {}


def test_iter_typing_unspellable_argument():
    module = ir.IRModule()
    call = attach(ir.IRCall(), func=name_node("iter"), args=[name_node("x", TypeInfo("Nope", INT.kind))])
    CppMappingPass()._process_iter_call_type(call, module)
    assert call.extension_params == {"iter_member_type": "orin::variant"}


# ---- loop variable companions -------------------------------------------------


@pytest.mark.parametrize(
    "entries, companions",
    [
        ({"loop_var_i_type": INT}, {"loop_var_i_cpp_type": "int64_t"}),
        ({"loop_var_my_type_type": INT}, {"loop_var_my_type_cpp_type": "int64_t"}),
        ({"loop_var_type": INT}, {"loop_var__cpp_type": "int64_t"}),
        ({"loop_var__type": INT}, {"loop_var__cpp_type": "int64_t"}),
        # a name no encoding can spell is still read, as the text's own methods read it
        ({"loop_var_\udc80_type": INT}, {"loop_var_\udc80_cpp_type": "int64_t"}),
        ({"loop_var_i": INT, "loop_var_i_types": INT, "x_loop_var_i_type": INT}, {}),
        ({"loop_var_i_type": None, "loop_var_j_type": "int"}, {}),
        ({"loop_var_i_type": TypeInfo("Nope", INT.kind), "loop_var_j_type": INT},
         {"loop_var_j_cpp_type": "int64_t"}),
        ({"loop_var_i_cpp_type": "int64_t"}, {}),
        ({}, {}),
    ],
)
def test_loop_var_companions(entries, companions):
    node = ir.IRForEach()
    node.extension_params.update(entries)
    module = RecordingModule()
    CppMappingPass()._convert_loop_var_types(node, module)
    added = {k: v for k, v in node.extension_params.items() if k not in entries}
    assert added == companions
    assert len([c for c in module.calls if c[0] == "require_includes"]) == len(companions)


def test_loop_var_companions_in_order_with_their_headers():
    node = ir.IRForEach()
    node.extension_params.update(
        {"loop_var_s_type": TypeInfo("str", INT.kind), "loop_var_n_type": generic("list", INT)}
    )
    module = RecordingModule()
    original = node.set_extension_param

    def recording_set(key, value, replace_existing=False):
        module.calls.append(("set", key, replace_existing))
        original(key, value, replace_existing)

    node.set_extension_param = recording_set
    CppMappingPass()._convert_loop_var_types(node, module)
    assert module.calls == [
        ("set", "loop_var_s_cpp_type", False),
        ("require_includes", ["<halv/str.h>"]),
        ("set", "loop_var_n_cpp_type", False),
        ("require_includes", ["<orin/array.h>", "<cstdint>"]),
    ]
    del node.set_extension_param


def test_loop_var_companions_from_inference():
    module = mapped("def f(xs: list[str]):\n    for i, x in enumerate(xs):\n        pass\n    for y in xs:\n        pass\n")
    loops = nodes(module, ir.IRForEach)
    assert loops[1].extension_params["loop_var_y_cpp_type"] == "halv::str"
    assert "<halv/str.h>" in module.includes
    # A second visit adds nothing: the companions are texts.
    before = dict(loops[1].extension_params)
    CppMappingPass()._convert_loop_var_types(loops[1], module)
    assert loops[1].extension_params == before


def test_loop_var_key_that_is_not_text_fails():
    node = ir.IRForEach()
    node.extension_params[3] = INT
    with pytest.raises(AttributeError):
        CppMappingPass()._convert_loop_var_types(node, ir.IRModule())


def test_loop_vars_of_node_without_store_fail():
    node = ir.IRForEach()
    node.extension_params = None
    with pytest.raises(AttributeError):
        CppMappingPass()._convert_loop_var_types(node, ir.IRModule())


def test_loop_vars_of_mapping_store():
    class Store:
        def __init__(self, items):
            self._items = items

        def items(self):
            return list(self._items)

    node = ir.IRForEach()
    node.extension_params = Store([("loop_var_k_type", ANY)])
    written = []
    node.set_extension_param = lambda key, value: written.append((key, value))
    CppMappingPass()._convert_loop_var_types(node, ir.IRModule())
    assert written == [("loop_var_k_cpp_type", "orin::variant")]
