"""The usage record and the rule that chooses a parameter's C++ type from its
usage, a declared passing strategy and the shape of its base type text."""

import enum

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarn.passes.arg_usage import ParameterUsageInfo
from tarn.types.symbol_meta import SymbolKind, TypeInfo, TypeKind
from usage_helpers import param, typed_module


def record(modified=False, mutated=False):
    info = ParameterUsageInfo("p")
    info.is_modified = modified
    info.is_mutated = mutated
    return info


class FakeParam:
    """A parameter node whose inferred type and symbol lookup a test chooses."""

    def __init__(self, type_info=None, lookup=None):
        self.type_info = type_info
        self.lookup = lookup or (lambda name, kinds: None)
        self.lookups = []

    def get_extension_param(self, key):
        assert key == "inferred_type"
        return self.type_info

    def lookup_symbol(self, name, symbol_kinds=None):
        self.lookups.append((name, symbol_kinds))
        return self.lookup(name, symbol_kinds)


class Symbol:
    def __init__(self, *pass_bys):
        self.template_params = [TemplateParam(p) for p in pass_bys]


class TemplateParam:
    def __init__(self, pass_by):
        self.pass_by = pass_by


MODULE = object()  # any true value: the rule only tests the module's presence


def test_new_record_fields():
    info = ParameterUsageInfo("items")
    assert vars(info) == {
        "param_name": "items",
        "is_read": False,
        "is_modified": False,
        "is_mutated": False,
        "read_count": 0,
        "modification_count": 0,
    }
    assert type(info).__bases__ == (object,)
    assert type(info).__module__ == "tarn.passes.arg_usage"


@pytest.mark.parametrize(
    "base, expected",
    [
        ("int", "int"),
        ("size_t", "size_t"),
        (" int ", " int "),
        ("const int", "const int"),
        ("double*", "double*"),
        ("const char*", "const char*"),
        ("Point", "const Point&"),
        ("unsigned int", "const unsigned int&"),
        ("orin::variant", "const orin::variant&"),
        ("orin::array<int>", "const orin::array<int>&"),
        # Already qualified texts are not qualified twice.
        ("const Point", "const Point&"),
        ("int&", "int&"),
        ("const Point&", "const Point&"),
        ("Point&&", "Point&&"),
        ("Point& ", "Point& "),
    ],
)
def test_read_only_parameter_by_heuristic(base, expected):
    assert record().get_cpp_parameter_type(base) == expected


def test_by_value_answer_is_the_given_text():
    base = "".join(["in", "t"])
    assert record().get_cpp_parameter_type(base) is base


@pytest.mark.parametrize(
    "modified, mutated, base, expected",
    [
        (False, True, "orin::variants", "orin::variants&"),
        (False, True, "int", "int&"),
        (True, True, "Point", "Point&"),
        # A rebinding stays private to the callee: by value, whatever the type.
        (True, False, "int", "int"),
        (True, False, "Point", "Point"),
        (True, False, "orin::array<int>", "orin::array<int>"),
        # A base that is already a reference comes back unchanged.
        (False, True, "Point&", "Point&"),
        (True, False, "const Point&", "const Point&"),
    ],
)
def test_usage_decides_first(modified, mutated, base, expected):
    assert record(modified, mutated).get_cpp_parameter_type(base) == expected


@pytest.mark.parametrize(
    "modified, mutated, expected",
    [(False, True, "Point&"), (True, False, "Point")],
)
def test_usage_overrides_declared_strategy(modified, mutated, expected):
    node = FakeParam(TypeInfo("Point", TypeKind.CLASS, pass_by="const_ref"))
    assert record(modified, mutated).get_cpp_parameter_type("Point", node, MODULE) == expected


@pytest.mark.parametrize(
    "base, strategy, expected",
    [
        ("Point", "value", "Point"),
        ("Point", "const_ref", "const Point&"),
        ("int", "const_ref", "const int&"),
        ("const Point", "const_ref", "const Point&"),
        ("Point", "rvalue_ref", "Point&&"),
        ("Point&", "rvalue_ref", "Point&"),
        ("Point", "auto", "Point"),
        ("int", "auto", "int"),
        ("orin::array<int>", "auto", "const orin::array<int>&"),
        ("orin::variant", "auto", "const orin::variant&"),
        ("Point", "by_copy", "Point"),
        ("Point", "Value", "Point"),
    ],
)
def test_declared_strategy_on_inferred_type(base, strategy, expected):
    node = FakeParam(TypeInfo("Point", TypeKind.CLASS, pass_by=strategy))
    assert record().get_cpp_parameter_type(base, node, MODULE) == expected
    assert node.lookups == []


