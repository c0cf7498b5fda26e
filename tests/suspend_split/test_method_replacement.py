"""A method replaced on a subclass, on the pass object or on the class itself
is the one that the pass calls, at every place it calls it; a run whose
methods are all as built gives exactly what a run gives whose every call goes
through the object (the asyncio package as well as a table of every rewrite)."""

import asyncio
import glob
import os

import pytest

from await_lowering import parse
from replaced_methods import recording
from tarn.passes.suspend_split import SuspendSplitPass
from tarn.printer import to_source

SOURCE = """
async def main(io, d, items):
    x = io.log() + await io.f(await io.g()) + {io.k(): await io.v()}[0]
    a, b = await io.pair()
    y = await io.a() and await io.b() and await io.c()
    w = await io.f() if await io.ready() else io.g()
    z = [await io.h(v) for v in await io.all() if v if await io.ok(v)]
    p = [await io.h(u) for u, v in items]
    s = {await io.h(v) for v in items if await io.ok(v)}
    m = {k: await io.h(k) for k in items if await io.ok(k)}
    t = (await io.f(), io.g())
    l = [1, await io.g()]
    e = {await io.v(), 2}
    q = {1: await io.v()}
    for k, v in d.items():
        await io.use(k)
    if await io.ready():
        await io.f()
    while await io.more():
        await io.step()
    if io.ok() and await io.ready():
        await io.f()
    while io.busy() or await io.more():
        await io.step()
    try:
        if io.ok() < 1:
            await io.f()
        while io.busy():
            await io.g()
        for i in range(io.n(), 10):
            await io.h(i)
    finally:
        await io.close()
    print(await io.f())
    return await io.f()


class Box:
    async def get(self):
        return self.v + await self.load()
"""

# Every method that a run reaches; these two only serve callers of their own.
NOT_CALLED_BY_RUN = {"_create_short_circuit_if", "_extract_var_names_from_target"}
METHODS = sorted(name for name, value in vars(SuspendSplitPass).items()
                 if name.startswith("_") and not name.startswith("__") and callable(value)
                 and name not in NOT_CALLED_BY_RUN)


def lowered(pass_, source=SOURCE):
    """The printed module, each node's class, line and parent (by walk
    position) and extension parameters, and the counters, after one run."""
    module = parse(source)
    pass_.run(module, None)
    nodes = list(module.walk())
    position = {id(node): i for i, node in enumerate(nodes)}
    shape = [(type(n).__name__, n.source_line, position.get(id(n.parent)), dict(n.extension_params))
             for n in nodes]
    return to_source(module), shape, sorted(pass_._temp_var_counters.values())


@pytest.mark.parametrize("name", METHODS)
def test_a_method_replaced_on_a_subclass_is_called(name):
    calls = []
    replacement = recording(SuspendSplitPass, name, calls)
    subclass = type("Replacing", (SuspendSplitPass,), {name: replacement})
    assert lowered(subclass()) == lowered(SuspendSplitPass())
    assert calls


@pytest.mark.parametrize("name", ["_transform_statement", "_clone_name", "_is_simple_expr"])
def test_a_method_replaced_on_the_object_is_called(name):
    calls = []
    p = SuspendSplitPass()
    setattr(p, name, recording(SuspendSplitPass, name, calls).__get__(p))
    assert lowered(p) == lowered(SuspendSplitPass())
    assert calls


@pytest.mark.parametrize("name", ["_generate_temp_var", "_extract_await_stmt"])
def test_a_method_replaced_on_the_class_between_runs_is_called(name, monkeypatch):
    p = SuspendSplitPass()
    plain = lowered(p)
    calls = []
    monkeypatch.setattr(SuspendSplitPass, name, recording(SuspendSplitPass, name, calls))
    assert lowered(p)[:2] == plain[:2]
    assert calls
    monkeypatch.undo()
    calls.clear()
    assert lowered(SuspendSplitPass()) == plain and not calls


class ThroughTheObject(SuspendSplitPass):
    """Replaces a method by itself: every call of the run goes through the object."""

    def _is_simple_expr(self, expr):
        return super()._is_simple_expr(expr)


ASYNCIO_DIR = os.path.dirname(asyncio.__file__)


@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(ASYNCIO_DIR, "*.py"))),
                         ids=os.path.basename)
def test_real_code_lowers_alike_either_way(path):
    with open(path, encoding="utf-8") as file:
        source = file.read()
    assert lowered(ThroughTheObject(), source) == lowered(SuspendSplitPass(), source)
