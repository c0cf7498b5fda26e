"""`_may_raise_exception` and `_is_simple_expr`."""

import pytest

from await_lowering import expression
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


@pytest.mark.parametrize("source, raises", [
    ("x < 1", False),
    ("a + b * 2", False),
    ("not done", False),
    ("a and b", False),
    ("a < b < c", False),
    ("-1", False),
    ("items[0]", True),
    ("obj.attr", True),
    ("len(items)", True),
    ("a + f(b)", True),
    ("x < y.z", True),
    ("a or f()", True),
    ("a < b < c()", True),
    ("y if c else z", True),
    ("[1, 2]", True),
    ("(a, b)", True),
    ("{a: b}", True),
    ("await f()", True),
    ("lambda: 0", True),
    ("[v for v in vs]", True),
])
def test_may_raise(source, raises):
    module, expr = expression(source)
    assert SuspendSplitPass()._may_raise_exception(expr) is raises


@pytest.mark.parametrize("source, simple", [
    ("1", True),
    ("name", True),
    ("-1", False),
    ("a.b", False),
    ("f()", False),
    ("a + 1", False),
])
def test_is_simple(source, simple):
    module, expr = expression(source)
    assert SuspendSplitPass()._is_simple_expr(expr=expr) is simple


def test_none_and_empty_operands():
    p = SuspendSplitPass()
    assert p._may_raise_exception(None) is True
    assert p._is_simple_expr(None) is False
    empty = ir.IRBoolOp()
    empty.op = "and"
    assert p._may_raise_exception(empty) is False
    lacking = ir.IRBinOp()
    lacking.left = ir.IRName(id="a")
    assert p._may_raise_exception(lacking) is True  # an absent operand may raise


def test_operands_are_asked_through_the_object():
    class NamesRaise(SuspendSplitPass):
        def _may_raise_exception(self, expr):
            if isinstance(expr, ir.IRName):
                return expr.id == "risky"
            return super()._may_raise_exception(expr)

    module, expr = expression("a + (b < risky)")
    assert NamesRaise()._may_raise_exception(expr) is True


def test_a_member_missing_on_an_operator_is_a_host_error():
    broken = ir.IRUnaryOp()
    del broken.operand
    with pytest.raises(AttributeError):
        SuspendSplitPass()._may_raise_exception(broken)
