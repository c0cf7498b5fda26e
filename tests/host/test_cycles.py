"""Cyclic links end every walk of the stand-in: each case runs in a child
interpreter under a time limit, so a hang fails the test instead of the run."""

import textwrap

import pytest
from child_process import run_python

SETUP = """
from tarn import ir
from tarn.codegen.utils.await_detector import contains_await
from tarn.frontend import parse_module
from tarn.ir.symbols import IRCycleError

module = parse_module("async def f(a):\\n    x = await a\\n    return x\\n")
func = module.nodes[0]
use = func.body.statements[1].expr
"""

CASES = {
    "walk through a child cycle": """
        func.body.statements.append(func)
        nodes = list(module.walk())
        assert len(nodes) == len({id(n) for n in nodes})
        """,
    "await detector through a child cycle": """
        ret = func.body.statements[1]
        ret.expr = func.body
        assert contains_await(ret) is True
        func.body.statements[0].value = func.body
        del func.body.statements[0:1]
        assert contains_await(func.body) is False
        """,
    "lookup through a cycle in the scope's children": """
        func.body.statements.append(func.body)
        assert use.lookup_symbol("a").ir_node is func.params[0]
        """,
    "lookup climbing a parent cycle": """
        func.parent = use
        try:
            use.lookup_symbol("missing")
        except IRCycleError as error:
            assert "cycle" in str(error)
        else:
            raise AssertionError("no error")
        """,
    "type registry climbing a parent cycle": """
        from tarn.types.registry import TypeRegistry
        func.parent = use
        try:
            TypeRegistry.for_node(use)
        except IRCycleError as error:
            assert "cycle" in str(error)
        else:
            raise AssertionError("no error")
        assert TypeRegistry.for_node(ir.IRName(id="free")) is None
        """,
}


@pytest.mark.parametrize("body", CASES.values(), ids=CASES.keys())
def test_cycles_end(body):
    code = SETUP + textwrap.dedent(body)
    result = run_python("-c", code)
    assert result.returncode == 0, result.stderr
