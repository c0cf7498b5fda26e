"""Name lookup through the scopes of the IR."""

import pytest

from tarn import ir
from tarn.frontend import parse_module
from tarn.types.symbol_meta import SymbolKind, TemplateParam

SOURCE = """\
import os.path as osp, sys
from typing import TypeVar
T = TypeVar("T")
K = 1
class C:
    K = 2
    z = K
    def m(self, a):
        return K, a, C
def outer(p):
    x = 1
    def inner():
        nonlocal x
        global K
        x = 2
        K = 3
        return x, K, p, inner
    for i, (j, *rest) in []:
        pass
    squares = [v * v for v in range(p)]
    try:
        pass
    except Exception as err:
        err
    with open(p) as handle:
        pass
    if (n := 3):
        pass
    return osp, sys, i, j, rest, squares, err, handle, n, T, missing
"""


@pytest.fixture(scope="module")
def module():
    return parse_module(SOURCE)


def name_at(module, name, line, nth=0):
    names = [n for n in module.walk() if isinstance(n, ir.IRName) and n.id == name]
    return [n for n in names if n.source_line == line][nth]


@pytest.mark.parametrize(
    "name, line, kind, declared_by, declared_on",
    [
        ("K", 7, SymbolKind.VARIABLE, ir.IRName, 6),  # class body sees the class's K
        ("K", 9, SymbolKind.VARIABLE, ir.IRName, 4),  # a method does not
        ("a", 9, SymbolKind.PARAMETER, ir.IRParameter, 8),
        ("C", 9, SymbolKind.CLASS, ir.IRClassNode, 5),
        ("x", 17, SymbolKind.VARIABLE, ir.IRName, 11),  # nonlocal: the outer x
        ("K", 17, SymbolKind.VARIABLE, ir.IRName, 4),  # global: the module's K
        ("p", 17, SymbolKind.PARAMETER, ir.IRParameter, 10),
        ("inner", 17, SymbolKind.FUNCTION, ir.IRFunctionNode, 12),
        ("v", 20, SymbolKind.VARIABLE, ir.IRName, 20),
        ("osp", 29, SymbolKind.MODULE, ir.IRAlias, 1),
        ("sys", 29, SymbolKind.MODULE, ir.IRAlias, 1),
        ("i", 29, SymbolKind.VARIABLE, ir.IRName, 18),
        ("j", 29, SymbolKind.VARIABLE, ir.IRName, 18),
        ("rest", 29, SymbolKind.VARIABLE, ir.IRName, 18),
        ("squares", 29, SymbolKind.VARIABLE, ir.IRName, 20),
        ("err", 29, SymbolKind.VARIABLE, ir.IRExceptHandler, 23),
        ("handle", 29, SymbolKind.VARIABLE, ir.IRName, 25),
        ("n", 29, SymbolKind.VARIABLE, ir.IRName, 27),
        ("T", 29, SymbolKind.TYPE_PARAM, ir.IRName, 3),
        ("TypeVar", 3, SymbolKind.VARIABLE, ir.IRAlias, 2),
    ],
)
def test_lookup_finds_the_declaring_node(module, name, line, kind, declared_by, declared_on):
    symbol = name_at(module, name, line).lookup_symbol(name)
    assert (symbol.name, symbol.kind) == (name, kind)
    assert type(symbol.ir_node) is declared_by and symbol.ir_node.source_line == declared_on


def test_unbound_name_has_no_symbol(module):
    assert name_at(module, "missing", 29).lookup_symbol("missing") is None


def test_typevar_symbol_carries_one_template_parameter(module):
    symbol = module.lookup_symbol("T")
    assert symbol.template_params == (TemplateParam("T", "auto"),)
    assert isinstance(symbol.ir_node.parent, ir.IRAssign)


def test_typevar_takes_its_passing_strategy_from_the_assignment():
    module = parse_module('from typing import TypeVar\nT = TypeVar("T")\n')
    module.nodes[1].set_extension_param("pass_by", "const_ref")
    assert module.lookup_symbol("T").template_params[0].pass_by == "const_ref"


def test_kind_filter_passes_over_inner_bindings():
    module = parse_module('import typing\nT = typing.TypeVar("T")\ndef f(T: T):\n    return T\n')
    use = name_at(module, "T", 4)
    assert use.lookup_symbol("T").kind is SymbolKind.PARAMETER
    outer = use.lookup_symbol("T", symbol_kinds=[SymbolKind.TYPE_PARAM])
    assert outer.kind is SymbolKind.TYPE_PARAM and outer.ir_node.source_line == 2
    assert use.lookup_symbol("T", symbol_kinds=[SymbolKind.CLASS]) is None


def test_first_binding_in_a_scope_declares_the_name():
    module = parse_module("def f():\n    y = lambda: 1\n    y = 2\n    return y\n")
    symbol = name_at(module, "y", 4).lookup_symbol("y")
    assert symbol.ir_node.source_line == 2 and isinstance(symbol.ir_node.parent.value, ir.IRLambda)


def test_lookup_sees_a_rewrite_once_the_cache_is_invalidated():
    module = parse_module("def f():\n    return late\n")
    use = name_at(module, "late", 2)
    assert use.lookup_symbol("late") is None
    func = module.nodes[0]
    assign = ir.IRAssign()
    target = ir.IRName(id="late")
    assign.target_exprs, assign.value, target.parent = [target], ir.IRConstant(value=1), assign
    assign.parent = func.body
    func.body.statements.insert(0, assign)
    assert use.lookup_symbol("late") is None  # the table built above still stands
    func.invalidate_symbol_cache()
    assert use.lookup_symbol("late").ir_node is target


def test_lookup_from_a_deep_tree_does_not_recurse():
    module = parse_module("def f(a):\n    return a\n")
    ret = module.nodes[0].body.statements[0]
    node = ret.expr
    for _ in range(20000):
        wrapper = ir.IRUnaryOp()
        wrapper.op, wrapper.operand = "-", node
        node.parent = wrapper
        node = wrapper
    ret.expr, node.parent = node, ret
    assert name_at(module, "a", 2).lookup_symbol("a").kind is SymbolKind.PARAMETER
    assert module.lookup_symbol("f").kind is SymbolKind.FUNCTION


def test_every_name_of_every_construct_can_be_looked_up(grammar_source):
    module = parse_module(grammar_source)
    for node in module.walk():
        if isinstance(node, ir.IRName):
            symbol = node.lookup_symbol(node.id)
            assert symbol is None or symbol.name == node.id
