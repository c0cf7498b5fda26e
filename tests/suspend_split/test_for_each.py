"""For-each loops whose bodies await become iterator loops: the iterator is
its own end marker, the target is bound by an assignment after the end test,
and the else block runs on the way out."""

import pytest

from await_lowering import expected, first_function, lower, lower_body, parse, statement, wrap
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass
from tarn.printer import to_source

LOOP = """
    __await_temp_0 = {iterable}
    while True:
        __await_temp_1 = next(__await_temp_0, __await_temp_0)
        if __await_temp_1 is __await_temp_0:
            break
"""


RELEASE = "\n__await_temp_0 = None\n__await_temp_1 = None"


def loop(iterable, *body):
    return (expected(LOOP.format(iterable=iterable)) + "".join("\n    " + line for line in body)
            + RELEASE)


@pytest.mark.parametrize("before, after", [
    ("for k, v in d.items():\n    await use(k)",
     loop("iter(d.items())", "k, v = __await_temp_1", "await use(k)")),
    ("for num in iter(numbers):\n    await f(num)",
     loop("iter(numbers)", "num = __await_temp_1", "await f(num)")),
    ("for x in iter(f, None):\n    await g(x)",
     loop("iter(f, None)", "x = __await_temp_1", "await g(x)")),
    ("for x in obj.iter(y):\n    await g(x)",
     loop("iter(obj.iter(y))", "x = __await_temp_1", "await g(x)")),
    ("for a, (b, c) in items:\n    await g(a, b, c)",
     loop("iter(items)", "a, (b, c) = __await_temp_1", "await g(a, b, c)")),
    ("for a, *rest in items:\n    await g(rest)",
     loop("iter(items)", "a, *rest = __await_temp_1", "await g(rest)")),
    ("for [a, b] in items:\n    await g(a)",
     loop("iter(items)", "a, b = __await_temp_1", "await g(a)")),
    ("for self.x in items:\n    await g()",
     loop("iter(items)", "self.x = __await_temp_1", "await g()")),
    ("for d[k] in items:\n    await g()",
     loop("iter(items)", "d[k] = __await_temp_1", "await g()")),
    # body statements pass the dispatcher; awaited assignments move over as they are
    ("for x in xs:\n    y = f(await g(x))\n    z = await h(x)",
     loop("iter(xs)", "x = __await_temp_1", "__await_temp_2 = await g(x)", "y = f(__await_temp_2)",
          "z = await h(x)")),
    ("for x in xs:\n    a, b = await pair(x)",
     loop("iter(xs)", "x = __await_temp_1", "__await_temp_2 = await pair(x)", "a, b = __await_temp_2")),
    # the else block runs where the iterator is exhausted
    ("for x in xs:\n    await g(x)\nelse:\n    done(await h())",
     expected("""
        __await_temp_0 = iter(xs)
        while True:
            __await_temp_1 = next(__await_temp_0, __await_temp_0)
            if __await_temp_1 is __await_temp_0:
                __await_temp_2 = await h()
                done(__await_temp_2)
                break
            x = __await_temp_1
            await g(x)
        __await_temp_0 = None
        __await_temp_1 = None
     """)),
    # a nested loop is lowered in turn
    ("for x in xs:\n    for y in x:\n        await g(y)",
     expected("""
        __await_temp_0 = iter(xs)
        while True:
            __await_temp_1 = next(__await_temp_0, __await_temp_0)
            if __await_temp_1 is __await_temp_0:
                break
            x = __await_temp_1
            __await_temp_2 = iter(x)
            while True:
                __await_temp_3 = next(__await_temp_2, __await_temp_2)
                if __await_temp_3 is __await_temp_2:
                    break
                y = __await_temp_3
                await g(y)
            __await_temp_2 = None
            __await_temp_3 = None
        __await_temp_0 = None
        __await_temp_1 = None
     """)),
])
def test_lowering(before, after):
    assert lower_body(before) == after


