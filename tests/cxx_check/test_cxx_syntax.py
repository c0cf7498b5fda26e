"""Every C++ text that the type mapping and the parameter pass write compiles
in the position it is meant for (see cxx_helpers for the positions and the
stub support headers)."""

import asyncio
import os
import textwrap

import pytest

from cxx_helpers import Text, check_source, check_texts, compiler

pytestmark = pytest.mark.skipif(compiler() is None, reason="no C++ compiler (CXX, else c++) found")

CORPUS = {
    "parameters": """
        def scale(values: list[float], factor: float, label: str, data: bytes, flag: bool) -> float:
            total = 0.0
            for v in values:
                total += v * factor
            values.append(total)
            factor = factor * 2
            return total + factor + len(label) + len(data)

        def pick(items: dict[str, int], *names: str, **extra: int) -> int:
            return sum(items[n] for n in names) + len(extra)
    """,
    "returns": """
        def pair(n: int) -> tuple[int, str]:
            return n, str(n)

        def table(keys: list[str]) -> dict[str, int]:
            return {k: len(k) for k in keys}

        def show(n: int) -> None:
            print(pair(n))

        def untyped(x):
            return [x, x]
    """,
    "async_functions": """
        import asyncio

        async def fetch(url: str) -> str:
            await asyncio.sleep(0)
            return url * 2

        async def sizes(urls: list[str]) -> list[int]:
            found = []
            for url in urls:
                text = await fetch(url)
                found.append(len(text))
            return found

        async def both(urls: list[str]) -> int:
            first = len(await fetch(urls[0])) + len(await fetch(urls[-1]))
            return first * 2

        async def ready() -> bool:
            return True
    """,
    "closures": """
        def counter(start: int) -> int:
            count = start

            def bump(step: int) -> int:
                nonlocal count
                count += step
                return count

            return bump(2) + bump(start)

        def make_adder(n: int):
            def add(x: int) -> int:
                return x + n
            return add

        def doubled(items: list[int]) -> list[int]:
            return sorted(items, key=lambda v: v * 2)
    """,
    "captures": """
        def collect(words: list[str], limit: int) -> list[str]:
            kept = []
            seen = {"": 0}

            def keep(word: str) -> None:
                if len(kept) < limit and word not in seen:
                    kept.append(word)
                    seen[word] = len(word)

            for word in words:
                keep(word)
            return kept

        def handlers(names: list[str]) -> list:
            made = []
            for name in names:
                made.append(lambda: name.upper())
            return made
    """,
    "containers": """
        from typing import Any

        def shapes(grid: list[list[int]], tags: set[str], loose: list[Any], deep: list[list[Any]],
                   fixed: tuple[int, ...]) -> int:
            rows = [len(row) for row in grid]
            index = {tag: i for i, tag in enumerate(tags)}
            nested = {"a": {"b": 1}}
            return sum(rows) + len(index) + len(loose) + len(deep) + len(fixed) + nested["a"]["b"]
    """,
    "optionals": """
        from typing import Optional

        def find(items: list[str], wanted: str) -> Optional[int]:
            for i, item in enumerate(items):
                if item == wanted:
                    return i
            return -1

        def label(code: Optional[int], name: str | None) -> str:
            if code is not None and name is not None:
                return name + str(code)
            return "?"
    """,
    "tuples": """
        def swap(point: tuple[int, int]) -> tuple[int, int]:
            x, y = point
            return y, x

        def split(line: str) -> tuple[str, list[str]]:
            head, *rest = line.split()
            return head, rest
    """,
    "loops": """
        def tally(counts: dict[str, int], rounds: int) -> int:
            total = 0
            for key, value in counts.items():
                total += len(key) * value
            for i in range(rounds):
                total += i
            while total > 100:
                total //= 2
            for c in "abc":
                total += ord(c)
            return total

        async def drain(queue: list[int]) -> int:
            total = 0
            for item in iter(queue):
                total += item
            return total
    """,
    "classes_and_type_params": """
        from typing import Generic, TypeVar

        T = TypeVar("T")

        class Box(Generic[T]):
            def __init__(self, item: T) -> None:
                self.item = item

            def get(self) -> T:
                return self.item

        def unbox(box: Box[int], other: "Box[str]") -> int:
            return box.get()

        def identity(value: T) -> T:
            return value
    """,
    # A stack closure captured by another closure: the capture must hold the
    # functor its references inside the closure are typed with.
    "captured_stack_closure": """
        def outer() -> None:
            def helper() -> int:
                return 1

            def user() -> None:
                print(helper())

            user()
    """,
    # A stack lambda bound to a name: the assignment's type must take it.
    "assigned_stack_lambda": """
        def run() -> int:
            get = lambda: 1
            return get()
    """,
    # None as a value: a parameter, a variable, a container's element, a
    # tuple's member.
    "none_values": """
        def nothing(x: None, d: dict[str, None]) -> None:
            y = None
            pairs = (None, 1)
            print(x, y, d, pairs)
    """,
    # Class names that are C++ keywords.
    "keyword_class_names": """
        class default:
            pass

        class new:
            pass

        def make(d: default) -> new:
            return new()
    """,
}

