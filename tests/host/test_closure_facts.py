"""The closure and suspension facts of the stand-in stage, from source."""

import textwrap

import pytest

from tarn import ir
from tarn.closure_facts import write_closure_facts
from tarn.frontend import parse_module
from tarn.inference import infer_types


def facts(source):
    return write_closure_facts(infer_types(parse_module(textwrap.dedent(source))))


def closures(module):
    """Lambdas and functions nested in functions, in source order."""
    return [
        n for n in module.walk()
        if isinstance(n, ir.IRLambda) or (isinstance(n, ir.IRFunctionNode) and n.get_extension_param("captured_var_types") is not None)
    ]


def capture_view(closure):
    """name -> (type text or None, usage)"""
    types = closure.get_extension_param("captured_var_types")
    return {
        name: (type_info and str(type_info), closure.get_extension_param("closure_usage_" + name))
        for name, type_info in types.items()
    }


@pytest.mark.parametrize("source, captures", [
    ("def f():\n    x = 1\n    g = lambda: x\n    return g", [{"x": ("int", "read")}]),
    ("def f():\n    x = 1\n    g = lambda: x\n    x = 2\n    g()", [{"x": ("int", "rebound")}]),
    ("def f():\n    x = lambda: x", [{"x": ("lambda[[], ?]", "rebound")}]),
    ("def f():\n    n = 0\n    def inc():\n        nonlocal n\n        n += 1\n    inc()",
     [{"n": ("int", "rebound")}]),
    ("def f():\n    n = 0\n    def inc():\n        nonlocal n\n        n = 1\n    see = lambda: n",
     [{"n": ("int", "rebound")}, {"n": ("int", "rebound")}]),
    ("def f(xs):\n    fs = []\n    for v in xs:\n        fs.append(lambda: v)\n    return fs",
     [{"v": ("Any", "rebound")}]),
    ("def f(xs):\n    return [lambda: v for v in xs]", [{"v": ("Any", "rebound")}]),
    ("def f(a: int, b: str):\n    return lambda: (b, a, b)", [{"b": ("str", "read"), "a": ("int", "read")}]),
    ("K = 1\ndef f():\n    return lambda: K", [{}]),
    ("class C:\n    k = 1\n    def m(self):\n        return lambda: (k, self)", [{"self": ("C", "read")}]),
    ("def f():\n    x = 1\n    def mid():\n        return lambda: x\n    return mid",
     [{"x": ("int", "read")}, {"x": ("int", "read")}]),
    ("def f(y):\n    def g(a=y):\n        return a\n    return g", [{}]),
    ("def f():\n    return lambda y: y", [{}]),
])
def test_captured_variables_and_their_usage(source, captures):
    assert [capture_view(c) for c in closures(facts(source))] == captures


