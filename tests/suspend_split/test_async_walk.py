"""The pass object, `run` and the walk that finds async functions and methods
and rewrites their bodies at most twice."""

import pytest

from await_lowering import (
    body_text,
    expected,
    first_function,
    functions,
    lower,
    parse,
    statement,
    statement_texts,
    wrap,
)
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass


class Recording(SuspendSplitPass):
    """Records, for every statement dispatched, the function current at the time."""

    def __init__(self, config=None):
        super().__init__(config)
        self.seen = []
        self.bodies = 0

    def _transform_statement(self, stmt):
        self.seen.append((stmt, self._current_function))
        return super()._transform_statement(stmt)

    def _transform_function_body(self, func_node):
        self.bodies += 1
        return super()._transform_function_body(func_node)


def test_fields_after_construction_in_order():
    p = SuspendSplitPass()
    assert list(vars(p)) == ["config", "_temp_var_counters", "_current_function", "_in_try_block_depth"]
    assert (p._temp_var_counters, p._current_function, p._in_try_block_depth) == ({}, None, 0)
    assert not hasattr(p, "_fallback_counter")


def test_run_returns_the_module_and_leaves_a_module_without_async_functions_alone():
    module = parse("""
        def f(x):
            return g(x) + 1
    """)
    p = SuspendSplitPass()
    assert p.run(module, None) is module
    assert p._temp_var_counters == {}
    assert first_function(module).symbol_cache_invalidations == 0


def test_async_function_without_await_gets_a_counter_and_nothing_else():
    module = parse(wrap("x = f() + 1"))
    p = Recording()
    p.run(module, None)
    func = first_function(module)
    assert p._temp_var_counters == {id(func): 0}
    assert p.seen == [] and func.symbol_cache_invalidations == 0


def test_example_body_is_rewritten_twice_with_one_invalidation():
    module = parse(wrap("""
        x = await g() + 1
        return x
    """))
    p = Recording()
    p.run(module, None)
    func = first_function(module)
    assert expected("""
        __await_temp_0 = await g()
        x = __await_temp_0 + 1
        return x
    """) == body_text(module)
    assert p.bodies == 2 and func.symbol_cache_invalidations == 1
    assert p._temp_var_counters[id(func)] == 1
    assert p._current_function is None and p._in_try_block_depth == 0


def test_an_already_split_body_is_rewritten_twice_unchanged():
    module = parse(wrap("x = await f()"))
    p = Recording()
    p.run(module, None)
    func = first_function(module)
    assert p.bodies == 2 and func.symbol_cache_invalidations == 1
    assert p._temp_var_counters[id(func)] == 0


def test_async_function_inside_a_plain_function_is_found_and_is_current():
    module = parse("""
        def outer():
            y = 1
            async def inner():
                return await f(await g())
            return inner
    """)
    p = Recording()
    p.run(module, None)
    outer, inner = functions(module)
    assert [current for _, current in p.seen] == [inner] * len(p.seen) and p.seen
    assert id(outer) not in p._temp_var_counters
    assert outer.symbol_cache_invalidations == 0 and inner.symbol_cache_invalidations == 1


def test_nested_async_function_is_visited_after_the_outer_body_with_its_own_counter():
    source = """
        async def outer():
            a = await f() + 1
            async def inner():
                b = await g() + 1
            c = await h() + 1
    """
    module = parse(source)
    p = Recording()
    p.run(module, None)
    outer, inner = functions(module)
    # Both rewrites of the outer body come before any statement of the inner one.
    owners = [current for _, current in p.seen]
    first_inner = owners.index(inner)
    assert set(owners[:first_inner]) == {outer} and set(owners[first_inner:]) == {inner}
    assert lower(source) == expected("""
        async def outer():
            __await_temp_0 = await f()
            a = __await_temp_0 + 1

            async def inner():
                __await_temp_0 = await g()
                b = __await_temp_0 + 1
            __await_temp_1 = await h()
            c = __await_temp_1 + 1
    """) + "\n"


