"""Names that reach a parameter's object through unpacking, displays,
comprehensions and built-ins, and the mutating methods called on it by name
or bound first: each mutation makes the parameter a reference."""

import textwrap
from collections import Counter

import pytest

from tarn.passes.arg_usage import ArgUsagePass
from usage_helpers import analyse, chosen, figures, function, typed_module

PARAMS = (
    "rows: list[list[int]], d: dict[str, list[int]], p: Point, s: set[int], t: set[int], "
    "items: list[int]"
)
REFERENCES = {
    "rows": "orin::array<orin::array<int>>&",
    "d": "orin::dict<halv::str, orin::array<int>>&",
    "p": "Point&",
    "s": "orin::set<int>&",
}
# Figures: (is_read, is_modified, is_mutated, read_count, modification_count).
MUTATED_ONCE = (True, False, True, 1, 1)
READ_TWICE = (True, False, True, 2, 1)  # a method call on the name reads it twice


def source(statements, prelude="", params=PARAMS):
    body = textwrap.indent(textwrap.dedent(statements), "    ")
    return f"{prelude}def f({params}):\n{body}"


def assert_mutated(statements, name, expected, prelude=""):
    module = analyse(source(statements, prelude))
    assert figures(module, "f", name) == expected
    assert chosen(module, "f", name) == REFERENCES[name]


# -- unpacking and displays hand an alias on -----------------------------------


@pytest.mark.parametrize(
    "statements, name, expected",
    [
        ("cur, spare = rows, []\ncur.append([])", "rows", MUTATED_ONCE),
        ("[cur, spare] = [rows, []]\ncur.append([])", "rows", MUTATED_ONCE),
        ("(a, b), c = rows, 0\na.append(1)", "rows", MUTATED_ONCE),
        ("for q in [rows]:\n    q.append([])", "rows", MUTATED_ONCE),
        ("q = (rows,)[0]\nq.append([])", "rows", MUTATED_ONCE),
        ("q = [rows][0]\nq.append([])", "rows", MUTATED_ONCE),
        ("pair = (rows, 0)\npair[0].append([])", "rows", MUTATED_ONCE),
        ("q = {'k': rows}['k']\nq.append([])", "rows", MUTATED_ONCE),
        ("q = {**d}['a']\nq.append(1)", "d", MUTATED_ONCE),
        ("for v in [*d.values()]:\n    v.append(1)", "d", READ_TWICE),
        ("for q in {p}:\n    q.x = 1", "p", MUTATED_ONCE),
        ("a, b = [[rows]][0][0]\na.append(1)", "rows", MUTATED_ONCE),
        ("[d][0] |= {'b': [1]}", "d", MUTATED_ONCE),
        ("(rows,)[0] += [[1]]", "rows", MUTATED_ONCE),
    ],
)
def test_unpacking_and_displays(statements, name, expected):
    assert_mutated(statements, name, expected)


# -- comprehension variables and results ---------------------------------------


@pytest.mark.parametrize(
    "statements, name, expected",
    [
        ("for r in (x for x in rows):\n    r.append(0)", "rows", MUTATED_ONCE),
        ("for r in [x for x in rows]:\n    r.append(0)", "rows", MUTATED_ONCE),
        ("for r in {id(x): x for x in rows}.values():\n    r.append(0)", "rows", MUTATED_ONCE),
        ("firsts = [r for r in rows if r]\nfirsts[0].append(0)", "rows", MUTATED_ONCE),
        ("for r in [x for xs in [rows] for x in xs]:\n    r.append(0)", "rows", MUTATED_ONCE),
        ("for r in {k: v for k, v in d.items()}.values():\n    r.append(0)", "d", READ_TWICE),
    ],
)
def test_comprehensions(statements, name, expected):
    assert_mutated(statements, name, expected)


# -- built-ins that hand back their argument or its elements -------------------


