"""Shapes met in real async code, where a lowering once changed what the
program did: each program is run as written and lowered, under asyncio, and
must return the same value and make the same calls in the same order, with
every await of the lowered program where the host can suspend."""

import sys
import textwrap
import types

import pytest

from await_lowering import LOWER, assert_lowering_behaves
from differential import async_fake, sync_fake, transformed_source

pytestmark = pytest.mark.timeout(120)

A, S = async_fake, sync_fake


def lowered(source):
    return transformed_source(textwrap.dedent(source), LOWER)


def same(source, args=(), **fakes):
    source = textwrap.dedent(source)
    return assert_lowering_behaves(source, fakes=fakes or dict(f=A(), g=A(), note=S()), args=args)


# ---- a jump of a nested loop's else block reaches its own loop ---------------

@pytest.mark.parametrize("jump_block", [
    # the innermost else jumps for `for a`, one loop below the lowered `for b`
    "for c in [4]:\n    io.note(c)\nelse:\n    break",
    "for c in [4]:\n    io.note(c)\nelse:\n    continue",
    "while io.note('w') is None:\n    break\nelse:\n    continue",
    "for c in [4]:\n    pass\nelse:\n    for d in [5]:\n        pass\n    else:\n        break",
])
@pytest.mark.parametrize("inner_loop", [
    "for b in [3]:\n    await io.f(a, b)",
    "while await io.ok(a):\n    await io.f(a)",
])
def test_jump_of_a_nested_else_reaches_its_loop(inner_loop, jump_block):
    inner = inner_loop + "\nelse:\n" + textwrap.indent(jump_block, "    ")
    source = (
        "async def main(io):\n"
        "    out = []\n"
        "    for a in [1, 2]:\n"
        + textwrap.indent(inner, "        ") + "\n"
        "        out.append(a)\n"
        "    return out\n"
    )
    same(source, f=A(), ok=A(True, False, True, False), note=S())


# ---- iter and next are the builtins -------------------------------------------

ITER_NEXT_PROGRAMS = {
    "module function": """
        async def next(io, x):
            return await io.f(x)

        async def main(io, items):
            out = []
            for v in items:
                out.append(await next(io, v))
            return out, [await next(io, v) for v in items]
    """,
    "module import": """
        from itertools import count as iter

        async def main(io, items):
            out = []
            for v in items:
                out.append(await io.f(v))
            return out, next(iter(5))
    """,
    "parameter": """
        async def main(io, items, next=None):
            for v in items:
                await io.f(v)
            return v
    """,
    "local assignment after the loop": """
        async def main(io, items):
            for v in items:
                await io.f(v)
            iter = 3
            return v, iter
    """,
    "enclosing function": """
        def make():
            def iter(values):
                return values

            async def main(io, items):
                for v in items:
                    await io.f(v)
                return v
            return main

        main = make()
    """,
    "local import": """
        async def main(io, items):
            from itertools import count as next
            for v in items:
                await io.f(v)
            return v, next
    """,
    "comprehension variable": """
        async def main(io, items):
            total = [await io.f(next) for next in items]
            for v in items:
                await io.g(v)
            return total, v
    """,
}


@pytest.mark.parametrize("source", ITER_NEXT_PROGRAMS.values(), ids=ITER_NEXT_PROGRAMS.keys())
def test_loops_use_the_builtin_iter_and_next(source):
    same(source, args=([1, 0, 2],))


# A star import may bring the program's own `iter` or `next`: an async
# iterator maker (as in asyncstdlib) or an async `next` (as in aioitertools).
STAR_HELPERS = {
    "async iter": """
        __all__ = ["iter"]

        class _Values:
            def __init__(self, values):
                self.values = list(values)
            def __aiter__(self):
                return self
            async def __anext__(self):
                if not self.values:
                    raise StopAsyncIteration
                return self.values.pop(0)

        def iter(values):
            return _Values(values)
    """,
    "async next": """
        __all__ = ["next"]

        async def next(iterator, default=None):
            for item in iterator:
                return item
            return default
    """,
}

STAR_IMPORT_PROGRAMS = {
    "at module level": """
        from star_helpers import *

        async def main(io, items):
            out = []
            for v in items:
                out.append(await io.f(v))
            return out, [await io.g(v) for v in items], {await io.g(v) for v in items}
    """,
    "after the function, in a try": """
        def make():
            async def main(io, items):
                out = {}
                for k, v in items:
                    out[k] = await io.f(v)
                return out, {k: await io.g(v) for k, v in items if v}
            return main

        main = make()

        try:
            from star_helpers import *
        except ImportError:
            pass
    """,
}


