"""The typing rules of the stand-in inference: the type of one expression
from the types of its parts, which the walk has typed already. Each rule
answers None when it cannot tell. Rules that need the names in scope
(names, calls, bindings) live with the walk in ``tarn.inference``.
"""

from tarn.ir.expressions import (
    IRAwait,
    IRBinOp,
    IRBoolOp,
    IRCompare,
    IRConditional,
    IRConstant,
    IRDict,
    IRDictComp,
    IRFString,
    IRList,
    IRListComp,
    IRSet,
    IRSetComp,
    IRSlice,
    IRSubscript,
    IRTuple,
    IRUnaryOp,
)
from tarn.types.annotations import NONE, union_of
from tarn.types.symbol_meta import TypeInfo, TypeKind

ANY = TypeInfo.any()
INT = TypeInfo("int", TypeKind.PRIMITIVE)
FLOAT = TypeInfo("float", TypeKind.PRIMITIVE)
BOOL = TypeInfo("bool", TypeKind.PRIMITIVE)
STR = TypeInfo("str", TypeKind.PRIMITIVE)
BYTES = TypeInfo("bytes", TypeKind.PRIMITIVE)

# Built-in functions whose result type does not depend on their arguments.
BUILTIN_RESULTS = {
    "len": INT,
    "int": INT,
    "float": FLOAT,
    "str": STR,
    "repr": STR,
    "bool": BOOL,
    "isinstance": BOOL,
}
# bool before int: True is an int too.
CONSTANT_TYPES = ((bool, BOOL), (int, INT), (float, FLOAT), (str, STR), (bytes, BYTES))
NUMBERS = ("bool", "int", "float")
SEQUENCES = ("str", "bytes", "list", "tuple")
ITERABLES = ("list", "set", "dict", "tuple")


def typed(node):
    return node.get_extension_param("inferred_type") if node is not None else None


def rule_for(rules, node):
    """The rule of the node's class, or of its nearest base class that has one."""
    for cls in type(node).__mro__:
        if cls in rules:
            return rules[cls]
    return None


def expression_type(node):
    rule = rule_for(EXPRESSION_RULES, node)
    return rule(node) if rule else None


def generic(name, *args):
    return TypeInfo(name, TypeKind.GENERIC, args)


def constant_type(value):
    if value is None:
        return NONE
    for python_type, type_info in CONSTANT_TYPES:
        if isinstance(value, python_type):
            return type_info
    return None


def unify(types):
    """One type for several: their union, Any when one is unknown, None for none."""
    types = list(types)
    if not types:
        return None
    if any(t is None for t in types):
        return ANY
    return union_of(types)


def element_display(name, element_types):
    """``[a, b]`` or ``{a, b}``: one element type, else Any."""
    types = set(element_types)
    element = types.pop() if len(types) == 1 else None
    return generic(name, element or ANY)


def dict_display(key_types, value_types):
    return generic("dict", _same_or_any(key_types), _same_or_any(value_types))


def tuple_display(element_types):
    return generic("tuple", *(t or ANY for t in element_types))


def _same_or_any(types):
    types = set(types)
    return types.pop() if len(types) == 1 and None not in types else ANY


def is_any(type_info):
    return type_info is not None and type_info.kind is TypeKind.ANY


def binop_type(op, left, right):
    if left is None or right is None:
        return None
    if is_any(left) or is_any(right):
        return ANY
    names = (left.name, right.name)
    if all(_is_primitive(t, NUMBERS) for t in (left, right)):
        if op == "/" or "float" in names:
            return FLOAT
        return INT
    if op == "+" and left == right and left.name in SEQUENCES:
        return left
    if op == "*" and left.name in SEQUENCES and right == INT:
        return left
    if op == "%" and left == STR:
        return STR
    return None


def unaryop_type(op, operand):
    if op == "not":
        return BOOL
    if operand is None or not _is_primitive(operand, NUMBERS):
        return ANY if is_any(operand) else None
    if op == "~" or operand == BOOL:
        return INT
    return operand


def _is_primitive(type_info, names):
    return type_info.kind is TypeKind.PRIMITIVE and type_info.name in names


def element_type(iterable):
    """The type of the items that iterating ``iterable`` gives."""
    if iterable is None:
        return None
    if is_any(iterable):
        return ANY
    if iterable == STR:
        return STR
    if iterable.kind is not TypeKind.GENERIC or iterable.name not in ITERABLES:
        return None
    args = iterable.args
    if not args:
        return ANY
    if iterable.name == "tuple" and not (len(args) == 2 and args[1].name == "..."):
        return unify(args)
    return args[0]


def subscript_type(base, index):
    """``base[index]``; ``index`` is the index node (a slice, a constant, ...)."""
    if base is None:
        return None
    if isinstance(index, IRSlice):
        return base if base.name in SEQUENCES else None
    if base.kind is TypeKind.GENERIC and base.name == "dict":
        return base.args[1] if len(base.args) == 2 else ANY
    if base.kind is TypeKind.GENERIC and base.name == "tuple" and isinstance(index, IRConstant):
        position = index.value
        if isinstance(position, int) and -len(base.args) <= position < len(base.args):
            return base.args[position]
    return element_type(base)


def await_type(awaited):
    if awaited is None or is_any(awaited):
        return awaited
    if awaited.kind is TypeKind.GENERIC and awaited.args:
        if awaited.name == "Coroutine":
            return awaited.args[-1]
        if awaited.name in ("Awaitable", "Future", "future"):
            return awaited.args[0]
    return None


def call_result(callee_type):
    """What calling a value of ``callee_type`` gives."""
    if callee_type is None:
        return None
    if callee_type.kind in (TypeKind.FUNCTION, TypeKind.CALLABLE):
        return callee_type.return_type
    return ANY if is_any(callee_type) else None


EXPRESSION_RULES = {
    IRConstant: lambda n: constant_type(n.value),
    IRList: lambda n: element_display("list", map(typed, n.elements)),
    IRSet: lambda n: element_display("set", map(typed, n.elements)),
    IRTuple: lambda n: tuple_display(map(typed, n.elements)),
    IRDict: lambda n: dict_display(map(typed, n.keys), map(typed, n.values)),
    IRListComp: lambda n: generic("list", typed(n.elt) or ANY),
    IRSetComp: lambda n: generic("set", typed(n.elt) or ANY),
    IRDictComp: lambda n: generic("dict", typed(n.key) or ANY, typed(n.value) or ANY),
    IRBinOp: lambda n: binop_type(n.op, typed(n.left), typed(n.right)),
    IRUnaryOp: lambda n: unaryop_type(n.op, typed(n.operand)),
    IRBoolOp: lambda n: unify(map(typed, n.values)),
    IRCompare: lambda n: BOOL,
    IRConditional: lambda n: unify([typed(n.body), typed(n.orelse)]),
    IRFString: lambda n: STR,
    IRAwait: lambda n: await_type(typed(n.value)),
    IRSubscript: lambda n: subscript_type(typed(n.value), n.slice),
}
