"""The await lowering against a host that fights back: nodes whose attribute
reads drop what the pass is reading, statement lists that read back as
tuples, and IR with cycles. Each case runs in a child process (a crash there
must not take the test run with it) and must end in a clean return or an
ordinary Python exception, within its time limit."""

import subprocess
import textwrap

import pytest

from child_process import run_python

pytestmark = pytest.mark.timeout(120)

PRELUDE = """
import faulthandler, sys
faulthandler.enable()
from tarn import ir
from tarn.frontend import parse_module
from tarn.passes.suspend_split import SuspendSplitPass

def body_of(source):
    module = parse_module(source)
    func = [n for n in module.walk() if isinstance(n, ir.IRFunctionNode)][0]
    return module, func, func.body.statements

def run_with_vanishing(operand, items, cls, other):
    # `f(a(), await g(), h(), <operand>)`, whose operand's first item is a
    # node of `cls` that empties the operand's `items` when its `left` is read.
    module, func, (stmt,) = body_of(f"async def main():\\n    x = f(a(), await g(), h(), {operand})\\n")
    holder = stmt.value.args[3]

    def vanish(self):
        getattr(holder, items).clear()
        return ir.IRName(id="p")

    node = type("Vanishing", (cls,), {"left": property(vanish, lambda self, value: None)})()
    setattr(node, other, [ir.IRName(id="q")] if other == "comparators" else ir.IRName(id="q"))
    getattr(holder, items)[0] = node
    del node
    run(module)

def run(module):
    try:
        SuspendSplitPass().run(module, None)
    except (TypeError, ValueError, AttributeError, RecursionError) as error:
        print("error", type(error).__name__, error)
    else:
        print("done")
"""

CASES = {
    # Reading `left` of the first operand of an and/or chain, or of a display
    # element, drops the only reference to that node while the pass is still
    # reading it.
    "operand freed while read": """
        run_with_vanishing("b or c", "values", ir.IRBinOp, "right")
    """,
    "display element freed while read": """
        run_with_vanishing("[b]", "elements", ir.IRCompare, "comparators")
    """,
    # A block whose statements read back as a tuple once the loop is built.
    "loop body statements read back as a tuple": """
        module, func, (loop,) = body_of(
            "async def main():\\n    for v in xs:\\n        await g(v)\\n")

        def store(self, name, value):
            if name == "statements" and isinstance(self.__dict__.get("parent"), ir.IRWhile):
                value = tuple(value)
            object.__setattr__(self, name, value)

        ir.IRStmtBlock.__setattr__ = store
        try:
            run(module)
        finally:
            # A class attribute that holds a function of this script outlives
            # the extension modules at exit and reads as their leak.
            del ir.IRStmtBlock.__setattr__
    """,
    # A function that is its own descendant, reached by the jump and
    # comprehension walks.
    "cycle under a loop's else block": """
        module, func, (loop, stmt) = body_of(
            "async def main():\\n    for v in xs:\\n        await g(v)\\n    else:\\n        pass\\n"
            "    y = [await h(w) for w in ws]\\n")
        loop.else_body.statements = [func]
        run(module)
    """,
    "cycle through a nested block": """
        module, func, (loop,) = body_of(
            "async def main():\\n    for v in xs:\\n        await g(v)\\n    else:\\n        if c:\\n            pass\\n")
        inner = loop.else_body.statements[0]
        inner.then_body.statements = [inner]
        run(module)
    """,
}


@pytest.mark.parametrize("code", CASES.values(), ids=CASES.keys())
def test_hostile_host_ends_cleanly(code):
    script = PRELUDE + textwrap.dedent(code)
    try:
        done = run_python("-X", "dev", "-c", script, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the pass did not end")
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1].split()[0] in ("done", "error"), done.stdout
    assert "SystemError" not in done.stdout + done.stderr
