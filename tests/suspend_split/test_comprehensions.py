"""Comprehensions that await become a temporary holding an empty container, the
loops that fill it and one assignment of the finished container to the target."""

import pytest

from await_lowering import expected, first_function, lower_body, parse, statement, wrap
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass
from tarn.printer import to_source


@pytest.mark.parametrize("before, after", [
    ("x: list[int] = [await h(v) for v in items if v]", """
        __await_temp_0 = []
        __await_temp_1 = iter(items)
        while True:
            __await_temp_2 = next(__await_temp_1, __await_temp_1)
            if __await_temp_2 is __await_temp_1:
                break
            v = __await_temp_2
            if v:
                __await_temp_3 = await h(v)
                __await_temp_0.append(__await_temp_3)
        __await_temp_1 = None
        __await_temp_2 = None
        x: list[int] = __await_temp_0
    """),
    ("result = [x + y for x, y in await get_list() if await check_even(x)]", """
        __await_temp_0 = []
        __await_temp_2 = await get_list()
        __await_temp_1 = __await_temp_2
        __await_temp_3 = iter(__await_temp_1)
        while True:
            __await_temp_4 = next(__await_temp_3, __await_temp_3)
            if __await_temp_4 is __await_temp_3:
                break
            x, y = __await_temp_4
            __await_temp_5 = await check_even(x)
            if __await_temp_5:
                __await_temp_0.append(x + y)
        __await_temp_3 = None
        __await_temp_4 = None
        result = __await_temp_0
    """),
    ("x = [await f(a, b) for a, b in items if not await ok(a) if b]", """
        __await_temp_0 = []
        __await_temp_1 = iter(items)
        while True:
            __await_temp_2 = next(__await_temp_1, __await_temp_1)
            if __await_temp_2 is __await_temp_1:
                break
            a, b = __await_temp_2
            __await_temp_4 = await ok(a)
            __await_temp_3 = not __await_temp_4
            if __await_temp_3:
                if b:
                    __await_temp_5 = await f(a, b)
                    __await_temp_0.append(__await_temp_5)
        __await_temp_1 = None
        __await_temp_2 = None
        x = __await_temp_0
    """),
    ("x = [f(await g(v)) for v in vs for w in v]", """
        __await_temp_0 = []
        __await_temp_1 = iter(vs)
        while True:
            __await_temp_2 = next(__await_temp_1, __await_temp_1)
            if __await_temp_2 is __await_temp_1:
                break
            v = __await_temp_2
            __await_temp_3 = iter(v)
            while True:
                __await_temp_4 = next(__await_temp_3, __await_temp_3)
                if __await_temp_4 is __await_temp_3:
                    break
                w = __await_temp_4
                __await_temp_6 = await g(v)
                __await_temp_5 = f(__await_temp_6)
                __await_temp_0.append(__await_temp_5)
            __await_temp_3 = None
            __await_temp_4 = None
        __await_temp_1 = None
        __await_temp_2 = None
        x = __await_temp_0
    """),
    ("d = {k: await load(k) for k in keys}", """
        __await_temp_0 = {}
        __await_temp_1 = iter(keys)
        while True:
            __await_temp_2 = next(__await_temp_1, __await_temp_1)
            if __await_temp_2 is __await_temp_1:
                break
            k = __await_temp_2
            __await_temp_3 = await load(k)
            __await_temp_0[k] = __await_temp_3
        __await_temp_1 = None
        __await_temp_2 = None
        d = __await_temp_0
    """),
    ("x = {k: await v(k) for k in await ks() if await c(k)}", """
        __await_temp_0 = {}
        __await_temp_2 = await ks()
        __await_temp_1 = __await_temp_2
        __await_temp_3 = iter(__await_temp_1)
        while True:
            __await_temp_4 = next(__await_temp_3, __await_temp_3)
            if __await_temp_4 is __await_temp_3:
                break
            k = __await_temp_4
            __await_temp_5 = await c(k)
            if __await_temp_5:
                __await_temp_6 = await v(k)
                __await_temp_0[k] = __await_temp_6
        __await_temp_3 = None
        __await_temp_4 = None
        x = __await_temp_0
    """),
    # a key that may have side effects is computed before the value awaits
    ("x = {key(k): await v(k) for k in ks}", """
        __await_temp_0 = {}
        __await_temp_1 = iter(ks)
        while True:
            __await_temp_2 = next(__await_temp_1, __await_temp_1)
            if __await_temp_2 is __await_temp_1:
                break
            k = __await_temp_2
            __await_temp_3 = key(k)
            __await_temp_4 = await v(k)
            __await_temp_0[__await_temp_3] = __await_temp_4
        __await_temp_1 = None
        __await_temp_2 = None
        x = __await_temp_0
    """),
    # set loops are for-each loops, lowered by the second rewrite when they await
    ("s = {await h(v) for v in items if v}", """
        __await_temp_0 = {*()}
        __await_temp_2 = iter(items)
        while True:
            __await_temp_3 = next(__await_temp_2, __await_temp_2)
            if __await_temp_3 is __await_temp_2:
                break
            v = __await_temp_3
            if v:
                __await_temp_1 = await h(v)
                __await_temp_0.add(__await_temp_1)
        __await_temp_2 = None
        __await_temp_3 = None
        s = __await_temp_0
    """),
    ("s = {v for v in await g()}", """
        __await_temp_0 = {*()}
        __await_temp_2 = await g()
        __await_temp_1 = __await_temp_2
        for v in __await_temp_1:
            __await_temp_0.add(v)
        s = __await_temp_0
    """),
    # attribute and subscript targets are bound once, at the end
    ("self.items = [await f(i) for i in ids]", """
        __await_temp_0 = []
        __await_temp_1 = iter(ids)
        while True:
            __await_temp_2 = next(__await_temp_1, __await_temp_1)
            if __await_temp_2 is __await_temp_1:
                break
            i = __await_temp_2
            __await_temp_3 = await f(i)
            __await_temp_0.append(__await_temp_3)
        __await_temp_1 = None
        __await_temp_2 = None
        self.items = __await_temp_0
    """),
])
def test_lowering(before, after):
    assert lower_body(before) == expected(after)


