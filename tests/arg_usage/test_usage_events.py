"""How a function body's reads, rebindings and mutations of a parameter show in
its usage figures and in the C++ parameter type chosen for it."""

import textwrap

import pytest

from tarn.passes.arg_usage import ArgUsagePass
from usage_helpers import analyse, chosen, figures, function, typed_module

# Figures: (is_read, is_modified, is_mutated, read_count, modification_count).
UNUSED = (False, False, False, 0, 0)
READ_ONCE = (True, False, False, 1, 0)


def body_of(statements, params="p: Point, q: int, items: list[int]", prefix="def"):
    return f"{prefix} f({params}):\n" + textwrap.indent(textwrap.dedent(statements), "    ")


def run_body(statements, **kwargs):
    return analyse(body_of(statements, **kwargs))


@pytest.mark.parametrize(
    "statements, expected, cpp",
    [
        ("pass", UNUSED, "const Point&"),
        ("return p", READ_ONCE, "const Point&"),
        ("x = p.size", READ_ONCE, "const Point&"),
        ("p.get(q)", (True, False, False, 2, 0), "const Point&"),
        # A mutating method call reads the name twice: the call and its callee.
        ("p.append(q)", (True, False, True, 2, 1), "Point&"),
        # A class may change in place under `+=`.
        ("p += 1", (True, False, True, 1, 1), "Point&"),
        ("p = p + 1", (True, True, False, 1, 1), "Point"),
        ("if p:\n    print(p)\nelse:\n    p = None", (True, True, False, 2, 1), "Point"),
        ("while p.alive():\n    q = p", (True, False, False, 3, 0), "const Point&"),
        ("for i in range(p.n, p.m, 2):\n    print(i)", (True, False, False, 2, 0), "const Point&"),
        ("for i in range(0, 9, p.n):\n    print(i)", READ_ONCE, "const Point&"),
        ("for i in range(0, 9, p.pop()):\n    print(i)", (True, False, True, 2, 1), "Point&"),
        ("for x in p:\n    print(x)", READ_ONCE, "const Point&"),
        ("try:\n    x = p\nexcept E:\n    y = p\nfinally:\n    z = p", (True, False, False, 3, 0), "const Point&"),
        # Names are matched by their text, whatever binds them.
        ("return [x for x in p]", READ_ONCE, "const Point&"),
        ("return [x for p in y]", READ_ONCE, "const Point&"),
        ("return lambda p: p", READ_ONCE, "const Point&"),
    ],
)
def test_usage_events(statements, expected, cpp):
    module = run_body(statements)
    assert figures(module, "f", "p") == expected
    assert chosen(module, "f", "p") == cpp


def test_nested_function_uses_count_for_the_enclosing_function():
    module = run_body(
        """
        def g(r: int):
            p.append(r)
        return g
        """
    )
    assert figures(module, "f", "p") == (True, False, True, 2, 1)
    g_param = module.nodes[0].body.statements[0].params[0]
    assert "usage_stats" not in g_param.extension_params
    assert "optimized_cpp_type" not in g_param.extension_params


# -- `+=` rebinds an immutable value and may change any other in place --------


@pytest.mark.parametrize(
    "annotation, immutable",
    [
        ("int", True), ("float", True), ("bool", True), ("complex", True), ("str", True),
        ("bytes", True), ("tuple[int, list[int]]", True), ("frozenset[int]", True),
        ("None", True), ("Optional[int]", True), ("str | None", True),
        ("list[int]", False), ("dict[str, int]", False), ("set[int]", False),
        ("Optional[list[int]]", False), ("Any", False), ("int | str", False),
        ("Point", False), (None, False),
    ],
)
def test_augmented_assignment_by_type(annotation, immutable):
    params = f"p: {annotation}" if annotation else "p"
    module = typed_module(body_of("p += v", params=params))
    function(module, "f").params[0].extension_params["cpp_type"] = "X"
    ArgUsagePass().run(module, None)
    if immutable:
        assert figures(module, "f", "p") == (True, True, False, 1, 1)
        assert chosen(module, "f", "p") == "X"
    else:
        assert figures(module, "f", "p") == (True, False, True, 1, 1)
        assert chosen(module, "f", "p") == "X&"


