"""The await lowering of blocks, loops, try statements, comprehensions and
displays on malformed IR, very deep nesting and many runs: Python errors,
RecursionError for depth, and no leaks."""

import pytest

from await_lowering import parse, statement, wrap
from repeated_runs import blocks_after, fails, run_shallow
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


def awaited(name="f"):
    call = ir.IRCall()
    call.func = ir.IRName(id=name)
    node = ir.IRAwait()
    node.value = call
    return node


def expr_stmt(expr):
    stmt = ir.IRExprStmt()
    stmt.expr = expr
    return stmt


def block(*statements):
    b = ir.IRStmtBlock()
    b.statements = list(statements)
    return b


def async_module(statements):
    func = ir.IRFunctionNode()
    func.name = "main"
    func.is_async = True
    func.body = block(*statements)
    module = ir.IRModule()
    module.nodes = [func]
    return module


def nested(depth, wrap_one):
    stmt = expr_stmt(awaited())
    for _ in range(depth):
        stmt = wrap_one(stmt)
    return stmt


def in_if(stmt):
    node = ir.IRIf()
    node.test = ir.IRName(id="c")
    node.then_body = block(stmt)
    return node


def in_for_each(stmt):
    node = ir.IRForEach()
    node.var = ir.IRName(id="x")
    node.iter_expr = ir.IRName(id="xs")
    node.body = block(stmt)
    return node


def in_try(stmt):
    node = ir.IRTryExcept()
    node.body = block(stmt)
    return node


def in_while(stmt):
    node = ir.IRWhile()
    node.test = awaited("more")
    node.body = block(stmt)
    return node


# Each for-each loop asks whether its whole body awaits, so its depth costs
# quadratic time; it is kept just above what the recursion limit allows.
@pytest.mark.parametrize("wrap_one, depth", [
    (in_if, 30_000), (in_for_each, 2_500), (in_try, 30_000), (in_while, 30_000),
])
def test_very_deep_blocks_end_in_recursion_error(wrap_one, depth):
    module = async_module([nested(depth, wrap_one)])
    p = SuspendSplitPass()
    with pytest.raises(RecursionError):
        p.run(module, None)
    assert p._in_try_block_depth == 0
    # A moderate depth goes through, and the interpreter is fine afterwards.
    module = async_module([nested(20, wrap_one)])
    SuspendSplitPass().run(module, None)


def clause(target, iterable, ifs=()):
    gen = ir.IRComprehension()
    gen.target = ir.IRName(id=target)
    gen.iter = ir.IRName(id=iterable)
    gen.ifs = list(ifs)
    return gen


@pytest.mark.parametrize("make", [
    lambda n: [clause(f"v{i}", "xs") for i in range(n)],
    lambda n: [clause("v", "xs", [awaited("ok") for _ in range(n)])],
], ids=["clauses", "conditions"])
def test_very_deep_comprehensions_end_in_recursion_error(make):
    comp = ir.IRListComp()
    comp.generators = make(30_000)
    comp.elt = awaited()
    assign = ir.IRAssign()
    assign.target_exprs = [ir.IRName(id="r")]
    assign.value = comp
    with pytest.raises(RecursionError):
        SuspendSplitPass().run(async_module([assign]), None)


def test_deep_names_and_targets_end_in_recursion_error():
    target = ir.IRName(id="a")
    for _ in range(100_000):
        outer = ir.IRTuple()
        outer.elements = [target]
        target = outer
    p = SuspendSplitPass()
    with pytest.raises(RecursionError):
        p._extract_var_names_from_target(target)
    expr = ir.IRName(id="a")
    for _ in range(100_000):
        outer = ir.IRUnaryOp()
        outer.op = "-"
        outer.operand = expr
        expr = outer
    with pytest.raises(RecursionError):
        p._var_used_in_expr("b", expr)