@pytest.fixture(params=STAR_HELPERS.values(), ids=STAR_HELPERS.keys())
def star_helpers(request, monkeypatch):
    module = types.ModuleType("star_helpers")
    exec(textwrap.dedent(request.param), module.__dict__)
    monkeypatch.setitem(sys.modules, "star_helpers", module)


@pytest.mark.parametrize("source", STAR_IMPORT_PROGRAMS.values(), ids=STAR_IMPORT_PROGRAMS.keys())
def test_star_import_keeps_loops(star_helpers, source):
    same(source, args=([(1, 0), (2, 3)],))


# ---- a lowered loop lets go of its iterator where Python does -------------------

RELEASE_PROGRAMS = {
    "break out of a generator": """
        def rows(io):
            try:
                yield 1
                yield 2
            finally:
                io.note("cleanup")

        async def main(io):
            for v in rows(io):
                await io.f(v)
                break
            io.note("after")
            await io.g()
            return v
    """,
    "exhausted iterator": """
        class Rows:
            def __init__(self, io):
                self.io, self.left = io, [1, 2]
            def __iter__(self):
                return self
            def __next__(self):
                if not self.left:
                    raise StopIteration
                return self.left.pop(0)
            def __del__(self):
                self.io.note("released")

        async def main(io):
            for v in Rows(io):
                await io.f(v)
            io.note("after")
            await io.g()
            out = [await io.f(w) for w in Rows(io)]
            io.note("after comprehension")
            return v, out
    """,
    "last item after break": """
        class Item:
            def __init__(self, io, n):
                self.io, self.n = io, n
            def __del__(self):
                self.io.note(f"item {self.n} released")

        async def main(io):
            for v in [Item(io, 1), Item(io, 2), Item(io, 3)]:
                await io.f(v.n)
                if v.n == 2:
                    break
            del v
            io.note("after")
            await io.g()
    """,
}


@pytest.mark.parametrize("source", RELEASE_PROGRAMS.values(), ids=RELEASE_PROGRAMS.keys())
def test_lowered_loop_releases_its_iterator(source):
    same(source)


# ---- the short-circuit form never uses a target as scratch ------------------------

SCRATCH_PROGRAMS = {
    "setter that refuses None": """
        class P:
            @property
            def name(self):
                return self._name
            @name.setter
            def name(self, value):
                if value is None:
                    raise ValueError("no name")
                self._name = value

        async def main(io):
            p = P()
            p.name = await io.f() or "anon"
            return p.name
    """,
    "mapping that converts": """
        class D(dict):
            def __setitem__(self, key, value):
                super().__setitem__(key, str(value))

        async def main(io):
            d = D()
            d["k"] = await io.f() or "x"
            return d
    """,
    "slice": """
        async def main(io):
            lst = [0, 1, 2]
            lst[1:2] = await io.g() or [9]
            return lst
    """,
    "name a closure reads": """
        async def main(io):
            x = None
            def peek():
                return x
            x = await io.h() or await io.g(peek())
            return x
    """,
    "global": """
        x = "start"

        def peek():
            return x

        async def main(io):
            global x
            x = await io.h() or await io.g(peek())
            return x
    """,
    "chain that reads its target": """
        async def main(io):
            x = 5
            x = await io.f() or await io.g(x)
            return x
    """,
}


@pytest.mark.parametrize("source", SCRATCH_PROGRAMS.values(), ids=SCRATCH_PROGRAMS.keys())
def test_short_circuit_target_is_assigned_once(source):
    same(source, f=A(None, 1), g=A([], 2), h=A(0))


# ---- a chain that raises inside a try block leaves its target as it was -----------
# `no` gives "", `yes` gives "yes", `fetch` raises KeyError.

