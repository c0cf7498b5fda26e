"""The type model, annotation parsing, the C++ spelling of types, copy traits,
the module type registry and function return types."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarn import ir
from tarn.frontend import parse_module
from tarn.pipeline import compile_module
from tarn.types.symbol_meta import TypeInfo, TypeKind
from tarn.types.type_system import (
    TypeRegistry,
    cpp_return_type_of,
    get_cpp_type,
    get_type_includes,
    infer_type_traits,
    parse_type,
)

INT = TypeInfo("int", TypeKind.PRIMITIVE)
STR = TypeInfo("str", TypeKind.PRIMITIVE)
NONE = TypeInfo("None", TypeKind.NONE)
STR_H = "<halv/str.h>"
TUPLE_H = "<orin/tuple.h>"
NONE_H = "<halv/none.h>"


def module_function(source, name):
    module = parse_module(source)
    return next(n for n in module.walk() if isinstance(n, ir.IRFunctionNode) and n.name == name)


# -- TypeInfo ---------------------------------------------------------------


def test_type_info_is_a_hashable_value_with_tuple_args():
    a = TypeInfo("list", TypeKind.GENERIC, [INT])
    b = TypeInfo("list", TypeKind.GENERIC, (TypeInfo("int", TypeKind.PRIMITIVE),))
    assert a == b and hash(a) == hash(b) and a.args == (INT,)
    assert a != TypeInfo("list", TypeKind.GENERIC, [INT], pass_by="value")
    assert TypeInfo.any() == TypeInfo("Any", TypeKind.ANY)
    assert repr(a) == "TypeInfo(list[int], GENERIC)"


# -- parse_type ---------------------------------------------------------------


@pytest.mark.parametrize(
    "annotation, text, kind",
    [
        ("int", "int", TypeKind.PRIMITIVE),
        ("bytes", "bytes", TypeKind.PRIMITIVE),
        ("None", "None", TypeKind.NONE),
        ("Any", "Any", TypeKind.ANY),
        ("typing.Any", "Any", TypeKind.ANY),
        ("List[str]", "list[str]", TypeKind.GENERIC),
        ("list", "list", TypeKind.GENERIC),
        ("Dict[str, list[int]]", "dict[str, list[int]]", TypeKind.GENERIC),
        ("tuple[int, ...]", "tuple[int, ...]", TypeKind.GENERIC),
        ("Optional[int]", "Optional[int]", TypeKind.GENERIC),
        ("int | None", "Optional[int]", TypeKind.GENERIC),
        ("None | int", "Optional[int]", TypeKind.GENERIC),
        ("Union[int, None]", "Optional[int]", TypeKind.GENERIC),
        ("Union[int, str]", "Union[int, str]", TypeKind.UNION),
        ("int | str | None", "Optional[Union[int, str]]", TypeKind.GENERIC),
        ("Union[int, int]", "int", TypeKind.PRIMITIVE),
        ("Callable[[int, str], bool]", "Callable[[int, str], bool]", TypeKind.CALLABLE),
        ("Coroutine[Any, Any, int]", "Coroutine[Any, Any, int]", TypeKind.GENERIC),
        ("asyncio.Future[int]", "Future[int]", TypeKind.GENERIC),
        ("future[int]", "future[int]", TypeKind.GENERIC),
        ("'list[int]'", "list[int]", TypeKind.GENERIC),
        ("Widget", "Widget", TypeKind.UNKNOWN),
        ("list[", "list[", TypeKind.UNKNOWN),
    ],
)
def test_parse_type(annotation, text, kind):
    parsed = parse_type(annotation, None)
    assert (str(parsed), parsed.kind) == (text, kind)


def test_parse_type_of_callable_keeps_parameters_and_result_apart():
    parsed = parse_type("Callable[[int], str]", None)
    assert parsed.args == (INT,) and parsed.return_type == STR
    assert parse_type("Callable[..., str]", None).args == ()


def test_parse_type_of_nothing_is_nothing():
    assert parse_type(None, None) is None


SOURCE = """\
from typing import Protocol, TypeVar
T = TypeVar("T")
class Point:
    pass
class Sized(Protocol):
    pass
def f(a: T, b: Point, c: Sized, d: "Point", e: list[T], g: Other):
    T = 1
