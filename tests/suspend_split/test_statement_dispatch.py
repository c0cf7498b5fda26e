"""The statement dispatcher, the assignment dispatch and the return rewrite."""

import pytest

from await_lowering import lower_body, expected, statement
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass

DELEGATES = [
    "_transform_assignment",
    "_transform_return",
    "_transform_expr_stmt",
    "_split_expression_in_assignment",
    "_transform_tuple_unpacking_with_await",
    "_split_expression_in_return",
    "_split_expression_in_expr_stmt",
    "_transform_comprehension_assignment",
    "_transform_literal_assignment",
    "_transform_for_each",
    "_transform_try_except",
    "_transform_if_with_await_in_test",
    "_transform_if_in_try",
    "_transform_if_body",
    "_transform_while_with_await_in_test",
    "_transform_while_in_try",
    "_transform_while_body",
    "_transform_for_range_in_try",
    "_transform_for_range_body",
]


def _spy(name):
    def method(self, stmt):
        self.calls.append(name)
        return getattr(SuspendSplitPass, name)(self, stmt)

    return method


Spy = type("Spy", (SuspendSplitPass,), {name: _spy(name) for name in DELEGATES})


def dispatch(source, depth=0):
    module, stmt = statement(source)
    p = Spy()
    p.calls = []
    p._in_try_block_depth = depth
    result = p._transform_statement(stmt)
    return stmt, result, p.calls


SPLIT_BODY = ["_transform_expr_stmt", "_split_expression_in_expr_stmt"]


@pytest.mark.parametrize("source, calls", [
    # assignment dispatch, rows in order
    ("x = [await h(v) for v in items]", ["_transform_assignment", "_transform_comprehension_assignment"]),
    ("x = {k: await f()}", ["_transform_assignment", "_transform_literal_assignment"]),
    ("a, b = await g(await f())", ["_transform_assignment", "_split_expression_in_assignment"]),
    ("a, b = await f()", ["_transform_assignment", "_transform_tuple_unpacking_with_await"]),
    ("x = await f()", ["_transform_assignment"]),
    ("x = await g(await f())", ["_transform_assignment", "_split_expression_in_assignment"]),
    ("x = f(await g()) + 1", ["_transform_assignment", "_split_expression_in_assignment"]),
    ("x = [v for v in items]", ["_transform_assignment"]),
    ("x = (1, [2])", ["_transform_assignment"]),
    ("a, b = __await_temp_0", ["_transform_assignment"]),
    ("x: int", ["_transform_assignment"]),
    # returns
    ("return", ["_transform_return"]),
    ("return x", ["_transform_return"]),
    ("return await g(await f())", ["_transform_return", "_split_expression_in_return"]),
    ("return f(await g())", ["_transform_return", "_split_expression_in_return"]),
    # expression statements
    ("await f()", ["_transform_expr_stmt", "_split_expression_in_expr_stmt"]),
    ("f()", ["_transform_expr_stmt"]),
    # compound statements; their blocks are dispatched in turn
    ("for v in items:\n    await g(v)", ["_transform_for_each", *SPLIT_BODY]),
    ("if await ready():\n    await go()",
     ["_transform_if_with_await_in_test", "_transform_assignment", *SPLIT_BODY]),
    ("while n > 0:\n    await step()", ["_transform_while_body", *SPLIT_BODY]),
    ("for i in range(await n()):\n    await step()", ["_transform_for_range_body", *SPLIT_BODY]),
    ("try:\n    await f()\nexcept E:\n    pass", ["_transform_try_except", *SPLIT_BODY]),
    # statements outside the table, awaits or not
    ("x += await f()", []),
    ("async for v in items:\n    await g(v)", []),
    ("with lock:\n    await g()", []),
    ("pass", []),
])
def test_each_statement_goes_to_its_rewrite(source, calls):
    stmt, result, seen = dispatch(source)
    assert seen == calls
    if len(seen) <= 1:  # left alone: a new one-element list of the same node
        assert result == [stmt] and result[0] is stmt


def test_an_awaited_value_whose_operand_awaits_only_under_an_attribute_is_already_split():
    # Moving the whole await would only rename it, on every rewrite again.
    stmt, result, seen = dispatch("x = await g((await h()).y)")
    assert result == [stmt] and seen == ["_transform_assignment"]


def test_return_of_an_await_goes_through_one_temporary():
    module, ret = statement("return await load(key)")
    func = module.nodes[0]
    p = SuspendSplitPass()
    p._temp_var_counters[id(func)] = 3
    p._current_function = func
    awaited = ret.expr
    temp_assign, new_return = p._transform_return(stmt=ret)
    p._current_function = None
    assert new_return is not ret and temp_assign.value is awaited
    assert temp_assign.target_exprs[0].id == new_return.expr.id == "__await_temp_3"
    assert temp_assign.parent is ret.parent and new_return.parent is ret.parent
    assert awaited.parent is temp_assign and temp_assign.target_exprs[0].parent is temp_assign
    assert new_return.expr.parent is new_return
    assert temp_assign.source_line == new_return.source_line == ret.source_line == 2
    assert (temp_assign.annotation, temp_assign.is_tuple_unpacking) == (None, False)
    assert p._temp_var_counters[id(func)] == 4


def test_return_rewrite_copies_no_missing_line():
    module, ret = statement("return await x")
    ret.source_line = None
    result = SuspendSplitPass()._transform_return(ret)
    assert [s.source_line for s in result] == [None, None]


def test_return_of_an_await_is_stable_on_the_second_rewrite():
    assert lower_body("return await x") == expected("""
        __await_temp_0 = await x
        return __await_temp_0
    """)


def test_delegate_results_must_be_lists_or_none():
    class Odd(SuspendSplitPass):
        def _transform_assignment(self, stmt):
            return self.answer

    module, stmt = statement("x = 1")
    p = Odd()
    p.answer = None
    assert p._transform_statement(stmt) is None
    p.answer = (stmt,)
    with pytest.raises(TypeError, match="result of _transform_assignment must be list, not tuple"):
        p._transform_statement(stmt)


def test_methods_take_their_argument_by_position_or_keyword_only():
    module, stmt = statement("pass")
    p = SuspendSplitPass()
    assert p._transform_statement(stmt=stmt) == [stmt]
    with pytest.raises(TypeError):
        p._transform_statement()
    with pytest.raises(TypeError):
        p._transform_statement(stmt, stmt)


def test_a_missing_try_depth_is_a_host_error():
    module, stmt = statement("pass")
    p = SuspendSplitPass()
    del p._in_try_block_depth
    with pytest.raises(AttributeError):
        p._transform_statement(stmt)


def test_subclassed_statement_classes_are_dispatched():
    class MyReturn(ir.IRReturn):
        pass

    module, ret = statement("return await g(await f())")
    mine = MyReturn()
    mine.__dict__.update(ret.__dict__)
    result = SuspendSplitPass()._transform_statement(mine)
    assert result[-1] is mine and len(result) == 3