TRY_BODIES = {
    "or, the handler reads": """
        try:
            value = await io.no() or await io.fetch()
        except KeyError:
            io.note(value)
    """,
    "and, the code after the handler reads": """
        try:
            value = await io.yes() and await io.fetch()
        except KeyError:
            pass
    """,
    "a plain call raises": """
        try:
            value = await io.no() or io.boom()
        except KeyError:
            pass
    """,
    "three operands, the finally block reads": """
        try:
            value = await io.no() or await io.no() or await io.fetch()
        finally:
            io.note(value)
    """,
    "a chain in a conditional's arm": """
        try:
            value = (await io.no() or await io.fetch()) if await io.yes() else 'no'
        except KeyError:
            pass
    """,
    "a loop in the try block": """
        try:
            for i in [1, 2]:
                value = await io.no() or await io.fetch(i)
        except KeyError:
            pass
    """,
    "the finally block of a nested try": """
        try:
            try:
                io.note("body")
            finally:
                value = await io.no() or await io.fetch()
        except KeyError:
            pass
    """,
    "a handler, the finally block reads": """
        try:
            raise ValueError("first")
        except ValueError:
            value = await io.no() or await io.fetch()
        finally:
            io.note(value)
    """,
    "an else block, the enclosing handler reads": """
        try:
            try:
                io.note("body")
            except ValueError:
                pass
            else:
                value = await io.yes() and await io.fetch()
        except KeyError:
            io.note(value)
    """,
}


@pytest.mark.parametrize("bound", [True, False], ids=["bound", "unbound"])
@pytest.mark.parametrize("body", TRY_BODIES.values(), ids=TRY_BODIES.keys())
def test_chain_that_raises_in_a_try_leaves_its_target(body, bound):
    source = (
        "async def main(io):\n"
        + ("    value = 'old'\n" if bound else "")
        + textwrap.indent(textwrap.dedent(body).strip("\n"), "    ") + "\n"
        "    return value\n"
    )
    same(source, no=A("", ""), yes=A("yes"), fetch=A(KeyError("gone")), boom=S(KeyError("boom")), note=S())


def test_short_circuit_keeps_the_declared_type():
    source = """
        async def main(io):
            x: int = await io.f() or 0
            y: str = await io.f() if io.note() else "n"
            return x, y
    """
    printed = lowered(source)
    assert "x: int = await io.f()" in printed
    assert printed.count("y: str = ") == 2
    same(source, f=A(None, 1))


# ---- a dict pair evaluates its key first ---------------------------------------------

@pytest.mark.parametrize("body", [
    "d = {io.k(): io.v(), await io.f(): 1}",
    "d = {io.k(): await io.f()}",
    "d = {io.k(x): io.v(x) for x in [1, 2] if await io.f(x)}",
    "d = {io.k(x): await io.f(x) for x in [1, 2]}",
])
def test_dict_pair_evaluates_key_first(body):
    same(f"async def main(io):\n    {body}\n    return d\n", f=A(1, 2, 3), k=S(), v=S())


# ---- temporaries never clobber the program's names -------------------------------------

def test_temporaries_skip_names_the_program_uses():
    source = """
        async def main(io):
            __await_temp_0 = set()
            __await_temp_2 = 7
            x = await io.f() + await io.g()
            __await_temp_0.add(x)
            def nested():
                return __await_temp_1
            __await_temp_1 = 3
            return __await_temp_0, __await_temp_2, nested()
    """
    same(source, f=A(1), g=A(2))

    # Lowering printed output again with a new pass object keeps it working.
    assert_lowering_behaves(lowered(source), fakes=dict(f=A(1), g=A(2)))


# A part that a rewrite moves into statements not yet in the tree (a while
# test in a try block, an if test that binds a name) still counts: the name
# used only there is the enclosing function's, and a temporary of that name
# would make it a local of `fill`.
FILL = """
    async def main(io):
        __await_temp_0 = 2
        xs = []
        async def fill():
{}
        await fill()
        return xs
"""

MOVED_PART_PROGRAMS = {
    "while test in a try block": """
            try:
                while __await_temp_0 != len(xs):
                    a, b = await io.pair()
                    xs.append(a + b)
            except ValueError:
                pass
    """,
    "its else block": """
            try:
                while __await_temp_0 != len(xs):
                    x = await io.f()
                    xs.append(x)
                else:
                    xs.append(await io.g() + 1)
            except ValueError:
                pass
    """,
    "if test binding a name": """
            while len(xs) < 3:
                if (n := await io.f(__await_temp_0)):
                    xs.append(await io.g() + n)
    """,
    "statement after it": """
            if (n := await io.f(__await_temp_0)):
                xs.append(n)
            xs.append(await io.g() + 1)
    """,
}


@pytest.mark.parametrize("part", MOVED_PART_PROGRAMS.values(), ids=MOVED_PART_PROGRAMS.keys())
def test_temporaries_skip_names_of_moved_parts(part):
    body = textwrap.indent(textwrap.dedent(part).strip("\n"), " " * 12)
    same(FILL.format(body), pair=A((1, 2), (3, 4)), f=A(1, 1, 1), g=A(10, 20, 30))


