"""Deep trees end in RecursionError, never a crash, and runs that succeed or
fail leave no references behind."""

import os
import sys

import pytest

from tarn import ir
from tarn.passes.arg_usage import ArgUsagePass
from tarn.types.symbol_meta import TypeInfo, TypeKind
from child_process import run_python
from usage_helpers import chosen, figures, function, typed_module

DEPTH = 20 * sys.getrecursionlimit()


def typed_function(body_statements):
    module = typed_module("def f(p: Point):\n    pass\n")
    function(module, "f").body.statements = body_statements
    return module


def expression_stmt(expr):
    stmt = ir.IRExprStmt()
    stmt.expr = expr
    return stmt


def deep_expression():
    expr = ir.IRName(id="p")
    for _ in range(DEPTH):
        outer = ir.IRBinOp()
        outer.left, outer.op, outer.right = expr, "+", ir.IRName(id="p")
        expr = outer
    return [expression_stmt(expr)]


def deep_statements():
    inner = [expression_stmt(ir.IRName(id="p"))]
    for _ in range(DEPTH):
        block = ir.IRStmtBlock()
        block.statements = inner
        stmt = ir.IRTryExcept()
        stmt.body = block
        inner = [stmt]
    return inner


def deep_chain(kind):
    node = ir.IRName(id="p")
    for _ in range(DEPTH):
        link = kind()
        link.value = node
        if kind is ir.IRAttribute:
            link.attr = "a"
        else:
            link.slice = ir.IRConstant(value=0)
        node = link
    return node


def deep_store(kind):
    assign = ir.IRAssign()
    assign.target_exprs = [deep_chain(kind)]
    assign.value = ir.IRConstant(value=1)
    return [assign]


def deep_method_call():
    callee = ir.IRAttribute()
    callee.value, callee.attr = deep_chain(ir.IRSubscript), "append"
    call = ir.IRCall()
    call.func = callee
    return [expression_stmt(call)]


def deep_tuple_target():
    target = ir.IRName(id="p")
    for _ in range(DEPTH):
        outer = ir.IRTuple()
        outer.elements = [target]
        target = outer
    assign = ir.IRAssign()
    assign.target_exprs, assign.value = [target], ir.IRName(id="q")
    return [assign]


@pytest.mark.parametrize(
    "build",
    [deep_expression, deep_statements, deep_method_call, deep_tuple_target],
    ids=["expression", "statements", "method-call", "tuple-target"],
)
def test_deep_bodies_end_in_recursion_error(build):
    module = typed_function(build())
    with pytest.raises(RecursionError):
        ArgUsagePass().run(module, None)
    # The interpreter is unharmed: the next run works.
    small = typed_module("def g(a: int):\n    return a\n")
    ArgUsagePass().run(small, None)
    assert chosen(small, "g", "a") == "int"


@pytest.mark.parametrize("kind", [ir.IRAttribute, ir.IRSubscript])
def test_deep_store_chains_are_followed_without_recursion(kind):
    module = typed_function(deep_store(kind))
    ArgUsagePass().run(module, None)
    _, _, is_mutated, read_count, modification_count = figures(module, "f", "p")
    assert (is_mutated, modification_count, read_count) == (True, 1, 0)


def test_a_raised_recursion_limit_still_protects_the_stack():
    # A host may allow far more nesting than the C stack of its thread holds.
    expr = ir.IRName(id="p")
    for _ in range(100_000):
        outer = ir.IRUnaryOp()
        outer.op, outer.operand = "-", expr
        expr = outer
    module = typed_function([expression_stmt(expr)])
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10**6)
    try:
        with pytest.raises(RecursionError):
            ArgUsagePass().run(module, None)
    finally:
        sys.setrecursionlimit(limit)


def test_deep_module_nesting_ends_in_recursion_error():
    module = typed_module("def f(p: int):\n    return p\n")
    node = module.nodes.pop()
    for _ in range(DEPTH):
        block = ir.IRStmtBlock()
        block.statements = [node]
        holder = ir.IRIf()
        holder.test, holder.then_body = ir.IRName(id="x"), block
        node = holder
    module.nodes.append(node)
    with pytest.raises(RecursionError):
        ArgUsagePass().run(module, None)


