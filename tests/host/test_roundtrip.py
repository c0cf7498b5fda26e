"""Source -> IR -> source: the printed text is stable, compiles, has the
original's structure, and behaves like the original."""

import ast
import asyncio
import glob
import os
import textwrap

import pytest

from tarn.frontend import parse_module
from tarn.printer import to_source



def _package_files(directory):
    return sorted(glob.glob(os.path.join(directory, "**", "*.py"), recursive=True))


STDLIB = os.path.dirname(os.path.dirname(asyncio.__file__))
ASYNCIO_FILES = _package_files(os.path.dirname(asyncio.__file__))
try:  # some distributions ship the interpreter without its test package
    import test.test_asyncio
except ImportError:
    TEST_ASYNCIO_FILES = []
else:
    TEST_ASYNCIO_FILES = _package_files(os.path.dirname(test.test_asyncio.__file__))


class _Normalise(ast.NodeTransformer):
    """Undo what the IR does not keep: the (meaningless) u prefix of a string."""

    def visit_Constant(self, node):
        node.kind = None
        return node


def check_round_trip(source):
    printed = to_source(parse_module(source))
    assert to_source(parse_module(printed)) == printed
    compile(printed, "<printed>", "exec")
    assert ast.dump(ast.parse(printed)) == ast.dump(_Normalise().visit(ast.parse(source)))
    return printed


def test_asyncio_package_is_found():
    assert len(ASYNCIO_FILES) > 20


# asyncio's own sources, and its tests where the interpreter has them; named
# from the standard library's directory, as both have an __init__.py.
@pytest.mark.parametrize("path", ASYNCIO_FILES + TEST_ASYNCIO_FILES,
                         ids=lambda path: os.path.relpath(path, STDLIB))
def test_asyncio_sources_round_trip(path):
    with open(path, encoding="utf-8") as file:
        source = file.read()
    assert check_round_trip(source) == ast.unparse(ast.parse(source)) + "\n"


def test_grammar_sample_round_trips(grammar_source):
    check_round_trip(grammar_source)


@pytest.mark.parametrize("source, printed", [
    ("[a, b] = v", "[a, b] = v"),
    ("[a] = v", "[a] = v"),
    ("x = u'text'", "x = 'text'"),
    ("if a:\n    pass\nelse:\n    if b:\n        pass", "if a:\n    pass\nelif b:\n    pass"),
    ("for i in range(0, n):  # count\n    pass", "for i in range(0, n):\n    pass"),
    ("x: Dict[\n    str,  # key\n    int,\n] = {}", "x: Dict[str, int] = {}"),
    ("def f(*args: *Ts): pass", "def f(*args: *Ts):\n    pass"),
    ("x: (int\n    | str) = 1", "x: int | str = 1"),
    ("def f(a: 'x'\n      'y'): pass", "def f(a: 'xy'):\n    pass"),
    ("def f() -> (\n    tuple[int,\n          str]\n):\n    pass", "def f() -> tuple[int, str]:\n    pass"),
    ("def g():\n    def f(a: (yield)): pass", "def g():\n\n    def f(a: (yield)):\n        pass"),
])
def test_normalised_forms(source, printed):
    assert check_round_trip(source) == printed + "\n"


# -- behaviour --------------------------------------------------------------

SNIPPETS = {
    "chained comparison and walrus": """
        log = []
        def v(x):
            log.append(x)
            return x
        result = [v(1) < v(2) < v(0) < v(3), [y for x in range(5) if (y := x * x) > 3], log]
        """,
    "f-strings": """
        width, name = 8, "ab"
        result = f"{name!r:>{width}}|{3.14159:.{2}f}|{f'{name}'!s}|{{x}}|{name=}"
        """,
    "star arguments and mappings": """
        def f(a, /, b, *rest, c=3, **kw):
            return a, b, rest, c, sorted(kw.items())
        args, extra = [1, 2, 3], {"z": 1}
        result = [f(*args, c=4, **extra), {**extra, "y": 2, **{"z": 0}}, [*args, *"ab"]]
        """,
    "slices": """
        class Keys:
            def __getitem__(self, key):
                return key
        k = Keys()
        data = list(range(10))
        result = [k[1:2, ::3, ...], data[::-2], data[2:-2:3], k[:]]
        del data[::2]
        result.append(data)
        """,
    "lambdas and closures": """
        make = lambda n, *, step=2: (lambda x: x * n + step)
        def counter():
            count = 0
            def bump():
                nonlocal count
                count += 1
                return count
            return bump
        bump = counter()
        bump()
        result = [make(3)(4), make(3, step=0)(4), bump()]
        """,
    "generators": """
        def inner():
            got = yield 1
            yield got * 2
            return "done"
        def outer():
            result = yield from inner()
            yield result
        g = outer()
        result = [next(g), g.send(21), next(g), list(x * 2 for x in range(3))]
        """,
    "exceptions": """
        trace = []
        def risky(n):
            try:
                if n == 0:
                    raise KeyError("zero")
                assert n > 0, "negative"
                trace.append("ok")
            except KeyError as e:
                trace.append(("key", str(e)))
                raise ValueError("wrapped") from e
            except AssertionError as e:
                trace.append(("assert", str(e)))
            else:
                trace.append("else")
            finally:
                trace.append("finally")
        for n in (1, -1, 0):
            try:
                risky(n)
            except ValueError as e:
                trace.append((str(e), type(e.__cause__).__name__))
        result = trace
        """,
    "loops with else": """
        found = []
        for i in range(10, 0, -3):
            if i == 4:
                break
        else:
            found.append("no break")
        while len(found) < 3:
            found.append(i)
            if len(found) == 2:
                continue
        else:
            found.append("while else")
        result = found
        """,
    "unpacking and globals": """
        total = 0
        def add(n):
            global total
            total += n
        a, *b, c = range(6)
        (d, e), f = "xy", 3
        g = h = [a, c]
        add(a + c + f)
        result = [a, b, c, d, e, f, g is h, total]
        """,
    "classes and decorators": """
        def twice(fn):
            return lambda *a: [fn(*a), fn(*a)]
        class Base:
            def greet(self):
                return "base"
        class Child(Base):
            tag: str = "child"
            @twice
            def greet(self):
                return super().greet() + "/" + self.tag
            @property
            def size(self):
                return len(self.tag)
        result = [Child().greet(), Child().size, Child.__annotations__]
        """,
    "async constructs": """
        import asyncio
        class Guard:
            def __init__(self, log):
                self.log = log
            async def __aenter__(self):
                self.log.append("enter")
                return self
            async def __aexit__(self, *exc):
                self.log.append("exit")
        async def ticks(n):
            for i in range(n):
                await asyncio.sleep(0)
                yield i
        async def main():
            log = []
            async with Guard(log) as g:
                async for t in ticks(3):
                    log.append(t)
            squares = [t * t async for t in ticks(4) if t % 2]
            pairs = {t: await asyncio.sleep(0, t + 1) for t in range(2)}
            got = await asyncio.gather(*(asyncio.sleep(0, n) for n in range(3)))
            return [log, squares, pairs, got, g is not None]
        result = asyncio.run(main())
        """,
}


def run_snippet(source):
    namespace = {"__name__": "__snippet__"}
    exec(compile(source, "<snippet>", "exec"), namespace)
    return namespace["result"]


@pytest.mark.parametrize("source", SNIPPETS.values(), ids=SNIPPETS.keys())
def test_printed_program_behaves_like_the_original(source):
    source = textwrap.dedent(source)
    printed = check_round_trip(source)
    assert run_snippet(printed) == run_snippet(source)
