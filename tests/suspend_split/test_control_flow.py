"""Blocks of if, while and for-range statements, awaits in if and while tests,
try statements and the forms that control flow takes inside try blocks."""

import pytest

from await_lowering import expected, first_function, lower_body, parse, statement, wrap
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


@pytest.mark.parametrize("before, after", [
    ("if await check():\n    f()", """
        __await_temp_0 = await check()
        if __await_temp_0:
            f()
    """),
    ("if x > await f():\n    g()", """
        __await_temp_1 = await f()
        __await_temp_0 = x > __await_temp_1
        if __await_temp_0:
            g()
    """),
    ("if a:\n    x = f(await g())\nelif await h():\n    y = 1", """
        if a:
            __await_temp_0 = await g()
            x = f(__await_temp_0)
        else:
            __await_temp_1 = await h()
            if __await_temp_1:
                y = 1
    """),
    ("while await check():\n    f()", """
        while True:
            __await_temp_0 = await check()
            if not __await_temp_0:
                break
            f()
    """),
    ("while await check():\n    pass", """
        while True:
            __await_temp_0 = await check()
            if not __await_temp_0:
                break
            pass
    """),
    ("while await f() or await g():\n    step()", """
        while True:
            __await_temp_0 = await f()
            if not __await_temp_0:
                __await_temp_0 = await g()
            if not __await_temp_0:
                break
            step()
    """),
    # the else block runs on the way out of the loop
    ("while await more():\n    step()\nelse:\n    x = f(await done())", """
        while True:
            __await_temp_0 = await more()
            if not __await_temp_0:
                __await_temp_1 = await done()
                x = f(__await_temp_1)
                break
            step()
    """),
    # a jump in the else block binds to an enclosing loop: the loop keeps its test
    ("while await more():\n    x = f(await g())\nelse:\n    break", """
        while await more():
            __await_temp_0 = await g()
            x = f(__await_temp_0)
        else:
            break
    """),
    ("while n > 0:\n    x = f(await g())\nelse:\n    y = f(await h())", """
        while n > 0:
            __await_temp_0 = await g()
            x = f(__await_temp_0)
        else:
            __await_temp_1 = await h()
            y = f(__await_temp_1)
    """),
    # bounds of a counted loop stay where they are outside try blocks
    ("for i in range(await n()):\n    x = f(await g(i))", """
        for i in range(await n()):
            __await_temp_0 = await g(i)
            x = f(__await_temp_0)
    """),
])
def test_blocks_and_awaits_in_tests(before, after):
    assert lower_body(before) == expected(after)


@pytest.mark.parametrize("before, after", [
    ("try:\n    if obj.ready():\n        await g(x)\nexcept E:\n    pass", """
        try:
            __await_temp_0 = obj.ready()
            if __await_temp_0:
                await g(x)
        except E:
            pass
    """),
    ("try:\n    if x < 1:\n        await g()\nexcept E:\n    pass", """
        try:
            if x < 1:
                await g()
        except E:
            pass
    """),
    ("try:\n    while q.empty():\n        await step()\nexcept E:\n    pass", """
        try:
            while True:
                if not q.empty():
                    break
                await step()
        except E:
            pass
    """),
    # the exit test holds the else block's awaits, so the second rewrite gives
    # it the in-try form of its own
    ("try:\n    while q.empty():\n        await step()\n    else:\n        x = f(await done())\nfinally:\n    pass", """
        try:
            while True:
                __await_temp_1 = not q.empty()
                if __await_temp_1:
                    __await_temp_0 = await done()
                    x = f(__await_temp_0)
                    break
                await step()
        finally:
            pass
    """),
    ("try:\n    for i in range(n + 1, len(items)):\n        await f(i)\nexcept E:\n    pass", """
        try:
            __await_temp_0 = n + 1
            __await_temp_1 = len(items)
            for i in range(__await_temp_0, __await_temp_1):
                await f(i)
        except E:
            pass
    """),
    ("try:\n    for i in range(0, n, step()):\n        await f(i)\nexcept E:\n    pass", """
        try:
            __await_temp_0 = step()
            for i in range(0, n, __await_temp_0):
                await f(i)
        except E:
            pass
    """),
    ("try:\n    for i in range(await count()):\n        await f(i)\nexcept E:\n    pass", """
        try:
            __await_temp_0 = await count()
            for i in range(__await_temp_0):
                await f(i)
        except E:
            pass
    """),
    ("try:\n    for i in range(f(await g())):\n        await h(i)\nexcept E:\n    pass", """
        try:
            __await_temp_1 = await g()
            __await_temp_0 = f(__await_temp_1)
            for i in range(__await_temp_0):
                await h(i)
        except E:
            pass
    """),
    ("try:\n    pass\nexcept E:\n    if h():\n        await k()\nelse:\n    if g():\n        await k()\nfinally:\n    if f():\n        await k()", """
        try:
            pass
        except E:
            __await_temp_0 = h()
            if __await_temp_0:
                await k()
        else:
            __await_temp_1 = g()
            if __await_temp_1:
                await k()
        finally:
            __await_temp_2 = f()
            if __await_temp_2:
                await k()
    """),
    # an await in the test takes the await-in-test form inside try blocks too
    ("try:\n    if await ready():\n        await go()\nexcept E:\n    pass", """
        try:
            __await_temp_0 = await ready()
            if __await_temp_0:
                await go()
        except E:
            pass
    """),
])
def test_control_flow_inside_try_blocks(before, after):
    assert lower_body(before) == expected(after)