"""


@pytest.mark.parametrize(
    "param, text, kind",
    [
        ("a", "T", TypeKind.TYPE_PARAM),
        ("b", "Point", TypeKind.CLASS),
        ("c", "Sized", TypeKind.PROTOCOL),
        ("d", "Point", TypeKind.CLASS),
        ("e", "list[T]", TypeKind.GENERIC),
        ("g", "Other", TypeKind.UNKNOWN),
    ],
)
def test_parse_type_resolves_names_from_the_node(param, text, kind):
    func = module_function(SOURCE, "f")
    node = next(p for p in func.params if p.name == param)
    parsed = parse_type(node.annotation, node)
    assert (str(parsed), parsed.kind) == (text, kind)
    if param == "e":
        assert parsed.args[0].kind is TypeKind.TYPE_PARAM


# -- C++ spelling -----------------------------------------------------------


@pytest.mark.parametrize(
    "annotation, cpp, includes",
    [
        ("int", "int64_t", ["<cstdint>"]),
        ("float", "double", []),
        ("bool", "bool", []),
        ("str", "halv::str", ["<halv/str.h>"]),
        ("bytes", "halv::bytes", ["<halv/bytes.h>"]),
        ("None", "halv::none_t", [NONE_H]),
        ("NoneType", "halv::none_t", [NONE_H]),
        ("Optional[None]", "halv::none_t", [NONE_H]),
        ("list[None]", "orin::array<halv::none_t>", ["<orin/array.h>", NONE_H]),
        ("dict[str, None]", "orin::dict<halv::str, halv::none_t>", ["<orin/dict.h>", STR_H, NONE_H]),
        ("tuple[None, None]", "orin::tuple<halv::none_t, halv::none_t>", [TUPLE_H, NONE_H]),
        ("Result[None]", "orin::result<halv::none_t>", ["<orin/result.h>", NONE_H]),
        ("Any", "orin::variant", ["<orin/variant.h>"]),
        ("Union[int, str]", "orin::variant", ["<orin/variant.h>"]),
        ("Callable[[int], int]", "orin::variant", ["<orin/variant.h>"]),
        ("list[int]", "orin::array<int64_t>", ["<orin/array.h>", "<cstdint>"]),
        ("list[Any]", "orin::variants", ["<orin/array.h>", "<orin/variant.h>"]),
        ("list", "orin::variants", ["<orin/array.h>", "<orin/variant.h>"]),
        ("list[list[Any]]", "orin::array<orin::variants>", ["<orin/array.h>", "<orin/variant.h>"]),
        ("list[list[str]]", "orin::array<orin::array<halv::str>>", ["<orin/array.h>", STR_H]),
        ("set[float]", "orin::set<double>", ["<orin/set.h>"]),
        ("dict[str, int]", "orin::dict<halv::str, int64_t>", ["<orin/dict.h>", STR_H, "<cstdint>"]),
        ("dict", "orin::dict<orin::variant, orin::variant>", ["<orin/dict.h>", "<orin/variant.h>"]),
        ("tuple[int, str]", "orin::tuple<int64_t, halv::str>", [TUPLE_H, "<cstdint>", STR_H]),
        ("tuple[float, ...]", "orin::array<double>", ["<orin/array.h>"]),
        ("Optional[str]", "std::optional<halv::str>", ["<optional>", "<halv/str.h>"]),
        ("Result[bool]", "orin::result<bool>", ["<orin/result.h>"]),
        ("Coroutine[Any, Any, int]", "orin::future<int64_t>", ["<orin/future.h>", "<cstdint>"]),
        ("Coroutine[Any, Any, None]", "orin::future<halv::none_t>", ["<orin/future.h>", NONE_H]),
        ("Awaitable[None]", "orin::future<halv::none_t>", ["<orin/future.h>", NONE_H]),
        ("Awaitable[bool]", "orin::future<bool>", ["<orin/future.h>"]),
        ("Future[float]", "orin::future<double>", ["<orin/future.h>"]),
        ("future", "orin::future<orin::variant>", ["<orin/future.h>", "<orin/variant.h>"]),
    ],
)
def test_cpp_spelling(annotation, cpp, includes):
    parsed = parse_type(annotation, None)
    assert get_cpp_type(parsed, None) == cpp
    assert get_type_includes(parsed, None) == includes


@pytest.mark.parametrize(
    "annotation", ["Widget", "list[Widget]", "Box[int]", "dict[str]", "Optional[int, str]"]
)
def test_types_without_spelling_give_nothing(annotation):
    parsed = parse_type(annotation, None)
    assert get_cpp_type(parsed, None) is None and get_type_includes(parsed, None) == []


# Names that are C++ keywords take an underscore, and a keyword that already
# has one takes another, so no two classes share a spelling.
KEYWORD_CLASSES = """\
from typing import TypeVar
register = TypeVar("register")
class auto:
    pass
