"""The type system as the passes see it: annotation parsing, the C++ spelling
of types and their headers, copy traits, the module type registry, and the
C++ return type of a function."""

from tarn.types.annotations import coroutine_of, parse_type
from tarn.types.cpp_types import get_cpp_type, get_type_includes
from tarn.types.registry import TypeRegistry
from tarn.types.symbol_meta import TypeInfo, TypeKind
from tarn.types.traits import TypeTraits, infer_type_traits

__all__ = [
    "TypeInfo",
    "TypeRegistry",
    "TypeTraits",
    "cpp_return_type_of",
    "declared_return_type",
    "get_cpp_type",
    "get_type_includes",
    "infer_type_traits",
    "parse_type",
]


def declared_return_type(func_node):
    """What a call of the function gives: the inferred function type's return
    type, else the return annotation (for ``async def``, a coroutine of it)."""
    inferred = func_node.get_extension_param("inferred_type")
    if inferred and getattr(inferred, "return_type", None):
        return inferred.return_type
    returned = parse_type(func_node.return_type or None, func_node)
    if returned is not None and func_node.is_async:
        return coroutine_of(returned)
    return returned


def cpp_return_type_of(func_node):
    """The C++ return type of the function: "void" for None (a plain
    function's own return type is the one place None is no value), None when
    unknown. An ``async def`` gives the future of its result."""
    returned = declared_return_type(func_node)
    if returned is None:
        return None
    if returned.kind is TypeKind.NONE:
        return "void"
    return get_cpp_type(returned, func_node)