@pytest.mark.parametrize(
    "template_pass_by, expected",
    [
        ("value", "Point"),
        ("rvalue_ref", "Point&&"),
        ("const_ref", "const Point&"),
        # "auto" on the template parameter is no declaration: the heuristic decides.
        ("auto", "const Point&"),
    ],
)
def test_declared_strategy_on_type_parameter(template_pass_by, expected):
    module = typed_module(
        """
        from typing import TypeVar
        T = TypeVar("T")
        def f(x: T):
            return x
        """
    )
    module.nodes[1].extension_params["pass_by"] = template_pass_by
    x = param(module, "f", "x")
    x.extension_params["cpp_type"] = "Point"
    assert record().get_cpp_parameter_type("Point", x, module) == expected


def test_type_parameter_lookup_arguments():
    node = FakeParam(TypeInfo("T", TypeKind.TYPE_PARAM), lambda name, kinds: Symbol("rvalue_ref"))
    assert record().get_cpp_parameter_type("Point", node, MODULE) == "Point&&"
    assert node.lookups == [("T", [SymbolKind.TYPE_PARAM])]


def test_auto_on_inferred_type_is_applied_but_not_on_template_parameter():
    declared = FakeParam(TypeInfo("T", TypeKind.TYPE_PARAM, pass_by="auto"))
    inherited = FakeParam(TypeInfo("T", TypeKind.TYPE_PARAM), lambda name, kinds: Symbol("auto"))
    assert record().get_cpp_parameter_type("Point", declared, MODULE) == "Point"
    assert record().get_cpp_parameter_type("Point", inherited, MODULE) == "const Point&"


def test_empty_declaration_on_inferred_type_tries_the_type_parameter():
    node = FakeParam(TypeInfo("T", TypeKind.TYPE_PARAM, pass_by=""), lambda n, k: Symbol("value", "rvalue_ref"))
    assert record().get_cpp_parameter_type("Point", node, MODULE) == "Point"


@pytest.mark.parametrize("missing", ["param_node", "ir_module"])
def test_no_lookup_without_node_or_module(missing):
    node = FakeParam(TypeInfo("Point", TypeKind.CLASS, pass_by="rvalue_ref"))
    args = {"param_node": node, "ir_module": MODULE, missing: None}
    assert record().get_cpp_parameter_type("Point", **args) == "const Point&"


def _raise(error_class, *args):
    # A new exception per call: a shared one would gather the frames of every raise.
    def fail(*ignored):
        raise error_class(*args)

    return fail


class BadLength:
    def __bool__(self):
        return True

    def __len__(self):
        raise RuntimeError("no length")


class BadCompare:
    def __ne__(self, other):
        raise ValueError("no comparison")


class NoName:
    pass_by = None


@pytest.mark.parametrize(
    "type_info, lookup",
    [
        (TypeInfo("T", TypeKind.TYPE_PARAM), _raise(RuntimeError, "lookup failed")),
        (TypeInfo("T", TypeKind.TYPE_PARAM), _raise(LookupError, "no scope")),
        (TypeInfo("T", TypeKind.TYPE_PARAM), lambda n, k: type("S", (), {"template_params": BadLength()})()),
        (TypeInfo("T", TypeKind.TYPE_PARAM), lambda n, k: type("S", (), {"template_params": [object()]})()),
        (TypeInfo("T", TypeKind.TYPE_PARAM), lambda n, k: type("S", (), {})()),
        (TypeInfo("T", TypeKind.TYPE_PARAM), lambda n, k: Symbol(BadCompare())),
        (NoName(), lambda n, k: Symbol("value")),
    ],
    ids=["raises", "lookup-error", "bad-len", "no-pass-by", "no-template-params", "bad-compare", "no-name"],
)
def test_type_parameter_lookup_errors_are_swallowed(type_info, lookup):
    node = FakeParam(type_info, lookup)
    info = record()
    assert info._get_pass_by_from_config(node, MODULE) is None
    assert info.get_cpp_parameter_type("Point", node, MODULE) == "const Point&"


