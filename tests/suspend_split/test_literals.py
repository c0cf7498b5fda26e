"""Displays that await are built step by step into a temporary (a tuple from
its computed elements), and the element statements that fill them."""

import pytest

from await_lowering import expected, expression, lower_body, statement
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass
from tarn.printer import to_source


def texts(stmts):
    return [to_source(s).strip() for s in stmts]


@pytest.mark.parametrize("before, after", [
    ("result = [await get_value(1), await get_value(2)]", """
        __await_temp_0 = []
        __await_temp_1 = await get_value(1)
        __await_temp_0.append(__await_temp_1)
        __await_temp_2 = await get_value(2)
        __await_temp_0.append(__await_temp_2)
        result = __await_temp_0
    """),
    ("x = [1, await f(), 3]", """
        __await_temp_0 = []
        __await_temp_0.append(1)
        __await_temp_1 = await f()
        __await_temp_0.append(__await_temp_1)
        __await_temp_0.append(3)
        x = __await_temp_0
    """),
    ("x = [f(await g())]", """
        __await_temp_0 = []
        __await_temp_2 = await g()
        __await_temp_1 = f(__await_temp_2)
        __await_temp_0.append(__await_temp_1)
        x = __await_temp_0
    """),
    ("x = [[await f()], 2]", """
        __await_temp_0 = []
        __await_temp_2 = await f()
        __await_temp_1 = [__await_temp_2]
        __await_temp_0.append(__await_temp_1)
        __await_temp_0.append(2)
        x = __await_temp_0
    """),
    ("x = [(await f()).y]", """
        __await_temp_0 = []
        __await_temp_1 = (await f()).y
        __await_temp_0.append(__await_temp_1)
        x = __await_temp_0
    """),
    ("s = {await f(), g}", """
        __await_temp_0 = {*()}
        __await_temp_1 = await f()
        __await_temp_0.add(__await_temp_1)
        __await_temp_0.add(g)
        s = __await_temp_0
    """),
    ("d = {k: await f(), await g(): 2}", """
        __await_temp_0 = {}
        __await_temp_1 = await f()
        __await_temp_0[k] = __await_temp_1
        __await_temp_2 = await g()
        __await_temp_0[__await_temp_2] = 2
        d = __await_temp_0
    """),
    ("d = {f(await a()): g(await b())}", """
        __await_temp_0 = {}
        __await_temp_2 = await a()
        __await_temp_1 = f(__await_temp_2)
        __await_temp_4 = await b()
        __await_temp_3 = g(__await_temp_4)
        __await_temp_0[__await_temp_1] = __await_temp_3
        d = __await_temp_0
    """),
    # a key with side effects runs before the value's await
    ("d = {k(): await v()}", """
        __await_temp_0 = {}
        __await_temp_1 = k()
        __await_temp_2 = await v()
        __await_temp_0[__await_temp_1] = __await_temp_2
        d = __await_temp_0
    """),
    ("x: list[int] = [await f()]", """
        __await_temp_0 = []
        __await_temp_1 = await f()
        __await_temp_0.append(__await_temp_1)
        x: list[int] = __await_temp_0
    """),
    ("self.items = [await f()]", """
        __await_temp_0 = []
        __await_temp_1 = await f()
        __await_temp_0.append(__await_temp_1)
        self.items = __await_temp_0
    """),
    ("x = [x, await f()]", """
        __await_temp_0 = []
        __await_temp_0.append(x)
        __await_temp_1 = await f()
        __await_temp_0.append(__await_temp_1)
        x = __await_temp_0
    """),
    # tuples: the awaiting elements first, then the tuple once
    ("t = (await f(), b)", """
        __await_temp_0 = await f()
        t = (__await_temp_0, b)
    """),
    ("x = (await f(), y, g(await k()))", """
        __await_temp_0 = await f()
        __await_temp_2 = await k()
        __await_temp_1 = g(__await_temp_2)
        x = (__await_temp_0, y, __await_temp_1)
    """),
    ("x: tuple = (a.b, await f(), c())", """
        __await_temp_0 = a.b
        __await_temp_1 = await f()
        x: tuple = (__await_temp_0, __await_temp_1, c())
    """),
    # unpacking displays go to the general splitter
    ("x = [*a, await f()]", """
        __await_temp_0 = await f()
        x = [*a, __await_temp_0]
    """),
    ("x = [*a(), await f()]", """
        __await_temp_0 = [*a()]
        __await_temp_1 = await f()
        x = [*__await_temp_0, __await_temp_1]
    """),
    ("x = {**m(), 'k': await v()}", """
        __await_temp_0 = {**m()}
        __await_temp_1 = await v()
        x = {**__await_temp_0, 'k': __await_temp_1}
    """),
    ("x = (*a(), await f())", """
        __await_temp_0 = [*a()]
        __await_temp_1 = await f()
        x = (*__await_temp_0, __await_temp_1)
    """),
    # an unpacking target is one target: the display is built, then unpacked
    ("a, b = [await f(), 2]", """
        __await_temp_0 = []
        __await_temp_1 = await f()
        __await_temp_0.append(__await_temp_1)
        __await_temp_0.append(2)
        a, b = __await_temp_0
    """),
    ("a, *b = (await f(), x, await g())", """
        __await_temp_0 = await f()
        __await_temp_1 = await g()
        a, *b = (__await_temp_0, x, __await_temp_1)
    """),
    # several targets: left alone
    ("a = b = [await f(), 2]", "a = b = [await f(), 2]"),
])
def test_lowering(before, after):
    assert lower_body(before) == expected(after)