@pytest.mark.parametrize("source, spoil, error", [
    ("for v in items:\n    await g(v)", lambda s: setattr(s, "var", None), AttributeError),
    ("for v in items:\n    await g(v)", lambda s: setattr(s, "iter_expr", None), AttributeError),
    ("try:\n    await g()\nexcept E:\n    pass", lambda s: setattr(s, "handlers", 5), TypeError),
    ("try:\n    await g()\nexcept E:\n    pass", lambda s: delattr(s, "finalbody"), AttributeError),
    ("if await f():\n    pass", lambda s: delattr(s, "then_body"), AttributeError),
    ("while await f():\n    pass", lambda s: setattr(s.body, "statements", 5), TypeError),
    ("x = [await f(v) for v in items]", lambda s: setattr(s.value, "generators", (s.value.generators[0],)), TypeError),
    ("x = [await f(v) for v in items]", lambda s: setattr(s.value.generators[0], "ifs", 3), TypeError),
    ("x = [await f(v) for v in items]", lambda s: delattr(s.value.generators[0], "target"), AttributeError),
    ("x = {k: await f() for k in ks}", lambda s: delattr(s.value, "key"), AttributeError),
    ("x = [1, await f()]", lambda s: setattr(s.value, "source_line", "one"), TypeError),
    ("x = {1: await f()}", lambda s: setattr(s.value, "values", 4), TypeError),
    ("x = (1, await f())", lambda s: setattr(s, "annotation", 5), TypeError),
])
def test_malformed_ir_raises_python_errors(source, spoil, error):
    module, stmt = statement(source)
    spoil(stmt)
    p = SuspendSplitPass()
    with pytest.raises(error):
        p._transform_statement(stmt)
    assert p._in_try_block_depth == 0


def test_a_statement_rewrite_that_gives_none_is_refused_in_blocks():
    class Odd(SuspendSplitPass):
        def _transform_expr_stmt(self, stmt):
            return None

    module, stmt = statement("if c:\n    await f()")
    with pytest.raises(TypeError, match="returned None"):
        Odd()._transform_if_body(stmt)


SOURCE = """
    async def main(io, items, d):
        for k, v in d.items():
            await io.use(k)
        else:
            io.note(await io.done())
        try:
            while io.more():
                await io.step()
            for i in range(len(items)):
                await io.f(i)
        except ValueError:
            if io.bad():
                await io.g()
        while await io.ok():
            break
        x = [await io.f(a) for a in items if await io.ok(a)]
        y = {b: await io.f(b) for b in items}
        s = {await io.f(c) for c in items}
        t = (io.s(), await io.f())
        return [x, await io.f(), {1: await io.g()}], y, s, t
"""


def _malformed_loop():
    module, stmt = statement("for v in items:\n    await g(v)")
    stmt.var = None
    SuspendSplitPass()._transform_statement(stmt)


DEEP = async_module([nested(3000, in_if)])


@pytest.mark.parametrize("make", [
    lambda: SuspendSplitPass().run(parse(SOURCE), None),
    lambda: fails(_malformed_loop),
    lambda: fails(lambda: SuspendSplitPass()._build_comprehension_loop_body((), None, None, None, None)),
    lambda: fails(lambda: SuspendSplitPass()._var_used_in_expr("a", None, [])),
    lambda: fails(lambda: run_shallow(SuspendSplitPass, DEEP)),
], ids=["run", "malformed loop", "argument check", "visited check", "recursion error"])
def test_repeated_runs_do_not_leak(make):
    blocks_after(300, make)
    before = blocks_after(1, make)
    after = blocks_after(200, make)
    assert after - before < 120


def test_the_walk_through_every_construct_finishes_with_clean_state():
    p = SuspendSplitPass()
    modules = [parse(SOURCE) for _ in range(20)]
    for module in modules:
        p.run(module, None)
    assert p._current_function is None and p._in_try_block_depth == 0
    assert len(p._temp_var_counters) == 20