class Spy(SuspendSplitPass):
    def __init__(self, config=None):
        super().__init__(config)
        self.calls = []

    def __getattribute__(self, name):
        value = super().__getattribute__(name)
        if name.startswith("_transform_") and name != "_transform_statement" and callable(value):
            calls = super().__getattribute__("calls")

            def spy(*args):
                calls.append(name)
                return value(*args)

            return spy
        return value


@pytest.mark.parametrize("source, depth, first", [
    ("if a.b:\n    await g()", 0, "_transform_if_body"),
    ("if a.b:\n    await g()", 1, "_transform_if_in_try"),
    ("if a.b:\n    pass\nelse:\n    await g()", 2, "_transform_if_in_try"),
    ("if x < 1:\n    await g()", 1, "_transform_if_body"),
    ("if f(x):\n    g()", 1, "_transform_if_body"),
    ("if await f():\n    g()", 1, "_transform_if_with_await_in_test"),
    ("while q.empty():\n    await step()", 1, "_transform_while_in_try"),
    ("while n > 0:\n    await step()", 1, "_transform_while_body"),
    ("while await f():\n    g()", 1, "_transform_while_with_await_in_test"),
    ("for i in range(len(items)):\n    await f(i)", 1, "_transform_for_range_in_try"),
    ("for i in range(0, n, s.step):\n    await f(i)", 1, "_transform_for_range_in_try"),
    ("for i in range(0, n):\n    await f(i)", 1, "_transform_for_range_body"),
    ("for i in range(len(items)):\n    f(i)", 1, "_transform_for_range_body"),
    ("for v in items:\n    await f(v)", 3, "_transform_for_each"),
])
def test_in_try_forms_are_chosen_by_depth_body_and_test(source, depth, first):
    module, stmt = statement(source)
    p = Spy()
    p._in_try_block_depth = depth
    p._transform_statement(stmt)
    assert p.calls[0] == first


def test_a_while_loop_without_body_gets_one_for_its_exit_test():
    module, stmt = statement("while f(x):\n    pass")
    stmt.body = None
    result = SuspendSplitPass()._transform_while_in_try(stmt)
    assert result == [stmt] and stmt.body.parent is stmt
    assert [type(s) for s in stmt.body.statements] == [ir.IRIf]
    assert isinstance(stmt.test, ir.IRConstant) and stmt.test.value is True and stmt.test.parent is stmt


def test_simple_tests_are_never_moved():
    p = SuspendSplitPass()
    module, stmt = statement("if ready:\n    await g()")
    assert p._transform_if_in_try(stmt) == [stmt] and stmt.test.id == "ready"
    module, stmt = statement("while ready:\n    await g()")
    assert p._transform_while_in_try(stmt) == [stmt] and stmt.test.id == "ready"


def test_parents_and_lines_of_the_await_in_test_forms():
    module, stmt = statement("while await check():\n    f()")
    block = stmt.parent
    (loop,) = SuspendSplitPass()._transform_while_with_await_in_test(stmt)
    assert loop is not stmt and loop.parent is block and loop.source_line == 2
    assert loop.test.value is True and loop.test.parent is loop and loop.body.parent is loop
    assign, exit_if, call = loop.body.statements
    assert all(s.parent is loop.body for s in loop.body.statements)
    assert assign.source_line == exit_if.source_line == 2
    (brk,) = exit_if.then_body.statements
    assert isinstance(brk, ir.IRBreak) and brk.source_line is None and brk.parent is exit_if.then_body
    assert exit_if.else_body is None and exit_if.test.op == "not"

    module, stmt = statement("if await check():\n    f()")
    stmt.source_line = None
    test = stmt.test
    assign, same = SuspendSplitPass()._transform_if_with_await_in_test(stmt)
    assert same is stmt and assign.value is test and test.parent is assign
    assert assign.parent is stmt.parent and assign.source_line is None
    assert stmt.test.parent is stmt and stmt.test.id == assign.target_exprs[0].id


