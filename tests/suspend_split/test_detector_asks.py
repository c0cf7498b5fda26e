"""The detector is not asked again about a subtree whose answer the run has
just learnt and that nothing has changed since."""

import sys

import pytest

from await_lowering import parse, wrap
from tarn import ir
from tarn.codegen.utils import await_detector
from tarn.ir.expressions import IRConstant
from tarn.passes.suspend_split import SuspendSplitPass


def asked_during_run(module):
    """The nodes the detector is asked about in one run, in order."""
    code = await_detector.contains_await.__code__
    asked = []

    def watch(frame, event, arg):
        if event == "call" and frame.f_code is code:
            asked.append(frame.f_locals["node"])

    previous = sys.getprofile()
    sys.setprofile(watch)
    try:
        SuspendSplitPass().run(module, None)
    finally:
        sys.setprofile(previous)
    return asked


def first(module, cls):
    return next(node for node in module.walk() if isinstance(node, cls))


def if_or_while_test(cls):
    return lambda module: first(module, cls).test


def lowered_loop(module):
    """The `while True:` that the for-each lowering built."""
    return next(node for node in module.walk()
                if isinstance(node, ir.IRWhile) and isinstance(node.test, IRConstant))


# (body, the node, picked before or after the run, how often it is asked)
@pytest.mark.parametrize("body, pick, after, times", [
    # Asked by the dispatcher, then known on its way through the assignment
    # rewrite and the and/or splitter.
    ("if x > 1 and await f(x):\n    g()", if_or_while_test(ir.IRIf), False, 1),
    ("while x > 1 and await f(x):\n    x = g(x)", if_or_while_test(ir.IRWhile), False, 1),
    ("if (await f(x)) or x:\n    g()", if_or_while_test(ir.IRIf), False, 1),
    # Holds the body it was built from, which was found to hold an await.
    ("for k in keys:\n    await f(k)", lowered_loop, True, 0),
    ("for k in keys:\n    g(await f(k) + 1)", lowered_loop, True, 0),
])
def test_a_known_answer_is_not_asked_again(body, pick, after, times):
    module = parse(wrap(body, "async def main(x, keys):"))
    node = None if after else pick(module)
    asked = asked_during_run(module)
    node = pick(module) if after else node
    assert sum(1 for asked_node in asked if asked_node is node) == times
