"""Async programs behave the same before and after the await lowering: same
result, same exception, same order of calls and awaits."""

import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from await_lowering import LOWER, assert_lowering_behaves
from differential import append_mark, async_fake, sync_fake, transformed_source


def program(body):
    return "async def main(io):\n" + textwrap.indent(textwrap.dedent(body).strip("\n"), "    ") + "\n"


def check(body, lowered=True, **fakes):
    """Same behaviour and no await out of place; with `lowered`, the pass must
    also have changed the program."""
    source = program(body)
    if lowered:
        assert transformed_source(source, LOWER) != transformed_source(source, lambda m: m)
    return assert_lowering_behaves(source, fakes=fakes)


A, S = async_fake, sync_fake


@pytest.mark.parametrize("body, fakes", [
    ("return await io.f() + await io.g()", dict(f=A(), g=A())),
    ("return await io.g(await io.h())", dict(g=A(), h=A())),
    ("await io.g(await io.h())", dict(g=A(), h=A())),
    ("io.note(await io.f())", dict(note=S(), f=A())),
    ("a, b = await io.pair()\nreturn b, a", dict(pair=A((1, 2)))),
    ("x = await io.f(await io.g()) + 'z'\nreturn x", dict(f=A(), g=A())),
])
def test_splitting(body, fakes):
    check(body, **fakes)


@pytest.mark.parametrize("body, fakes", [
    ("return io.log('a') + await io.f('b')", dict(log=S(), f=A())),
    ("return io.pair(io.g(), await io.h())", dict(pair=S(), g=S(), h=A())),
    ("return (await io.f()).upper() + await io.g()", dict(f=A(), g=A())),
    ("return {io.k('a'): await io.v('a'), io.k('b'): await io.v('b')}", dict(k=S(), v=A())),
    ("return {await io.k('a'): await io.v('a'), await io.k('b'): await io.v('b')}", dict(k=A(), v=A())),
    ("return io.sep().join([await io.a(), await io.b()])", dict(sep=S("-"), a=A(), b=A())),
    ("return io.h(*io.items(), await io.k())", dict(h=S(), items=S([1, 2]), k=A())),
    ("return {**io.m(), 'k': await io.v()}", dict(m=S({"a": 1}), v=A())),
    ("return io.pick()(await io.x())", dict(pick=S(len), x=A())),
    ("return io.f2(io.a1(), await io.b1(io.c1()), io.d1())", dict(f2=S(), a1=S(), b1=A(), c1=S(), d1=S())),
    ("return io.log() + await io.fail()", dict(log=S(), fail=A(KeyError("gone")))),
    ("return io.bad() + await io.f()", dict(bad=S(ValueError("early")), f=A())),
])
def test_earlier_operands_run_before_later_awaits(body, fakes):
    check(body, **fakes)


# What a task changes while the function waits: `bump` appends "+" to the
# texts of the dict and object it is given, during its await.
STATE = "import types\ncell = types.SimpleNamespace(a='a')\nd = {'k': 'k'}\n"


@pytest.mark.parametrize("body", [
    "return d['k'] + await io.bump(d)",
    "return cell.a + await io.bump(cell)",
    "return io.pair(d['k'], cell.a, await io.bump(cell, d))",
    "return [d['k'], await io.bump(d), d['k']]",
    "return d['k'] < await io.bump(d) < d['k']",
    "x = {cell.a: await io.bump(cell), 'k': d['k']}\nreturn x",
    "io.pair(cell.a.upper(), await io.bump(cell))",
    "x = (d['k'] or 'no') + await io.bump(d)\nreturn x",
])
def test_reads_before_an_await_see_the_old_state(body):
    check(STATE + body, bump=A(effect=append_mark), pair=S())


