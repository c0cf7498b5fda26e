"""Shared fixtures: every test of a native module checks that it leaves no IR
node alive."""

import gc

import pytest

from tarn.ir.base import IRNode


def _live_ir_nodes():
    gc.collect()
    return sum(1 for obj in gc.get_objects() if isinstance(obj, IRNode))


@pytest.fixture(autouse=True)
def no_leaked_ir_nodes(request):
    """A reference that a native pass forgets to release keeps its node alive.

    The stand-in's own tests (tests/host) run no native code, so they skip the
    check, which costs two full collections per test.
    """
    if request.node.path.parent.name == "host":
        yield
        return
    before = _live_ir_nodes()
    yield
    if getattr(request.node, "rep_call_failed", False):
        return
    after = _live_ir_nodes()
    assert after <= before, f"{after - before} IR nodes outlived the test"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        # A failing test's traceback holds its frames, and with them its nodes.
        item.rep_call_failed = report.failed


def pytest_unconfigure(config):
    # A gc callback that a test library installs (hypothesis times collections)
    # outlives the library's module at shutdown and keeps the interpreter's last
    # collections from freeing the test session; the objects it holds, classes
    # of the native modules among them, then count as leaks in the
    # leak-checking build. The run is over, so the callbacks can go.
    gc.callbacks.clear()
