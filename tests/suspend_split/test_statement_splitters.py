"""Splitting of returns, expression statements and assignments, and the
unpacking of an awaited tuple."""

import pytest

from await_lowering import expected, lower_body, statement
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


@pytest.mark.parametrize("before, after", [
    ("return await f() + await g()", """
        __await_temp_0 = await f()
        __await_temp_1 = await g()
        return __await_temp_0 + __await_temp_1
    """),
    ("return await g(await h())", """
        __await_temp_0 = await h()
        __await_temp_1 = await g(__await_temp_0)
        return __await_temp_1
    """),
    ("return a or await f()", "return a or await f()"),
    ("await f()", "await f()"),
    ("await g(await h())", """
        __await_temp_0 = await h()
        await g(__await_temp_0)
    """),
    ("await (await f())", """
        __await_temp_0 = await f()
        await __await_temp_0
    """),
    ("await g((await h()).y)", "await g((await h()).y)"),
    ("print(await f())", """
        __await_temp_0 = await f()
        print(__await_temp_0)
    """),
    ("x = await f() + 1", """
        __await_temp_0 = await f()
        x = __await_temp_0 + 1
    """),
    ("result = await f() + await g()", """
        __await_temp_0 = await f()
        __await_temp_1 = await g()
        result = __await_temp_0 + __await_temp_1
    """),
    ("x = (a and await f()) + 1", "x = (a and await f()) + 1"),
    ("x = (await f() and a) + 1", """
        __await_temp_0 = await f()
        x = (__await_temp_0 and a) + 1
    """),
    ("x = await g(await h())", """
        __await_temp_0 = await h()
        __await_temp_1 = await g(__await_temp_0)
        x = __await_temp_1
    """),
    # an await whose operand awaits only where extraction does not enter is kept whole
    ("x = await g((await h()).y)", "x = await g((await h()).y)"),
    ("x = await g(a or await h())", "x = await g(a or await h())"),
    ("a = b = f(await g())", "a = b = f(await g())"),
    ("a, b = await pair()", """
        __await_temp_0 = await pair()
        a, b = __await_temp_0
    """),
    ("a, *rest = await pair()", """
        __await_temp_0 = await pair()
        a, *rest = __await_temp_0
    """),
    ("self.a, d[k] = await pair()", """
        __await_temp_0 = await pair()
        self.a, d[k] = __await_temp_0
    """),
    # an unpacking is split like any other assignment, the statement kept
    ("a, b = await g(await h())", """
        __await_temp_0 = await h()
        __await_temp_1 = await g(__await_temp_0)
        a, b = __await_temp_1
    """),
    ("[a, b] = f(await g())", """
        __await_temp_0 = await g()
        [a, b] = f(__await_temp_0)
    """),
])
def test_split(before, after):
    assert lower_body(before) == expected(after)


def test_kept_statements_are_the_same_nodes():
    p = SuspendSplitPass()
    for source in ["return f(await g())", "print(await f())", "x = f(await g())"]:
        module, stmt = statement(source)
        line, parent = stmt.source_line, stmt.parent
        method = {ir.IRReturn: p._split_expression_in_return, ir.IRExprStmt: p._split_expression_in_expr_stmt,
                  ir.IRAssign: p._split_expression_in_assignment}[type(stmt)]
        result = method(stmt)
        assert result[-1] is stmt and len(result) == 2
        assert (stmt.source_line, stmt.parent) == (line, parent)
        assert result[0].source_line is None


def test_a_whole_await_reference_takes_the_statement_as_parent():
    module, stmt = statement("return await g(await h())")
    SuspendSplitPass()._split_expression_in_return(stmt)
    assert stmt.expr.parent is stmt


def test_reference_in_a_statement_await_has_the_await_as_parent():
    module, stmt = statement("await (await f())")
    outer = stmt.expr
    temp, kept = SuspendSplitPass()._split_expression_in_expr_stmt(stmt)
    assert kept is stmt and stmt.expr is outer and outer.value.parent is outer


def test_a_bare_await_statement_comes_back_alone_and_draws_nothing():
    module, stmt = statement("await f()")
    p = SuspendSplitPass()
    assert p._split_expression_in_expr_stmt(stmt) == [stmt]
    assert not hasattr(p, "_fallback_counter")


def test_unpacking_through_a_temporary():
    module, stmt = statement("a, b = await pair()")
    stmt.annotation = "tuple[int, int]"
    awaited, targets = stmt.value, list(stmt.target_exprs)
    p = SuspendSplitPass()
    temp_assign, unpack = p._transform_tuple_unpacking_with_await(stmt)
    assert p._fallback_counter == 1
    assert temp_assign.value is awaited and awaited.parent is temp_assign
    assert temp_assign.parent is stmt.parent and temp_assign.target_exprs[0].id == "__await_temp_0"
    assert unpack is not stmt and unpack.is_tuple_unpacking is True
    assert [t.id for t in unpack.target_exprs] == ["a", "b"]
    assert all(new is not old and new.parent is unpack for new, old in zip(unpack.target_exprs, targets))
    assert unpack.value.id == "__await_temp_0" and unpack.value.parent is unpack
    assert unpack.parent is stmt.parent and unpack.annotation == "tuple[int, int]"
    assert unpack.source_line == stmt.source_line == 2


@pytest.mark.parametrize("line, copied", [(None, None), (0, 0)])
def test_unpacking_copies_a_line_only_when_it_is_set(line, copied):
    module, stmt = statement("a, b = await pair()")
    stmt.source_line = line
    temp_assign, unpack = SuspendSplitPass()._transform_tuple_unpacking_with_await(stmt)
    assert unpack.source_line == copied and temp_assign.source_line is None


def test_short_circuit_result_must_be_a_list_or_none():
    class Odd(SuspendSplitPass):
        def _split_with_short_circuit(self, target, expr, parent):
            return "x = 1"

    module, stmt = statement("x = a and await f()")
    with pytest.raises(TypeError, match="must be list, not str"):
        Odd()._split_expression_in_assignment(stmt)
