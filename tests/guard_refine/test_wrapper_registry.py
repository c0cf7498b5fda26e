"""WrapperTypeRegistry against a built-in table of the test's own: what is
loaded, how types are keyed, every lookup for every kind of entry, run-time
registration, and the errors of malformed tables."""

import sys
import types

import pytest
from registry_types import INT, STR, generic, plain

from tarn.analysis.guard_refine import WrapperTypeConfig, WrapperTypeRegistry
from tarn.types.symbol_meta import TypeInfo, TypeKind

VALUE = {"condition": "value_context", "pattern": "{self}.value()"}
MEMBER = {"condition": "member_access", "pattern": "{self}->"}
BARE = {"pattern": "{self}.unwrap()"}


def builtin_table():
    """Fresh per test, since records share the table's lists."""
    return {
        "list": {"cpp_type": "orin::array<T>", "methods": {"append": {"mutating": True}}},
        "Optional[T]": {
            "cpp_type": "std::optional<T>",
            "includes": ["<optional>"],
            "wrapper_info": {
                "is_wrapper": True,
                "truthiness_check": "{self}.has_value()",
                "unwrap_strategies": [dict(VALUE), dict(MEMBER)],
            },
        },
        "Result[T]": {
            "cpp_type": "orin::result<T>",
            "wrapper_info": {"is_wrapper": 1, "inner_type": "V", "unwrap_strategies": [dict(BARE)]},
        },
        "Handle": {"wrapper_info": {"is_wrapper": True}},  # a wrapper that is not generic
        "Dict[T]": {"includes": [], "wrapper_info": {"is_wrapper": True}},
        "NoInfo": {"cpp_type": "no_info"},
        "NoneInfo": {"wrapper_info": None},
        "EmptyInfo": {"wrapper_info": {}},
        "ZeroInfo": {"wrapper_info": 0},
        "NoFlag": {"wrapper_info": {"truthiness_check": "{self}.ok()"}},
        "FalseFlag": {"wrapper_info": {"is_wrapper": False, "inner_type": "T"}},
    }


LOADED = ["Optional[T]", "Result[T]", "Handle", "Dict[T]"]


@pytest.fixture
def config(table):
    return table(builtin_table())


@pytest.fixture
def registry(config):
    return WrapperTypeRegistry()


# --- loading -------------------------------------------------------------------


def test_only_entries_that_describe_a_wrapper_are_loaded_in_table_order(registry):
    assert list(registry._wrapper_configs) == LOADED


@pytest.mark.parametrize("key, expected", [
    ("Optional[T]", ("Optional[T]", True, "T", "std::optional<T>", ["<optional>"],
                     [VALUE, MEMBER], "{self}.has_value()", "builtin")),
    ("Result[T]", ("Result[T]", True, "V", "orin::result<T>", [], [BARE], None, "builtin")),
    ("Handle", ("Handle", True, "T", "Handle", [], [], None, "builtin")),
])
def test_loaded_record_takes_defaults_for_missing_keys(registry, key, expected):
    assert registry._wrapper_configs[key] == WrapperTypeConfig(*expected)


def test_loaded_record_holds_the_tables_values_themselves(registry, config):
    record = registry._wrapper_configs["Optional[T]"]
    info = config["Optional[T]"]["wrapper_info"]
    assert record.includes is config["Optional[T]"]["includes"]
    assert record.unwrap_strategies is info["unwrap_strategies"]
    assert record.is_wrapper is True


def test_keys_present_with_none_keep_none(table):
    table({"Box[T]": {"cpp_type": None, "includes": None,
                      "wrapper_info": {"is_wrapper": True, "inner_type": None,
                                       "unwrap_strategies": None, "truthiness_check": None}}})
    record = WrapperTypeRegistry()._wrapper_configs["Box[T]"]
    assert (record.cpp_type, record.includes, record.inner_type, record.unwrap_strategies) == (None,) * 4


def test_default_lists_of_loaded_records_are_not_shared(registry):
    handle, dict_type = registry._wrapper_configs["Handle"], registry._wrapper_configs["Dict[T]"]
    handle.includes.append("<memory>")
    handle.unwrap_strategies.append(BARE)
    assert dict_type.unwrap_strategies == [] and registry._wrapper_configs["Result[T]"].includes == []


def test_table_and_entries_may_be_any_mapping(table):
    entry = types.MappingProxyType({"cpp_type": "box<T>",
                                    "wrapper_info": types.MappingProxyType({"is_wrapper": True})})
    table(types.MappingProxyType({"Box[T]": entry}))
    assert WrapperTypeRegistry()._wrapper_configs["Box[T]"].cpp_type == "box<T>"


