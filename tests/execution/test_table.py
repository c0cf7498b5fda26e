"""The typed passes' decisions, checked by running the code: one row a form.

Each row compiles a function ``f`` (after the prelude of the generated
programs: ``copy``, ``Box``, ``KEPT``, ``keep``, ``SAVED``),
runs it on its sample arguments and checks what it did against how the
pipeline typed it:

- "mutates": the function's own code changes the argument of ``target``,
  and the parameter is not typed ``const T&``;
- "reads": it does not, and the parameter stays ``const T&``;
- "escapes": the closure ``target`` (a nested def's name, or "lambda") is
  called after its frame returned, and is not kept on the stack;
- "stays": it is called only while its frame runs, and stays on the stack;
- "fault" and "clean" rows check the checker itself: with the decision
  ``overrides`` sets by hand, the run must show a fault, or none.
"""

import textwrap
from typing import NamedTuple

import pytest

from execution_helpers import PRELUDE, Param, check


class Row(NamedTuple):
    id: str
    expect: str
    target: str
    source: str
    args: str
    overrides: dict = {}


def mutates(id, source, args, target=None):
    return Row(id, "mutates", target or _first_param(source), source, args)


def reads(id, source, args, target=None):
    return Row(id, "reads", target or _first_param(source), source, args)


def _first_param(source):
    return source.split("(", 1)[1].split(":", 1)[0]