class auto_:
    pass
class default:
    pass
class union:
    pass
def f(a: auto, b: auto_, c: "default", d: list[union], e: register, g: auto__):
    pass
"""


@pytest.mark.parametrize(
    "source, expected",
    [
        (SOURCE, {"a": "T", "b": "Point", "c": "orin::variant", "d": "Point",
                  "e": "orin::array<T>", "g": None}),
        (KEYWORD_CLASSES, {"a": "auto_", "b": "auto__", "c": "default_",
                           "d": "orin::array<union_>", "e": "register_", "g": None}),
    ],
    ids=["plain", "cpp-keywords"],
)
def test_type_parameters_and_classes_are_spelled_by_name(source, expected):
    func = module_function(source, "f")
    spelled = {p.name: get_cpp_type(parse_type(p.annotation, p), p) for p in func.params}
    assert spelled == expected


def test_keyword_names_are_escaped_however_the_class_is_found():
    func = module_function(KEYWORD_CLASSES, "f")
    assert get_cpp_type(TypeInfo("new", TypeKind.CLASS), None) == "new_"
    assert get_cpp_type(TypeInfo("default", TypeKind.UNKNOWN), func) == "default_"


def test_unresolved_class_names_are_found_through_the_registry():
    func = module_function(SOURCE, "f")
    module = func.parent
    point = TypeInfo("Point", TypeKind.UNKNOWN)
    assert get_cpp_type(point, func) == "Point"
    assert get_cpp_type(point, None) is None
    assert get_cpp_type(point, None, module.get_registry()) == "Point"
    assert get_cpp_type(TypeInfo("Other", TypeKind.UNKNOWN), func, module.get_registry()) is None


@pytest.mark.parametrize("value", [None, "int", 3])
def test_get_cpp_type_of_no_type(value):
    assert get_cpp_type(value, None) is None and get_type_includes(value, None) == []


# -- registry ---------------------------------------------------------------


def test_registry_is_kept_per_module_and_follows_rewrites():
    module = parse_module("class A:\n    pass\n")
    registry = module.get_registry()
    assert module.get_registry() is registry and TypeRegistry.for_module(module) is registry
    assert registry not in module.get_child_nodes()
    added = ir.IRClassNode()
    added.name = "B"
    module.nodes.append(added)
    assert registry.class_names() == ["A", "B"] and registry.get_class("B") is added
    assert not registry.has_class("C")


# -- traits -----------------------------------------------------------------


@pytest.mark.parametrize(
    "annotation, shared, explicit_rc, trivial, cost",
    [
        ("int", False, False, True, "cheap"),
        ("None", False, False, True, "cheap"),
        ("str", False, False, False, "expensive"),
        ("list[int]", True, False, False, "cheap"),
        ("dict[str, int]", True, False, False, "cheap"),
        ("Any", True, False, False, "cheap"),
        ("Callable[[], int]", True, False, False, "cheap"),
        ("Future[int]", True, True, False, "cheap"),
        ("Optional[int]", False, False, True, "cheap"),
        ("Optional[str]", False, False, False, "expensive"),
        ("tuple[int, float]", False, False, True, "cheap"),
        ("Widget", False, False, False, "expensive"),
    ],
)
def test_type_traits(annotation, shared, explicit_rc, trivial, cost):
    traits = infer_type_traits(parse_type(annotation, None), None)
    assert traits.is_shared_ref is shared and traits.is_explicit_rc is explicit_rc
    assert traits.is_trivially_copyable is trivial and traits.copy_cost == cost


def test_traits_of_no_type_are_those_of_a_value():
    assert not infer_type_traits(None, None).is_shared_ref


# -- function return types --------------------------------------------------


@pytest.mark.parametrize(
    "source, expected",
    [
        ("def f() -> int: pass", "int64_t"),
        ("def f() -> None: pass", "void"),
        ("def f() -> 'list[str]': pass", "orin::array<halv::str>"),
        ("async def f() -> int: pass", "orin::future<int64_t>"),
        ("async def f() -> None: pass", "orin::future<halv::none_t>"),
        ("def f(): pass", None),
        ("def f() -> Widget: pass", None),
        ("class Widget: pass\ndef f() -> Widget: pass", "Widget"),
    ],
)
def test_cpp_return_type_from_annotation(source, expected):
    func = module_function(source, "f")
    assert func.get_cpp_return_type() == expected == cpp_return_type_of(func)


def test_cpp_return_type_prefers_the_inferred_function_type():
    func = module_function("def f() -> int: pass", "f")
    func.set_extension_param("inferred_type", TypeInfo("f", TypeKind.FUNCTION, (), return_type=STR))
    assert func.get_cpp_return_type() == "halv::str"


# -- None through the whole pipeline -------------------------------------------

PARAMETER = "def f(x: None) -> None:\n    print(x)\n"
CAPTURE = """\
def outer():
    handle = None
    def inner():
        return handle
    return inner()