ASYNCIO = os.path.dirname(asyncio.__file__)
ASYNCIO_MODULES = ["locks.py", "queues.py", "timeouts.py", "staggered.py"]


def _assert_compiles(result):
    if result.failures or result.unit_errors:
        pytest.fail(result.describe(), pytrace=False)


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_texts_compile(name):
    result = check_source(textwrap.dedent(CORPUS[name]), module_name=name, module_path=f"{name}.py")
    assert result.texts
    _assert_compiles(result)


@pytest.mark.parametrize("name", ASYNCIO_MODULES)
def test_asyncio_module_texts_compile(name):
    path = os.path.join(ASYNCIO, name)
    with open(path, encoding="utf-8") as handle:
        result = check_source(handle.read(), module_name=name[:-3], module_path=path)
    _assert_compiles(result)


# (position, text, whether it compiles there); orin::tuple<void> fails three
# times over: an instantiation that failed is reported once, and each later
# line that needs it must still fail.
HAND_MADE = [
    ("variable", "orin::array<int64_t>", True),
    ("parameter", "const orin::dict<halv::str, orin::variants>&", True),
    ("return", "orin::result<void>", True),
    ("functor", "__lambda_app_1_0", True),
    ("functor", "__lambda_app_2_0", True),
    ("functor_ref", "__lambda_app_1_0", True),
    ("same", ("__lambda_app_1_0", "__lambda_app_1_0"), True),
    ("accepts", ("orin::variant", "int64_t"), True),
    ("accepts", ("std::optional<halv::str>", "orin::variant"), True),
    ("member", "halv::iter_t<const orin::array<int64_t>&>", True),
    ("value_or_void", "void", True),
    ("variable", "orin::tuple<void>", False),
    ("member", "orin::tuple<void>", False),
    ("parameter", "const orin::tuple<void>&", False),
    ("parameter", "const void&", False),
    ("variable", "orin::array<int64_t&>", False),
    ("variable", "orin::dict<halv::str>", False),
    ("variable", "orin::array<int64_t", False),
    ("class", "union", False),
    ("functor_ref", "orin::variant", False),
    ("same", ("__lambda_app_1_0", "__lambda_app_2_0"), False),
    ("accepts", ("orin::variant", "__lambda_app_1_0"), False),
    ("accepts", ("__lambda_app_1_0", "orin::variant"), False),
    ("accepts", ("int64_t", "halv::str"), False),
    ("include", "<orin/unknown.h>", False),
    ("member", None, False),
]


def test_check_charges_each_failing_text():
    texts = [Text(position, position, text, "compiles" if ok else "fails") for position, text, ok in HAND_MADE]
    result = check_texts(texts, "hand-made")
    assert not result.unit_errors, result.describe()
    failed = {text for failure in result.failures for text in failure.occurrences}
    assert failed == {text for text in texts if text.where == "fails"}, result.describe()
