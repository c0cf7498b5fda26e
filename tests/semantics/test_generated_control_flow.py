"""Generated async programs with loops, try blocks, comprehensions and
displays: the lowered program behaves as the original, and running the pass
over its own output changes nothing."""

import textwrap

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from await_lowering import assert_lowering_behaves, lower_twice
from differential import append_mark, async_fake, sync_fake

A, S = async_fake, sync_fake
FAKES = dict(
    w=A(0, 1, "", None, "w", False, 2, 0, "", 3, None, 4),
    ok=A(True, False, True, True, False, False, True, False),
    it=A([0, 1], [], [None, 2, ""], [False]),
    s=S("", "s", 0, "t", None),
    r=S(1, ValueError("r"), 0, ValueError("again"), 2),
    bump=A(effect=append_mark),  # changes cell.a and d['k'] during its await
    note=S(),
)

VALUES = st.sampled_from(["x", "v0", "0", "''", "None", "io.s()", "io.r()", "cell.a", "d['k']"])
AWAITS = st.sampled_from(["(await io.w())", "(await io.w(x))", "(await io.ok())", "(await io.bump(cell, d))"])
EXPRESSIONS = st.one_of(
    VALUES, AWAITS,
    st.tuples(st.one_of(VALUES, AWAITS), st.one_of(VALUES, AWAITS)).map(lambda p: f"str({p[0]}) + str({p[1]})"),
)
ITERABLES = st.sampled_from(["items", "[0, 1]", "range(2)", "(await io.it())", "[x, v0]"])
CONDITIONS = st.sampled_from(["c", "not c", "(await io.ok())", "c is not None", "io.r()", "(await io.w(c))"])


def _comprehension(kind):
    # Clause variables from a small pool: two comprehensions of one program
    # share a name now and then, which the lowering must rename.
    clause = st.tuples(ITERABLES, st.lists(CONDITIONS, max_size=2))
    return st.tuples(EXPRESSIONS, st.lists(clause, min_size=1, max_size=2),
                     st.sampled_from(["c", "e", "k", "m"])).map(
        lambda t: _display(kind, t[0], t[1], t[2]))


def _display(kind, elt, clauses, name):
    parts = []
    for depth, (iterable, conditions) in enumerate(clauses):
        target = name if depth == 0 else f"{name}2"
        parts.append(f"for {target} in {iterable}")
        parts.extend(f"if {condition.replace('c', name)}" for condition in conditions)
    body = " ".join(parts)
    elt = elt.replace("x", name)
    if kind == "dict":
        return "{str(" + name + "): " + elt + " " + body + "}"
    if kind == "set":
        return "{" + elt + " " + body + "}"
    return "[" + elt + " " + body + "]"


COMPREHENSIONS = st.sampled_from(["list", "set", "dict"]).flatmap(_comprehension)
VALUE_STATEMENTS = st.one_of(
    COMPREHENSIONS.map(lambda c: f"v1 = {c}"),
    COMPREHENSIONS.map(lambda c: f"v0 = {c}"),
    EXPRESSIONS.map(lambda e: f"v0 = {e}"),
    EXPRESSIONS.map(lambda e: f"io.note({e})"),
    EXPRESSIONS.map(lambda e: f"acc.append({e})"),
    st.lists(EXPRESSIONS, min_size=1, max_size=3).map(lambda v: "v1 = [" + ", ".join(v) + "]"),
    st.lists(EXPRESSIONS, min_size=1, max_size=3).map(lambda v: "v1 = (" + ", ".join(v) + ",)"),
    st.tuples(EXPRESSIONS, EXPRESSIONS).map(lambda p: f"v1 = {{str({p[0]}): {p[1]}}}"),
    st.sampled_from(["break", "continue"]).map(lambda j: f"if x == 0:\n    {j}"),
)


def _indent(lines):
    return [f"    {line}" for text in lines for line in text.split("\n")]


def _compound(blocks):
    block = blocks.map(lambda b: b or ["pass"])
    optional = st.one_of(st.none(), block)
    return st.one_of(
        st.tuples(ITERABLES, block, optional).map(
            lambda t: "\n".join([f"for x in {t[0]}:", *_indent(t[1])]
                                + (["else:", *_indent(t[2])] if t[2] else []))),
        st.tuples(block, optional).map(
            lambda t: "\n".join(["n = 0", "while n < 2 and await io.ok():", "    n += 1", *_indent(t[0])]
                                + (["else:", *_indent(t[1])] if t[1] else []))),
        st.tuples(CONDITIONS, block, optional).map(
            lambda t: "\n".join([f"if {t[0].replace('c', 'x')}:", *_indent(t[1])]
                                + (["else:", *_indent(t[2])] if t[2] else []))),
        st.tuples(block, block, optional).map(
            lambda t: "\n".join(["try:", *_indent(t[0]), "except ValueError:", *_indent(t[1])]
                                + (["finally:", *_indent(t[2])] if t[2] else []))),
    )


def _statements(children):
    return st.lists(st.one_of(VALUE_STATEMENTS, _compound(children)), min_size=1, max_size=3)


BLOCKS = st.recursive(st.lists(VALUE_STATEMENTS, max_size=2), _statements, max_leaves=6)
PROGRAMS = BLOCKS.map(lambda lines: "\n".join([
    "async def main(io, items):",
    "    import types",
    "    x = v0 = v1 = 'start'",
    "    acc = []",
    "    cell = types.SimpleNamespace(a='a')",
    "    d = {'k': 'k'}",
    "    for _ in [0]:",
    *_indent(_indent(lines or ["pass"])),
    "    return x, v0, v1, acc, cell.a, d",
    "",
]))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(PROGRAMS)
def test_generated_programs(source):
    assert_lowering_behaves(source, fakes=FAKES, args=([1, 0, "", None, False],))
    lower_twice(source)


def test_the_generator_makes_the_shapes_it_should():
    source = textwrap.dedent("""
        async def main(io, items):
            import types
            x = v0 = v1 = 'start'
            acc = []
            cell = types.SimpleNamespace(a='a')
            d = {'k': 'k'}
            for _ in [0]:
                v0 = str(d['k']) + str((await io.bump(cell, d)))
                for x in (await io.it()):
                    v1 = [str(c) + str((await io.w(c))) for c in items if not c]
                    if x == 0:
                        continue
                else:
                    try:
                        v1 = (io.r(), (await io.w()))
                    except ValueError:
                        io.note(x)
            return x, v0, v1, acc, cell.a, d
    """)
    assert_lowering_behaves(source, fakes=FAKES, args=([1, 0, "", None, False],))
    lower_twice(source)