# -- rebinding is passed by value; in-place operators on containers mutate ----


@pytest.mark.parametrize(
    "statements, name, expected, cpp",
    [
        ("q += 1", "q", (True, True, False, 1, 1), "int"),
        ("q = 2", "q", (False, True, False, 0, 1), "int"),
        ("items += [1]", "items", (True, False, True, 1, 1), "orin::array<int>&"),
        ("items = items + [1]", "items", (True, True, False, 1, 1), "orin::array<int>"),
        ("d |= {}", "d", (True, False, True, 1, 1), "orin::dict<halv::str, int>&"),
        ("s -= {1}", "s", (True, False, True, 1, 1), "orin::set<int>&"),
        ("t += (1,)", "t", (True, True, False, 1, 1), "std::tuple<int, int>"),
        ("items += [1]\nitems = []", "items", (True, True, True, 1, 2), "orin::array<int>&"),
    ],
)
def test_rebinding_and_in_place_update(statements, name, expected, cpp):
    params = "q: int, items: list[int], d: dict[str, int], s: set[int], t: tuple[int, int]"
    module = run_body(statements, params=params)
    assert figures(module, "f", name) == expected
    assert chosen(module, "f", name) == cpp


# -- stores through a parameter mutate it -------------------------------------


@pytest.mark.parametrize(
    "statements, expected",
    [
        ("p.x = 1", (False, False, True, 0, 1)),
        ("p[0] = 1", (False, False, True, 0, 1)),
        ("p.a.b[0].c = q", (False, False, True, 0, 1)),
        ("p[0] += 1", (True, False, True, 1, 1)),
        ("p.x += 1", (True, False, True, 1, 1)),
        ("p.items.append(q)", (True, False, True, 1, 1)),
        ("p[0].append(q)", (True, False, True, 1, 1)),
        ("p.items.get(q)", READ_ONCE),
        ("del p[0]", (False, False, True, 0, 1)),
        ("del p.x, p.y", (False, False, True, 0, 2)),
        ("x.y = p", READ_ONCE),
        # The root of the target is a call, not the parameter, which it reads.
        ("f(p).x = 1", READ_ONCE),
    ],
)
def test_stores_through_a_parameter(statements, expected):
    module = run_body(statements)
    assert figures(module, "f", "p") == expected
    assert chosen(module, "f", "p") == ("Point&" if expected[2] else "const Point&")


@pytest.mark.parametrize(
    "statements, expected",
    [
        # The indexes and bases inside a store target are expressions too.
        ("x[p] = 1", READ_ONCE),
        ("x.y[p] = 1", READ_ONCE),
        ("x[p.pop()] = 1", (True, False, True, 2, 1)),
        ("x[p.pop()] += 1", (True, False, True, 2, 1)),
        ("q[p] = 1", READ_ONCE),
        ("del x[p]", READ_ONCE),
        ("a, x[p] = t", READ_ONCE),
        ("for x[p] in items:\n    pass", READ_ONCE),
        ("x[p[0]] = p[1] = 1", (True, False, True, 1, 1)),
    ],
)
def test_store_targets_are_walked(statements, expected):
    module = run_body(statements)
    assert figures(module, "f", "p") == expected


# -- a mutation through an alias mutates the parameter -------------------------

MUTATED_ONCE = (True, False, True, 1, 1)