def test_type_parameter_lookup_does_not_swallow_interrupts():
    node = FakeParam(TypeInfo("T", TypeKind.TYPE_PARAM), _raise(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        record().get_cpp_parameter_type("Point", node, MODULE)


class RaisingPassBy:
    name = "Point"

    @property
    def pass_by(self):
        raise RuntimeError("broken pass_by")


@pytest.mark.parametrize(
    "node, error",
    [
        (FakeParam(RaisingPassBy()), RuntimeError),
        (type("P", (), {"get_extension_param": _raise(KeyError, "store")})(), KeyError),
    ],
)
def test_errors_before_the_lookup_propagate(node, error):
    with pytest.raises(error):
        record().get_cpp_parameter_type("Point", node, MODULE)


def test_declared_strategy_found_as_given():
    marker = "rvalue_ref"
    node = FakeParam(TypeInfo("Point", TypeKind.CLASS, pass_by=marker))
    assert record()._get_pass_by_from_config(node, None) is marker
    assert record()._get_pass_by_from_config(FakeParam(None), MODULE) is None


@pytest.mark.parametrize(
    "text, simple, complex_",
    [
        ("int", True, False),
        ("int&", True, False),
        ("int &", True, False),
        ("const int&", True, False),
        ("constexpr size_t", True, False),
        ("const volatile int", True, False),
        # "const " is not looked for again once "volatile " is cut off.
        ("volatile const int", False, False),
        ("char**", True, False),
        ("orin::variant*", True, True),
        ("unsigned int", False, False),
        ("Point", False, False),
        ("std::size_t", False, True),
        ("const orin::variant &", False, True),
        # The pointer test comes before the reference mark is cut off.
        ("vector<int>*&", False, True),
        ("a<b", False, False),
    ],
)
def test_type_tests(text, simple, complex_):
    info = record()
    assert info._is_definitely_simple_type(text) is simple
    assert info._is_definitely_complex_type(text) is complex_


def test_rule_calls_its_tests_through_the_record():
    class EverythingSimple(ParameterUsageInfo):
        def _is_definitely_simple_type(self, cpp_type):
            return True

    class EverythingComplex(ParameterUsageInfo):
        def _is_definitely_complex_type(self, cpp_type):
            return True

    assert EverythingSimple("p").get_cpp_parameter_type("Point") == "Point"
    assert EverythingComplex("p")._apply_pass_by_strategy("int", "auto") == "const int&"


def test_strategy_result_must_be_text():
    class Broken(ParameterUsageInfo):
        def _apply_pass_by_strategy(self, cpp_type, strategy):
            return None

    node = FakeParam(TypeInfo("Point", TypeKind.CLASS, pass_by="value"))
    with pytest.raises(TypeError, match="_apply_pass_by_strategy"):
        Broken("p").get_cpp_parameter_type("Point", node, MODULE)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: ParameterUsageInfo(None), "param_name"),
        (lambda: ParameterUsageInfo(3), "param_name"),
        (lambda: record().get_cpp_parameter_type(None), "base_cpp_type"),
        (lambda: record()._apply_pass_by_strategy(None, "value"), "cpp_type"),
        (lambda: record()._apply_pass_by_strategy("int", 1), "strategy"),
        (lambda: record()._is_definitely_simple_type(b"int"), "cpp_type"),
        (lambda: record()._is_definitely_complex_type(None), "cpp_type"),
    ],
)
def test_declared_text_arguments(call, name):
    with pytest.raises(TypeError, match=name):
        call()


class Cpp(enum.StrEnum):
    POINT = "Point"
    INT = "int"
    CONST_REF = "const_ref"


@pytest.mark.parametrize(
    "call, answer",
    [
        (lambda: ParameterUsageInfo(Cpp.POINT).param_name, "Point"),
        (lambda: record().get_cpp_parameter_type(Cpp.POINT), "const Point&"),
        (lambda: record(mutated=True).get_cpp_parameter_type(Cpp.POINT), "Point&"),
        (lambda: record().get_cpp_parameter_type(Cpp.INT), "int"),
        (lambda: record()._apply_pass_by_strategy(Cpp.POINT, Cpp.CONST_REF), "const Point&"),
        (lambda: record()._is_definitely_simple_type(Cpp.INT), True),
        (lambda: record()._is_definitely_complex_type(Cpp.POINT), False),
    ],
)
def test_text_subclasses_are_text(call, answer):
    assert call() == answer


TYPE_TEXT = st.lists(
    st.sampled_from(["int", "Point", "orin::variant", "orin::array<int>", "const ", "volatile ",
                     "unsigned ", "*", "&", " ", "T"]),
    min_size=1, max_size=6,
).map("".join)


@given(TYPE_TEXT, st.booleans(), st.booleans())
def test_answer_keeps_the_callers_view(base, modified, mutated):
    """A mutation reaches the caller, a rebinding stays private, a finished
    reference is kept, and no qualifier or mark is doubled."""
    answer = record(modified, mutated).get_cpp_parameter_type(base)
    if base.rstrip().endswith("&"):
        assert answer is base
        return
    assert answer.count("&") - base.count("&") in (0, 1)
    assert not answer.startswith("const const ") or base.startswith("const const ")
    if mutated:
        assert answer == base + "&"
    elif modified:
        assert answer is base
    else:
        assert answer in (base, base + "&", "const " + base + "&")