@pytest.mark.parametrize("body", [
    # an async clause iterates asynchronously
    "x = [await f(v) async for v in items]",
    "x = {v: await f(v) for w in ws async for v in w}",
    # a lambda's parameter shares the name of a clause variable used elsewhere
    "x = [await f(lambda v: v) for v in items]\nreturn v",
    # the program binds iter or next, which the loops would call
    "iter = list\nx = [await f(v) for v in items]",
    # several targets
    "a = b = [await f(v) for v in items]",
])
def test_comprehensions_that_stay(body):
    module = parse(wrap(body))
    before = to_source(module)
    SuspendSplitPass().run(module, None)
    assert to_source(module) == before


@pytest.mark.parametrize("body", [
    # the clause variable is used elsewhere in the function
    "v = 1\nx = [await f(v) for v in items]",
    "x = [await f(v) for v in items]\nreturn v",
    "x = [await f(v) for v in v]",
    "x = [await f(v) for v in items]\ny = [v for v in other]",
    "global v\nx = [await f(v) for v in items]",
    "x = [await f(v) for v in items]\ndef inner():\n    nonlocal v",
    "x = [await f(a) for a, *v in items]\nprint(v)",
    "x = {await f(v) for v in items}\nlam = lambda v: 0",
    "x = [await f(v, [v for v in w]) for v in items if v]\nreturn v",
    # named like a builtin the loops call
    "x = {next: await f(next) for next in items}",
])
def test_clause_variables_used_elsewhere_are_renamed(body):
    printed = lower_body(body)
    assert "while True" in printed or "for __await_temp_" in printed
    assert "await f(" not in printed.replace("= await f(", "")
    for name in ("v", "a", "next"):
        assert f"\n{name} = __await_temp_" not in "\n" + printed
        assert f"({name}, __await_temp_" not in printed


def test_a_parameter_of_the_function_keeps_its_name_private():
    module = parse("async def main(v):\n    x = [await f(v) for v in items]\n")
    SuspendSplitPass().run(module, None)
    printed = to_source(module)
    assert "v = __await_temp_" not in printed and "await f(__await_temp_" in printed