def test_current_function_is_restored_after_a_nested_subtree():
    class Walk(SuspendSplitPass):
        def __init__(self):
            super().__init__()
            self.current_at = {}

        def _transform_async_functions(self, node):
            self.current_at[id(node)] = self._current_function
            return super()._transform_async_functions(node)

    module = parse("""
        async def outer():
            async def inner():
                pass
            after = 1
    """)
    p = Walk()
    p.run(module, None)
    outer, inner = functions(module)
    after = outer.body.statements[1]
    assert p.current_at[id(inner.body)] is inner
    assert p.current_at[id(after)] is outer
    assert p.current_at[id(module)] is None and p._current_function is None


def test_async_method_is_handled_like_a_function():
    source = """
        class Box:
            async def load(self):
                return await self.fetch(await key())
    """
    module = parse(source)
    method = functions(module)[0]
    assert isinstance(method, ir.IRMethodNode)
    SuspendSplitPass().run(module, None)
    assert method.symbol_cache_invalidations == 1
    assert "__await_temp_0 = await key()" in lower(source)


def test_async_function_with_a_falsy_body_is_walked_without_rewrite():
    func = ir.IRFunctionNode()
    func.is_async = True
    param = ir.IRParameter()
    param.name = "a"
    func.params = [param]
    module = ir.IRModule()
    module.nodes = [func]

    class Walk(SuspendSplitPass):
        def __init__(self):
            super().__init__()
            self.walked = []

        def _transform_async_functions(self, node):
            self.walked.append(node)
            return super()._transform_async_functions(node)

    for body in (None, ir.IRStmtBlock()):
        func.body = body
        p = Walk()
        p.run(module, None)
        assert p._temp_var_counters == {id(func): 0}
        assert param in p.walked and func.symbol_cache_invalidations == 0


@pytest.mark.parametrize("result, body", [
    (lambda s: [s, s, s], "x = 1\nx = 1\nx = 1"),
    (lambda s: [], ""),
    (lambda s: s, "x = 1"),
])
def test_dispatcher_results_are_spliced_into_the_body(result, body):
    class Splice(SuspendSplitPass):
        def _transform_statement(self, stmt):
            return result(stmt)

    module = parse(wrap("x = 1"))
    func = first_function(module)
    block = func.body
    Splice()._transform_function_body(func)
    assert func.body is block
    assert "\n".join(statement_texts(block)) == body


def test_a_none_result_is_refused_naming_the_statement_and_the_body_is_kept():
    class Broken(SuspendSplitPass):
        def _transform_statement(self, stmt):
            return None

    module = parse(wrap("x = await f() + 1"))
    func = first_function(module)
    before = func.body.statements
    with pytest.raises(TypeError, match=r"_transform_statement returned None for <IRAssign line=2>"):
        Broken().run(module, None)
    assert func.body.statements is before


def test_statements_must_be_a_list():
    p = SuspendSplitPass()
    assert p._has_await_in_statements([]) is False
    assert p._has_await_in_statements(type("L", (list,), {})()) is False
    for bad in (None, ()):
        with pytest.raises(TypeError, match="statements must be list"):
            p._has_await_in_statements(bad)


def test_await_search_stops_at_the_first_statement_that_awaits():
    class Exploding(ir.IRNode):
        def get_child_nodes(self):
            raise AssertionError("searched past the first await")

    module, stmt = statement("await f()")
    assert SuspendSplitPass()._has_await_in_statements(statements=[stmt, Exploding()]) is True


def test_second_run_rewrites_again_and_continues_the_numbering():
    module = parse(wrap("""
        x = await f() + 1
        y = await g((await h()).y, await k())
    """))
    p = SuspendSplitPass()
    p.run(module, None)
    func = first_function(module)
    printed = body_text(module)
    counter = p._temp_var_counters[id(func)]
    p.run(module, None)
    assert body_text(module) == printed
    assert func.symbol_cache_invalidations == 2
    assert p._temp_var_counters[id(func)] == counter
    assert p._generate_temp_var(func) == f"__await_temp_{counter}"


def test_host_errors_propagate_and_leave_the_current_function_where_it_stood():
    class Failing(ir.IRFunctionNode):
        def invalidate_symbol_cache(self):
            raise LookupError("cache is gone")

    module = parse(wrap("x = await f() + 1"))
    func = first_function(module)
    failing = Failing()
    failing.__dict__.update(func.__dict__)
    module.nodes = [failing]
    p = SuspendSplitPass()
    with pytest.raises(LookupError, match="cache is gone"):
        p.run(module, None)
    assert p._current_function is failing
    p._current_function = None