ROWS_LIST = "([[1], [2, 3]],)"
ROWS = [
    # Aliases through unpacking and displays.
    mutates("unpack a display", "def f(rows: list[int]):\n    cur, spare = rows, []\n    cur.append(0)", "([1],)"),
    mutates("unpack nested", "def f(p: list[list[int]]):\n    (a, b), c = p, 0\n    a.append(0)", ROWS_LIST),
    mutates("loop over a display", "def f(rows: list[int]):\n    for q in [rows]:\n        q.append(0)", "([1],)"),
    mutates("tuple display item", "def f(rows: list[int]):\n    q = (rows,)[0]\n    q.append(0)", "([1],)"),
    mutates("list display item", "def f(p: list[int]):\n    q = [p][0]\n    q.append(0)", "([1],)"),
    mutates("dict display item", "def f(p: list[int]):\n    q = {'k': p}['k']\n    q.append(0)", "([1],)"),
    mutates("dict unpacking", "def f(d: dict[str, list[int]]):\n    q = {**d}['a']\n    q.append(0)",
            "({'a': [1]},)"),
    mutates("starred values", "def f(d: dict[str, list[int]]):\n    for v in [*d.values()]:\n        v.append(0)",
            "({'a': [1]},)"),
    # Comprehension and generator variables.
    mutates("generator variable", "def f(rows: list[list[int]]):\n    for r in (x for x in rows):\n        r.append(0)",
            ROWS_LIST),
    mutates("comprehension variable",
            "def f(rows: list[list[int]]):\n    for r in [x for x in rows]:\n        r.append(0)", ROWS_LIST),
    # Built-ins that hand back their argument or its elements.
    *[mutates(f"for over {call}", f"def f(rows: list[list[int]]):\n    for r in {call}(rows):\n        r.append(0)",
              ROWS_LIST) for call in ("reversed", "sorted", "list", "tuple", "iter")],
    mutates("enumerate", "def f(rows: list[list[int]]):\n    for i, r in enumerate(rows):\n        r.append(i)",
            ROWS_LIST),
    mutates("zip", "def f(rows: list[list[int]]):\n    for r, n in zip(rows, [1, 2]):\n        r.append(n)",
            ROWS_LIST),
    mutates("filter", "def f(rows: list[list[int]]):\n    for r in filter(None, rows):\n        r.append(0)",
            ROWS_LIST),
    mutates("next of iter", "def f(rows: list[list[int]]):\n    next(iter(rows)).append(0)", ROWS_LIST),
    mutates("min", "def f(rows: list[list[int]]):\n    min(rows).append(0)", ROWS_LIST),
    mutates("max", "def f(rows: list[list[int]]):\n    max(rows).append(0)", ROWS_LIST),
    mutates("dict call", "def f(d: dict[str, list[int]]):\n    dict(d)['a'].append(0)", "({'a': [1]},)"),
    mutates("getattr value", "def f(box: Box):\n    getattr(box, 'items').append(0)", "(Box([1]),)"),
    mutates("vars", "def f(box: Box):\n    vars(box)['n'] = 1", "(Box([1]),)"),
    mutates("copy.copy", "def f(rows: list[list[int]]):\n    copy.copy(rows)[0].append(0)", ROWS_LIST),
    mutates("values", "def f(d: dict[str, list[int]]):\n    for v in d.values():\n        v.append(0)",
            "({'a': [1]},)"),
    mutates("items", "def f(d: dict[str, list[int]]):\n    for k, v in d.items():\n        v.append(0)",
            "({'a': [1]},)"),
    mutates("get", "def f(d: dict[str, list[int]]):\n    d.get('a').append(0)", "({'a': [1]},)"),
    mutates("setdefault", "def f(xs: list[int]):\n    {}.setdefault('k', xs).append(0)", "([1],)"),
    mutates("pop", "def f(xs: list[int]):\n    {'k': xs}.pop('k').append(0)", "([1],)"),
    # Mutating methods.
    *[mutates(method, f"def f(s: set[int]):\n    s.{method}({{1, 5}})", "({1, 2},)")
      for method in ("difference_update", "intersection_update", "symmetric_difference_update",
                     "__isub__", "__ior__", "__iand__", "__ixor__")],
    mutates("__setitem__", "def f(xs: list[int]):\n    xs.__setitem__(0, 5)", "([1],)"),
    mutates("__delitem__", "def f(xs: list[int]):\n    xs.__delitem__(0)", "([1],)"),
    mutates("__iadd__", "def f(xs: list[int]):\n    xs.__iadd__([1])", "([1],)"),
    mutates("__imul__", "def f(xs: list[int]):\n    xs.__imul__(2)", "([1],)"),
    mutates("bound dunder", "def f(xs: list[int]):\n    m = xs.__setitem__\n    m(0, 5)", "([1],)"),
    mutates("method by getattr", "def f(xs: list[int]):\n    m = getattr(xs, 'append')\n    m(0)", "([1],)"),
    mutates("setattr", "def f(box: Box):\n    setattr(box, 'n', 1)", "(Box([1]),)"),
    mutates("delattr", "def f(box: Box):\n    delattr(box, 'n')", "(Box([1]),)"),
    mutates("with target", "def f(box: Box):\n    with box as q:\n        q.n = 1", "(Box([1]),)"),
    mutates("range step", "def f(xs: list[int]):\n    for i in range(0, 3, xs.pop()):\n        pass", "([1],)"),
    # Found by the generated functions: a display or a call as the receiver itself.
    mutates("display item as receiver", "def f(p: list[int]):\n    [p][0].append(0)", "([1],)"),
    mutates("get on a display", "def f(p: list[int]):\n    {'k': p}.get('k').clear()", "([1],)"),
    mutates("attribute of a display item", "def f(box: Box):\n    [box][0].n += 1", "(Box([1]),)"),
    mutates("display item augmented", "def f(d: dict[str, list[int]]):\n    [d][0] |= {'b': [2]}", "({'a': [1]},)"),
    mutates("value of an item pair", "def f(d: dict[str, list[int]]):\n    list(d.items())[0][1].append(0)",
            "({'a': [1]},)"),
    # Reads that must keep the parameter a constant reference.
    reads("unpacked and read", "def f(rows: list[int]):\n    cur, spare = rows, []\n    return len(cur) + len(spare)",
          "([1],)"),
    reads("display loop read", "def f(rows: list[int]):\n    n = 0\n    for q in [rows]:\n        n += len(q)\n"
          "    return n", "([1],)"),
    reads("generator read", "def f(rows: list[list[int]]):\n    return sum(len(r) for r in (x for x in rows))",
          ROWS_LIST),
    reads("enumerate read", "def f(rows: list[list[int]]):\n    t = 0\n    for i, r in enumerate(rows):\n"
          "        t += i * len(r)\n    return t", ROWS_LIST),
    reads("min read", "def f(rows: list[list[int]]):\n    return len(min(rows)) + len(max(rows))", ROWS_LIST),
    reads("get read", "def f(d: dict[str, list[int]]):\n    return len(d.get('a')) + len(d)", "({'a': [1]},)"),
    reads("getattr and vars read", "def f(box: Box):\n    return getattr(box, 'n') + len(vars(box))",
          "(Box([1]),)"),
    reads("dunder reads", "def f(xs: list[int]):\n    m = xs.__len__\n    return m() + xs.__getitem__(0)", "([1],)"),
    reads("set reads", "def f(s: set[int]):\n    return len(s.union({1})) + s.__contains__(1)", "({1, 2},)"),
    reads("local list filled", "def f(rows: list[list[int]]):\n    out = []\n    for r in rows:\n"
          "        out.append(len(r))\n    return out", ROWS_LIST),
    reads("with target read", "def f(box: Box):\n    with box as q:\n        return q.n", "(Box([1]),)"),
    reads("range bound read", "def f(xs: list[int]):\n    for i in range(0, len(xs), 1):\n        pass", "([1],)"),
]

