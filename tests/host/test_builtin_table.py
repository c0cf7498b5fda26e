"""The built-in type configuration agrees with itself and with the type system."""

import collections

import pytest

from tarn.builtin.builtin_table import BUILTIN_CONFIG
from tarn.frontend import parse_module
from tarn.types.type_system import get_cpp_type, get_type_includes, parse_type


def test_a_method_name_means_the_same_for_every_type():
    # Method tables are read by name alone, whatever the receiver's type.
    flags = collections.defaultdict(set)
    for config in BUILTIN_CONFIG.values():
        for method, method_config in config.get("methods", {}).items():
            flags[method].add(method_config["mutating"])
    assert {method for method, seen in flags.items() if len(seen) > 1} == set()


@pytest.mark.parametrize(
    "type_name, method, mutating",
    [
        ("list", "append", True),
        ("list", "copy", False),
        ("dict", "get", False),
        ("dict", "update", True),
        ("set", "add", True),
        ("set", "difference_update", True),
        ("set", "intersection_update", True),
        ("set", "symmetric_difference_update", True),
        ("list", "__setitem__", True),
        ("list", "__iadd__", True),
        ("dict", "__delitem__", True),
        ("set", "__ixor__", True),
        ("str", "replace", False),
    ],
)
def test_method_flags(type_name, method, mutating):
    assert BUILTIN_CONFIG[type_name]["methods"][method]["mutating"] is mutating


def test_wrappers_are_generic_keys_with_a_truth_test_and_a_value_unwrap():
    wrappers = {key: c["wrapper_info"] for key, c in BUILTIN_CONFIG.items() if "wrapper_info" in c}
    assert set(wrappers) == {"Optional[T]", "Result[T]"}
    for info in wrappers.values():
        assert info["is_wrapper"] is True and info["inner_type"] == "T"
        assert "{self}" in info["truthiness_check"]
        assert info["unwrap_strategies"][0]["condition"] == "value_context"


@pytest.mark.parametrize("key", list(BUILTIN_CONFIG))
def test_cpp_type_and_includes_match_the_type_system(key):
    # Spelled with type variables, a type's C++ text is its configured template.
    source = "from typing import TypeVar\nT = TypeVar('T')\nK = TypeVar('K')\nV = TypeVar('V')\n"
    module = parse_module(source)
    annotation = {"dict": "dict[K, V]", "list": "list[T]", "set": "set[T]"}.get(key, key)
    type_info = parse_type(annotation, module)
    config = BUILTIN_CONFIG[key]
    assert get_cpp_type(type_info, module) == config["cpp_type"]
    assert get_type_includes(type_info, module) == config["includes"]
