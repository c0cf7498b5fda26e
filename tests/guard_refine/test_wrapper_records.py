"""WrapperTypeConfig and GuardRefineInfo: plain records, the unwrap-strategy
choice of a configuration, and the fixed printed form of a narrowing."""

import pytest
from registry_types import INT, generic, plain

from tarn.analysis.guard_refine import GuardRefineInfo, WrapperTypeConfig

REQUIRED = ("Optional[T]", True, "T", "std::optional<T>")
CONFIG_FIELDS = (
    "type_name", "is_wrapper", "inner_type", "cpp_type",
    "includes", "unwrap_strategies", "truthiness_check", "source",
)


def config_with(strategies):
    return WrapperTypeConfig(*REQUIRED, unwrap_strategies=strategies)


# --- construction --------------------------------------------------------------


def test_required_fields_alone_take_the_defaults():
    record = WrapperTypeConfig(*REQUIRED)
    assert [getattr(record, f) for f in CONFIG_FIELDS] == [*REQUIRED, [], [], None, "builtin"]


def test_default_lists_are_new_for_each_record():
    first, second = WrapperTypeConfig(*REQUIRED), WrapperTypeConfig(*REQUIRED)
    first.includes.append("<optional>")
    first.unwrap_strategies.append({})
    assert second.includes == [] and second.unwrap_strategies == []


def test_values_are_stored_as_given():
    includes, strategies = ["<optional>"], [{"pattern": "{self}.value()"}]
    record = WrapperTypeConfig(
        type_name=1, is_wrapper="yes", inner_type=None, cpp_type=(),
        includes=includes, unwrap_strategies=strategies, truthiness_check=2, source=None,
    )
    assert record.includes is includes and record.unwrap_strategies is strategies
    assert (record.type_name, record.is_wrapper, record.inner_type, record.cpp_type) == (1, "yes", None, ())
    assert (record.truthiness_check, record.source) == (2, None)


def test_a_list_field_given_as_none_stays_none():
    assert WrapperTypeConfig(*REQUIRED, None, None).includes is None


def test_positional_and_keyword_arguments_agree():
    values = (*REQUIRED, ["<optional>"], [{}], "{self}.has_value()", "user")
    assert WrapperTypeConfig(*values) == WrapperTypeConfig(**dict(zip(CONFIG_FIELDS, values)))


@pytest.mark.parametrize("cls, args", [
    (WrapperTypeConfig, REQUIRED[:3]),
    (GuardRefineInfo, ("num", None, None)),
])
def test_required_fields_cannot_be_left_out(cls, args):
    with pytest.raises(TypeError):
        cls(*args)


def test_fields_are_writable_attributes():
    record = WrapperTypeConfig(*REQUIRED)
    record.truthiness_check = "{self}.has_value()"
    record.includes = ("<optional>",)
    assert record.truthiness_check == "{self}.has_value()" and record.includes == ("<optional>",)
    assert record.__dict__.keys() == set(CONFIG_FIELDS)


# --- equality ------------------------------------------------------------------


@pytest.mark.parametrize("field", CONFIG_FIELDS)
def test_configs_differ_when_one_field_differs(field):
    first, second = WrapperTypeConfig(*REQUIRED), WrapperTypeConfig(*REQUIRED)
    assert first == second
    setattr(second, field, "other")
    assert first != second


def test_narrowings_compare_by_fields_with_the_type_models_equality():
    first = GuardRefineInfo("num", generic("Optional", INT), plain("int"), "optional_unwrap")
    second = GuardRefineInfo("num", generic("Optional", INT), plain("int"), "optional_unwrap")
    assert first == second
    second.narrowing_kind = "isinstance"
    assert first != second


@pytest.mark.parametrize("other", [
    GuardRefineInfo(*REQUIRED),
    REQUIRED,
    None,
])
def test_records_of_other_kinds_are_never_equal(other):
    assert WrapperTypeConfig(*REQUIRED) != other
    assert not WrapperTypeConfig(*REQUIRED) == other


def test_records_are_unhashable_like_mutable_values():
    with pytest.raises(TypeError):
        hash(WrapperTypeConfig(*REQUIRED))


def test_an_error_raised_by_a_field_comparison_propagates():
    class Refuses:
        def __eq__(self, other):
            raise ValueError("no comparison")

    with pytest.raises(ValueError, match="no comparison"):
        WrapperTypeConfig(Refuses(), *REQUIRED[1:]) == WrapperTypeConfig(Refuses(), *REQUIRED[1:])


# --- printed forms -------------------------------------------------------------


