"""Helpers for the await-lowering tests: source in, lowered source out."""

import ast
import textwrap

from differential import assert_same_behaviour, pass_transform
from tarn import ir
from tarn.frontend import parse_module
from tarn.passes.suspend_split import SuspendSplitPass
from tarn.printer import to_source

LOWER = pass_transform(SuspendSplitPass)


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


# -- where awaits stand after the lowering ------------------------------------
# After the pass, an await is the whole value of an assignment, the whole of an
# expression statement or the whole value of a return, except in the positions
# the pass keeps on purpose (README, "Known limitations"): beneath an attribute
# access or a subscript, in keyword arguments, starred values, f-strings,
# lambdas and comprehensions it does not lower, where Python may skip it, in the
# value of an assignment to several targets, in the headers
# of `for` loops and of loops whose `else` jumps, and in statements other than
# assignments, returns, expression statements, if, while, for and try.
# A program whose awaits all stand there needs no change; so an unchanged
# program with an await elsewhere fails the check as well.

_KEPT_EXPRESSIONS = (ast.Attribute, ast.Subscript, ast.Starred, ast.JoinedStr, ast.Lambda,
                     ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)
_COMPREHENSIONS = (ast.ListComp, ast.SetComp, ast.DictComp)


def misplaced_awaits(source):
    """The awaits of ``source`` that stand where the lowering must not leave
    them, as "line N: <await>" texts."""
    found = []
    tree = ast.parse(source)
    # A program that binds `iter` or `next`, or may through a star import,
    # keeps its loops and comprehensions.
    keeps_loops = bool({"iter", "next", "*"} & {name for node in ast.walk(tree) for name in _names(node)})
    for node in ast.walk(tree):
        if isinstance(node, ast.AsyncFunctionDef):
            _check_block(node.body, None if keeps_loops else node, found)
    return [f"line {n.lineno}: {ast.unparse(n)}" for n in found]


def assert_awaits_in_place(printed):
    misplaced = misplaced_awaits(printed)
    assert not misplaced, "awaits left in place:\n  " + "\n  ".join(misplaced) + "\n" + printed


def _check_block(statements, function, found):
    for stmt in statements:
        if isinstance(stmt, (ast.Assign, ast.AnnAssign)):
            targets = stmt.targets if isinstance(stmt, ast.Assign) else [stmt.target]
            for target in targets:
                _check_operand(target, found)
            _check_value(stmt.value, function, targets, found)
        elif isinstance(stmt, (ast.Expr, ast.Return)):
            _check_value(stmt.value, function, None, found)
        elif isinstance(stmt, (ast.If, ast.While, ast.For)):
            if isinstance(stmt, ast.If) or (isinstance(stmt, ast.While) and not _jumps(stmt.orelse)):
                _check_operand(stmt.test, found)
            _check_block(stmt.body, function, found)
            _check_block(stmt.orelse, function, found)
        elif isinstance(stmt, (ast.Try, ast.TryStar)):
            for block in [stmt.body, *(h.body for h in stmt.handlers), stmt.orelse, stmt.finalbody]:
                _check_block(block, function, found)


def _check_value(value, function, targets, found):
    if value is None:
        return
    if targets is not None and len(targets) != 1:
        return  # a = b = ... keeps its awaits
    if isinstance(value, ast.Await):
        _check_operand(value.value, found)
    elif isinstance(value, _COMPREHENSIONS) and targets is not None and _lowerable(value, function):
        found.extend(n for n in ast.walk(value) if isinstance(n, ast.Await))
    else:
        _check_operand(value, found)


def _check_operand(node, found):
    """Awaits inside ``node``, which is no whole value, outside kept positions."""
    if isinstance(node, _KEPT_EXPRESSIONS):
        return
    if isinstance(node, ast.Await):
        found.append(node)
        _check_operand(node.value, found)
    elif isinstance(node, ast.BoolOp):
        _check_operand(node.values[0], found)
    elif isinstance(node, ast.IfExp):
        _check_operand(node.test, found)
    elif isinstance(node, ast.Compare):
        _check_operand(node.left, found)
        _check_operand(node.comparators[0], found)
    elif isinstance(node, ast.Call):
        _check_operand(node.func, found)
        for arg in node.args:
            _check_operand(arg, found)
    elif isinstance(node, ast.Dict):
        for key, value in zip(node.keys, node.values):
            if key is not None:  # a **mapping is a starred value
                _check_operand(key, found)
                _check_operand(value, found)
    else:
        for child in ast.iter_child_nodes(node):
            _check_operand(child, found)


def _jumps(block):
    """Whether ``block`` holds a break or continue of an enclosing loop (the
    else block of a loop inside it jumps out of it too)."""
    pending = list(block)
    while pending:
        node = pending.pop()
        if isinstance(node, (ast.Break, ast.Continue)):
            return True
        if isinstance(node, (ast.For, ast.AsyncFor, ast.While)):
            pending.extend(node.orelse)
        elif not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            pending.extend(ast.iter_child_nodes(node))
    return False


def _lowerable(comprehension, function):
    """Whether a comprehension that is a whole assignment value holds an await
    the pass lowers: one without an async clause, unless a clause variable that
    must be renamed (other code of ``function`` uses its name) is also the
    parameter of a lambda inside it."""
    if function is None or not any(isinstance(n, ast.Await) for n in ast.walk(comprehension)):
        return False
    if any(clause.is_async for clause in comprehension.generators):
        return False
    bound = {n.id for clause in comprehension.generators for n in ast.walk(clause.target)
             if isinstance(n, ast.Name)}
    inside = {id(n) for n in ast.walk(comprehension)}
    renamed = bound & {name for node in ast.walk(function) if id(node) not in inside for name in _names(node)}
    lambda_params = {arg.arg for node in ast.walk(comprehension) if isinstance(node, ast.Lambda)
                     for arg in ast.walk(node.args) if isinstance(arg, ast.arg)}
    return not (renamed | (bound & {"iter", "next"})) & lambda_params


def _names(node):
    """The names that ``node`` binds or uses."""
    if isinstance(node, ast.Name):
        return [node.id]
    if isinstance(node, ast.arg):
        return [node.arg]
    if isinstance(node, (ast.Global, ast.Nonlocal)):
        return node.names
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        return [node.name]
    if isinstance(node, ast.alias):
        return [node.asname or node.name.split(".")[0]]
    return []


def assert_lowering_behaves(source, fakes=None, args=()):
    """The lowered ``source`` behaves as the original under asyncio and leaves
    no await out of place. Returns the original's Outcome."""
    return assert_same_behaviour(source, LOWER, fakes=fakes, args=args,
                                 check_output=assert_awaits_in_place)