def test_nodes_parents_and_lines():
    module, stmt = statement("x: list = [1, await f()]")
    block, literal = stmt.parent, stmt.value
    literal.source_line = 30
    one = literal.elements[0]
    init_assign, append_one, temp, append_two, final = SuspendSplitPass()._transform_literal_assignment(stmt)
    assert final is stmt and stmt.annotation == "list" and init_assign.annotation is None
    assert all(s.parent is block for s in [init_assign, append_one, temp, append_two])
    assert init_assign.source_line == append_one.source_line == append_two.source_line == 30
    assert temp.source_line is None
    assert append_one.expr.args == [one] and one.parent is append_one.expr
    receivers = [append_one.expr.func.value, append_two.expr.func.value, init_assign.target_exprs[0]]
    assert len({id(r) for r in receivers}) == 3
    assert literal.elements[0] is one  # the literal's own list is left as it was


def test_literal_methods_take_their_target_and_annotation():
    p = SuspendSplitPass()
    module, stmt = statement("x = [await f()]")
    result = p._transform_list_literal_assignment(ir.IRName(id="x"), stmt.value, stmt.parent, "list")
    assert texts(result) == ["x: list = []", "__await_temp_0 = await f()", "x.append(__await_temp_0)"]
    for method in ["_transform_list_literal_assignment", "_transform_set_literal_assignment",
                   "_transform_dict_literal_assignment", "_transform_tuple_literal_assignment"]:
        with pytest.raises(TypeError, match="annotation must be str, not int"):
            getattr(p, method)(ir.IRName(id="x"), stmt.value, None, 3)


def test_the_tuple_lowering_keeps_elements_without_awaits_in_place():
    module, stmt = statement("t: tuple = (await f(), b)")
    stmt.value.source_line = None
    b = stmt.value.elements[1]
    temp, final = SuspendSplitPass()._transform_literal_assignment(stmt)
    assert final is not stmt and final.annotation == "tuple" and temp.annotation is None
    assert final.value.elements[1] is b and b.parent is final.value
    assert final.value.parent is final and final.source_line is None


def test_the_dict_lowering_walks_pairs_to_the_shorter_list():
    module, stmt = statement("d = {a: await f(), b: 2}")
    stmt.value.values.pop()
    assert texts(SuspendSplitPass()._transform_literal_assignment(stmt)) == [
        "__await_temp_0 = {}", "__await_temp_1 = await f()",
        "__await_temp_0[a] = __await_temp_1", "d = __await_temp_0"]


@pytest.mark.parametrize("method, attr", [("_build_element_append", "append"), ("_build_element_add", "add")])
def test_element_statements(method, attr):
    p = SuspendSplitPass()
    block = ir.IRStmtBlock()
    target = ir.IRName(id="x")
    target.source_line = 7
    module, elt = expression("v * 2")
    (stmt,) = getattr(p, method)(elt, target, block, None)
    assert texts([stmt]) == [f"x.{attr}(v * 2)"] and stmt.expr.args == [elt] and elt.parent is stmt.expr
    assert stmt.parent is block and stmt.source_line is None
    receiver = stmt.expr.func.value
    assert receiver is not target and receiver.source_line == 7 and receiver.parent is stmt.expr.func
    module, elt = expression("f(await g(v))")
    stmts = getattr(p, method)(elt, target, block, 4.0)
    assert texts(stmts) == ["__await_temp_1 = await g(v)", "__await_temp_0 = f(__await_temp_1)",
                            f"x.{attr}(__await_temp_0)"]
    assert [s.source_line for s in stmts] == [None, None, 4] and type(stmts[-1].source_line) is int
    assert all(s.parent is block for s in stmts)
    with pytest.raises(TypeError, match="source_line must be int or None, not list"):
        getattr(p, method)(elt, target, block, [])


def test_dict_element_statements():
    p = SuspendSplitPass()
    block = ir.IRStmtBlock()
    d = ir.IRName(id="d")
    k, v = ir.IRName(id="k"), ir.IRName(id="v")
    (store,) = p._build_dict_element_set(k, v, d, block, None)
    assert texts([store]) == ["d[k] = v"] and store.value is v and store.target_exprs[0].slice is k
    assert k.parent is store.target_exprs[0] and v.parent is store and store.source_line is None
    module, key = expression("await k()")
    stmts = p._build_dict_element_set(key, ir.IRConstant(value=1), d, block, 9)
    assert texts(stmts) == ["__await_temp_0 = await k()", "d[__await_temp_0] = 1"]
    assert [s.source_line for s in stmts] == [None, 9]
    with pytest.raises(TypeError, match="source_line must be int or None"):
        p._build_dict_element_set(k, v, d, block, "9")


def test_the_second_rewrite_changes_nothing():
    module, stmt = statement("x = [1, await f(), {k: await g()}, (await h(), 2)]")
    p = SuspendSplitPass()
    lowered = p._transform_statement(stmt)
    printed = texts(lowered)
    drawn = p._fallback_counter
    again = [s for part in lowered for s in p._transform_statement(part)]
    assert texts(again) == printed and p._fallback_counter == drawn
