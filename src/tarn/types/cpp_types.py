"""TypeInfo to C++ type text and the headers that text needs.

Spelling, by kind:

- int "int64_t" (<cstdint>): Python ints are taken as 64-bit; float "double",
  bool "bool", str "halv::str" (<halv/str.h>), bytes "halv::bytes"
  (<halv/bytes.h>), None the null value type "halv::none_t" (<halv/none.h>).
  None is a value wherever it stands, a generic argument included:
  ``dict[str, None]`` is "orin::dict<halv::str, halv::none_t>" and a future
  of None "orin::future<halv::none_t>", since awaiting it gives a value the
  program may keep. Only a function's own return type is "void", and the type
  mapping pass writes that itself.
- Any, unions, callables, function types and protocols: the dynamic
  "orin::variant" (<orin/variant.h>).
- list[T] "orin::array<T>" (<orin/array.h>); a list of Any, or a bare list,
  "orin::variants". set[T] "orin::set<T>", dict[K, V] "orin::dict<K, V>",
  tuple[A, B] "orin::tuple<A, B>" (tuple[T, ...] is an array), Optional[T]
  "std::optional<T>" (<optional>), Result[T] "orin::result<T>". A container
  without arguments holds "orin::variant".
- Coroutine[Y, S, R], Awaitable[R], Future[R], future[R]: "orin::future<R>"
  (<orin/future.h>).
- A class of the module: its name. A type parameter: its own name, the
  template parameter of the generated C++ template. A name that is a C++
  keyword (``enum.auto``, a class ``default``) takes a trailing underscore,
  and so does a keyword already followed by underscores (``auto_`` gives
  "auto__"), so that no two Python names share one spelling.

Anything else (a name nothing resolves, a generic we do not know, a generic
with an argument we cannot spell) has no spelling: None, and no headers.
"""

from tarn.types.registry import TypeRegistry
from tarn.types.symbol_meta import TypeInfo, TypeKind

VARIANT = "orin::variant"
NONE_TYPE = ("halv::none_t", "<halv/none.h>")
VARIANT_H = "<orin/variant.h>"
SCALARS = {
    "int": ("int64_t", "<cstdint>"),
    "float": ("double", None),
    "bool": ("bool", None),
    "str": ("halv::str", "<halv/str.h>"),
    "bytes": ("halv::bytes", "<halv/bytes.h>"),
}
DYNAMIC_KINDS = (
    TypeKind.ANY,
    TypeKind.UNION,
    TypeKind.CALLABLE,
    TypeKind.FUNCTION,
    TypeKind.PROTOCOL,
)
# Generic name: (C++ template, header, number of arguments).
TEMPLATES = {
    "list": ("orin::array", "<orin/array.h>", 1),
    "set": ("orin::set", "<orin/set.h>", 1),
    "dict": ("orin::dict", "<orin/dict.h>", 2),
    "Optional": ("std::optional", "<optional>", 1),
    "Result": ("orin::result", "<orin/result.h>", 1),
}
FUTURE_NAMES = ("Coroutine", "Awaitable", "Future", "future")
# The reserved words of C++20, alternative operator spellings included.
CPP_KEYWORDS = frozenset("""
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char
    char8_t char16_t char32_t class compl concept const consteval constexpr
    constinit const_cast continue co_await co_return co_yield decltype default
    delete do double dynamic_cast else enum explicit export extern false float
    for friend goto if inline int long mutable namespace new noexcept not not_eq
    nullptr operator or or_eq private protected public register reinterpret_cast
    requires return short signed sizeof static static_assert static_cast struct
    switch template this thread_local throw true try typedef typeid typename
    union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())


def get_cpp_type(type_info, node=None, registry=None):
    """The C++ type text for ``type_info``, or None when it has none.

    ``registry`` (the module's TypeRegistry) resolves class names that the
    type itself left unresolved; without it, the registry of the module that
    holds ``node`` is used.
    """
    spelled = spell(type_info, _ClassNames(registry, node))
    return spelled[0] if spelled else None


def get_type_includes(type_info, node=None):
    """The headers that the C++ text of ``type_info`` needs, each once."""
    spelled = spell(type_info, _ClassNames(None, node))
    return spelled[1] if spelled else []


def spell(type_info, classes):
    """(text, headers) for a type, or None. Recurses over generic arguments."""
    if type_info is None or not hasattr(type_info, "kind"):
        return None
    kind = type_info.kind
    if kind in DYNAMIC_KINDS:
        return VARIANT, [VARIANT_H]
    if kind is TypeKind.NONE:
        return NONE_TYPE[0], [NONE_TYPE[1]]
    if kind is TypeKind.PRIMITIVE and type_info.name in SCALARS:
        text, header = SCALARS[type_info.name]
        return text, [header] if header else []
    if kind in (TypeKind.CLASS, TypeKind.TYPE_PARAM):
        return cpp_name(type_info.name), []
    if kind is TypeKind.UNKNOWN and classes.knows(type_info.name):
        return cpp_name(type_info.name), []
    if kind is TypeKind.GENERIC:
        return _spell_generic(type_info, classes)
    return None


def cpp_name(name):
    """``name`` as a C++ identifier: keywords and keywords followed by
    underscores take one more underscore; every other name stays."""
    return name + "_" if name.rstrip("_") in CPP_KEYWORDS else name


def _spell_generic(type_info, classes):
    name, args = type_info.name, type_info.args
    if name == "list" and (not args or args[0].kind is TypeKind.ANY):
        return "orin::variants", ["<orin/array.h>", VARIANT_H]
    if name == "tuple" and len(args) == 2 and args[1].name == "...":
        return _template("orin::array", "<orin/array.h>", args[:1], classes)
    if name == "tuple":
        return _template("orin::tuple", "<orin/tuple.h>", args, classes)
    if name in FUTURE_NAMES:
        result = args[-1:] if name == "Coroutine" else args[:1]
        return _template("orin::future", "<orin/future.h>", result or [TypeInfo.any()], classes)
    if name in TEMPLATES:
        template, header, arity = TEMPLATES[name]
        if args and len(args) != arity:
            return None
        return _template(template, header, args or [TypeInfo.any()] * arity, classes)
    return None


def _template(template, header, args, classes):
    texts, headers = [], [header]
    for arg in args:
        spelled = spell(arg, classes)
        if spelled is None:
            return None
        texts.append(spelled[0])
        headers.extend(h for h in spelled[1] if h not in headers)
    return f"{template}<{', '.join(texts)}>", headers


class _ClassNames:
    """Answers "is this a class of the module?", finding the registry only
    when a question is actually asked."""

    def __init__(self, registry, node):
        self._registry = registry
        self._node = node

    def knows(self, name):
        if self._registry is None:
            self._registry = TypeRegistry.for_node(self._node)
        return self._registry is not None and self._registry.has_class(name)