def test_table_is_read_when_a_registry_is_built(table):
    table({"Box[T]": {"wrapper_info": {"is_wrapper": True}}})
    first = WrapperTypeRegistry()
    table({"Cell[T]": {"wrapper_info": {"is_wrapper": True}}})
    second = WrapperTypeRegistry()
    assert list(first._wrapper_configs) == ["Box[T]"] and list(second._wrapper_configs) == ["Cell[T]"]


@pytest.mark.parametrize("config, error", [
    ([("Optional[T]", {})], AttributeError),          # the table offers no items()
    ({"Optional[T]": None}, AttributeError),         # an entry offers no keyed lookup
    ({"Optional[T]": ["wrapper_info"]}, AttributeError),
    ({"Optional[T]": {"wrapper_info": ["is_wrapper"]}}, AttributeError),
    ({"Optional[T]": {"wrapper_info": "is_wrapper"}}, AttributeError),
])
def test_malformed_table_fails_the_build(table, config, error):
    table(config)
    with pytest.raises(error):
        WrapperTypeRegistry()


def test_missing_builtin_table_fails_the_build(monkeypatch):
    monkeypatch.setitem(sys.modules, "tarn.builtin.builtin_table", None)
    with pytest.raises(ImportError):
        WrapperTypeRegistry()


# --- lookups -------------------------------------------------------------------

OPTIONAL_INT = generic("Optional", INT)

# type, is_wrapper_type, inner type, record key, truthiness check, unwrap strategy
# for the default context and for "member_access"
LOOKUPS = [
    ("generic optional", OPTIONAL_INT, True, INT, "Optional[T]", "{self}.has_value()", VALUE, MEMBER),
    ("optional, no args", generic("Optional"), True, None, "Optional[T]", "{self}.has_value()", VALUE, MEMBER),
    ("optional, not generic", plain("Optional"), False, None, None, None, None, None),
    ("result type", generic("Result", STR), True, STR, "Result[T]", None, BARE, BARE),
    ("two arguments", generic("Dict", STR, INT), True, STR, "Dict[T]", None, None, None),
    ("plain wrapper", plain("Handle"), True, None, "Handle", None, None, None),
    ("plain wrapper with args", TypeInfo("Handle", TypeKind.CLASS, (INT,)), True, None, "Handle", None, None, None),
    ("plain wrapper, generic", generic("Handle", INT), False, None, None, None, None, None),
    ("no wrapper_info", generic("list", INT), False, None, None, None, None, None),
    ("falsy wrapper_info", plain("ZeroInfo"), False, None, None, None, None, None),
    ("is_wrapper false", plain("FalseFlag"), False, None, None, None, None, None),
    ("unknown", plain("int", TypeKind.PRIMITIVE), False, None, None, None, None, None),
]


@pytest.mark.parametrize("type_info, wrapper, inner, key, check, value, member",
                         [row[1:] for row in LOOKUPS], ids=[row[0] for row in LOOKUPS])
def test_lookups(registry, type_info, wrapper, inner, key, check, value, member):
    assert registry.is_wrapper_type(type_info) is wrapper
    assert registry.get_inner_type(type_info) == inner
    record = registry.get_wrapper_config(type_info)
    assert record is (None if key is None else registry._wrapper_configs[key])
    assert registry.get_truthiness_check(type_info) == check
    assert registry.get_unwrap_strategy(type_info) == value
    assert registry.get_unwrap_strategy(type_info, "member_access") == member


def test_inner_type_is_the_first_argument_itself(registry):
    assert registry.get_inner_type(OPTIONAL_INT) is OPTIONAL_INT.args[0]


@pytest.mark.parametrize("type_info, base_name", [
    (OPTIONAL_INT, "Optional[T]"),
    (generic("Dict", STR, INT), "Dict[T]"),
    (generic("Optional", generic("Optional", INT)), "Optional[T]"),
    (plain("int", TypeKind.PRIMITIVE), "int"),
    (plain("Optional[int]"), "Optional[int]"),
])
def test_base_name_adds_one_placeholder_to_generic_names_only(registry, type_info, base_name):
    assert registry._get_base_name(type_info) == base_name


def test_kind_is_compared_by_equality(registry):
    class LooksGeneric:
        def __eq__(self, other):
            return other is TypeKind.GENERIC

    look_alike = types.SimpleNamespace(name="Optional", kind=LooksGeneric(), args=(INT,))
    assert registry._get_base_name(look_alike) == "Optional[T]"
    assert registry.get_inner_type(look_alike) is INT