def test_names_used_inside_the_comprehension_only_do_not_stop_it():
    assert "while True" in lower_body("x = [await f(v, [v for w in v]) for v in items if v]")


def marked_assignments(source):
    module, stmt = statement(source)
    p = SuspendSplitPass()
    result = p._transform_comprehension_assignment(stmt)
    binds = []
    for node in [n for s in result for n in s.walk()]:
        if isinstance(node, ir.IRAssign) and node.get_extension_param("promote_to_state_var"):
            binds.append(to_source(node).strip())
    return binds


@pytest.mark.parametrize("source, marked", [
    ("x = {k: await f() for k in ks}", ["k = __await_temp_2"]),
    ("x = {k + 1: await f() for k in ks}", ["k = __await_temp_2"]),
    ("x = {f(0): await g() for k in ks}", []),
    ("x = {obj.k: await g() for k in ks}", []),
    ("x = {a: await f(b) for a, b in items}", []),
    ("x = {(i, j): await f(i, j) for i in items for j in ys}", ["i = __await_temp_2", "j = __await_temp_4"]),
    ("x = {j: await f(i, j) for i in items for j in ys}", ["j = __await_temp_4"]),
    ("x = [await f(k) for k in ks]", []),
])
def test_the_loop_variable_read_by_the_key_is_marked(source, marked):
    assert marked_assignments(source) == marked


def test_nodes_parents_and_lines():
    module, stmt = statement("x: list[int] = [await h(v) for v in items if v]")
    block, comp = stmt.parent, stmt.value
    comp.source_line = 40
    stmt.set_extension_param("note", 1)
    clause = comp.generators[0]
    iterable, condition = clause.iter, clause.ifs[0]
    p = SuspendSplitPass()
    init_assign, iter_assign, while_stmt, *release, final = p._transform_comprehension_assignment(stmt)
    assert [(r.target_exprs[0].id, r.value.value, r.parent, r.source_line) for r in release] == [
        ("__await_temp_1", None, block, 40), ("__await_temp_2", None, block, 40)]
    assert final is stmt and stmt.annotation == "list[int]" and stmt.get_extension_param("note") == 1
    assert stmt.value.id == "__await_temp_0" and stmt.value.parent is stmt
    assert init_assign.annotation is None and init_assign.source_line == 40
    assert init_assign.parent is iter_assign.parent is while_stmt.parent is block
    assert isinstance(init_assign.value, ir.IRList) and init_assign.value.elements == []
    assert init_assign.value.parent is init_assign and init_assign.target_exprs[0].parent is init_assign
    assert iter_assign.value.args == [iterable] and iterable.parent is iter_assign.value
    assert {s.source_line for s in [iter_assign, while_stmt]} == {40}
    item_assign, exit_if, bind, cond_if = while_stmt.body.statements
    assert bind.target_exprs == [clause.target] and clause.target.parent is bind
    # the condition's test points to the block that holds its `if`
    assert cond_if.test is condition and condition.parent is while_stmt.body
    assert cond_if.else_body is None and cond_if.source_line == 40
    assert all(s.source_line == 40 for s in [item_assign, exit_if, bind])


def test_no_line_of_the_comprehension_means_no_line():
    module, stmt = statement("x = [await h(v) for v in items]")
    stmt.value.source_line = None
    result = SuspendSplitPass()._transform_comprehension_assignment(stmt)
    built = [n for s in result[:-1] for n in s.walk() if isinstance(n, ir.IRStmt)]
    assert built and all(n.source_line is None for n in built)
    assert result[-1].source_line == 2


def test_the_literal_classes_are_looked_up_on_each_call(monkeypatch):
    import tarn.ir.expressions.literals as literals

    class MySet(ir.IRSet):
        pass

    monkeypatch.setattr(literals, "IRSet", MySet)
    module, stmt = statement("s = {await h(v) for v in items}")
    first = SuspendSplitPass()._transform_comprehension_assignment(stmt)[0]
    assert type(first.value) is MySet


