"""The await lowering on malformed IR, very deep trees and many runs: host
errors come out unchanged, depth ends in RecursionError, nothing leaks."""

import pytest

from await_lowering import first_function, parse, statement, wrap
from repeated_runs import blocks_after, fails, run_shallow
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


def async_function(statements):
    func = ir.IRFunctionNode()
    func.is_async = True
    func.body = ir.IRStmtBlock()
    func.body.statements = statements
    module = ir.IRModule()
    module.nodes = [func]
    return module, func


def awaited_call(name="f"):
    call = ir.IRCall()
    call.func = ir.IRName(id=name)
    node = ir.IRAwait()
    node.value = call
    return node


class Boom(Exception):
    pass


def test_a_body_that_is_no_block_fails_on_its_statements():
    module, func = async_function([])
    func.body = ["not", "a", "block"]
    with pytest.raises(AttributeError, match="statements"):
        SuspendSplitPass().run(module, None)


@pytest.mark.parametrize("statements", [None, (), "x = 1"])
def test_statements_that_are_no_list_are_refused(statements):
    module, func = async_function([])
    func.body.statements = statements
    with pytest.raises(TypeError, match="statements must be list"):
        SuspendSplitPass().run(module, None)


def test_missing_members_and_wrong_types_inside_statements():
    p = SuspendSplitPass()
    module, stmt = statement("x = f(await g())")
    del stmt.value
    with pytest.raises(AttributeError):
        p._transform_statement(stmt)
    module, stmt = statement("x = g(await f()) + h(a)")
    stmt.value.right.args = None
    with pytest.raises(TypeError):
        p._transform_statement(stmt)
    module, stmt = statement("a, b = await f()")
    stmt.target_exprs = [ir.IRName(id="a"), 7]
    with pytest.raises(TypeError, match="IR node, not int"):
        p._transform_statement(stmt)
    module, stmt = statement("return await f() + 1")
    stmt.expr.right = "1"
    assert p._transform_statement(stmt)[-1] is stmt  # a plain value is left alone


def test_host_errors_propagate_unchanged():
    error = Boom("from the host")

    class Exploding(ir.IRBinOp):
        @property
        def right(self):
            raise error

        @right.setter
        def right(self, value):
            pass

    binop = Exploding()
    binop.left = awaited_call()
    ret = ir.IRReturn()
    ret.expr = binop
    module, func = async_function([ret])
    with pytest.raises(Boom) as caught:
        SuspendSplitPass().run(module, None)
    assert caught.value is error


def test_errors_of_the_walk_and_of_the_function_propagate():
    class BadChildren(ir.IRNode):
        def get_child_nodes(self):
            return 5

    module = ir.IRModule()
    module.nodes = [BadChildren()]
    with pytest.raises(TypeError):
        SuspendSplitPass().run(module, None)

    class BadAsync(ir.IRFunctionNode):
        @property
        def is_async(self):
            raise Boom("is_async")

        @is_async.setter
        def is_async(self, value):
            pass

    module = ir.IRModule()
    module.nodes = [BadAsync()]
    with pytest.raises(Boom, match="is_async"):
        SuspendSplitPass().run(module, None)


def test_bad_counter_store_is_a_host_error():
    module = parse(wrap("return await f()"))
    p = SuspendSplitPass()
    p._temp_var_counters = None
    with pytest.raises(TypeError):
        p.run(module, None)


def deep_binop(depth, leaf):
    node = leaf
    for _ in range(depth):
        outer = ir.IRBinOp()
        outer.op = "+"
        outer.left = ir.IRName(id="a")
        outer.right = node
        node.parent = outer
        node = outer
    return node


@pytest.mark.parametrize("make_statement", [
    lambda expr: _assign(expr),
    lambda expr: _return(expr),
])
def test_very_deep_expressions_end_in_recursion_error(make_statement):
    stmt = make_statement(deep_binop(50_000, awaited_call()))
    module, func = async_function([stmt])
    with pytest.raises(RecursionError):
        SuspendSplitPass().run(module, None)
    # The interpreter is fine afterwards.
    module, func = async_function([_return(deep_binop(10, awaited_call()))])
    SuspendSplitPass().run(module, None)
    assert len(func.body.statements) == 2


def test_deep_predicates_end_in_recursion_error():
    p = SuspendSplitPass()
    with pytest.raises(RecursionError):
        p._may_raise_exception(deep_binop(50_000, ir.IRName(id="b")))


def test_a_deep_tree_outside_async_functions_ends_in_recursion_error():
    func = ir.IRFunctionNode()
    func.body = ir.IRStmtBlock()
    func.body.statements = [_return(deep_binop(50_000, ir.IRName(id="b")))]
    module = ir.IRModule()
    module.nodes = [func]
    with pytest.raises(RecursionError):
        SuspendSplitPass().run(module, None)


def _assign(expr):
    stmt = ir.IRAssign()
    stmt.target_exprs = [ir.IRName(id="x")]
    stmt.value = expr
    return stmt


def _return(expr):
    stmt = ir.IRReturn()
    stmt.expr = expr
    return stmt


SOURCE = """
    async def main(io, d):
        x = io.log() + await io.f(await io.g()) + {io.k(): await io.v()}[0]
        a, b = await io.pair()
        d[k] = await io.f() or await io.g()
        y = await io.a() and await io.b() and await io.c()
        io.note(*io.items(), await io.h())
        return await io.f() if await io.ready() else (await io.z()).x
"""


# Deeper than the recursion limit; a failed run leaves it as it was.
DEEP_MODULE = async_function([_return(deep_binop(2000, awaited_call()))])[0]


@pytest.mark.parametrize("make", [
    lambda: SuspendSplitPass().run(parse(SOURCE), None),
    lambda: fails(lambda: SuspendSplitPass()._clone_name(3)),
    lambda: fails(lambda: SuspendSplitPass()._extract_await_stmt(None, ())),
    lambda: fails(lambda: run_shallow(SuspendSplitPass, DEEP_MODULE, 120)),
], ids=["run", "clone error", "type error", "recursion error"])
def test_repeated_runs_do_not_leak(make):
    # The interpreter's caches settle first; a reference lost per run would
    # then show as 300 blocks or more.
    blocks_after(500, make)
    before = blocks_after(1, make)
    after = blocks_after(300, make)
    assert after - before < 150


def test_one_pass_object_over_many_modules_keeps_only_counters():
    p = SuspendSplitPass()
    modules = [parse(SOURCE) for _ in range(50)]
    for module in modules:
        p.run(module, None)
    assert len(p._temp_var_counters) == 50
    assert all(isinstance(k, int) for k in p._temp_var_counters)
    assert p._current_function is None and p._in_try_block_depth == 0
