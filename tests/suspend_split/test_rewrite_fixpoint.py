"""The pass run over its own output changes nothing and draws no temporary.

An and/or chain or conditional expression nested in the value of another is
lowered one level per rewrite of the body (the `if` blocks of one level hold
the assignments of the next); a body is rewritten at most twice per run, so
deeper nestings take further runs before they come to rest.
"""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from await_lowering import assert_awaits_in_place, lower_twice, parse, wrap
from tarn.passes.suspend_split import SuspendSplitPass
from tarn.printer import to_source


def run_twice(source):
    """The printed output of one run, after checking that it leaves no await
    out of place and a second run keeps it."""
    printed = lower_twice(source)
    assert_awaits_in_place(printed)
    fresh_module = parse(printed)
    fresh = SuspendSplitPass()
    fresh.run(fresh_module, None)
    assert to_source(fresh_module) == printed
    assert set(fresh._temp_var_counters.values()) <= {0}
    return printed


@pytest.mark.parametrize("body", [
    "result = await f() + await g()",
    "x = await g((await h()).y)",
    "return await g((await h()).y)",
    "return a or await f()",
    "x = await a() and await b() and await c()",
    "x = (await a() or await b()) if c else d",
    "x = a if (await r()).ok else b",
    "x = log() + (p or await q())",
    "x = (p or await q()) + await r()",
    "x = (p if c else await q()) + await r()",
    "await g(a(), (await h()).y, await k())",
    "a, b = await pair()",
    "d[k()] = a and await f()",
    "x = await f() or x",
    "print(*items(), **opts(), key=await k())",
    "x = f(*a(), await b())",
])
def test_known_shapes(body):
    run_twice(wrap(body))


NAMES = st.sampled_from(["a", "b", "c"])
AWAITS = st.sampled_from(["(await f())", "(await g(a))", "(await f(h()))"])
LEAVES = st.one_of(NAMES, AWAITS, AWAITS, st.sampled_from(["1", "''", "h()"]))


def _composite(children):
    two = st.tuples(children, children)
    args = st.lists(children, max_size=2).map(", ".join)
    return st.one_of(
        args.map(lambda a: f"(await f({a}))"),
        args.map(lambda a: f"(await g({a}))"),
        args.map(lambda a: f"h({a})"),
        children.map(lambda e: f"({e}).x"),
        two.map(lambda p: f"({p[0]})[{p[1]}]"),
        two.map(lambda p: f"({p[0]} + {p[1]})"),
        st.lists(children, min_size=2, max_size=3).map(lambda v: "(" + " and ".join(v) + ")"),
        st.lists(children, min_size=2, max_size=3).map(lambda v: "(" + " or ".join(v) + ")"),
        st.tuples(children, children, children).map(lambda t: f"({t[0]} if {t[1]} else {t[2]})"),
        st.lists(children, min_size=2, max_size=3).map(lambda v: "(" + " < ".join(v) + ")"),
        two.map(lambda p: f"[{p[0]}, *{p[1]}]"),
        two.map(lambda p: f"{{{p[0]}: {p[1]}}}"),
        children.map(lambda e: f"{{**{e}}}"),
        two.map(lambda p: f"[{p[0]} for v in {p[1]}]"),
        children.map(lambda e: f"(not {e})"),
    )


EXPRESSIONS = st.recursive(LEAVES, _composite, max_leaves=8)


def _statement(expr):
    chain = st.lists(expr, min_size=2, max_size=3)
    return st.one_of(
        st.tuples(NAMES, chain).map(lambda t: f"{t[0]} = " + " and ".join(t[1])),
        st.tuples(NAMES, chain).map(lambda t: f"{t[0]}.attr = " + " or ".join(t[1])),
        st.tuples(NAMES, expr, expr, expr).map(lambda t: f"{t[0]} = {t[1]} if {t[2]} else {t[3]}"),
        st.tuples(NAMES, expr).map(lambda t: f"{t[0]} = {t[1]}"),
        st.tuples(NAMES, expr).map(lambda t: f"{t[0]}.attr = {t[1]}"),
        st.tuples(NAMES, NAMES, expr).map(lambda t: f"{t[0]}[{t[1]}] = {t[2]}"),
        st.tuples(NAMES, expr, expr).map(lambda t: f"{t[0]}[{t[1]}] = {t[2]}"),
        st.tuples(NAMES, NAMES, expr).map(lambda t: f"{t[0]}, {t[1]} = {t[2]}"),
        st.tuples(NAMES, expr).map(lambda t: f"{t[0]}: int = {t[1]}"),
        st.tuples(NAMES, expr).map(lambda t: f"{t[0]} += {t[1]}"),
        expr,
        expr.map(lambda e: f"await f({e})"),
    )


BODIES = st.tuples(
    st.lists(_statement(EXPRESSIONS), min_size=1, max_size=4),
    st.one_of(st.none(), EXPRESSIONS),
).map(lambda t: t[0] + ([f"return {t[1]}"] if t[1] is not None else []))


def run_until_stable(source, runs=5):
    """The printed output once another run changes nothing, which then draws no temporary."""
    module = parse(source)
    p = SuspendSplitPass()
    printed = None
    for _ in range(runs):
        counters = dict(p._temp_var_counters)
        p.run(module, None)
        now = to_source(module)
        if now == printed:
            assert p._temp_var_counters == counters
            assert_awaits_in_place(now)
            return now
        printed = now
    raise AssertionError(f"still changing after {runs} runs:\n{printed}")


@pytest.mark.parametrize("body", [
    "a = a if (await f()) else (a if (await f()).x else (await f()))",
    "x = await a() and await b() and await c() and await d()",
])
def test_nested_short_circuits_take_further_runs(body):
    module = parse(wrap(body))
    SuspendSplitPass().run(module, None)
    once = to_source(module)
    assert run_until_stable(wrap(body)) != once
    run_twice(run_until_stable(wrap(body)))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(BODIES)
def test_generated_bodies_reach_a_fixpoint(lines):
    run_until_stable(wrap("\n".join(lines)))
