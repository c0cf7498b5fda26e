"""Loops, ifs, try statements, comprehensions and displays that await behave
the same before and after the await lowering: same result, same exception,
same order of calls and awaits."""

import textwrap

import pytest

from await_lowering import LOWER, assert_lowering_behaves
from differential import async_fake, sync_fake, transformed_source

A, S = async_fake, sync_fake
FALSY = [1, 0, "", None, False, 2]


def program(body, params="io, items"):
    return f"async def main({params}):\n" + textwrap.indent(textwrap.dedent(body).strip("\n"), "    ") + "\n"


def check(body, args=(FALSY,), lowered=True, **fakes):
    """Same behaviour and no await out of place; with `lowered`, the pass must
    also have changed the program."""
    source = program(body)
    if lowered:
        assert transformed_source(source, LOWER) != transformed_source(source, lambda m: m)
    return assert_lowering_behaves(source, fakes=fakes, args=args)


FAKES = dict(f=A(), g=A(), note=S(), ok=A(True, False, True, True, False, True, True, False))


@pytest.mark.parametrize("body", [
    # every item is visited, falsy ones included, and the variable keeps the last
    "for x in items:\n    await io.f(x)\nreturn x",
    "for x in iter(items):\n    io.note(await io.f(x))\nreturn x",
    "out = []\nfor x in items:\n    out.append(await io.f(x))\nreturn out, x",
    # tuple, nested, starred, attribute and subscript targets unpack as Python does
    "for i, x in enumerate(items):\n    await io.f(i, x)\nreturn i, x",
    "for i, (a, b) in enumerate(zip(items, items)):\n    await io.f(i, a, b)\nreturn i, a, b",
    "for a, *rest in [(1, 2, 3), (0,), ('', None)]:\n    await io.f(a, rest)\nreturn a, rest",
    "class Box:\n    pass\nbox = Box()\nfor box.v in items:\n    await io.f(box.v)\nreturn box.v",
    "cells = [None, None]\nfor cells[1] in items:\n    await io.f(cells)\nreturn cells",
    # an empty iterable binds nothing
    "x = 'before'\nfor x in []:\n    await io.f(x)\nreturn x",
    # break, continue and else
    "for x in items:\n    if x == 0:\n        continue\n    if x is None:\n        break\n    await io.f(x)\nelse:\n    io.note('done')\nreturn x",
    "for x in items:\n    await io.f(x)\nelse:\n    io.note(await io.g('else'))\nreturn x",
    "for x in [3, 0]:\n    if await io.ok(x):\n        break\nelse:\n    return 'exhausted'\nreturn x",
    # nested loops, the inner one lowered too
    "for a in [1, 0]:\n    for b in items:\n        await io.f(a, b)\nreturn a, b",
    "for a in [1, 0]:\n    for b in items:\n        if b is False:\n            break\n        await io.f(a, b)\n    else:\n        io.note('inner done')\nreturn a, b",
    # an iterable that awaits, and one that is consumed by the body
    "for x in await io.g():\n    await io.f(x)",
    "it = iter(items)\nfor x in it:\n    await io.f(x, next(it, 'end'))\nreturn x",
])
def test_for_each_loops(body):
    fakes = dict(FAKES, g=A([5, 0, None]))
    check(body, **fakes)


@pytest.mark.parametrize("body", [
    # a continue or break of the else block binds to the enclosing loop
    "n = 0\nwhile n < 3:\n    for x in items:\n        await io.f(x)\n    else:\n        n += 1\n        continue\n    break\nreturn n",
    "n = 0\nwhile True:\n    while await io.ok(n):\n        n += 1\n    else:\n        break\nreturn n",
])
def test_loops_whose_else_jumps_keep_their_form(body):
    check(body, lowered=False, **FAKES)


def test_async_for_is_left_alone():
    body = """
        class Source:
            def __init__(self):
                self.items = [1, 0, None]
            def __aiter__(self):
                return self
            async def __anext__(self):
                if not self.items:
                    raise StopAsyncIteration
                return self.items.pop(0)
        out = []
        async for x in Source():
            out.append(await io.f(x))
        return out, x
    """
    outcome = check(body, lowered=False, **FAKES)
    assert outcome.value == (["f#0", "f#1", "f#2"], None)
    source = program(body)
    assert transformed_source(source, LOWER) == transformed_source(source, lambda m: m)


@pytest.mark.parametrize("body", [
    "if await io.ok(1):\n    await io.f('then')\nelif await io.ok(2):\n    await io.f('elif')\nelse:\n    await io.f('else')",
    "n = 0\nwhile await io.ok(n):\n    n += 1\n    if n == 2:\n        continue\n    await io.f(n)\nreturn n",
    "n = 0\nwhile await io.ok(n):\n    n += 1\nelse:\n    io.note(await io.g('else'))\nreturn n",
    "n = 0\nwhile await io.ok(n):\n    n += 1\n    if n == 2:\n        break\nelse:\n    io.note('not reached')\nreturn n",
    "while await io.ok(0) or await io.ok(1):\n    await io.f()\n    break",
    "for i in range(3):\n    io.note(await io.f(i))\nelse:\n    io.note(await io.g(i))\nreturn i",
    "n = 3\nwhile n:\n    n -= 1\n    io.note(await io.f(n))\nelse:\n    io.note(await io.g(n))\nreturn n",
])
def test_ifs_and_while_loops(body):
    check(body, **FAKES)


TRY_FAKES = dict(
    FAKES,
    bad=S(ValueError("bad test"), True, ValueError("again"), False),
    bound=S(2, KeyError("bound"), 1),
    size=S(3, 1, 0),
)


