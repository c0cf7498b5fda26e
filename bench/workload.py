"""The benchmark workloads: a synthetic async service repeated, and real code,
the interpreter's own asyncio package as one module, repeated."""

import asyncio
import glob
import os

TEMPLATE = '''
class Store{n}:
    def __init__(self, items: list[int]) -> None:
        self.items = items

    async def load(self, key: str) -> int:
        value = await self.fetch(key) + await self.fetch(key + "!")
        if value > 10 and await self.check(value):
            self.items.append(value)
        return await self.fetch(str(value))

    async def fetch(self, key: str) -> int:
        return len(key)

    async def check(self, value: int) -> bool:
        return value % 2 == 0


def total{n}(values: list[int], scale: int, label: str) -> int:
    result = 0
    for value in values:
        result += value * scale
    values.append(result)
    return result + len(label)


async def gather{n}(store: Store{n}, keys: list[str]) -> list[int]:
    sizes = []
    for key in keys:
        sizes.append(await store.load(key) * 2 + len(key))
    first = await store.load(keys[0]) + await store.load(keys[-1])
    return sizes + [first, total{n}(sizes, 2, "x")]
'''


def module_source(copies):
    return "".join(TEMPLATE.format(n=n) for n in range(copies))


def asyncio_source(copies):
    """Every module of the asyncio package, concatenated, ``copies`` times."""
    paths = sorted(glob.glob(os.path.join(os.path.dirname(asyncio.__file__), "*.py")))
    text = "".join(_read(path) + "\n" for path in paths)
    return text * copies


def _read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


WORKLOADS = {
    "synthetic": module_source,
    "asyncio": asyncio_source,
}