@pytest.mark.parametrize("source, modes", [
    ("def f(x):\n    return (lambda: x)()", ["stack"]),
    ("def f(xs):\n    return sorted(xs, key=lambda v: -v)", ["stack"]),
    ("def f(xs):\n    return min(xs, key=lambda v: -v) + max(xs, key=lambda v: v)", ["stack", "stack"]),
    ("def f(xs: list[int]):\n    xs.sort(key=lambda v: -v)", ["stack"]),
    # Anything a callee or a later frame can keep is on the heap.
    ("def f(xs):\n    return map(lambda v: v, xs)", ["heap"]),
    ("def f(xs):\n    xs.sort(key=lambda v: -v)", ["heap"]),  # not known to be a list
    ("def f(xs, sorted):\n    return sorted(xs, key=lambda v: v)", ["heap"]),
    ("def f(xs):\n    return min(xs, default=lambda: 1)", ["heap"]),
    ("def f(on):\n    on(lambda: 1)", ["heap"]),
    ("def f(on):\n    on(callback=lambda: 1)", ["heap"]),
    ("def f(on):\n    g = lambda: 1\n    on(g)", ["heap"]),
    ("def f():\n    g = lambda: 1\n    @deco\n    def inner():\n        g()\n    inner()", ["heap"]),
    ("def f():\n    g = lambda: 1\n    def inner():\n        g()\n    inner()", ["stack"]),
    ("async def f():\n    g = lambda: 1\n    async def inner():\n        g()\n    await inner()", ["stack"]),
    ("async def f(on):\n    g = lambda: 1\n    async def inner():\n        g()\n    on(inner())", ["heap"]),
    ("def f(fs):\n    fs.append(lambda: 1)", ["heap"]),
    ("def f(d):\n    d.setdefault('k', lambda: 1)", ["heap"]),
    ("def f(d):\n    d.update(k=lambda: 1)", ["heap"]),
    ("def f(fs):\n    g = lambda: 1\n    fs.append(g)", ["heap"]),
    ("def f():\n    return lambda: 1", ["heap"]),
    ("def f():\n    return [lambda: 1]", ["heap"]),
    ("def f(o):\n    o.cb = lambda: 1", ["heap"]),
    ("g = lambda: 1", ["heap"]),
    ("def f():\n    global g\n    g = lambda: 1", ["heap"]),
    ("def f():\n    g = lambda v: v\n    return g(1) + g(2)", ["stack"]),
    ("def f(xs):\n    key = lambda v: v\n    return sorted(xs, key=key)", ["stack"]),
    ("def f():\n    g = lambda: 1\n    h = g\n    return h()", ["heap"]),
    ("def f():\n    g = lambda: 1\n    def inner():\n        return g()\n    return inner", ["heap"]),
    # The type mapping puts a nested function named in a returned expression on the heap.
    ("def f():\n    g = lambda: 1\n    def inner():\n        return g()\n    return inner()", ["heap"]),
    ("def f():\n    g = lambda: 1\n    h = lambda: g()\n    return h", ["heap", "heap"]),
    ("def f(xs):\n    g = lambda v: v\n    return (g(x) for x in xs)", ["heap"]),
    ("def f():\n    return (lambda: lambda: 1)()", ["stack", "heap"]),
])
def test_lambda_storage(source, modes):
    lambdas = [n for n in facts(source).walk() if isinstance(n, ir.IRLambda)]
    assert [lam.get_extension_param("storage_mode") for lam in lambdas] == modes


def test_lambda_column_is_kept():
    module = facts("def f():\n    return (lambda: 1, lambda: 2)")
    columns = [n.get_extension_param("col_offset") for n in module.walk() if isinstance(n, ir.IRLambda)]
    assert columns == [12, 23]


@pytest.mark.parametrize("source, awaiting, state", [
    ("async def f(a: int):\n    x = a + 1\n    await g()\n    return x", ["f"], {"f": {"x": "int"}}),
    ("async def f(a):\n    await g()\n    return a", ["f"], {"f": {"a": "Any"}}),
    ("async def f():\n    await g()\n    x = 1\n    return x", ["f"], {}),
    ("async def f():\n    return 1", [], {}),
    ("def f():\n    async def g():\n        await h()\n    return g", ["g"], {}),
    ("async def f(s):\n    async for x in s:\n        pass", ["f"], {}),
    ("async def f(s):\n    async with s as t:\n        pass\n    return t", ["f"], {"f": {"t": None}}),
    ("async def f(s):\n    return [x async for x in s]", ["f"], {}),
    ("async def f(xs: list[int]):\n    total = 0\n    for v in xs:\n        total = total + await g(v)\n"
     "    return total", ["f"], {"f": {"total": "int", "v": "int"}}),  # v: a loop over-approximates
])
def test_suspension_facts(source, awaiting, state):
    functions = [n for n in facts(source).walk() if isinstance(n, ir.IRFunctionNode)]
    assert [f.name for f in functions if f.get_extension_param("has_await_expressions")] == awaiting
    got = {
        f.name: {name: t and str(t) for name, t in f.get_extension_param("async_state_vars").items()}
        for f in functions if f.get_extension_param("async_state_vars")
    }
    assert got == state
