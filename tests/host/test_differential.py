import gc
import textwrap
import warnings

import pytest

from differential import (
    Event,
    append_mark,
    assert_same_behaviour,
    async_fake,
    pass_transform,
    run_program,
    sync_fake,
)
from tarn import ir
from tarn.frontend import parse_module


def program(text):
    return textwrap.dedent(text)


def log_of(outcome):
    return [str(event) for event in outcome.log]


# -- the runner itself ------------------------------------------------------


def test_logs_calls_and_awaits_in_order_and_returns_scripted_values():
    outcome = run_program(program("""
        async def main(io, base):
            a = await io.fetch("a")
            io.note(a, tag=base)
            return [a, await io.fetch("b"), await io.fetch("c")]
        """), {"fetch": async_fake(1, 2), "note": sync_fake()}, args=(7,))
    assert (outcome.value, outcome.error) == ([1, 2, "fetch#2"], None)
    assert log_of(outcome) == [
        "call fetch('a')", "await fetch('a')", "call note(1, tag=7)",
        "call fetch('b')", "await fetch('b')", "call fetch('c')", "await fetch('c')",
    ]
    assert outcome.log[2] == Event("call", "note", (1,), {"tag": 7})


@pytest.mark.parametrize("pause, expected", [
    (True, ["call step(1)", "await step(1)", "call step(2)", "await step(2)",
            "call mark(1)", "call mark(2)"]),
    (False, ["call step(1)", "await step(1)", "call mark(1)",
             "call step(2)", "await step(2)", "call mark(2)"]),
])
def test_pausing_fakes_let_other_tasks_run(pause, expected):
    outcome = run_program(program("""
        import asyncio
        async def worker(io, n):
            await io.step(n)
            io.mark(n)
        async def main(io):
            await asyncio.gather(worker(io, 1), worker(io, 2))
        """), {"step": async_fake(pause=pause), "mark": sync_fake()})
    assert log_of(outcome) == expected


@pytest.mark.parametrize("call, fake, expected_log", [
    ("io.get()", sync_fake(KeyError("gone")), ["call get()"]),
    ("await io.get()", async_fake(KeyError("gone")), ["call get()", "await get()"]),
])
def test_scripted_exceptions_are_raised_by_the_fake(call, fake, expected_log):
    outcome = run_program(f"async def main(io):\n    return {call}\n", {"get": fake})
    assert outcome.error == ("KeyError", "'gone'")
    assert log_of(outcome) == expected_log


def test_a_call_never_awaited_is_logged_as_a_call_only_and_stays_quiet():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcome = run_program("async def main(io):\n    io.fetch(1)\n", {"fetch": async_fake()})
        gc.collect()
    assert log_of(outcome) == ["call fetch(1)"]
    assert not [w for w in caught if issubclass(w.category, RuntimeWarning)]


def test_logged_arguments_are_snapshots():
    outcome = run_program(program("""
        async def main(io):
            items = [1]
            io.note(items)
            items.append(2)
        """), {"note": sync_fake()})
    assert log_of(outcome) == ["call note([1])"]


@pytest.mark.parametrize("source, error", [
    ("async def main(io):\n    while True:\n        try:\n            io.tick()\n"
     "        except Exception:\n            pass\n", ("RunawayProgram", "more than 50 fake calls")),
    ("async def main(io):\n    while True:\n        try:\n            pass\n"
     "        except Exception:\n            pass\n", ("RunawayProgram", "more than 100000 lines run in <program>")),
    ("async def main(io):\n    io.missing()\n", ("AttributeError", "no fake named 'missing'")),
    ("def main(io):\n    return 1\n", ("TypeError", "object int can't be used in 'await' expression")),
])
def test_failures_of_the_program_become_outcomes(source, error):
    outcome = run_program(source, {"tick": sync_fake()}, max_events=50)
    assert outcome.error == error