def test_config_prints_as_a_generic_record():
    record = WrapperTypeConfig("Optional[T]", True, "T", "std::optional<T>", ["<optional>"],
                               [{"condition": "value_context"}], "{self}.has_value()")
    assert repr(record) == (
        "WrapperTypeConfig(type_name='Optional[T]', is_wrapper=True, inner_type='T', "
        "cpp_type='std::optional<T>', includes=['<optional>'], "
        "unwrap_strategies=[{'condition': 'value_context'}], "
        "truthiness_check='{self}.has_value()', source='builtin')"
    )


def test_config_holding_itself_prints_an_ellipsis():
    record = WrapperTypeConfig(*REQUIRED)
    record.includes.append(record)
    assert "includes=[...]" in repr(record)


@pytest.mark.parametrize("var_name, original, narrowed, kind, printed", [
    ("num", generic("Optional", INT), INT, "optional_unwrap",
     "GuardRefineInfo(var_name='num', Optional -> int, kind='optional_unwrap')"),
    ("a'b", plain("Animal"), plain("Dog"), "isinstance",
     "GuardRefineInfo(var_name='a'b', Animal -> Dog, kind='isinstance')"),
    (7, generic("Union", INT, plain("str")), INT, None,
     "GuardRefineInfo(var_name='7', Union -> int, kind='None')"),
])
def test_narrowing_prints_in_its_fixed_form(var_name, original, narrowed, kind, printed):
    info = GuardRefineInfo(var_name, original, narrowed, kind)
    assert repr(info) == printed and str(info) == printed


@pytest.mark.parametrize("original, narrowed", [(None, INT), (INT, None)])
def test_narrowing_with_an_absent_type_cannot_be_printed(original, narrowed):
    with pytest.raises(AttributeError):
        repr(GuardRefineInfo("num", original, narrowed, "optional_unwrap"))


# --- unwrap strategy choice ----------------------------------------------------

VALUE = {"condition": "value_context", "pattern": "{self}.value()"}
MEMBER = {"condition": "member_access", "pattern": "{self}->"}
ALWAYS = {"condition": "always", "pattern": "*{self}"}
BARE = {"pattern": "*{self}"}  # no condition: applies in every context
NONE_CONDITION = {"condition": None}


@pytest.mark.parametrize("strategies, context, expected", [
    ([], "value_context", None),
    ([], "always", None),
    ([BARE], "value_context", 0),
    ([BARE], "member_access", 0),
    ([ALWAYS, MEMBER], "member_access", 0),
    ([VALUE, MEMBER], "member_access", 1),
    ([VALUE, MEMBER], "value_context", 0),
    ([VALUE, MEMBER], "always", None),
    ([MEMBER, ALWAYS], "member_access", 0),
    ([MEMBER, ALWAYS], "error_context", 1),
    ([NONE_CONDITION], "always", None),
    ([NONE_CONDITION, BARE], "value_context", 1),
    # A str subclass (a StrEnum member, say) is a text context.
    ([VALUE, MEMBER], type("Context", (str,), {})("member_access"), 1),
])
def test_first_strategy_naming_the_context_or_always_is_chosen(strategies, context, expected):
    chosen = config_with(strategies).get_unwrap_strategy(context)
    assert chosen is (None if expected is None else strategies[expected])


@pytest.mark.parametrize("strategies, expected", [
    ([VALUE, BARE], 1),
    ([VALUE, ALWAYS, BARE], 1),
    ([VALUE, MEMBER], None),
])
def test_without_a_context_the_choice_is_for_always(strategies, expected):
    chosen = config_with(strategies).get_unwrap_strategy()
    assert chosen is (None if expected is None else strategies[expected])


def test_strategies_may_be_any_mapping():
    class Strategy(dict):
        def get(self, key, default=None):
            return "member_access" if key == "condition" else default

    strategy = Strategy()
    assert config_with([strategy]).get_unwrap_strategy("member_access") is strategy


@pytest.mark.parametrize("context", [None, 1, b"value_context", ["always"]])
def test_a_context_that_is_not_text_is_refused_before_the_search(context):
    record = config_with(None)  # searching these would fail otherwise
    with pytest.raises(TypeError, match="context"):
        record.get_unwrap_strategy(context)


def test_a_strategy_that_is_no_mapping_fails_once_reached():
    assert config_with([BARE, "not a mapping"]).get_unwrap_strategy("value_context") is BARE
    with pytest.raises(AttributeError):
        config_with([VALUE, "not a mapping"]).get_unwrap_strategy("member_access")