@pytest.mark.parametrize("before, after", [
    # no await in the body: the loop stays, even when the iterable awaits
    ("for x in await f():\n    print(x)", "for x in await f():\n    print(x)"),
    # ... but its else block is rewritten like any block
    ("for x in xs:\n    pass\nelse:\n    y = f(await g())", """
        for x in xs:
            pass
        else:
            __await_temp_0 = await g()
            y = f(__await_temp_0)
    """),
    # a jump in the else block binds to the enclosing loop: the loop keeps its form
    ("while a:\n    for x in xs:\n        y = f(await g(x))\n    else:\n        continue\n    break", """
        while a:
            for x in xs:
                __await_temp_0 = await g(x)
                y = f(__await_temp_0)
            else:
                continue
            break
    """),
    # ... unless the jump belongs to a loop of the else block itself
    ("for x in xs:\n    await g(x)\nelse:\n    for y in ys:\n        break", """
        __await_temp_0 = iter(xs)
        while True:
            __await_temp_1 = next(__await_temp_0, __await_temp_0)
            if __await_temp_1 is __await_temp_0:
                for y in ys:
                    break
                break
            x = __await_temp_1
            await g(x)
        __await_temp_0 = None
        __await_temp_1 = None
    """),
    ("async for x in xs:\n    await g(x)", "async for x in xs:\n    await g(x)"),
])
def test_loops_that_keep_their_form(before, after):
    assert lower_body(before) == expected(after)


@pytest.mark.parametrize("module_code", [
    "from helpers import *",
    "try:\n    pass\nexcept ImportError:\n    from helpers import *",
])
def test_a_star_import_keeps_the_loops(module_code):
    # the star import may bind iter or next; the loop keeps its form, through
    # run and when the method is called with the function current
    source = wrap("for x in xs:\n    await g(x)") + module_code + "\n"
    assert lower(source) == to_source(parse(source))
    module = parse(source)
    p = SuspendSplitPass()
    p._current_function = first_function(module)
    stmt = p._current_function.body.statements[0]
    assert p._transform_for_each(stmt) == [stmt]


def test_the_symbol_lookup_is_asked_only_from_functions_with_loops(monkeypatch):
    # Whether `iter` or `next` is the program's matters only to a function
    # holding a loop or a comprehension that may be lowered into their calls;
    # a nested function without one is not asked about, whatever it mentions.
    source = """
        async def outer(xs):
            async def plain():
                next = await g() + await g()
                return [next]
            async def looping(ys):
                for y in ys:
                    await g(y)
            for x in xs:
                await g(x)
            return await plain()
    """
    asked = []
    original = ir.IRNode.lookup_symbol

    def lookup_symbol(node, name, symbol_kinds=None):
        asked.append((getattr(node, "name", None), name))
        return original(node, name, symbol_kinds)

    monkeypatch.setattr(ir.IRNode, "lookup_symbol", lookup_symbol)
    text = lower(source)
    # `outer` mentions `next` (in `plain`) and `looping` is nested: both are
    # asked; `plain`, nested and mentioning it, holds no loop
    assert {name for name, _ in asked} - {None} == {"outer", "looping"}
    assert "__await_temp_0 = iter(ys)" in text and "__await_temp_0 = iter(xs)" in text


