"""The built-in type configuration.

One entry per built-in type, in a fixed order: its C++ type (template
parameters spelled as in the key), the headers that type needs, its methods
with whether each changes the receiver, and, for wrapper types, how generated
code tests and unwraps them. A generic wrapper is keyed by its bare name
followed by "[T]".

The method tables are consulted by method name alone, in this order, so a
name that two types share ("pop", "copy", "update") must mean the same for
both.
"""

_READS = {"mutating": False}
_WRITES = {"mutating": True}


def _methods(reads=(), writes=()):
    table = {name: dict(_READS) for name in reads}
    table.update({name: dict(_WRITES) for name in writes})
    return table


BUILTIN_CONFIG = {
    "list": {
        "cpp_type": "orin::array<T>",
        "includes": ["<orin/array.h>"],
        "methods": _methods(
            reads=("copy", "index", "count"),
            writes=(
                "append", "extend", "insert", "remove", "pop", "clear", "sort", "reverse",
                "__setitem__", "__delitem__", "__iadd__", "__imul__",
            ),
        ),
    },
    "dict": {
        "cpp_type": "orin::dict<K, V>",
        "includes": ["<orin/dict.h>"],
        "methods": _methods(
            reads=("get", "keys", "values", "items", "copy"),
            writes=(
                "update", "pop", "popitem", "setdefault", "clear",
                "__setitem__", "__delitem__", "__ior__",
            ),
        ),
    },
    "set": {
        "cpp_type": "orin::set<T>",
        "includes": ["<orin/set.h>"],
        "methods": _methods(
            reads=("union", "intersection", "difference", "issubset", "issuperset", "copy"),
            writes=(
                "add", "discard", "remove", "pop", "clear", "update",
                "difference_update", "intersection_update", "symmetric_difference_update",
                "__ior__", "__iand__", "__ixor__", "__isub__",
            ),
        ),
    },
    "str": {
        "cpp_type": "halv::str",
        "includes": ["<halv/str.h>"],
        "methods": _methods(
            reads=(
                "upper", "lower", "strip", "lstrip", "rstrip", "split", "join", "replace",
                "startswith", "endswith", "find", "format", "encode", "isdigit",
            ),
        ),
    },
    "Optional[T]": {
        "cpp_type": "std::optional<T>",
        "includes": ["<optional>"],
        "wrapper_info": {
            "is_wrapper": True,
            "inner_type": "T",
            "truthiness_check": "{self}.has_value()",
            "unwrap_strategies": [
                {"condition": "value_context", "pattern": "{self}.value()", "precedence": 1},
                {"condition": "member_access", "pattern": "{self}->", "precedence": 2},
            ],
        },
    },
    "Result[T]": {
        "cpp_type": "orin::result<T>",
        "includes": ["<orin/result.h>"],
        "wrapper_info": {
            "is_wrapper": True,
            "inner_type": "T",
            "truthiness_check": "{self}.is_ok()",
            "unwrap_strategies": [
                {"condition": "value_context", "pattern": "{self}.value()", "precedence": 1},
                {"condition": "member_access", "pattern": "{self}.value().", "precedence": 2},
                {"condition": "error_context", "pattern": "{self}.error()", "precedence": 3},
            ],
        },
    },
}