INNER = "    def inner():\n        return 1\n"
CELL = ("    cell = None\n    def setter():\n        nonlocal cell\n{}        cell = inner\n"
        "    setter()\n    return cell")
ESCAPES = [
    ("append", "def f(out: list):\n{}    out.append(inner)", "([],)"),
    ("subscript store", "def f(out: list):\n{}    out[0] = inner", "([None],)"),
    ("attribute", "def f(box: Box):\n{}    box.cb = inner", "(Box([1]),)"),
    ("global", "def f():\n    global SAVED\n{}    SAVED = inner", "()"),
    ("another name", "def f():\n{}    h = inner\n    return h", "()"),
    ("yielded", "def f():\n{}    yield inner", "()"),
    ("returned", "def f():\n{}    return inner", "()"),
    ("call argument", "def f():\n{}    keep(inner)", "()"),
    ("captured by a heap closure", "def f():\n{}    def outer():\n        return inner()\n    return outer", "()"),
]
STAYS = [
    ("direct call", "def f(xs: list[int]):\n{}    n = inner(0)\n    return n + 1", "([1],)"),
    ("sorted key", "def f(xs: list[int]):\n{}    ys = sorted(xs, key=inner)\n    return ys", "([2, 1],)"),
    ("min key", "def f(xs: list[int]):\n{}    n = min(xs, key=inner)\n    return n", "([2, 1],)"),
    ("max key", "def f(xs: list[int]):\n{}    n = max(xs, key=inner)\n    return n", "([2, 1],)"),
    ("list.sort key", "def f(xs: list[int]):\n{}    ys: list[int] = list(xs)\n    ys.sort(key=inner)\n    return ys",
     "([2, 1],)"),
]
ROWS += [Row(f"def {name}", "escapes", "inner", source.format(INNER), args) for name, source, args in ESCAPES]
ROWS.append(Row("def through nonlocal", "escapes", "inner", "def f():\n" + CELL.format(textwrap.indent(INNER, "    ")),
                "()"))
ROWS += [Row(f"lambda {name}", "escapes", "lambda", source.format("    g = lambda: 1\n").replace("inner", "g"), args)
         for name, source, args in ESCAPES]
ROWS.append(Row("lambda through nonlocal", "escapes", "lambda",
                "def f():\n" + CELL.format("        inner = lambda: 1\n"), "()"))
ROWS += [Row(f"def {name}", "stays", "inner", source.format(INNER.replace("inner()", "inner(v)")), args)
         for name, source, args in STAYS]
ROWS += [Row(f"lambda {name}", "stays", "lambda",
             source.replace("inner(0)", "(lambda v: v)(0)").replace("inner", "lambda v: -v").format(""), args)
         for name, source, args in STAYS]

