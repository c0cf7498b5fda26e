"""Helpers for the parameter usage tests: parse a source, infer its types, give
every parameter whose annotation is in a table the base C++ type text that the
type mapping would leave on it, run the pass and read the results back."""

import textwrap

from tarn.frontend import parse_module
from tarn.inference import infer_types
from tarn.ir import IRFunctionNode
from tarn.passes.arg_usage import ArgUsagePass

# Annotation text -> base C++ type text, as the type mapping would spell it.
CPP_TYPES = {
    "int": "int",
    "float": "double",
    "bool": "bool",
    "str": "halv::str",
    "Any": "orin::variant",
    "Point": "Point",
    "T": "T",
    "list[int]": "orin::array<int>",
    "list[list[int]]": "orin::array<orin::array<int>>",
    "dict[str, list[int]]": "orin::dict<halv::str, orin::array<int>>",
    "dict[str, int]": "orin::dict<halv::str, int>",
    "set[int]": "orin::set<int>",
    "tuple[int, int]": "std::tuple<int, int>",
}

FIGURES = ("is_read", "is_modified", "is_mutated", "read_count", "modification_count")


def typed_module(source):
    """The typed IR of ``source``, with "cpp_type" on every parameter whose
    annotation is in CPP_TYPES; other parameters get none."""
    module = infer_types(parse_module(textwrap.dedent(source)))
    for func in functions(module):
        for param in func.params:
            if param.annotation in CPP_TYPES:
                param.extension_params["cpp_type"] = CPP_TYPES[param.annotation]
    return module


def analyse(source, pass_=None):
    """``source`` typed and run through the pass (a new one unless given)."""
    module = typed_module(source)
    result = (pass_ or ArgUsagePass()).run(module, None)
    assert result is module
    return module


def functions(module):
    return [node for node in module.walk() if isinstance(node, IRFunctionNode)]


def function(module, name):
    (found,) = [func for func in functions(module) if func.name == name]
    return found


def param(module, func_name, param_name):
    (found,) = [p for p in function(module, func_name).params if p.name == param_name]
    return found


def figures(module, func_name, param_name):
    """(is_read, is_modified, is_mutated, read_count, modification_count)."""
    stats = param(module, func_name, param_name).extension_params["usage_stats"]
    assert list(stats) == list(FIGURES)
    return tuple(stats[key] for key in FIGURES)


def chosen(module, func_name, param_name):
    return param(module, func_name, param_name).extension_params.get("optimized_cpp_type")