@pytest.mark.parametrize("fake, expected", [
    (async_fake(effect=append_mark), ("k", "a", "k+", "a+")),  # when its awaitable returns
    (sync_fake(effect=append_mark), ("k+", "a+", "k+", "a+")),
])
def test_an_effect_changes_the_arguments_as_the_fake_returns(fake, expected):
    outcome = run_program(program("""
        import types
        async def main(io):
            d, cell = {"k": "k", "n": 1}, types.SimpleNamespace(a="a")
            pending = io.change(d, cell)
            before = d["k"], cell.a
            if not isinstance(pending, str):
                await pending
            return (*before, d["k"], cell.a)
        """), {"change": fake})
    assert outcome.value == expected


def test_every_run_starts_the_scripts_afresh():
    fakes = {"fetch": async_fake(1, 2)}
    source = "async def main(io):\n    return await io.fetch()\n"
    assert [run_program(source, fakes).value for _ in range(2)] == [1, 1]


SPINNING = "async def main(io):\n    n = 0\n    while n >= 0:\n        n += 1\n"
QUICK = "async def main(io):\n    n = 0\n    while n < 3:\n        n += 1\n"


@pytest.mark.parametrize("source, transform, which", [
    (QUICK, lambda module: parse_module(SPINNING), "transformed"),
    (SPINNING, lambda module: module, "original"),
])
def test_a_program_that_runs_away_fails_and_is_named(source, transform, which):
    with pytest.raises(AssertionError) as caught:
        assert_same_behaviour(source, transform, max_lines=500)
    assert str(caught.value).startswith(f"the {which} program ran away (more than 500 lines run in <{which}>)")


# -- identity transforms pass -----------------------------------------------

PROGRAMS = {
    "sequential awaits and plain calls": (program("""
        async def main(io):
            io.note("start")
            user = await io.fetch("user")
            total = await io.fetch("a") + await io.fetch("b") * 2
            io.note(user, total)
            return user, total
        """), {"fetch": async_fake("ann", 3, 4), "note": sync_fake()}),
    "loop over awaited items": (program("""
        async def main(io):
            total = 0
            for item in await io.items():
                if item % 2:
                    total += await io.price(item)
                else:
                    io.skip(item)
            return total
        """), {"items": async_fake([1, 2, 3]), "price": async_fake(10, 30), "skip": sync_fake()}),
    "retries and cleanup": (program("""
        async def main(io):
            attempts = 0
            while True:
                attempts += 1
                try:
                    return await io.connect(attempts)
                except ConnectionError as error:
                    io.note(str(error))
                    if attempts == 3:
                        raise
                finally:
                    await io.close(attempts)
        """), {"connect": async_fake(ConnectionError("busy"), ConnectionError("down"), "link"),
               "note": sync_fake(), "close": async_fake()}),
    "concurrent tasks": (program("""
        import asyncio
        async def job(io, name):
            first = await io.step(name)
            io.mark(name, first)
            return await io.step(name + "!")
        async def main(io):
            task = asyncio.create_task(job(io, "bg"))
            here = await job(io, "fg")
            return here, await task, await asyncio.gather(io.step("x"), io.step("y"))
        """), {"step": async_fake(), "mark": sync_fake()}),
    "short circuits, comprehensions and conditionals": (program("""
        async def main(io):
            cached = await io.cache() or await io.load()
            sizes = [await io.size(n) for n in range(3) if n != 1]
            label = await io.big() if sizes[0] > 5 else "small"
            return cached, sizes, label, {n: await io.size(n) for n in "ab"}
        """), {"cache": async_fake(None), "load": async_fake("data"),
               "size": async_fake(9, 2, 4, 5), "big": async_fake("big")}),
    "program that fails": (program("""
        async def main(io):
            value = await io.fetch()
            return value["missing"]
        """), {"fetch": async_fake({})}),
}


@pytest.mark.parametrize("source, fakes", PROGRAMS.values(), ids=PROGRAMS.keys())
def test_identity_transform_behaves_the_same(source, fakes):
    outcome = assert_same_behaviour(source, lambda module: module, fakes)
    assert outcome.log