@pytest.mark.parametrize(
    "statements, name, expected, prelude",
    [
        ("for i, r in enumerate(rows):\n    r.append(i)", "rows", MUTATED_ONCE, ""),
        ("for i, r in zip(items, rows):\n    r.append(i)", "rows", MUTATED_ONCE, ""),
        ("for r in reversed(rows):\n    r.append(0)", "rows", MUTATED_ONCE, ""),
        ("for r in sorted(rows):\n    r.append(0)", "rows", MUTATED_ONCE, ""),
        ("for r in list(rows):\n    r.append(0)", "rows", MUTATED_ONCE, ""),
        ("for r in tuple(rows):\n    r.append(0)", "rows", MUTATED_ONCE, ""),
        ("it = iter(rows)\nfor r in it:\n    r.append(0)", "rows", MUTATED_ONCE, ""),
        ("r = next(iter(rows))\nr.append(0)", "rows", MUTATED_ONCE, ""),
        ("r = next(iter([]), rows)\nr.append([])", "rows", MUTATED_ONCE, ""),
        ("for r in filter(None, rows):\n    r.append(0)", "rows", MUTATED_ONCE, ""),
        ("min(rows).append(0)", "rows", MUTATED_ONCE, ""),
        ("max(rows, key=len).append(0)", "rows", MUTATED_ONCE, ""),
        ("max([], default=rows).append([])", "rows", MUTATED_ONCE, ""),
        ("dict(d)['a'].append(0)", "d", MUTATED_ONCE, ""),
        ("dict(zip(items, rows))[0].append(0)", "rows", MUTATED_ONCE, ""),
        ("for r in list(d.values()):\n    r.append(0)", "d", READ_TWICE, ""),
        ("for k, r in sorted(d.items()):\n    r.append(0)", "d", READ_TWICE, ""),
        ("d.get('a', rows).append([])", "rows", MUTATED_ONCE, ""),
        ("d.setdefault('a', rows[0]).append(0)", "rows", MUTATED_ONCE, ""),
        ("d.pop('a', rows[0]).append(0)", "rows", MUTATED_ONCE, ""),
        ("getattr(p, 'items').append(0)", "p", MUTATED_ONCE, ""),
        ("vars(p)['x'] = 1", "p", MUTATED_ONCE, ""),
        ("copy.copy(rows)[0].append(0)", "rows", MUTATED_ONCE, "import copy\n"),
        ("copy(rows)[0].append(0)", "rows", MUTATED_ONCE, "from copy import copy\n"),
    ],
)
def test_builtins_that_hand_back_their_argument(statements, name, expected, prelude):
    assert_mutated(statements, name, expected, prelude)


@pytest.mark.parametrize(
    "statements, prelude, params",
    [
        ("for i, r in enumerate(rows):\n    r.append(i)", "def enumerate(xs):\n    return []\n", PARAMS),
        ("for r in sorted(rows):\n    r.append(0)", "", PARAMS + ", sorted: Any"),
        ("copy.copy(rows)[0].append(0)", "copy = object()\n", PARAMS),
    ],
)
def test_a_name_the_program_binds_is_not_the_builtin(statements, prelude, params):
    builtin = analyse(source(statements, "import copy\n" if "copy" in statements else ""))
    assert chosen(builtin, "f", "rows") == REFERENCES["rows"]
    # The result of the program's own function is no alias.
    program = analyse(source(statements, prelude, params))
    assert chosen(program, "f", "rows") == "const orin::array<orin::array<int>>&"


def test_each_builtin_name_is_looked_up_once_per_function():
    module = typed_module(
        source(
            """
            for i, r in enumerate(rows):
                r.append(i)
            for i, r in enumerate(rows):
                x = list(r)
            y = list(rows)
            setattr(p, 'x', 1)
            setattr(p, 'y', 2)
            """
        )
        + "\ndef g(rows: list[list[int]]):\n    for r in list(rows):\n        r.append(0)\n"
    )
    asked = []
    for name in ("f", "g"):
        func = function(module, name)
        func.lookup_symbol = lambda text, *rest, _name=name, _look=func.lookup_symbol: (
            asked.append((_name, text)) or _look(text, *rest)
        )
    ArgUsagePass().run(module, None)
    assert Counter(asked) == {("f", "enumerate"): 1, ("f", "list"): 1, ("f", "setattr"): 1, ("g", "list"): 1}
    assert chosen(module, "g", "rows") == REFERENCES["rows"]


# -- mutating methods called by name or bound first -----------------------------


@pytest.mark.parametrize(
    "statements, name, expected",
    [
        ("s.difference_update(t)", "s", READ_TWICE),
        ("s.intersection_update(t)", "s", READ_TWICE),
        ("s.symmetric_difference_update(t)", "s", READ_TWICE),
        ("rows.__setitem__(0, [])", "rows", READ_TWICE),
        ("rows.__delitem__(0)", "rows", READ_TWICE),
        ("rows.__iadd__([[]])", "rows", READ_TWICE),
        ("rows.__imul__(2)", "rows", READ_TWICE),
        ("d.__setitem__('a', [])", "d", READ_TWICE),
        ("d.__delitem__('a')", "d", READ_TWICE),
        ("d.__ior__({})", "d", READ_TWICE),
        ("s.__ior__(t)", "s", READ_TWICE),
        ("s.__iand__(t)", "s", READ_TWICE),
        ("s.__ixor__(t)", "s", READ_TWICE),
        ("s.__isub__(t)", "s", READ_TWICE),
        ("q = rows\nq.__setitem__(0, [])", "rows", MUTATED_ONCE),
        ("m = rows.__setitem__\nm(0, [])", "rows", MUTATED_ONCE),
        ("m = getattr(rows, 'append')\nm([])", "rows", MUTATED_ONCE),
        ("getattr(rows, 'append')([])", "rows", MUTATED_ONCE),
        ("m = getattr(s, name)\nm(t)", "s", MUTATED_ONCE),
        ("setattr(p, 'x', 1)", "p", MUTATED_ONCE),
        ("delattr(p, 'x')", "p", MUTATED_ONCE),
        ("q = p\nsetattr(q, 'x', 1)", "p", MUTATED_ONCE),
    ],
)
def test_mutating_methods(statements, name, expected):
    assert_mutated(statements, name, expected)
