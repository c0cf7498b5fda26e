"""Closures from source to the type mapping's decisions, through the API and
through ``python -m tarn``: functor names, storage, capture strategies,
references to stack closures and shared-pointer marks.

The capture strategies asserted are those on which the type mapping's rule
and the usage-aware rule agree: a read-only list is captured by value, a
rebound int through a shared reference.
"""

import pytest

from tarn import ir
from tarn.pipeline import compile_module
from child_process import run_python

pytest.importorskip("tarn.passes.cpp_mapping")

SOURCE = """\
def outer(items: list[int], start: int) -> int:
    total = start
    scale = lambda v: v * 2
    def bump(n: int) -> None:
        nonlocal total
        total += n
    for item in items:
        bump(scale(item))
    keep = lambda: items
    keep()
    return total


def make(base: int):
    count = base
    get = lambda: count
    count = count + 1
    return get


def listen(bus):
    def on_event() -> None:
        print("event")
    bus.subscribe(on_event)
    bus.subscribe(lambda: print("event"))
"""

# functor name: (storage, capture strategies, C++ type)
CLOSURES = {
    "__lambda_demo_3_12": ("stack", {}, "__lambda_demo_3_12"),
    "__nested_func_demo_outer_bump_4": ("stack", {"total": "shared_ref"}, "__nested_func_demo_outer_bump_4"),
    "__lambda_demo_9_11": ("stack", {"items": "value"}, "__lambda_demo_9_11"),
    "__lambda_demo_16_10": ("heap", {"count": "shared_ref"}, "orin::variant"),
    # Handed to a call that may keep them.
    "__nested_func_demo_listen_on_event_22": ("heap", {}, "orin::variant"),
    "__lambda_demo_25_18": ("heap", {}, "orin::variant"),
}
# Every binding of a promoted name is marked, the augmented one too.
SHARED = [(2, {"total"}), (6, {"total"}), (15, {"count"}), (17, {"count"})]


@pytest.fixture(scope="module")
def module():
    return compile_module(SOURCE, module_name="demo", module_path="pkg/demo.py")


def test_closures_get_names_storage_and_strategies(module):
    found = {}
    for node in module.walk():
        name = node.get_extension_param("functor_name")
        if name:
            found[name] = (node.get_extension_param("storage_mode"),
                           node.get_extension_param("capture_strategies"), node.get_extension_param("cpp_type"))
    assert found == CLOSURES
    assert module.get_extension_param("stack_lambda_vars") == {
        "scale": "__lambda_demo_3_12", "bump": "__nested_func_demo_outer_bump_4", "keep": "__lambda_demo_9_11"}


def test_references_to_stack_closures_and_shared_variables(module):
    calls = [n for n in module.walk() if isinstance(n, ir.IRCall) and isinstance(n.func, ir.IRName)]
    scale = next(c.func for c in calls if c.func.id == "scale")
    assert scale.get_extension_param("is_stack_lambda_ref") is True
    assert scale.get_extension_param("cpp_type") == "__lambda_demo_3_12"
    marks = [(n.source_line, n.get_extension_param("shared_ptr_vars"))
             for n in module.walk() if n.get_extension_param("needs_shared_ptr")]
    assert marks == SHARED


def test_the_command_line_reports_the_same(tmp_path):
    path = tmp_path / "demo.py"
    path.write_text(SOURCE)
    result = run_python("-m", "tarn", str(path), timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    for name, (storage, strategies, _) in CLOSURES.items():
        captures = "".join(f" {var}={strategy}" for var, strategy in strategies.items())
        assert f"# {name} {storage}{captures}" in lines
    assert [line for line in lines if line.startswith("# line ")] == [
        f"# line {line}: {', '.join(sorted(names))}" for line, names in SHARED]
