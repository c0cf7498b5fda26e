"""Await extraction: which awaits move, in which order, and what takes their place.

Cases are written as `return <expression>`, whose split is the extraction
alone: the temporaries, then the return of the rewritten expression.
"""

import pytest

from await_lowering import expected, expression, lower_body, statement
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


def lowered_return(expr_source):
    return lower_body(f"return {expr_source}")


@pytest.mark.parametrize("source, after", [
    # innermost first, then left to right
    ("await f(await g()) + await h()", """
        __await_temp_0 = await g()
        __await_temp_1 = await f(__await_temp_0)
        __await_temp_2 = await h()
        return __await_temp_1 + __await_temp_2
    """),
    ("await (await f())", """
        __await_temp_0 = await f()
        __await_temp_1 = await __await_temp_0
        return __await_temp_1
    """),
    ("-(await f()) < await g()", """
        __await_temp_0 = await f()
        __await_temp_1 = await g()
        return -__await_temp_0 < __await_temp_1
    """),
    ("[await f(), x, await g()]", """
        __await_temp_0 = await f()
        __await_temp_1 = await g()
        return [__await_temp_0, x, __await_temp_1]
    """),
    ("(await f()) + await g() if c else d", """
        return await f() + await g() if c else d
    """),
    # names and constants before an await are not disturbed
    ("a + await f()", """
        __await_temp_0 = await f()
        return a + __await_temp_0
    """),
    ("f(a, 1, await g())", """
        __await_temp_0 = await g()
        return f(a, 1, __await_temp_0)
    """),
    # the callee is entered only when it awaits
    ("(await get_handler())(await arg())", """
        __await_temp_0 = await get_handler()
        __await_temp_1 = await arg()
        return __await_temp_0(__await_temp_1)
    """),
])
def test_extraction_order(source, after):
    assert lowered_return(source) == expected(after)


@pytest.mark.parametrize("source, after", [
    # awaits that Python may skip stay where they are
    ("a or await f()", "return a or await f()"),
    ("await f() and await g()", """
        __await_temp_0 = await f()
        return __await_temp_0 and await g()
    """),
    ("await f() if c else await g()", "return await f() if c else await g()"),
    ("a if await c() else await g()", """
        __await_temp_0 = await c()
        return a if __await_temp_0 else await g()
    """),
    ("a < f() < await g()", "return a < f() < await g()"),
    ("await a() < b < await c()", """
        __await_temp_0 = await a()
        return __await_temp_0 < b < await c()
    """),
    # the hoisted chain is then lowered as a whole assignment value
    ("(a and await f()) + await g()", """
        __await_temp_0 = a
        if __await_temp_0:
            __await_temp_0 = await f()
        __await_temp_1 = await g()
        return __await_temp_0 + __await_temp_1
    """),
])
def test_awaits_guarded_by_a_short_circuit_stay_in_place(source, after):
    assert lowered_return(source) == expected(after)


@pytest.mark.parametrize("source, after", [
    ('log("a") + await f()', """
        __await_temp_0 = log('a')
        __await_temp_1 = await f()
        return __await_temp_0 + __await_temp_1
    """),
    ("f(g(), await h())", """
        __await_temp_0 = g()
        __await_temp_1 = await h()
        return f(__await_temp_0, __await_temp_1)
    """),
    ("(await f()).x + await g()", """
        __await_temp_0 = (await f()).x
        __await_temp_1 = await g()
        return __await_temp_0 + __await_temp_1
    """),
    ("f(a(), b(), await c())", """
        __await_temp_0 = a()
        __await_temp_1 = b()
        __await_temp_2 = await c()
        return f(__await_temp_0, __await_temp_1, __await_temp_2)
    """),
    ("(await f() + g()) + await h()", """
        __await_temp_0 = await f()
        __await_temp_1 = __await_temp_0 + g()
        __await_temp_2 = await h()
        return __await_temp_1 + __await_temp_2
    """),
    ("items[0] + h(x.y, await k())", """
        __await_temp_0 = items[0]
        __await_temp_1 = x.y
        __await_temp_2 = await k()
        return __await_temp_0 + h(__await_temp_1, __await_temp_2)
    """),
    ("g() + h()", "return g() + h()"),
    # a method call stays a method call; what it is called on runs first
    ("obj.m(g(), await h())", """
        __await_temp_0 = g()
        __await_temp_1 = await h()
        return obj.m(__await_temp_0, __await_temp_1)
    """),
    ("get_obj().m(await x)", """
        __await_temp_0 = get_obj()
        __await_temp_1 = await x
        return __await_temp_0.m(__await_temp_1)
    """),
    ("self.client.get(await key())", """
        __await_temp_0 = self.client
        __await_temp_1 = await key()
        return __await_temp_0.get(__await_temp_1)
    """),
    ("handlers[k](await x)", """
        __await_temp_0 = handlers[k]
        __await_temp_1 = await x
        return __await_temp_0(__await_temp_1)
    """),
    # unpacking keeps its turn
    ("f(*a(), await b())", """
        __await_temp_0 = [*a()]
        __await_temp_1 = await b()
        return f(*__await_temp_0, __await_temp_1)
    """),
    ("f(*a, await b())", """
        __await_temp_0 = await b()
        return f(*a, __await_temp_0)
    """),
    ("{**m(), 'k': await v()}", """
        __await_temp_0 = {**m()}
        __await_temp_1 = await v()
        return {**__await_temp_0, 'k': __await_temp_1}
    """),
    # a display is evaluated key, value, pair by pair
    ("{await a(): await b(), await c(): await d()}", """
        __await_temp_0 = await a()
        __await_temp_1 = await b()
        __await_temp_2 = await c()
        __await_temp_3 = await d()
        return {__await_temp_0: __await_temp_1, __await_temp_2: __await_temp_3}
    """),
    ("{k(): await v(), j(): w()}", """
        __await_temp_0 = k()
        __await_temp_1 = await v()
        return {__await_temp_0: __await_temp_1, j(): w()}
    """),
])
def test_earlier_operands_with_side_effects_keep_their_turn(source, after):
    assert lowered_return(source) == expected(after)


