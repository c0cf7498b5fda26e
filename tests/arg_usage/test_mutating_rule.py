"""Whether a method name mutates its receiver: the built-in type configuration
decides when a type describes the method, else a fixed set of names."""

import sys
import types

import pytest

import tarn.builtin.builtin_table as builtin_table
from tarn import ir
from tarn.passes.arg_usage import ArgUsagePass
from usage_helpers import analyse, chosen, function, typed_module


def mutating(name):
    return ArgUsagePass()._is_mutating_method_from_config(name)


@pytest.fixture
def table(monkeypatch):
    """Replaces BUILTIN_CONFIG with the mapping the test fills."""
    config = {}
    monkeypatch.setattr(builtin_table, "BUILTIN_CONFIG", config)
    return config


@pytest.mark.parametrize(
    "name, expected",
    [("append", True), ("push_back", True), ("emplace_back", True), ("discard", True),
     ("get", False), ("copy", False), ("keys", False), ("", False), ("Append", False)],
)
def test_fallback_names(table, name, expected):
    assert mutating(name) is expected


@pytest.mark.parametrize(
    "methods, name, expected",
    [
        ({"append": {"mutating": False}}, "append", False),
        ({"grow": {"is_mutating": True}}, "grow", True),
        ({"grow": {"mutating": False, "is_mutating": True}}, "grow", False),
        ({"append": {}}, "append", False),
        ({"append": True}, "append", True),  # not a mapping: the type is skipped
        ({"append": "no"}, "pop", True),
    ],
)
def test_configured_flags(table, methods, name, expected):
    table["list"] = {"methods": methods}
    assert mutating(name) is expected


def test_flag_value_is_answered_as_stored(table):
    table["list"] = {"methods": {"grow": {"mutating": "yes"}}}
    assert mutating("grow") == "yes"


def test_first_describing_type_decides(table):
    table["a"] = {"cpp_type": "A"}
    table["b"] = {"methods": {"grow": "not a mapping"}}
    table["c"] = {"methods": {"grow": {"mutating": True}}}
    table["d"] = {"methods": {"grow": {"mutating": False}}}
    assert mutating("grow") is True


def test_table_is_read_on_every_call(table):
    assert mutating("grow") is False
    table["list"] = {"methods": {"grow": {"mutating": True}}}
    assert mutating("grow") is True


def test_real_table_describes_the_containers():
    assert mutating("append") is True
    assert mutating("get") is False
    assert mutating("upper") is False


@pytest.mark.parametrize(
    "config, error",
    [
        (None, AttributeError),
        ({"list": {"methods": 3}}, TypeError),
        ({"list": 5}, TypeError),
        ({"list": {"methods": None}}, TypeError),
        (type("Triples", (), {"items": lambda self: [("list", {}, "extra")]})(), ValueError),
    ],
)
def test_table_errors_propagate(monkeypatch, config, error):
    monkeypatch.setattr(builtin_table, "BUILTIN_CONFIG", config)
    with pytest.raises(error):
        mutating("append")


def test_missing_table_is_an_import_error(monkeypatch):
    monkeypatch.delattr(builtin_table, "BUILTIN_CONFIG")
    with pytest.raises(ImportError, match="BUILTIN_CONFIG"):
        mutating("append")
    monkeypatch.setitem(sys.modules, "tarn.builtin.builtin_table", None)
    with pytest.raises(ImportError):
        mutating("append")


@pytest.mark.parametrize("name", [None, 3, b"append"])
def test_method_name_must_be_text(name):
    with pytest.raises(TypeError, match="method_name"):
        mutating(name)


def test_method_name_may_be_a_str_subclass():
    assert mutating(type("Method", (str,), {})("append")) is True


def test_a_table_of_another_mapping_type_answers_alike(table):
    table["list"] = {"methods": {"grow": {"mutating": True}, "append": {"mutating": False}}}
    proxy = types.MappingProxyType(dict(table))
    table.clear()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(builtin_table, "BUILTIN_CONFIG", proxy)
        assert (mutating("grow"), mutating("append"), mutating("pop")) == (True, False, True)


def test_a_table_that_changes_size_while_it_is_read_fails_as_its_items_would(table):
    class Growing(dict):
        def __contains__(self, key):
            table["late"] = {}
            return super().__contains__(key)

    table["list"] = {"methods": Growing()}
    table["set"] = {"methods": {}}
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        mutating("grow")


class TableSwitch(ir.IRNode):
    """A statement whose children are asked for only by the walk: asking
    replaces the table with one in which "grow" mutates."""

    def get_child_nodes(self):
        builtin_table.BUILTIN_CONFIG = {"list": {"methods": {"grow": {"mutating": True}}}}
        return []


def test_each_run_and_each_call_reads_the_table_as_it_is(table, monkeypatch):
    source = "def f(p: Point, q: Point):\n    p.grow()\n    q.grow()\n"
    pass_ = ArgUsagePass()
    assert [chosen(analyse(source, pass_), "f", name) for name in "pq"] == ["const Point&"] * 2
    # The table changes between two calls of the rule in one run, ...
    module = typed_module(source)
    statements = function(module, "f").body.statements
    statements.insert(1, TableSwitch())
    pass_.run(module, None)
    assert [chosen(module, "f", name) for name in "pq"] == ["const Point&", "Point&"]
    # ... and the host puts a new table module in place between runs.
    new_table = types.ModuleType("tarn.builtin.builtin_table")
    new_table.BUILTIN_CONFIG = {"list": {"methods": {"grow": {"mutating": False}}}}
    monkeypatch.setitem(sys.modules, "tarn.builtin.builtin_table", new_table)
    assert [chosen(analyse(source, pass_), "f", name) for name in "pq"] == ["const Point&"] * 2