@pytest.mark.parametrize("first", ["", "yes"])
@pytest.mark.parametrize("body, lowered", [
    ("x = await io.a() and await io.b()\nreturn x", True),
    ("x = await io.a() or await io.b()\nreturn x", True),
    ("x = io.s() or await io.b()\nreturn x", True),
    ("x = await io.a() and await io.b() and await io.c()\nreturn x", True),
    ("x = await io.a() or await io.b() or await io.c()\nreturn x", True),
    ("x = await io.b() if await io.a() else await io.c()\nreturn x", True),
    ("x = (await io.b() or await io.c()) if io.s() else 'no'\nreturn x", True),
    ("x = (io.s() or await io.b()) + await io.c()\nreturn x", True),
    ("return io.s() < await io.b() < await io.c()", True),
    ("class Box:\n    v = 'old'\nbox = Box()\nbox.v = await io.a() or await io.b()\nreturn box.v", True),
    ("box = ['old']\nbox[-1] = await io.a() or await io.b()\nreturn box", True),
    ("x = io.start()\nx = await io.a() or x\nreturn x", True),
    ("x = 'keep'\nx = await io.a() and x + await io.b()\nreturn x", True),
    # the awaits stand only where Python may skip them, and the target of the
    # last one calls a function, so the chain is no `if` statement
    ("flag = io.s()\nreturn flag or await io.b()", False),
    ("x = (io.s() and await io.b()) + 'z'\nreturn x", False),
    ("d = {}\nd[io.k()] = io.s() and await io.b()\nreturn d", False),
])
def test_short_circuits_skip_what_python_skips(body, lowered, first):
    fakes = dict(a=A(first, first), b=A("", "b"), c=A(), s=S(first, first), k=S(), start=S("start"))
    check(body, lowered=lowered, **fakes)


# -- generated programs -------------------------------------------------------
# Every value is text, so no operator raises: an operator that raises before a
# later await is the one reordering the lowering allows (see the README).

CALLS = st.sampled_from(["io.s()", "io.t(1)", "(await io.w())", "(await io.v('x'))",
                         "(await io.bump(cell, d))"])
LEAVES = st.one_of(CALLS, CALLS, st.sampled_from(["''", "'k'", "v0", "cell.a", "d['k']"]))


def _composite(children):
    two = st.tuples(children, children)
    three = st.tuples(children, children, children)
    return st.one_of(
        two.map(lambda p: f"({p[0]} + {p[1]})"),
        two.map(lambda p: f"({p[0]} and {p[1]})"),
        two.map(lambda p: f"({p[0]} or {p[1]})"),
        three.map(lambda t: f"({t[0]} if {t[1]} else {t[2]})"),
        two.map(lambda p: f"str({p[0]} == {p[1]})"),
        three.map(lambda t: f"str({t[0]} < {t[1]} < {t[2]})"),
        st.lists(children, max_size=3).map(lambda v: "io.t(" + ", ".join(v) + ")"),
        st.lists(children, max_size=3).map(lambda v: "(await io.w(" + ", ".join(v) + "))"),
        two.map(lambda p: f"str([{p[0]}, {p[1]}])"),
        two.map(lambda p: f"str({{{p[0]}: {p[1]}}})"),
        children.map(lambda e: f"({e}).upper()"),
    )


EXPRESSIONS = st.recursive(LEAVES, _composite, max_leaves=7)
STATEMENTS = st.one_of(
    EXPRESSIONS.map(lambda e: f"v0 = {e}"),
    EXPRESSIONS.map(lambda e: f"v1 = {e}"),
    EXPRESSIONS.map(lambda e: f"io.note({e})"),
    EXPRESSIONS.map(lambda e: f"box[0] = {e}"),
    EXPRESSIONS.map(lambda e: f"cell.a = {e}"),
)
PROGRAMS = st.tuples(st.lists(STATEMENTS, min_size=1, max_size=3), EXPRESSIONS).map(
    lambda t: "\n".join([STATE, "v0 = 'v'", "box = [None]", *t[0], f"return {t[1]}, cell.a, d"]))
GENERATED_FAKES = dict(
    s=S("", "s1", "", "s3", "s4"),
    t=S("t0", "", "t2"),
    w=A("", "w1", "w2", "", "w4"),
    v=A("v0", ""),
    bump=A(effect=append_mark),
    note=S(),
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(PROGRAMS)
def test_generated_programs(body):
    assert_lowering_behaves(program(body), fakes=GENERATED_FAKES)