def test_pass_transform_runs_a_fresh_pass():
    made = []

    class Identity:
        def __init__(self):
            made.append(self)

        def run(self, module, context):
            return module

    source, fakes = PROGRAMS["sequential awaits and plain calls"]
    assert_same_behaviour(source, pass_transform(Identity), fakes)
    assert len(made) == 1


def test_a_transform_must_return_a_module():
    with pytest.raises(TypeError, match="not an IRModule"):
        assert_same_behaviour("async def main(io):\n    pass\n", lambda module: None)


# -- wrong transforms are caught --------------------------------------------


def main_body(module):
    function = next(n for n in module.walk() if getattr(n, "name", None) == "main")
    return function.body


def swap_first_two_statements(module):
    statements = main_body(module).statements
    statements[0], statements[1] = statements[1], statements[0]
    return module


def replace(old, new):
    """Put ``new`` where ``old`` stands in its parent."""
    holder = old.parent
    for key, value in vars(holder).items():
        if value is old:
            setattr(holder, key, new)
        elif isinstance(value, list):
            value[:] = [new if item is old else item for item in value]
    new.parent = holder


def drop_awaits_of(callee, stand_in):
    """Replace each ``await callee(...)`` by a constant: same value, no effect."""
    def transform(module):
        for node in list(module.walk()):
            if isinstance(node, ir.IRAwait) and node.value.get_func_name() == callee:
                replace(node, ir.IRConstant(value=stand_in))
        return module
    return transform


def split_binop_awaits(reverse):
    """Move both awaits of ``x = await a() <op> await b()`` into temporaries,
    in evaluation order or, when ``reverse``, last one first."""
    def split(statement):
        temps = []
        for number, side in enumerate(("left", "right")):
            temp = ir.IRAssign()
            temp.target_exprs = [ir.IRName(id=f"__await_temp_{number}")]
            temp.value = getattr(statement.value, side)
            setattr(statement.value, side, ir.IRName(id=f"__await_temp_{number}"))
            temps.append(temp)
        return (temps[::-1] if reverse else temps) + [statement]

    def transform(module):
        block = main_body(module)
        block.statements = [
            part for statement in block.statements
            for part in (split(statement) if _assigns_binop_of_awaits(statement) else [statement])
        ]
        return module
    return transform


def _assigns_binop_of_awaits(statement):
    value = getattr(statement, "value", None)
    return (isinstance(statement, ir.IRAssign) and isinstance(value, ir.IRBinOp)
            and isinstance(value.left, ir.IRAwait) and isinstance(value.right, ir.IRAwait))


AWAIT_ORDER = program("""
    async def main(io):
        io.note("begin")
        gap = await io.high() - await io.low()
        await io.save(gap)
        return gap
    """)
AWAIT_FAKES = {"high": async_fake(10), "low": async_fake(3), "save": async_fake(True),
               "note": sync_fake()}


def test_splitting_awaits_in_order_passes():
    assert_same_behaviour(AWAIT_ORDER, split_binop_awaits(reverse=False), AWAIT_FAKES)


@pytest.mark.parametrize("transform, changed_line, diff_line", [
    (swap_first_two_statements, "gap = await io.high() - await io.low()\n    io.note('begin')",
     "-call note('begin')"),
    (drop_awaits_of("io.save", True), "    True\n", "-await save(7)"),
    (split_binop_awaits(reverse=True), "__await_temp_1 = await io.low()\n    __await_temp_0",
     "+call low()"),
])
def test_wrong_transforms_are_caught_through_the_call_log(transform, changed_line, diff_line):
    with pytest.raises(AssertionError) as caught:
        assert_same_behaviour(AWAIT_ORDER, transform, AWAIT_FAKES)
    report = str(caught.value)
    # The return value is the same every time: only the log tells them apart.
    assert report.startswith("the transformed program behaves differently: call log\n")
    assert "--- original (printed) ---\nasync def main(io):\n    io.note('begin')" in report
    assert changed_line in report.split("--- transformed (printed) ---")[1]
    assert "--- transformed outcome ---\nreturned 7\n" in report
    assert diff_line in report.split("--- call log diff ---")[1].splitlines()