def test_nodes_parents_and_lines():
    module, stmt = statement("for k, v in d.items():\n    await use(k)\n    x = await g()")
    block, iterable, target, body = stmt.parent, stmt.iter_expr, stmt.var, stmt.body
    first, second = body.statements
    p = SuspendSplitPass()
    iter_assign, while_stmt, *release = p._transform_for_each(stmt)
    assert iter_assign.parent is while_stmt.parent is block
    # after the loop the temporaries let go of the iterator and the last item
    assert [(r.target_exprs[0].id, r.value.value) for r in release] == [
        ("__await_temp_0", None), ("__await_temp_1", None)]
    assert all(r.parent is block and r.target_exprs[0].parent is r and r.value.parent is r
               for r in release)
    call = iter_assign.value
    assert call.func.id == "iter" and call.args == [iterable] and iterable.parent is call
    assert call.parent is iter_assign and call.func.parent is call
    assert iter_assign.target_exprs[0].parent is iter_assign
    assert while_stmt.test.value is True and while_stmt.test.parent is while_stmt
    loop_body = while_stmt.body
    assert loop_body.parent is while_stmt and loop_body is not body
    item_assign, exit_if, bind, *rest = loop_body.statements
    assert all(s.parent is loop_body for s in loop_body.statements)
    nxt = item_assign.value
    assert [a.id for a in nxt.args] == ["__await_temp_0", "__await_temp_0"]
    assert nxt.args[0] is not nxt.args[1] and all(a.parent is nxt for a in nxt.args)
    assert isinstance(exit_if.test, ir.IRCompare) and exit_if.test.ops == ["is"]
    assert exit_if.test.parent is exit_if and exit_if.then_body.parent is exit_if
    assert bind.is_tuple_unpacking and bind.target_exprs == target.elements
    assert all(t.parent is bind for t in bind.target_exprs) and bind.value.parent is bind
    assert rest[-1] is second and first.parent is loop_body
    # the body block itself is left with its statements
    assert body.statements == [first, second]
    assert {s.source_line for s in [iter_assign, while_stmt, item_assign, exit_if, bind]} == {2}
    assert exit_if.then_body.statements[0].source_line == 2


def test_a_missing_line_is_copied_as_none():
    module, stmt = statement("for x in xs:\n    await g(x)")
    stmt.source_line = None
    iter_assign, while_stmt, *release = SuspendSplitPass()._transform_for_each(stmt)
    built = [iter_assign, while_stmt, *while_stmt.body.statements[:3], *release]
    assert all("source_line" in vars(s) and s.source_line is None for s in built)


def test_temporaries_come_in_order_and_unlowered_loops_draw_none():
    p = SuspendSplitPass()
    module, stmt = statement("for x in xs:\n    print(x)")
    assert p._transform_for_each(stmt) == [stmt]
    module, stmt = statement("for x in xs:\n    pass")
    stmt.body = None
    assert p._transform_for_each(stmt=stmt) == [stmt]
    assert not hasattr(p, "_fallback_counter")
    module, stmt = statement("for x in xs:\n    y = f(await g())")
    p._transform_for_each(stmt)
    assert p._fallback_counter == 3  # the iterator, the item, then the body


def test_the_call_class_is_looked_up_on_each_lowering(monkeypatch):
    import tarn.ir.expressions.call as call_module

    class MyCall(ir.IRCall):
        pass

    monkeypatch.setattr(call_module, "IRCall", MyCall)
    module, stmt = statement("for x in xs:\n    await g(x)")
    iter_assign, while_stmt, *_ = SuspendSplitPass()._transform_for_each(stmt)
    assert type(iter_assign.value) is MyCall
    assert type(while_stmt.body.statements[0].value) is MyCall


def test_a_host_error_leaves_what_was_done():
    module, stmt = statement("for x in xs:\n    await g(x)")

    class Broken(SuspendSplitPass):
        def _transform_statement(self, stmt):
            raise KeyError("body")

    p = Broken()
    with pytest.raises(KeyError, match="body"):
        p._transform_for_each(stmt)
    assert p._fallback_counter == 2


def test_a_lowered_loop_is_stable():
    module, stmt = statement("for k, v in d.items():\n    await use(k)")
    p = SuspendSplitPass()
    lowered = p._transform_for_each(stmt)
    printed = to_source(lowered)
    again = [s for part in lowered for s in p._transform_statement(part)]
    assert to_source(again) == printed and p._fallback_counter == 2