def test_the_set_loop_moves_the_clause_target_and_iterable():
    module, stmt = statement("s = {await f(a, b) for a, b in items}")
    clause = stmt.value.generators[0]
    p = SuspendSplitPass()
    init_assign, for_each, final = p._transform_comprehension_assignment(stmt)
    assert isinstance(for_each, ir.IRForEach)
    assert for_each.var is clause.target and clause.target.parent is for_each
    assert for_each.iter_expr is clause.iter and clause.iter.parent is for_each
    assert for_each.body.parent is for_each and for_each.source_line == 2
    assert [to_source(s).strip() for s in for_each.body.statements] == [
        "__await_temp_1 = await f(a, b)", "__await_temp_0.add(__await_temp_1)"]


def test_loop_builders_without_clauses_give_the_element_statements():
    p = SuspendSplitPass()
    target = ir.IRName(id="x")
    block = ir.IRStmtBlock()
    # A list subclass is a list.
    (append,) = p._build_comprehension_loop_body(type("Sub", (list,), {})(), ir.IRName(id="e"), target, block, 3)
    assert to_source(append).strip() == "x.append(e)" and append.parent is block and append.source_line == 3
    (add,) = p._build_set_comp_loop_body([], ir.IRName(id="e"), target, block, None)
    assert to_source(add).strip() == "x.add(e)" and add.source_line is None
    (store,) = p._build_dict_comp_loop_body([], ir.IRName(id="k"), ir.IRName(id="v"), target, block, 2.0)
    assert to_source(store).strip() == "x[k] = v" and type(store.source_line) is int


@pytest.mark.parametrize("method, args", [
    ("_build_comprehension_loop_body", ("e",)),
    ("_build_set_comp_loop_body", ("e",)),
    ("_build_dict_comp_loop_body", ("k", "v")),
])
@pytest.mark.parametrize("generators, source_line, message", [
    (None, None, "generators must be list, not NoneType"),
    ((), None, "generators must be list, not tuple"),
    ([], "3", "source_line must be int or None, not str"),
])
def test_loop_builder_argument_checks(method, args, generators, source_line, message):
    parts = [ir.IRName(id=a) for a in args]
    with pytest.raises(TypeError, match=message):
        getattr(SuspendSplitPass(), method)(generators, *parts, ir.IRName(id="x"), None, source_line)


@pytest.mark.parametrize("method, args", [
    ("_build_condition_check", ("e",)),
    ("_build_set_condition_check", ("e",)),
    ("_build_dict_condition_check", ("k", "v")),
])
def test_condition_chains(method, args):
    p = SuspendSplitPass()
    parts = [ir.IRName(id=a) for a in args]
    block = ir.IRStmtBlock()
    assert getattr(p, method)([], [], *parts, ir.IRName(id="x"), block, None) == ([], None)
    with pytest.raises(TypeError, match="conditions must be list"):
        getattr(p, method)(None, [], *parts, ir.IRName(id="x"), block, None)
    with pytest.raises(TypeError, match="remaining_generators must be list"):
        getattr(p, method)([], (), *parts, ir.IRName(id="x"), block, None)
    module, stmt = statement("c = [await ok(a), b]")
    first, second = stmt.value.elements
    stmts, if_stmt = getattr(p, method)([first, second], [], *parts, ir.IRName(id="x"), block, 5)
    assert [to_source(s).strip() for s in stmts] == ["__await_temp_0 = await ok(a)"]
    assert if_stmt.test.id == "__await_temp_0" and if_stmt.test.parent is block
    assert if_stmt.parent is block and if_stmt.source_line == 5 and if_stmt.else_body is None
    (inner,) = if_stmt.then_body.statements
    assert inner.test is second and second.parent is if_stmt.then_body and inner.source_line == 5
    assert len(inner.then_body.statements) == 1


def test_the_second_rewrite_changes_nothing_more():
    module = parse(wrap("""
        x = [await f(v) for v in items if await ok(v)]
        d = {k: await g(k) for k in keys}
        s = {await h(w) for w in ws}
    """))
    p = SuspendSplitPass()
    p.run(module, None)
    printed = to_source(module)
    counter = p._temp_var_counters[id(first_function(module))]
    p.run(module, None)
    assert to_source(module) == printed
    assert p._temp_var_counters[id(first_function(module))] == counter
