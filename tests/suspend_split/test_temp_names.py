"""Temporary names: "__await_temp_" and a counter per function node, never reused."""

import pytest

from await_lowering import body_text, functions, lower, parse, wrap
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


def test_names_count_up_for_the_current_function():
    p = SuspendSplitPass()
    func = ir.IRFunctionNode()
    p._current_function = func
    names = [p._generate_temp_var() for _ in range(11)]
    assert names[:3] == ["__await_temp_0", "__await_temp_1", "__await_temp_2"]
    assert names[10] == "__await_temp_10"
    assert p._temp_var_counters == {id(func): 11}
    p._current_function = None


def test_without_a_current_function_names_come_from_one_fallback_counter():
    p = SuspendSplitPass()
    func = ir.IRFunctionNode()
    p._temp_var_counters[id(func)] = 5
    assert [p._generate_temp_var(), p._generate_temp_var(None)] == ["__await_temp_0", "__await_temp_1"]
    assert p._fallback_counter == 2 and p._temp_var_counters == {id(func): 5}


def test_an_explicit_function_uses_its_own_counter_and_leaves_the_current_one():
    p = SuspendSplitPass()
    current, other = ir.IRFunctionNode(), ir.IRFunctionNode()
    p._current_function = current
    p._generate_temp_var()
    assert p._generate_temp_var(func_node=other) == "__await_temp_0"
    assert p._generate_temp_var(other) == "__await_temp_1"
    assert p._temp_var_counters == {id(current): 1, id(other): 2}
    assert not hasattr(p, "_fallback_counter")
    p._current_function = None


def test_counters_are_per_function_node_not_per_name():
    source = """
        async def f():
            return await a(await b())

        async def f():
            return await c(await d())
    """
    assert lower(source).count("__await_temp_0 = await") == 2
    module = parse(source)
    p = SuspendSplitPass()
    p.run(module, None)
    first, second = functions(module)
    assert p._temp_var_counters == {id(first): 2, id(second): 2}


def test_the_second_rewrite_and_a_second_run_never_repeat_a_name():
    # `return await x` draws one name; the second rewrite then finds the
    # temporary assignment and the return already split.
    module = parse(wrap("""
        y = await g(a() + await h())
        return await x
    """))
    p = SuspendSplitPass()
    p.run(module, None)
    text = body_text(module)
    assert text == "\n".join([
        "__await_temp_0 = a()",
        "__await_temp_1 = await h()",
        "__await_temp_2 = await g(__await_temp_0 + __await_temp_1)",
        "y = __await_temp_2",
        "__await_temp_3 = await x",
        "return __await_temp_3",
    ])
    func = module.nodes[0]
    p.run(module, None)
    assert body_text(module) == text and p._temp_var_counters[id(func)] == 4


@pytest.mark.parametrize("body, drawn", [
    ("__await_temp_0 = 1\nreturn await f(await g())", ["__await_temp_1", "__await_temp_2"]),
    # names used anywhere count: a nested function, global, a parameter's name
    ("def h(__await_temp_1):\n    return __await_temp_0\nreturn await f(await g())",
     ["__await_temp_2", "__await_temp_3"]),
    ("global __await_temp_0\nreturn await f(await g())", ["__await_temp_1", "__await_temp_2"]),
    # a name of another form does not
    ("__await_temp_x = __await_temp_01 = 1\nreturn await f(await g())",
     ["__await_temp_0", "__await_temp_1"]),
    # names in a part that a rewrite takes out of the tree before the first
    # name is drawn: a while test that may raise, inside a try block, while
    # its body is rewritten; an if test that binds a name
    ("try:\n    while __await_temp_0 != len(xs):\n        a, b = await g()\n"
     "except ValueError:\n    pass", ["__await_temp_1"]),
    ("if (n := await f(__await_temp_0)):\n    x = await g() + 1", ["__await_temp_1"]),
])
def test_names_already_used_by_the_source_are_skipped(body, drawn):
    text = lower(wrap(body))
    for name in drawn:
        assert f"{name} = await" in text