@pytest.mark.parametrize(
    "statements, expected",
    [
        ("q2 = p\nq2.append(1)", MUTATED_ONCE),
        ("add = p.append\nadd(1)", MUTATED_ONCE),
        ("for row in p:\n    row.append(0)", MUTATED_ONCE),
        ("p.get(k).append(v)", (True, False, True, 2, 1)),
        ("with p as q2:\n    q2.clear()", MUTATED_ONCE),
        ("(q2 := p[0]).append(1)", MUTATED_ONCE),
        ("[row.append(0) for row in p]", MUTATED_ONCE),
        ("a, b = p\nb.append(1)", MUTATED_ONCE),
        # Transitively, and whatever the order of binding and mutation.
        ("a = p\nb = a\nb.append(1)", MUTATED_ONCE),
        ("a = p.items[1:]\nadd = a.extend\nadd(x)", MUTATED_ONCE),
        ("while c:\n    b.append(1)\n    b = p", MUTATED_ONCE),
        ("q2 = p if c else []\nq2.sort()", MUTATED_ONCE),
        ("q2 = c or p\nq2.x = 1", MUTATED_ONCE),
        ("q2 = p\nq2[0] += 1", MUTATED_ONCE),
        ("q2 = p\ndel q2[0]", MUTATED_ONCE),
        ("q2 = p\nq2 += [1]", MUTATED_ONCE),
        # Aliases that change nothing, and values that are no aliases.
        ("q2 = p\nq2.get(1)", READ_ONCE),
        ("add = p.get\nadd(1)", READ_ONCE),
        ("q2 = p\nq2()", READ_ONCE),
        ("q2 = [p]\nq2.append(1)", READ_ONCE),
        ("q2 = g(p)\nq2.append(1)", READ_ONCE),
        ("q2 = p\nq2 = []\nq2.append(1)", MUTATED_ONCE),
    ],
)
def test_mutation_through_an_alias(statements, expected):
    module = run_body(statements)
    assert figures(module, "f", "p") == expected
    assert chosen(module, "f", "p") == ("Point&" if expected[2] else "const Point&")


def test_an_alias_of_one_parameter_is_no_alias_of_another():
    module = run_body("a = p\nb = items\na.append(q)")
    assert figures(module, "f", "items") == READ_ONCE
    assert chosen(module, "f", "items") == "const orin::array<int>&"


# -- every rebinding counts ---------------------------------------------------


@pytest.mark.parametrize(
    "statements, expected",
    [
        ("a, p = 1, 2", (False, True, False, 0, 1)),
        ("[a, p] = t", (False, True, False, 0, 1)),
        ("a, (b, p) = t", (False, True, False, 0, 1)),
        ("a, *p = t", (False, True, False, 0, 1)),
        ("a = p = 1", (False, True, False, 0, 1)),
        ("p = a = p", (True, True, False, 1, 1)),
        ("for p in items:\n    print(p)", (True, True, False, 1, 1)),
        ("for a, p in pairs:\n    pass", (False, True, False, 0, 1)),
        ("for p in range(3):\n    pass", (False, True, False, 0, 1)),
        ("with open(q) as p:\n    pass", (False, True, False, 0, 1)),
        ("if (p := q):\n    pass", (False, True, False, 0, 1)),
        ("del p", (False, True, False, 0, 1)),
        # Binding through an attribute or subscript target mutates.
        ("a, p.x = t", (False, False, True, 0, 1)),
        ("for p[0] in items:\n    pass", (False, False, True, 0, 1)),
        # A declaration without a value binds nothing.
        ("p: int", UNUSED),
    ],
)
def test_every_rebinding_counts(statements, expected):
    module = run_body(statements)
    assert figures(module, "f", "p") == expected


def test_async_for_target_rebinds():
    module = run_body("async for p in source():\n    pass", prefix="async def")
    assert figures(module, "f", "p") == (False, True, False, 0, 1)


# -- every expression is walked -----------------------------------------------


@pytest.mark.parametrize(
    "statements, reads",
    [
        ("raise ValueError(p)", 1),
        ("raise E from p", 1),
        ("assert p, p.message", 2),
        ("with p.lock():\n    pass", 2),
        ("try:\n    pass\nexcept p:\n    pass", 1),
        ("print(q, sep=p)", 1),
        ("print(**p)", 1),
        ("print(*p)", 1),
        ("def g(r=p):\n    pass", 1),
        ("@p\ndef g():\n    pass", 1),
        ("class C(p, metaclass=p):\n    pass", 2),
    ],
)
def test_every_expression_is_walked(statements, reads):
    module = run_body(statements)
    assert figures(module, "f", "p") == (True, False, False, reads, 0)


def test_keyword_values_count_method_calls():
    module = run_body("print(key=p.pop())")
    assert figures(module, "f", "p") == (True, False, True, 2, 1)