@pytest.mark.parametrize("body", [
    # a test that raises is caught by the try statement around it
    "try:\n    if io.bad():\n        await io.f('then')\nexcept ValueError as error:\n    return str(error)",
    "for n in range(4):\n    try:\n        if io.bad():\n            await io.f(n)\n        else:\n            await io.g(n)\n    except ValueError:\n        io.note('caught', n)",
    "try:\n    while io.size():\n        await io.f()\nexcept ValueError:\n    pass\nreturn 'end'",
    "try:\n    while io.bad():\n        await io.f()\n    else:\n        io.note(await io.g('else'))\nexcept ValueError as error:\n    return str(error)",
    "for n in range(2):\n    try:\n        while io.size():\n            await io.f(n)\n            if n:\n                break\n        else:\n            io.note('else')\n    finally:\n        io.note('finally', n)",
    # range bounds, one of them raising
    "out = []\nfor n in range(3):\n    try:\n        for i in range(n + 1, io.bound()):\n            out.append(await io.f(i))\n    except KeyError:\n        out.append('caught')\nreturn out",
    "try:\n    for i in range(await io.g()):\n        await io.f(i)\nexcept TypeError:\n    return 'no int'",
    # every kind of block of a try statement
    "try:\n    x = await io.f()\nexcept ValueError:\n    x = await io.g()\nelse:\n    x = [x, await io.g()]\nfinally:\n    io.note(await io.f('finally'))\nreturn x",
    "try:\n    try:\n        await io.f(io.bad())\n    finally:\n        await io.g('inner')\nexcept ValueError:\n    if io.bad():\n        await io.f('handler')\nreturn 'end'",
])
def test_try_blocks(body):
    check(body, **TRY_FAKES)


@pytest.mark.parametrize("body", [
    "r = [await io.f(x) for x in items]\nreturn r",
    "r = [await io.f(x) for x in items if x is not None]\nreturn r",
    "r = [await io.f(x, y) for x in items if x for y in 'ab' if await io.ok(y)]\nreturn r",
    "r = [a + b for a, b in await io.g() if await io.ok(a)]\nreturn r",
    "r = {await io.f(x) for x in items}\nreturn sorted(map(str, r))",
    "r = {str(x) for x in await io.g()}\nreturn sorted(r)",
    "r = {x: await io.f(x) for x in [1, 0, '', 1]}\nreturn r",
    "r = {io.key(x): await io.f(x) for x in items}\nreturn r",
    "r = {(i, x): await io.f(i) for i, x in enumerate(items) if await io.ok(i)}\nreturn r",
    "r = [[await io.f(x, y) for y in items[:2]] for x in items[:2]]\nreturn r",
    "r: list = [await io.f(x) for x in items]\nreturn r",
])
def test_comprehensions(body):
    fakes = dict(FAKES, g=A([(1, 2), (0, 0), ("", "x")]), key=S())
    check(body, **fakes)


@pytest.mark.parametrize("body", [
    # a comprehension may read the variable its result replaces
    "items = [await io.f(x) for x in items]\nreturn items",
    "x = 'outer'\nr = [await io.f(y) for y in [x, x]]\nreturn r, x",
    # the target is bound only when the value is complete, also for other tasks
    """
    import asyncio
    class Holder:
        items = 'old'
    holder = Holder()
    async def watch():
        io.note(holder.items)
    task = asyncio.ensure_future(watch())
    holder.items = [await io.f(x) for x in items]
    await task
    return holder.items
    """,
    "x = ['start']\nx = [x, await io.f()]\nreturn x",
    "x = {'k': 1}\nx = {'old': x, 'new': await io.f()}\nreturn x",
    "d = {}\nd['v'] = [len(d), await io.f(), len(d)]\nreturn d",
])
def test_the_target_is_bound_once(body):
    check(body, **FAKES)


@pytest.mark.parametrize("body", [
    # clause variables stay private where the function uses the same name
    "x = 'mine'\nr = [await io.f(x) for x in items]\nreturn r, x",
    "r = [await io.f(x) for x in items]\nreturn r, [x for x in 'ab']",
    "def later():\n    return x\nx = 'global'\nr = [await io.f(x) for x in items]\nreturn r, later()",
    # an async clause is left alone
    """
    async def agen():
        for v in [1, 0]:
            yield v
    return [await io.f(v) async for v in agen()]
    """,
])
def test_comprehensions_that_stay(body):
    check(body, lowered=False, **FAKES)


@pytest.mark.parametrize("body", [
    "return [io.s(), await io.f(), io.s()]",
    "return {io.s(), await io.f()}",
    "return (io.s(), await io.f(), io.s(), await io.g())",
    "t = (await io.f(), items, len(await io.g()))\nreturn t",
    "return {io.s(): await io.f(), await io.g(): io.s()}",
    "return {1: await io.f(), 1: await io.g()}",
    "x = [*items, await io.f()]\nreturn x",
    "x = [*io.more(), await io.f()]\nreturn x",
    "x = {**io.mapping(), 'k': await io.f()}\nreturn x",
    "x = (*io.more(), await io.f())\nreturn x",
    "x = [[await io.f()], 2, (await io.g(),)]\nreturn x",
    "x = [1, io.fail(), await io.f()]\nreturn x",
    "x = (io.fail(), await io.f())\nreturn x",
])
def test_displays(body):
    fakes = dict(FAKES, g=A(4, 5), s=S(), more=S([7, 0]), mapping=S({"a": 1}),
                 fail=S(RuntimeError("boom")))
    check(body, **fakes)