def test_absent_type_is_no_wrapper_and_has_no_inner_type(registry):
    assert registry.is_wrapper_type(None) is False
    assert registry.get_inner_type(None) is None


@pytest.mark.parametrize("lookup", [
    lambda r: r.get_wrapper_config(None),
    lambda r: r.get_truthiness_check(None),
    lambda r: r.get_unwrap_strategy(None),
    lambda r: r.get_unwrap_strategy(None, "member_access"),
])
def test_lookups_that_need_a_present_type_fail_for_an_absent_one(registry, lookup):
    before = dict(registry._wrapper_configs)
    with pytest.raises(AttributeError):
        lookup(registry)
    assert registry._wrapper_configs == before


@pytest.mark.parametrize("type_info", [None, OPTIONAL_INT, plain("int")])
@pytest.mark.parametrize("context", [None, 3, b"value_context"])
def test_context_that_is_not_text_is_refused_before_any_lookup(registry, type_info, context):
    with pytest.raises(TypeError, match="context"):
        registry.get_unwrap_strategy(type_info, context)


@pytest.mark.parametrize("context", ["value_context", "member_access", "always", ""])
def test_type_without_record_has_no_strategy_in_any_context(registry, context):
    assert registry.get_unwrap_strategy(plain("int"), context) is None


def test_registry_defaults_to_value_context_where_the_record_defaults_to_always(registry):
    record = WrapperTypeConfig("Cell[T]", True, "T", "cell<T>", unwrap_strategies=[VALUE, MEMBER])
    registry.register_wrapper_type(record)
    assert registry.get_unwrap_strategy(generic("Cell", INT)) is VALUE
    assert record.get_unwrap_strategy() is None
    assert registry.get_unwrap_strategy(generic("Cell", INT), "always") is None


def test_lookups_go_through_the_registrys_own_methods(registry):
    class Renaming(type(registry)):
        def _get_base_name(self, type_info):
            return {"Maybe": "Optional[T]"}.get(type_info.name, type_info.name)

    renaming = Renaming()
    maybe = generic("Maybe", INT)
    assert renaming.is_wrapper_type(maybe) and renaming.get_inner_type(maybe) is INT
    assert renaming.get_truthiness_check(maybe) == "{self}.has_value()"
    assert renaming.get_unwrap_strategy(maybe, "member_access") == MEMBER


# --- registration --------------------------------------------------------------


def test_registered_type_is_found_at_once(registry):
    record = WrapperTypeConfig("Box[T]", True, "T", "box<T>", truthiness_check="{self}.full()")
    assert registry.register_wrapper_type(record) is None
    assert registry.get_wrapper_config(generic("Box", STR)) is record
    assert registry.get_truthiness_check(generic("Box", STR)) == "{self}.full()"
    assert registry.get_inner_type(generic("Box", STR)) is STR


def test_registering_a_builtin_key_replaces_the_builtin_record(registry):
    record = WrapperTypeConfig("Optional[T]", False, "T", "maybe<T>", unwrap_strategies=[BARE])
    registry.register_wrapper_type(record)
    assert registry.get_wrapper_config(OPTIONAL_INT) is record
    assert registry.is_wrapper_type(OPTIONAL_INT)  # is_wrapper of the record is not consulted
    assert registry.get_unwrap_strategy(OPTIONAL_INT) is BARE
    assert list(registry._wrapper_configs) == LOADED


def test_a_record_keyed_with_a_concrete_argument_is_never_found_for_a_generic_type(registry):
    record = WrapperTypeConfig("Optional[int]", True, "T", "std::optional<int>")
    registry.register_wrapper_type(record)
    assert registry.get_wrapper_config(OPTIONAL_INT) is registry._wrapper_configs["Optional[T]"]
    assert registry.get_wrapper_config(plain("Optional[int]")) is record


def test_registration_takes_any_object_with_a_type_name(registry):
    stand_in = types.SimpleNamespace(type_name="Box[T]", truthiness_check="{self}.full()")
    registry.register_wrapper_type(stand_in)
    assert registry.get_truthiness_check(generic("Box", INT)) == "{self}.full()"
    with pytest.raises(AttributeError):
        registry.register_wrapper_type(None)


def test_loading_again_restores_builtin_keys_and_keeps_the_others(registry):
    replaced = WrapperTypeConfig("Optional[T]", True, "T", "maybe<T>")
    added = WrapperTypeConfig("Box[T]", True, "T", "box<T>")
    registry.register_wrapper_type(replaced)
    registry.register_wrapper_type(added)
    registry._load_builtin_configs()
    assert registry._wrapper_configs["Optional[T]"].cpp_type == "std::optional<T>"
    assert registry._wrapper_configs["Box[T]"] is added
