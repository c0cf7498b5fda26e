"""Async programs behave the same before and after the await lowering: same
result, same exception, same order of calls and awaits."""

import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from differential import assert_same_behaviour, async_fake, pass_transform, sync_fake, transformed_source
from tarn.passes.suspend_split import SuspendSplitPass

LOWER = pass_transform(SuspendSplitPass)


def program(body):
    return "async def main(io):\n" + textwrap.indent(textwrap.dedent(body).strip("\n"), "    ") + "\n"


def check(body, lowered=True, **fakes):
    """Same behaviour; with `lowered`, the pass must also have changed the program."""
    source = program(body)
    if lowered:
        assert transformed_source(source, LOWER) != transformed_source(source, lambda m: m)
    return assert_same_behaviour(source, LOWER, fakes=fakes)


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


@pytest.mark.parametrize("first", ["", "yes"])
@pytest.mark.parametrize("body", [
    "x = await io.a() and await io.b()\nreturn x",
    "x = await io.a() or await io.b()\nreturn x",
    "x = io.s() or await io.b()\nreturn x",
    "x = await io.a() and await io.b() and await io.c()\nreturn x",
    "x = await io.a() or await io.b() or await io.c()\nreturn x",
    "x = await io.b() if await io.a() else await io.c()\nreturn x",
    "x = (await io.b() or await io.c()) if io.s() else 'no'\nreturn x",
    "flag = io.s()\nreturn flag or await io.b()",
    "x = (io.s() and await io.b()) + 'z'\nreturn x",
    "x = (io.s() or await io.b()) + await io.c()\nreturn x",
    "return io.s() < await io.b() < await io.c()",
    "d = {}\nd[io.k()] = io.s() and await io.b()\nreturn d",
    "class Box:\n    v = 'old'\nbox = Box()\nbox.v = await io.a() or await io.b()\nreturn box.v",
    "box = ['old']\nbox[-1] = await io.a() or await io.b()\nreturn box",
    "x = io.start()\nx = await io.a() or x\nreturn x",
    "x = 'keep'\nx = await io.a() and x + await io.b()\nreturn x",
])
def test_short_circuits_skip_what_python_skips(body, first):
    fakes = dict(a=A(first, first), b=A("", "b"), c=A(), s=S(first, first), k=S(), start=S("start"))
    check(body, lowered=False, **fakes)


# -- generated programs -------------------------------------------------------
# Every value is text, so no operator raises: an operator that raises before a
# later await is the one reordering the lowering allows (see the README).

CALLS = st.sampled_from(["io.s()", "io.t(1)", "(await io.w())", "(await io.v('x'))"])
LEAVES = st.one_of(CALLS, CALLS, st.sampled_from(["''", "'k'", "v0"]))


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
)
PROGRAMS = st.tuples(st.lists(STATEMENTS, min_size=1, max_size=3), EXPRESSIONS).map(
    lambda t: "\n".join(["v0 = 'v'", "box = [None]", *t[0], f"return {t[1]}"]))
GENERATED_FAKES = dict(
    s=S("", "s1", "", "s3", "s4"),
    t=S("t0", "", "t2"),
    w=A("", "w1", "w2", "", "w4"),
    v=A("v0", ""),
    note=S(),
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(PROGRAMS)
def test_generated_programs(body):
    assert_same_behaviour(program(body), LOWER, fakes=GENERATED_FAKES)
