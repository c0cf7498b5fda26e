"""Lowering of and/or chains and conditional expressions that are the whole
value of an assignment into `if` statements."""

import pytest

from await_lowering import expected, first_function, lower_body, parse, statement, statement_texts, wrap
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


@pytest.mark.parametrize("before, after", [
    ("x = await f() and await g()", """
        x = await f()
        if x:
            x = await g()
    """),
    ("x = await f() or await g()", """
        x = await f()
        if not x:
            x = await g()
    """),
    ("x = ready and await g()", """
        x = ready
        if x:
            x = await g()
    """),
    ("x = await f(await h()) or 0", """
        __await_temp_0 = await h()
        x = await f(__await_temp_0)
        if not x:
            x = 0
    """),
    # the rest of a longer chain is one value; its own short-circuit is kept,
    # and the second rewrite, entering the `if`, lowers it in turn
    ("x = await a() and await b() and await c()", """
        x = await a()
        if x:
            __await_temp_0 = await b()
            x = __await_temp_0
            if x:
                x = await c()
    """),
    ("x = await f() if c else await g()", """
        if c:
            x = await f()
        else:
            x = await g()
    """),
    ("x = await f() if await ready() else 0", """
        __await_temp_0 = await ready()
        if __await_temp_0:
            x = await f()
        else:
            x = 0
    """),
    ("x = f() if ok(await p()) else g()", """
        __await_temp_0 = await p()
        if ok(__await_temp_0):
            x = f()
        else:
            x = g()
    """),
    ("x = (await a() or await b()) if c else d", """
        if c:
            __await_temp_0 = await a()
            x = __await_temp_0
            if not x:
                x = await b()
        else:
            x = d
    """),
    # the declared type stays on the first assignment to the target
    ("x: int = await f() or 0", """
        x: int = await f()
        if not x:
            x = 0
    """),
    # a conditional's target is assigned once per branch: any target that
    # reads back without side effects serves
    ("d[i:j] = v if await t() else w", """
        __await_temp_0 = await t()
        if __await_temp_0:
            d[i:j] = v
        else:
            d[i:j] = w
    """),
    # an and/or chain builds its value in a temporary unless the target is a
    # plain name of the function's own; the target is then assigned once
    ("self.x = a and await f()", """
        __await_temp_0 = a
        if __await_temp_0:
            __await_temp_0 = await f()
        self.x = __await_temp_0
    """),
    ("d[k, 0] = await f() or await g()", """
        __await_temp_0 = await f()
        if not __await_temp_0:
            __await_temp_0 = await g()
        d[k, 0] = __await_temp_0
    """),
    ("d[k()] = a and await f()", """
        __await_temp_0 = a
        if __await_temp_0:
            __await_temp_0 = await f()
        d[k()] = __await_temp_0
    """),
    ("obj.items[f()] = v if await t() else w", """
        __await_temp_1 = await t()
        if __await_temp_1:
            __await_temp_0 = v
        else:
            __await_temp_0 = w
        obj.items[f()] = __await_temp_0
    """),
    # the rest of the chain reads the target, which the first store would change
    ("x = await f() or x", """
        __await_temp_0 = await f()
        if not __await_temp_0:
            __await_temp_0 = x
        x = __await_temp_0
    """),
    ("self.v = await f() or self.default()", """
        __await_temp_0 = await f()
        if not __await_temp_0:
            __await_temp_0 = self.default()
        self.v = __await_temp_0
    """),
    ("x = x + 1 if await c() else x", """
        __await_temp_0 = await c()
        if __await_temp_0:
            x = x + 1
        else:
            x = x
    """),
])
def test_lowering(before, after):
    assert lower_body(before) == expected(after)


# Where a raise of the rest of the chain runs a handler, a finally block or
# the code after a try statement, the target keeps its old value until the
# chain ends; where the raise leaves the function, the target serves.
@pytest.mark.parametrize("before, after", [
    ("""
        try:
            x = a or await f()
        except E:
            pass
    """, """
        try:
            __await_temp_0 = a
            if not __await_temp_0:
                __await_temp_0 = await f()
            x = __await_temp_0
        except E:
            pass
    """),
    # a handler or else block raises into the finally block
    ("""
        try:
            pass
        except E:
            x = await f() and g()
        else:
            y = await f() or await g() or await h()
        finally:
            pass
    """, """
        try:
            pass
        except E:
            __await_temp_0 = await f()
            if __await_temp_0:
                __await_temp_0 = g()
            x = __await_temp_0
        else:
            __await_temp_1 = await f()
            if not __await_temp_1:
                __await_temp_2 = await g()
                __await_temp_1 = __await_temp_2
                if not __await_temp_1:
                    __await_temp_1 = await h()
            y = __await_temp_1
        finally:
            pass
    """),
    # a finally block raises into the enclosing try statement
    ("""
        try:
            try:
                pass
            finally:
                x = await f() or await g()
        except E:
            pass
    """, """
        try:
            try:
                pass
            finally:
                __await_temp_0 = await f()
                if not __await_temp_0:
                    __await_temp_0 = await g()
                x = __await_temp_0
        except E:
            pass
    """),
    # a raise here leaves the function
    ("""
        try:
            pass
        except E:
            x = await f() or await g()
        try:
            pass
        finally:
            y = await f() and await g()
        for i in items:
            z = await f() or await g()
    """, """
        try:
            pass
        except E:
            x = await f()
            if not x:
                x = await g()
        try:
            pass
        finally:
            y = await f()
            if y:
                y = await g()
        __await_temp_0 = iter(items)
        while True:
            __await_temp_1 = next(__await_temp_0, __await_temp_0)
            if __await_temp_1 is __await_temp_0:
                break
            i = __await_temp_1
            z = await f()
            if not z:
                z = await g()
        __await_temp_0 = None
        __await_temp_1 = None
    """),
    # constants neither raise nor wait; the pass's own temporaries are read
    # by nothing else
    ("""
        try:
            x = await f() or 0
            if await f() or await g():
                pass
        except E:
            pass
    """, """
        try:
            x = await f()
            if not x:
                x = 0
            __await_temp_0 = await f()
            if not __await_temp_0:
                __await_temp_0 = await g()
            if __await_temp_0:
                pass
        except E:
            pass
    """),
])
def test_lowering_inside_try_statements(before, after):
    assert lower_body(before) == expected(after)


