import pytest

# One module that uses every construct the frontend accepts.
GRAMMAR = '''\
"""Module docstring."""
from __future__ import annotations

import asyncio
import os.path as osp, sys
from . import sibling
from ..pkg.mod import (a as b, c)

counter: int = 0
pending: list[str]
LIMIT = 10 ** 3 // 7 % 5 @ m - ~n + (+p) << 2 >> 1 | 4 ^ 5 & 6 / 2 * 3


def plain(a, /, b: "Ref" = 1, *args: int, c, d: dict[str,  int] = {}, **kw) -> None:
    global counter
    counter += 1
    del kw["x"], args
    assert a is not None, "need a"
    return lambda x, *ys, z=2, **zs: (x, ys, z, zs)


def produce(items):
    received = yield
    yield from items
    return received


@decorate
@decorate.attr(1, *rest, key=2, **extra)
class Worker(Base, metaclass=Meta):
    """Class docstring."""
    slots: tuple = ()

    def __init__(self, name):
        super().__init__()
        self.name = name
        self.table[1:2, ::3] = [n for n in range(5) if n if not n]

    async def run(self, queue):
        def inner():
            nonlocal queue
            queue = None
        async with self.lock as held, other():
            item = await queue.get()
        with open(osp.join("a", "b")) as (f, g):
            pass
        async for chunk in self.stream():
            await chunk
        else:
            pass
        values = [x async for x in aiter() if await x]
        total = {k: v for k, v in values}
        unique = {await v for v in values}
        gen = (y for row in values for y in row)
        a, *rest = b = c = await gen
        [d, e] = d2, = f"{a!r:>{width}.{prec}} {b!s} {c!a} {{literal}} {e:{'x' if d else 'y'}}"
        if (n := len(values)) > 3 and not n or n in (1, 2) and n not in {3}:
            raise ValueError("bad") from None
        elif n < 0 <= b != c > d >= e == f:
            raise
        else:
            return {**total, "k": [*rest], (1, 2): ...}
        while queue:
            if queue.empty():
                break
            continue
        else:
            counter = -1.5j if queue else b"bytes"
        for i in range(10):
            pass
        for j in range(1, 9, 2):
            pass
        for key, value in total.items():
            pass
        else:
            pass
        try:
            risky()
        except (KeyError, IndexError) as error:
            raise RuntimeError(error) from error
        except Exception:
            pass
        else:
            item = None
        finally:
            await asyncio.sleep(0)
        try:
            pass
        finally:
            pass


def matching(command):
    match command.split():
        case [action]:
            pass
        case [action, obj, *rest] if rest:
            pass
        case Point(x=0, y=yy) | Point(1, yy) as p:
            pass
        case {"k": 1, **others}:
            pass
        case {1: _, "a": [1, *_]}:
            pass
        case None | True | -1 | 1 + 2j | a.b.c | "s":
            pass
        case _:
            pass
    try:
        pass
    except* (ValueError, TypeError) as group:
        pass
    except* OSError:
        pass
    else:
        pass
    finally:
        pass
'''


@pytest.fixture
def grammar_source():
    return GRAMMAR
