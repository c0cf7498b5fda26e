"""Helpers for the await-lowering tests: source in, lowered source out."""

import textwrap

from tarn import ir
from tarn.frontend import parse_module
from tarn.passes.suspend_split import SuspendSplitPass
from tarn.printer import to_source


def parse(source):
    return parse_module(textwrap.dedent(source))


def lower(source, pass_=None):
    """The printed module after one run of the pass (a fresh one by default)."""
    module = parse(source)
    (pass_ or SuspendSplitPass()).run(module, None)
    return to_source(module)


def lower_twice(source):
    """The printed module after one run of a pass object, checking that a
    second run of the same object changes nothing and draws no temporary."""
    module = parse(source)
    p = SuspendSplitPass()
    p.run(module, None)
    printed = to_source(module)
    counters = dict(p._temp_var_counters)
    p.run(module, None)
    assert to_source(module) == printed
    assert p._temp_var_counters == counters
    return printed


def wrap(body, header="async def main():"):
    """``body`` (statement lines) as the body of an async function."""
    return header + "\n" + textwrap.indent(textwrap.dedent(body).strip("\n"), "    ") + "\n"


def lower_body(body):
    """The lowered body of ``async def main(): <body>``, dedented."""
    printed = lower(wrap(body))
    lines = printed.splitlines()[1:]
    return textwrap.dedent("\n".join(lines)).strip("\n")


def expected(text):
    return textwrap.dedent(text).strip("\n")


def functions(node):
    """Every function and method below ``node``, in walk order."""
    return [n for n in node.walk() if isinstance(n, ir.IRFunctionNode)]


def first_function(module):
    return functions(module)[0]


def body_text(module):
    """The printed body of the first function of ``module``, dedented."""
    return to_source(first_function(module).body).strip("\n")


def statement_texts(block):
    return [to_source(s).strip() for s in block.statements]


def statement(source):
    """The first statement of ``async def main(): <source>``, with its module kept alive."""
    module = parse(wrap(source))
    return module, first_function(module).body.statements[0]


def expression(source):
    """The expression of ``async def main(): <source>`` as an expression statement."""
    module, stmt = statement(source)
    return module, stmt.expr