"""
STATE = """\
async def f(g):
    handle = None
    await g()
    return handle
"""


def pipeline_node(module, cls, name):
    return next(n for n in module.walk()
                if isinstance(n, cls) and getattr(n, "id", getattr(n, "name", None)) == name)


@pytest.mark.parametrize(
    "source, cls, name, key, expected",
    [
        (PARAMETER, ir.IRParameter, "x", "optimized_cpp_type", "const halv::none_t&"),
        (PARAMETER, ir.IRFunctionNode, "f", "cpp_return_type", "void"),
        (CAPTURE, ir.IRFunctionNode, "inner", "captured_cpp_types", {"handle": "halv::none_t"}),
        (CAPTURE, ir.IRFunctionNode, "inner", "cpp_return_type", "void"),
        (STATE, ir.IRFunctionNode, "f", "async_state_vars", {"handle": "halv::none_t"}),
        (STATE, ir.IRFunctionNode, "f", "cpp_return_type", "orin::result<void>"),
        ("table: dict[str, None] = {}\n", ir.IRName, "table", "cpp_type",
         "orin::dict<halv::str, halv::none_t>"),
        ("pair = (None, None)\n", ir.IRName, "pair", "cpp_type",
         "orin::tuple<halv::none_t, halv::none_t>"),
    ],
    ids=["parameter", "void-return", "capture", "nested-void-return", "state-variable",
         "async-void-return", "container-element", "tuple-element"],
)
def test_none_is_a_value_everywhere_but_in_return_types(source, cls, name, key, expected):
    module = compile_module(source)
    assert pipeline_node(module, cls, name).get_extension_param(key) == expected
    assert NONE_H in module.includes


def test_a_class_named_by_a_cpp_keyword_keeps_its_spelling_through_the_pipeline():
    module = compile_module("class default:\n    pass\nmade = default()\n")
    assert pipeline_node(module, ir.IRName, "made").get_extension_param("cpp_type") == "default_"


# -- properties ---------------------------------------------------------------

LEAVES = st.sampled_from([INT, STR, TypeInfo("float", TypeKind.PRIMITIVE), TypeInfo.any(), NONE])


def _compound(inner):
    def generic(name, *parts):
        return st.tuples(*parts).map(lambda args: TypeInfo(name, TypeKind.GENERIC, args))

    return st.one_of(
        generic("list", inner),
        generic("set", inner),
        generic("dict", inner, inner),
        st.lists(inner, min_size=1, max_size=3).map(
            lambda args: TypeInfo("tuple", TypeKind.GENERIC, args)
        ),
        # Optional[None] reads back as None.
        generic("Optional", inner.filter(lambda t: t.kind is not TypeKind.NONE)),
        generic("Coroutine", LEAVES, LEAVES, inner),
        st.tuples(st.lists(inner, max_size=2), inner).map(
            lambda p: TypeInfo("Callable", TypeKind.CALLABLE, p[0], return_type=p[1])
        ),
    )


TYPES = st.recursive(LEAVES, _compound, max_leaves=8)


@given(TYPES)
def test_printed_types_parse_back_and_always_have_a_spelling(type_info):
    assert parse_type(str(type_info), None) == type_info
    cpp = get_cpp_type(type_info, None)
    includes = get_type_includes(type_info, None)
    assert cpp and "None" not in cpp and "void" not in cpp and cpp.count("<") == cpp.count(">")
    assert len(includes) == len(set(includes))
