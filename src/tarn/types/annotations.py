"""Annotation text to TypeInfo.

The text is parsed as a Python expression. Built-in names are recognised
first; other names are resolved from the node: a visible ``TypeVar`` gives a
type parameter, a visible class a class type (a protocol when it derives from
``Protocol``). Names nothing resolves keep kind UNKNOWN.

``List``/``Dict``/``Set``/``Tuple`` are read as ``list``/``dict``/``set``/
``tuple``; every other generic keeps its name as written (``Future`` and
``future`` both stay). Optionals are the generic ``Optional[T]``, however
spelled (``Optional[T]``, ``T | None``, ``Union[T, None]``).

The conversion recurses over the annotation's expression; Python's parser
already refuses nesting deeper than a couple of hundred brackets.
"""

import ast

from tarn.types.symbol_meta import SymbolKind, TypeInfo, TypeKind

PRIMITIVES = ("int", "float", "bool", "str", "bytes")
CONTAINER_ALIASES = {"List": "list", "Dict": "dict", "Set": "set", "Tuple": "tuple"}
# Generics that may stand bare, without arguments.
GENERIC_NAMES = (
    *("list", "dict", "set", "tuple", "Optional", "Result"),
    *("Coroutine", "Awaitable", "Future", "future"),
)
ELLIPSIS = TypeInfo("...", TypeKind.UNKNOWN)
NONE = TypeInfo("None", TypeKind.NONE)
_LOOKUP_KINDS = (SymbolKind.TYPE_PARAM, SymbolKind.CLASS)


def parse_type(annotation, node=None):
    """The TypeInfo for an annotation text, or None for no annotation."""
    if annotation is None or isinstance(annotation, TypeInfo):
        return annotation
    text = str(annotation).strip()
    try:
        expr = ast.parse(text, mode="eval").body
    except (SyntaxError, ValueError):
        return TypeInfo(text, TypeKind.UNKNOWN)
    return _from_expr(expr, node)


def coroutine_of(result_type):
    """The type of calling an ``async def`` that returns ``result_type``."""
    result = result_type or TypeInfo.any()
    return TypeInfo("Coroutine", TypeKind.GENERIC, (TypeInfo.any(), TypeInfo.any(), result))


def optional_of(inner):
    return TypeInfo("Optional", TypeKind.GENERIC, (inner,))


def union_of(members):
    """Flatten, drop duplicates, and turn a None member into Optional."""
    flat = []
    for member in members:
        parts = member.args if member.kind is TypeKind.UNION else (member,)
        flat.extend(part for part in parts if part not in flat)
    rest = [member for member in flat if member.kind is not TypeKind.NONE]
    if not rest:
        return NONE
    single = rest[0] if len(rest) == 1 else TypeInfo("Union", TypeKind.UNION, tuple(rest))
    return optional_of(single) if len(rest) < len(flat) else single


def _from_expr(expr, node):
    if isinstance(expr, ast.Constant):
        return _from_constant(expr.value, node)
    if isinstance(expr, (ast.Name, ast.Attribute)):
        return _named(_last_name(expr), node)
    if isinstance(expr, ast.Subscript):
        items = expr.slice.elts if isinstance(expr.slice, ast.Tuple) else [expr.slice]
        return _generic(_last_name(expr.value), items, node)
    if isinstance(expr, ast.BinOp) and isinstance(expr.op, ast.BitOr):
        return union_of([_from_expr(expr.left, node), _from_expr(expr.right, node)])
    return TypeInfo(ast.unparse(expr), TypeKind.UNKNOWN)


def _from_constant(value, node):
    if value is None:
        return NONE
    if value is Ellipsis:
        return ELLIPSIS
    if isinstance(value, str):  # a forward reference: "Point"
        return parse_type(value, node)
    return TypeInfo(repr(value), TypeKind.UNKNOWN)


def _last_name(expr):
    """``typing.List`` and ``List`` both name "List"."""
    if isinstance(expr, ast.Attribute):
        return expr.attr
    if isinstance(expr, ast.Name):
        return expr.id
    return ast.unparse(expr)


def _named(name, node):
    if name in PRIMITIVES:
        return TypeInfo(name, TypeKind.PRIMITIVE)
    if name == "Any":
        return TypeInfo.any()
    if name == "NoneType":
        return NONE
    if name == "Callable":
        return TypeInfo(name, TypeKind.CALLABLE)
    name = CONTAINER_ALIASES.get(name, name)
    if name in GENERIC_NAMES:
        return TypeInfo(name, TypeKind.GENERIC)
    return _resolve(name, node) or TypeInfo(name, TypeKind.UNKNOWN)


def _resolve(name, node):
    """A type parameter or class visible from ``node`` under ``name``."""
    if node is None:
        return None
    symbol = node.lookup_symbol(name, symbol_kinds=_LOOKUP_KINDS)
    if not symbol:
        return None
    if symbol.kind is SymbolKind.TYPE_PARAM:
        return TypeInfo(name, TypeKind.TYPE_PARAM)
    return class_type(symbol.ir_node)


def class_type(class_node):
    """The type of instances of a class; a protocol when it derives from Protocol."""
    names = [getattr(base, "id", None) or getattr(base, "attr", None) for base in class_node.bases]
    is_protocol = "Protocol" in names
    return TypeInfo(class_node.name, TypeKind.PROTOCOL if is_protocol else TypeKind.CLASS)


def _generic(name, items, node):
    args = [_from_expr(item, node) for item in items if not isinstance(item, ast.List)]
    if name == "Callable":
        return _callable(items, node)
    if name == "Union":
        return union_of(args)
    if name == "Optional" and len(args) == 1:
        return union_of([args[0], NONE])
    return TypeInfo(CONTAINER_ALIASES.get(name, name), TypeKind.GENERIC, tuple(args))


def _callable(items, node):
    """``Callable[[A, B], R]``; ``Callable[..., R]`` leaves the parameters open."""
    params = []
    if items and isinstance(items[0], ast.List):
        params = [_from_expr(item, node) for item in items[0].elts]
    result = _from_expr(items[-1], node) if len(items) > 1 else None
    return TypeInfo("Callable", TypeKind.CALLABLE, tuple(params), return_type=result)