def test_parents_and_lines():
    module = parse(wrap("x: int = await f(await h()) and await g()"))
    SuspendSplitPass().run(module, None)
    block = first_function(module).body
    first_temp, first, if_stmt = block.statements
    assert [s.parent for s in block.statements] == [block] * 3
    assert [s.source_line for s in block.statements] == [None] * 3
    assert [s.annotation for s in (first_temp, first)] == [None, "int"]
    assert if_stmt.else_body is None and if_stmt.then_body.parent is if_stmt
    (inner,) = if_stmt.then_body.statements
    assert inner.parent is if_stmt.then_body and inner.source_line is None
    # The test is a fresh copy of the target, with the target's own line.
    assert isinstance(if_stmt.test, ir.IRName) and if_stmt.test.source_line == 2
    assert if_stmt.test.parent is if_stmt


def test_or_form_tests_not_of_a_copy():
    module = parse(wrap("x = await f() or 0"))
    SuspendSplitPass().run(module, None)
    if_stmt = first_function(module).body.statements[1]
    assert if_stmt.test.op == "not" and if_stmt.test.parent is if_stmt
    assert if_stmt.test.operand.parent is if_stmt.test


def test_conditional_test_temporaries_keep_their_extraction_parent():
    module, stmt = statement("x = f() if ok(await p()) else g()")
    test = stmt.value.test
    p = SuspendSplitPass()
    temp, if_stmt = p._split_with_short_circuit(stmt.target_exprs[0], stmt.value, stmt.parent)
    assert temp.parent is test and if_stmt.test is test and test.parent is if_stmt
    assert if_stmt.then_body.statements[0].parent is if_stmt.then_body
    assert if_stmt.else_body.statements[0].parent is if_stmt.else_body


def test_chain_tail_is_a_new_operator_node_holding_the_same_operands():
    module, stmt = statement("x = await a() or await b() or c")
    operands = stmt.value.values
    p = SuspendSplitPass()
    first, if_stmt = p._split_boolop_with_short_circuit(stmt.target_exprs[0], stmt.value, stmt.parent)
    (temp, inner) = if_stmt.then_body.statements
    tail = inner.value
    assert tail is not stmt.value and tail.op == "or" and tail.parent is inner
    assert tail.values[1] is operands[2]


def boolop(op, *operands):
    node = ir.IRBoolOp()
    node.op = op
    node.values = list(operands)
    return node


def awaited(name):
    node = ir.IRAwait()
    node.value = ir.IRName(id=name)
    return node


def test_other_operator_texts_take_the_or_form_and_short_chains_vanish():
    p = SuspendSplitPass()
    target, parent = ir.IRName(id="x"), ir.IRStmtBlock()
    first, if_stmt = p._split_boolop_with_short_circuit(target, boolop("xor", awaited("a"), awaited("b")), parent)
    assert isinstance(if_stmt.test, ir.IRUnaryOp) and if_stmt.test.op == "not"
    assert p._split_boolop_with_short_circuit(target, boolop("and", awaited("a")), parent) == []
    assert p._split_with_short_circuit(target, awaited("a"), parent) == []


def test_needs_short_circuit_transform():
    p = SuspendSplitPass()
    for source, answer in [("a and await f()", True), ("await f() if c else 0", True),
                           ("a and b", False), ("await f()", False), ("[await f()]", False)]:
        module, stmt = statement(f"x = {source}")
        assert p._needs_short_circuit_transform(expr=stmt.value) is answer


@pytest.mark.parametrize("is_and, then_text, else_text", [
    (True, "x = await b", "x = t"),
    (False, "x = t", "x = await b"),
])
def test_offered_short_circuit_if(is_and, then_text, else_text):
    p = SuspendSplitPass()
    first = ir.IRName(id="t")
    parent = ir.IRStmtBlock()
    (if_stmt,) = p._create_short_circuit_if(ir.IRName(id="x"), first, awaited("b"), is_and, parent)
    assert if_stmt.test is first and first.parent is if_stmt and if_stmt.parent is parent
    assert statement_texts(if_stmt.then_body) == [then_text]
    assert statement_texts(if_stmt.else_body) == [else_text]
    assert if_stmt.then_body.parent is if_stmt and if_stmt.else_body.parent is if_stmt


def test_branch_assignment_results_are_checked():
    class Odd(SuspendSplitPass):
        def _create_simple_assignment(self, target, value, parent):
            return 1

    with pytest.raises(TypeError, match="must be list, not int"):
        Odd()._create_branch_assignment(ir.IRName(id="x"), ir.IRName(id="y"), ir.IRStmtBlock())


def test_a_failing_truth_test_of_is_and_propagates():
    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        SuspendSplitPass()._create_conditional_assignment(ir.IRName(id="x"), awaited("a"), NoTruth(), None)
