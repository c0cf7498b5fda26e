"""The names a loop target binds, and whether a name occurs in an expression."""

import pytest

from await_lowering import expression
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


@pytest.mark.parametrize("source, names", [
    ("v", ["v"]),
    ("(a, (b, c))", ["a", "b", "c"]),
    ("[a, [b], c]", ["a", "b", "c"]),
    ("(a, obj.x, b)", ["a", "b"]),
    ("(a, *rest)", ["a"]),
    ("self.x", []),
    ("d[k]", []),
    ("{a, b}", ["a", "b"]),
])
def test_target_names(source, names):
    module, target = expression(source)
    assert SuspendSplitPass()._extract_var_names_from_target(target) == names


def test_target_names_of_none_and_of_a_node_with_elements():
    p = SuspendSplitPass()
    assert p._extract_var_names_from_target(None) == []

    class Pair:
        elements = [ir.IRName(id="x"), ir.IRName(id="y")]

    assert p._extract_var_names_from_target(Pair()) == ["x", "y"]


@pytest.mark.parametrize("name, source, found", [
    ("k", "x[k] + 1", True),
    ("k", "obj.k", False),
    ("k", "k if c else 0", False),  # the true branch is held in `body`, which is skipped
    ("k", "c if k else 0", True),
    ("k", "c if d else k", True),
    ("k", "f(a, g(k))", True),
    ("k", "[k for v in items]", True),
    ("k", "kk", False),
    ("k", "k", True),
    ("k", "lambda: k", False),  # a lambda's expression is its `body`
])
def test_name_search(name, source, found):
    module, expr = expression(source)
    assert SuspendSplitPass()._var_used_in_expr(name, expr) is found


def test_name_search_never_climbs_to_the_parent():
    module, expr = expression("f(k) + g(x)")
    right = expr.right
    p = SuspendSplitPass()
    assert p._var_used_in_expr("k", right) is False
    assert p._var_used_in_expr("k", None) is False
    assert p._var_used_in_expr("k", [ir.IRName(id="k")]) is False


def test_shared_subtrees_and_cycles_are_searched_once():
    a = ir.IRBinOp()
    shared = ir.IRName(id="x")
    a.left = a.right = shared
    a.extra = a  # a cycle through an attribute that is not skipped
    p = SuspendSplitPass()
    assert p._var_used_in_expr("k", a) is False
    visited = set()
    assert p._var_used_in_expr("x", a, visited) is True
    assert id(a) in visited


def test_nodes_held_in_tuples_or_mappings_are_not_reached():
    node = ir.IRCall()
    node.args = (ir.IRName(id="k"),)
    node.keywords = {"k": ir.IRName(id="k")}
    assert SuspendSplitPass()._var_used_in_expr("k", node) is False


@pytest.mark.parametrize("var_name, visited, message", [
    (None, None, "var_name must be str, not NoneType"),
    (3, None, "var_name must be str, not int"),
    ("k", [], "visited must be set, not list"),
    ("k", frozenset(), "visited must be set, not frozenset"),
])
def test_argument_checks(var_name, visited, message):
    with pytest.raises(TypeError, match=message):
        SuspendSplitPass()._var_used_in_expr(var_name, ir.IRName(id="k"), visited)


def test_a_visited_set_marks_nodes_as_seen():
    name = ir.IRName(id="k")
    assert SuspendSplitPass()._var_used_in_expr("k", name, {id(name)}) is False
    assert SuspendSplitPass()._var_used_in_expr(var_name="k", expr=name) is True