# The checker itself, on decisions set by hand.
CONST = "const orin::array<int64_t>&"
CALLEES = "def grow(v):\n    v.append(1)\n\ndef apply(fn):\n    fn()\n\n"
ROWS += [
    Row("self: a deep element changed", "fault", "rows",
        "def f(rows: list[list[list[int]]]):\n    rows[0][0].append(1)", "([[[1]]],)", {("f", "rows"): CONST}),
    Row("self: an attribute's contents changed", "fault", "box",
        "def f(box: Box):\n    box.items.append(1)", "(Box([1]),)", {("f", "box"): "const Box&"}),
    Row("self: a library function called by the function", "fault", "xs",
        "import random\ndef f(xs: list[int]):\n    random.Random(1).shuffle(xs)", "([1, 2, 3, 4, 5, 6],)",
        {("f", "xs"): CONST}),
    Row("self: a parameter passed by value changed", "fault", "xs", "def f(xs: list[int]):\n    xs.append(1)",
        "([1],)", {("f", "xs"): "orin::array<int64_t>"}),
    Row("self: a parameter passed by value rebound", "clean", "xs", "def f(xs: list[int]):\n    xs = [0]",
        "([1],)", {("f", "xs"): "orin::array<int64_t>"}),
    Row("self: a parameter rebound", "fault", "xs", "def f(xs: list[int]):\n    xs = [0]\n    return xs",
        "([1],)", {("f", "xs"): CONST}),
    Row("self: a generator's own change", "fault", "xs", "def f(xs: list[int]):\n    yield 1\n    xs.append(1)",
        "([1],)", {("f", "xs"): CONST}),
    Row("self: a change in a callee is the callee's", "clean", "xs", CALLEES + "def f(xs: list[int]):\n    grow(xs)",
        "([1],)", {("f", "xs"): CONST}),
    Row("self: the function's own change after a callee", "fault", "xs",
        CALLEES + "def f(xs: list[int]):\n    grow(xs)\n    xs.append(2)", "([1],)", {("f", "xs"): CONST}),
    Row("self: the function's own change before a callee", "fault", "xs",
        CALLEES + "def f(xs: list[int]):\n    xs.append(2)\n    grow(xs)", "([1],)", {("f", "xs"): CONST}),
    Row("self: the function's lambda run by a callee", "fault", "xs",
        CALLEES + "def f(xs: list[int]):\n    apply(lambda: xs.append(1))", "([1],)", {("f", "xs"): CONST}),
    Row("self: a yielded closure kept on the stack", "fault", "inner", "def f():\n" + INNER + "    yield inner",
        "()", {("f", "inner"): "stack"}),
    Row("self: a stack closure made in a comprehension, called in the frame", "clean", "lambda",
        "def f():\n    fs = [lambda: 1 for _ in range(2)]\n    return fs[0]()", "()", {("f", "lambda"): "stack"}),
    Row("self: a closure yielded by a suspended generator", "clean", "inner",
        "def produce():\n" + INNER + "    yield inner\n    yield inner\n\ndef f():\n    return next(produce())()",
        "()", {("produce", "inner"): "stack"}),
    Row("self: a stack closure run by a callee while its frame runs", "clean", "inner",
        CALLEES + "def f():\n" + INNER + "    apply(inner)\n    return 0", "()", {("f", "inner"): "stack"}),
]


def run_row(row):
    return check(PRELUDE + "\n\n" + row.source + "\n", [("f", row.args)], overrides=row.overrides)


def _target(result, row):
    if row.target == "lambda" or row.target in {c.key for c in result.closures}:
        return next(c for c in result.closures if c.key == row.target or row.target == "lambda" == c.kind)
    return result.param("f", row.target)


@pytest.mark.parametrize("row", ROWS, ids=[row.id for row in ROWS])
def test_decision_holds_when_run(row):
    result = run_row(row)
    assert not result.errors
    target = _target(result, row)
    if row.expect == "fault":
        assert target.fault if isinstance(target, Param) else target.late and target.storage == "stack", target
        return
    if row.expect == "clean":
        assert not result.faults
        return
    assert not result.faults
    if row.expect == "mutates":
        assert target.changed
    elif row.expect == "reads":
        assert not target.changed and target.const_ref, target
    elif row.expect == "escapes":
        assert target.late, target
    else:
        assert target.calls and not target.late and target.storage == "stack", target