def watched(module):
    """Objects that a forgotten reference would keep counting up."""
    f = function(module, "f")
    p = f.params[0]
    return [module, f, p, p.extension_params["inferred_type"], p.extension_params["cpp_type"],
            f.body, ArgUsagePass, sys.modules["tarn.passes.arg_usage"].ParameterUsageInfo]


@pytest.mark.parametrize(
    "source",
    [
        "def f(p: list[int], q: int):\n    p.append(q)\n    p += [q]\n    p[0] = q\n    for q in p:\n        print(q, key=p)\n",
        # Fails at the last statement, after records were made and counted.
        "def f(p: list[int], q: int):\n    p.append(q)\n    q = p\n    raise_here\n",
    ],
    ids=["success", "failure"],
)
def test_runs_leave_no_references(source):
    module = typed_module(source)
    tail = function(module, "f").body.statements[-1]
    if isinstance(tail, ir.IRExprStmt):
        tail.expr = ir.IRName(id=["unhashable"])
    config = {"key": "value"}
    objects = watched(module) + [config]
    ArgUsagePass(config)  # warm up once: first calls may intern names
    before = [sys.getrefcount(obj) for obj in objects]
    for _ in range(50):
        pass_ = ArgUsagePass(config)
        try:
            pass_.run(module, None)
        except TypeError:
            pass
        del pass_
    assert [sys.getrefcount(obj) for obj in objects] == before


def test_figures_are_a_new_mapping_per_run():
    module = typed_module("def f(p: Point):\n    return p\n")
    pass_ = ArgUsagePass()
    pass_.run(module, None)
    first = function(module, "f").params[0].extension_params["usage_stats"]
    pass_.run(module, None)
    second = function(module, "f").params[0].extension_params["usage_stats"]
    assert type(second) is dict and second == first and second is not first
    assert sys.getrefcount(second) == 3  # the store, the local name, the argument


def test_inferred_type_probed_not_trusted():
    module = typed_module("def f(p: Point, q: int):\n    p += 1\n    q += 1\n")
    p, q = function(module, "f").params
    p.extension_params["inferred_type"] = object()  # no name
    q.extension_params["inferred_type"] = TypeInfo("list", TypeKind.GENERIC, pass_by="value")
    ArgUsagePass().run(module, None)
    # Neither is known to be immutable, so `+=` may change either in place.
    assert chosen(module, "f", "p") == "Point&"
    assert chosen(module, "f", "q") == "int&"


CHAIN_CYCLES = """\
from tarn import ir
from tarn.passes.arg_usage import ArgUsagePass
from usage_helpers import typed_module, function

def loop_attribute():
    link = ir.IRAttribute()
    link.value, link.attr = link, "x"
    return link

module = typed_module("def f(p: Point):\\n    pass\\n")
f = function(module, "f")
store, alias = ir.IRAssign(), ir.IRAssign()
store.target_exprs, store.value = [loop_attribute()], ir.IRConstant(value=1)
alias.target_exprs, alias.value = [ir.IRName(id="q")], loop_attribute()
for statements in ([store], [alias]):
    f.body.statements = statements
    try:
        ArgUsagePass().run(module, None)
        print("done")
    except RecursionError:
        print("RecursionError")
"""


def test_chains_that_hold_themselves_end():
    # In a child process: a walk that does not end would hang this one.
    result = run_python("-c", CHAIN_CYCLES, timeout=60, extra_path=[os.path.dirname(__file__)])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["done", "RecursionError", ""]


def test_symbol_lookup_errors_propagate_unchanged():
    module = typed_module("def f(p: list[int]):\n    for i, r in enumerate(p):\n        r.append(i)\n")

    class LookupFailed(Exception):
        pass

    def lookup_symbol(name, *rest):
        raise LookupFailed(name)

    function(module, "f").lookup_symbol = lookup_symbol
    with pytest.raises(LookupFailed, match="enumerate"):
        ArgUsagePass().run(module, None)
