"""How values of a type behave when the generated C++ copies them.

- Scalars (int, float, bool, and None, the empty null value) are trivially
  copyable and cheap.
- orin's containers (list, dict, set) and the dynamic variant (Any, unions,
  callables, functions, protocols) are handles: copies share one storage
  (``is_shared_ref``), so a copy is cheap; the count lives inside the handle.
- Futures (coroutines, awaitables) are handles on a shared state that is
  counted explicitly (``is_explicit_rc`` as well as ``is_shared_ref``).
- Everything else (str, bytes, classes, type parameters, unknown types) is a
  value that a copy duplicates: expensive. Optionals and tuples follow their
  arguments: made only of scalars, they are trivially copyable too.
"""

import dataclasses

from tarn.types.cpp_types import DYNAMIC_KINDS, FUTURE_NAMES
from tarn.types.symbol_meta import TypeKind

SCALAR_NAMES = ("int", "float", "bool")
SHARED_CONTAINERS = ("list", "dict", "set")


@dataclasses.dataclass(frozen=True)
class TypeTraits:
    is_shared_ref: bool = False
    is_explicit_rc: bool = False
    is_trivially_copyable: bool = False
    copy_cost: str = "expensive"


SCALAR = TypeTraits(is_trivially_copyable=True, copy_cost="cheap")
HANDLE = TypeTraits(is_shared_ref=True, copy_cost="cheap")
COUNTED_HANDLE = TypeTraits(is_shared_ref=True, is_explicit_rc=True, copy_cost="cheap")
VALUE = TypeTraits()


def infer_type_traits(type_info, node=None):
    if type_info is None or not hasattr(type_info, "kind"):
        return VALUE
    kind, name = type_info.kind, type_info.name
    if kind is TypeKind.NONE or (kind is TypeKind.PRIMITIVE and name in SCALAR_NAMES):
        return SCALAR
    if kind in DYNAMIC_KINDS or (kind is TypeKind.GENERIC and name in SHARED_CONTAINERS):
        return HANDLE
    if kind is TypeKind.GENERIC and name in FUTURE_NAMES:
        return COUNTED_HANDLE
    if kind is TypeKind.GENERIC and name in ("Optional", "tuple") and _all_scalar(type_info.args):
        return SCALAR
    return VALUE


def _all_scalar(args):
    return bool(args) and all(infer_type_traits(arg) is SCALAR for arg in args)