@pytest.mark.parametrize("source", [
    "(await f()).x",
    "items[await i()]",
    "[await f() for v in items] + y",
    "f(key=await g())",
])
def test_awaits_under_nodes_extraction_does_not_enter_stay(source):
    assert lowered_return(source) == f"return {source}"


def test_none_and_await_free_expressions():
    p = SuspendSplitPass()
    assert p._extract_await_expressions(None) == (None, [])
    module, expr = expression("f(a, b) + [c]")
    args, elements = expr.left.args, expr.right.elements
    result, temps = p._extract_await_expressions(expr=expr)
    assert result is expr and temps == []
    # The list attributes are rebuilt even so, holding the same nodes.
    assert expr.left.args is not args and expr.left.args == args
    assert expr.right.elements is not elements and expr.right.elements == elements
    assert not hasattr(p, "_fallback_counter")


def test_a_whole_await_becomes_a_reference_and_keeps_its_parent():
    module, stmt = statement("return await f()")
    awaited = stmt.expr
    result, temps = SuspendSplitPass()._extract_await_expressions(awaited)
    (assign,) = temps
    assert isinstance(result, ir.IRName) and result.id == "__await_temp_0"
    assert result.parent is stmt and assign.parent is stmt
    assert assign.value is awaited and awaited.parent is stmt  # left as it was
    assert assign.target_exprs[0].parent is assign
    assert assign.source_line is None and result.source_line is None


def test_nested_await_temporary_is_parented_by_the_expression_that_held_it():
    module, stmt = statement("return f(await g())")
    call = stmt.expr
    result, (assign,) = SuspendSplitPass()._extract_await_expressions(call)
    assert result is call and assign.parent is call and call.args[0].parent is call


def test_hoisted_operands_are_moved_under_their_assignment():
    module, stmt = statement("return g() + await h()")
    binop = stmt.expr
    left = binop.left
    result, (first, second) = SuspendSplitPass()._extract_await_expressions(binop)
    assert first.value is left and left.parent is first and first.parent is binop
    assert binop.left.id == "__await_temp_0" and binop.left.parent is binop


def test_literal_keeps_its_parent():
    module, stmt = statement("return [await f()]")
    literal = stmt.expr
    SuspendSplitPass()._extract_await_expressions(literal)
    assert literal.parent is stmt
    orphan = ir.IRTuple()
    SuspendSplitPass()._extract_await_expressions(orphan)
    assert orphan.parent is None


def test_temp_stmts_must_be_exactly_a_list():
    module, expr = expression("await f()")
    with pytest.raises(TypeError, match="temp_stmts must be list, not tuple"):
        SuspendSplitPass()._extract_await_stmt(expr, ())


def test_children_are_visited_through_the_object_and_the_callee_only_when_it_awaits():
    class Visits(SuspendSplitPass):
        def _extract_await_stmt(self, expr, temp_stmts):
            self.visited.append(type(expr).__name__)
            return super()._extract_await_stmt(expr, temp_stmts)

    module, expr = expression("obj.m(await g(), x)")
    p = Visits()
    p.visited = []
    p._extract_await_expressions(expr)
    # obj.m is not visited: the callee holds no await.
    assert p.visited == ["IRCall", "IRAwait", "IRCall", "IRName"]