def test_next_bound_in_a_moved_while_test_keeps_the_loops():
    source = """
        async def main(io):
            try:
                while (next := io.step()) != 0:
                    for v in [1, 2]:
                        await io.f(v)
            except ValueError:
                pass
            return next
    """
    same(source, step=S(2, 0), f=A())


# ---- awaits are hoisted out of yield and := ---------------------------------------------

def test_awaits_leave_yield_and_walrus():
    source = """
        async def gen(io):
            yield await io.f(1)
            got = yield await io.f(2)
            yield io.note(got), await io.g(3)
            if (x := await io.f(4)):
                yield x
            while (y := await io.ok()):
                yield y
            io.note(x, y)

        async def main(io):
            agen = gen(io)
            out = [await agen.__anext__()]
            while True:
                try:
                    out.append(await agen.asend("sent"))
                except StopAsyncIteration:
                    return out
    """
    same(source, f=A(), g=A(), ok=A(1, 0), note=S())


# ---- a comprehension whose variable is used elsewhere is still lowered --------------------

@pytest.mark.parametrize("body", [
    "for v in items:\n    io.note(v)\nout = [await io.f(v) for v in items if v]\nreturn out, v",
    "v = 'outer'\nout = {v: await io.f(v) for v in items}\nreturn out, v",
    "out = [await io.f(v, w) for v in items for w in [v, 'x'] if await io.g(w)]\nv = w = 1\nreturn out, v, w",
    "out = {await io.f(v) for v in items}\nreturn out, [v for v in items]",
    "v = 9\nout = [await io.f(v) for v in [1, 0] if (lambda: v)()]\nreturn out, v",
])
def test_comprehension_with_reused_variable_is_lowered(body):
    source = "async def main(io, items):\n" + textwrap.indent(body, "    ") + "\n"
    same(source, args=([1, 0, 2],), f=A(), g=A(1, 0, 1, 1, 0, 1))


# ---- an unpacking target is one target ----------------------------------------------------

UNPACKING_BODIES = {
    "general splitter": """
        a, b = two(await io.f())
        [c, d] = await io.g(await io.f())
        e, *rest = two(await io.f()) + (await io.f(),)
        return a, b, c, d, e, rest
    """,
    "and/or chain": """
        a, b = await io.f() or await io.g()
        o.x, box["k"] = await io.f() and await io.g()
        *c, = await io.f() or [9]
        return a, b, o.x, box, c
    """,
    "conditional": """
        a, b = two(1) if await io.f() else await io.g()
        [c, d] = await io.g() if await io.f() else (0, 0)
        o.x, box[key()] = await io.g() if io.note("test") else two(await io.f())
        return a, b, c, d, o.x, box
    """,
    "comprehensions": """
        a, b = [await io.f(v) for v in range(2)]
        c, *d = {v: await io.f(v) for v in range(3) if v}
        e, = {await io.f(v) for v in [1]}
        [g, h] = [w for w in await io.g()]
        return a, b, c, d, e, g, h
    """,
    "displays": """
        a, b = [await io.f(), 2]
        *c, d = {await io.f(): 1, "k": 2}
        e, = {await io.f()}
        return a, b, c, d, e
    """,
    "tuple literals": """
        a, *b = (await io.f(), 1, await io.f())
        (c, d), e = (await io.f(), 1), await io.f()
        [g, h] = await io.f(), key()
        return a, b, c, d, e, g, h
    """,
    "targets after the value": """
        box[key()], o.x = await io.f() or await io.g()
        box[key()], o.y = two(await io.f())
        box[key()], o.z = [await io.f(v) for v in (1, 2)]
        o.w, box[key()] = (await io.f(), await io.f())
        return box, o.x, o.y, o.z, o.w
    """,
    "too many values": """
        a, b = [await io.f(v) for v in range(3)]
    """,
    "too few values": """
        a, b, c = await io.f() or two(await io.g())
    """,
}


@pytest.mark.parametrize("body", UNPACKING_BODIES.values(), ids=UNPACKING_BODIES.keys())
def test_unpacking_assignments(body):
    source = (
        "class O:\n    pass\n\n"
        "def two(x):\n    return x, x\n\n"
        "async def main(io):\n"
        "    o, box = O(), {}\n"
        "    def key():\n        return io.note(len(box))\n"
        + textwrap.indent(textwrap.dedent(body).strip("\n"), "    ") + "\n"
    )
    assert_lowering_behaves(source, fakes=dict(f=A(0, 1, 2, 3, 4, 5, 6, 7, 8),
                                               g=A((1, 2), [3, 4], (5, 6)), note=S()))