def test_parents_and_lines_of_the_in_try_forms():
    module, stmt = statement("for i in range(n + 1, len(items)):\n    await f(i)")
    end = stmt.end
    start_assign, end_assign, same = SuspendSplitPass()._transform_for_range_in_try(stmt)
    assert same is stmt and end_assign.value is end and end.parent is end_assign
    assert start_assign.parent is end_assign.parent is stmt.parent
    assert start_assign.source_line == end_assign.source_line == 2
    assert stmt.start.parent is stmt and stmt.start.source_line is None

    module, stmt = statement("while q.empty():\n    await step()")
    test, body = stmt.test, stmt.body
    SuspendSplitPass()._transform_while_in_try(stmt)
    exit_if = stmt.body.statements[0]
    assert stmt.body is body and exit_if.parent is body and exit_if.source_line == 2
    assert exit_if.test.operand is test and test.parent is exit_if.test
    (brk,) = exit_if.then_body.statements
    assert brk.source_line == 2 and brk.parent is exit_if.then_body


def test_empty_blocks_keep_their_list_and_others_get_a_new_one():
    module, stmt = statement("if a:\n    x = 1\nelse:\n    pass")
    stmt.else_body.statements = []
    then_list, else_list = stmt.then_body.statements, stmt.else_body.statements
    SuspendSplitPass()._transform_if_body(stmt)
    assert stmt.else_body.statements is else_list
    assert stmt.then_body.statements is not then_list and stmt.then_body.statements == then_list


class Failing(SuspendSplitPass):
    def _transform_expr_stmt(self, stmt):
        raise KeyError("rewrite failed")


@pytest.mark.parametrize("source", [
    "try:\n    await f()\nexcept E:\n    pass",
    "try:\n    pass\nexcept E:\n    await f()",
    "try:\n    pass\nfinally:\n    try:\n        pass\n    finally:\n        await f()",
])
def test_the_try_depth_is_restored_when_a_rewrite_fails(source):
    module, stmt = statement(source)
    p = Failing()
    p._in_try_block_depth = 2
    with pytest.raises(KeyError, match="rewrite failed"):
        p._transform_try_except(stmt)
    assert p._in_try_block_depth == 2
    # a raise in a later try block is still seen by its handler
    p._in_try_block_depth = 0
    module, stmt = statement("try:\n    x = await f() or await g()\nexcept E:\n    pass")
    p._transform_try_except(stmt)
    assert stmt.body.statements[-1].value.id.startswith("__await_temp_")


def test_every_block_of_a_try_statement_is_rewritten_at_a_raised_depth():
    depths = []

    class Recording(SuspendSplitPass):
        def _transform_expr_stmt(self, stmt):
            if isinstance(stmt.expr, ir.IRCall):
                depths.append((stmt.expr.func.id, self._in_try_block_depth))
            return [stmt]

    module = parse(wrap("""
        a()
        try:
            b()
            try:
                c()
            finally:
                d()
        except E:
            e()
        except F:
            pass
        else:
            f()
        finally:
            g()
        h()
    """))
    func = first_function(module)
    func.body.statements.append(ir.IRExprStmt())  # keeps the body awaiting
    func.body.statements[-1].expr = ir.IRAwait()
    func.body.statements[-1].expr.value = ir.IRName(id="z")
    p = Recording()
    p.run(module, None)
    assert depths[:8] == [("a", 0), ("b", 1), ("c", 2), ("d", 2), ("e", 1), ("f", 1), ("g", 1), ("h", 0)]
    assert p._in_try_block_depth == 0


def test_handlers_without_a_body_are_skipped():
    module, stmt = statement("try:\n    pass\nexcept E:\n    pass\nexcept F:\n    x = f(await g())")
    stmt.handlers[0].body = None
    assert SuspendSplitPass()._transform_try_except(stmt) == [stmt]
    assert len(stmt.handlers[1].body.statements) == 2


def test_the_second_rewrite_keeps_the_shapes():
    module = parse(wrap("""
        try:
            while q.empty():
                await step()
            if obj.ready():
                await g()
            for i in range(len(items)):
                await f(i)
        except E:
            pass
        while await check():
            pass
    """))
    p = SuspendSplitPass()
    p.run(module, None)
    func = first_function(module)
    assert p._temp_var_counters[id(func)] == 3
    from tarn.printer import to_source
    printed = to_source(module)
    p.run(module, None)
    assert to_source(module) == printed and p._temp_var_counters[id(func)] == 3
