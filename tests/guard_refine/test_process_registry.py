"""get_wrapper_registry: one registry per process, built on first use, stored
only once built; and the module holds no reference it does not give back."""

import sys
import textwrap

import pytest
from child_process import run_python
from registry_types import INT, generic

import tarn.analysis.guard_refine as guard_refine
from tarn.analysis.guard_refine import (
    GuardRefineInfo,
    WrapperTypeConfig,
    WrapperTypeRegistry,
    get_wrapper_registry,
)

BOX = {"Box[T]": {"cpp_type": "box<T>", "wrapper_info": {"is_wrapper": True}}}


def test_every_call_gives_the_same_registry(no_global_registry):
    first = get_wrapper_registry()
    assert isinstance(first, WrapperTypeRegistry)
    assert get_wrapper_registry() is first and guard_refine._global_registry is first


def test_a_type_registered_through_one_answer_is_found_through_the_next(no_global_registry):
    record = WrapperTypeConfig("Box[T]", True, "T", "box<T>")
    get_wrapper_registry().register_wrapper_type(record)
    assert get_wrapper_registry().get_wrapper_config(generic("Box", INT)) is record


def test_the_first_call_loads_the_builtin_table(no_global_registry, table):
    table(BOX)
    assert list(get_wrapper_registry()._wrapper_configs) == ["Box[T]"]


def test_a_registry_built_directly_is_independent(no_global_registry):
    shared = get_wrapper_registry()
    own = WrapperTypeRegistry()
    own.register_wrapper_type(WrapperTypeConfig("Box[T]", True, "T", "box<T>"))
    assert own is not shared and not shared.is_wrapper_type(generic("Box", INT))


def test_a_failed_build_stores_nothing_and_is_tried_again(no_global_registry, table):
    table({"Box[T]": None})
    with pytest.raises(AttributeError):
        get_wrapper_registry()
    assert guard_refine._global_registry is None
    table(BOX)
    registry = get_wrapper_registry()
    assert guard_refine._global_registry is registry and list(registry._wrapper_configs) == ["Box[T]"]


def test_a_registry_stored_while_this_one_was_built_is_the_answer(no_global_registry, monkeypatch):
    # Building runs host code, during which another thread may store its own.
    other = WrapperTypeRegistry()

    class Slow(WrapperTypeRegistry):
        def __init__(self):
            super().__init__()
            guard_refine._global_registry = other

    monkeypatch.setattr(guard_refine, "WrapperTypeRegistry", Slow)
    assert get_wrapper_registry() is other and guard_refine._global_registry is other


def test_the_real_builtin_table_describes_the_optional(no_global_registry):
    optional = generic("Optional", INT)
    registry = get_wrapper_registry()
    assert registry.is_wrapper_type(optional) and registry.get_inner_type(optional) is INT
    assert registry.get_truthiness_check(optional) == "{self}.has_value()"


def test_operations_give_back_every_reference_they_take(no_global_registry, table):
    # Unique objects, so that their reference counts belong to this test alone.
    key = "".join(["Box", "[T]"])
    strategy = {"condition": "".join(["member", "_access"])}
    context = "".join(["member", "_access"])
    box = generic("".join(["B", "ox"]), INT)
    table({key: {"wrapper_info": {"is_wrapper": True, "unwrap_strategies": [strategy]}}})
    registry = get_wrapper_registry()
    record = registry.get_wrapper_config(box)
    watched = (key, strategy, strategy["condition"], context, box, INT, registry, record,
               record.unwrap_strategies, record.inner_type)
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(100):
        registry.is_wrapper_type(box)
        registry.get_inner_type(box)
        registry.get_truthiness_check(box)
        registry.get_unwrap_strategy(box, context)
        registry.get_unwrap_strategy(box)
        registry._get_base_name(box)
        repr(registry.get_wrapper_config(box))
        repr(GuardRefineInfo(key, box, INT, context))
        get_wrapper_registry()
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_records_that_hold_each_other_end_in_recursion_error():
    first = WrapperTypeConfig("A", True, "T", "a")
    second = WrapperTypeConfig("A", True, "T", "a")
    first.includes.append(second)
    second.includes.append(first)
    with pytest.raises(RecursionError):
        first == second  # noqa: B015


LEAK_SCRIPT = textwrap.dedent("""
    import sys
    import tarn.analysis.guard_refine as guard_refine
    import tarn.builtin.builtin_table as builtin_table
    from tarn.types.symbol_meta import TypeInfo, TypeKind

    assert guard_refine._global_registry is None

    good = builtin_table.BUILTIN_CONFIG
    builtin_table.BUILTIN_CONFIG = {"Box[T]": ["malformed"]}
    try:
        guard_refine.get_wrapper_registry()
    except AttributeError:
        pass
    builtin_table.BUILTIN_CONFIG = good

    registry = guard_refine.get_wrapper_registry()
    optional = TypeInfo("Optional", TypeKind.GENERIC, (TypeInfo("int", TypeKind.PRIMITIVE),))
    registry.get_unwrap_strategy(optional, "member_access")
    record = guard_refine.WrapperTypeConfig("Box[T]", True, "T", "box<T>")
    record.includes.append(record)          # a cycle through a record
    registry.register_wrapper_type(record)
    registry.me = registry                  # and one through the registry
    repr(record), repr(guard_refine.GuardRefineInfo("num", optional, optional, "optional_unwrap"))
    print("done")
""")


def test_the_module_loads_lazily_and_leaks_nothing_at_exit():
    lazy = run_python(
        "-c",
        "import sys, tarn.analysis.guard_refine as g\n"
        "assert g._global_registry is None\n"
        "assert 'tarn.builtin.builtin_table' not in sys.modules",
        check=False)
    assert lazy.returncode == 0, lazy.stderr
    run = run_python("-c", LEAK_SCRIPT, check=False)
    # A leaked reference aborts the interpreter at exit in the leak-checking build.
    assert run.returncode == 0 and run.stdout == "done\n", run.stderr
    assert "leaked" not in run.stderr
