"""The type model: type kinds, type descriptions and symbols.

A ``TypeInfo`` is an immutable value, so one instance may be shared by many
nodes. ``args`` holds the generic arguments of a generic type, the member
types of a union and the parameter types of a callable or function type;
``return_type`` is set only on callable and function types. ``pass_by`` is an
optional passing strategy: "value", "const_ref", "rvalue_ref" or "auto".
"""

import dataclasses
import enum


class TypeKind(enum.Enum):
    ANY = "any"
    NONE = "none"
    PRIMITIVE = "primitive"  # int, float, bool, str, bytes
    CLASS = "class"  # a class defined in the program
    PROTOCOL = "protocol"  # a class deriving from typing.Protocol
    GENERIC = "generic"  # list[int], Optional[str], Coroutine[...], ...
    UNION = "union"
    CALLABLE = "callable"  # Callable[[A, B], R]
    FUNCTION = "function"  # the type of a def or lambda
    TYPE_PARAM = "type_param"  # a TypeVar
    UNKNOWN = "unknown"  # a name nothing resolves


class SymbolKind(enum.Enum):
    VARIABLE = "variable"
    PARAMETER = "parameter"
    FUNCTION = "function"
    CLASS = "class"
    MODULE = "module"
    TYPE_PARAM = "type_param"


@dataclasses.dataclass(frozen=True)
class TypeInfo:
    name: str
    kind: TypeKind
    args: tuple = ()
    return_type: "TypeInfo | None" = None
    pass_by: "str | None" = None

    def __post_init__(self):
        object.__setattr__(self, "args", tuple(self.args))

    @classmethod
    def any(cls):
        return cls("Any", TypeKind.ANY)

    def __str__(self):
        """The type as an annotation would spell it."""
        if self.kind in (TypeKind.CALLABLE, TypeKind.FUNCTION):
            params = ", ".join(map(str, self.args))
            return f"{self.name}[[{params}], {self.return_type or '?'}]"
        if self.args:
            return f"{self.name}[{', '.join(map(str, self.args))}]"
        return self.name

    def __repr__(self):
        extra = f", pass_by={self.pass_by!r}" if self.pass_by else ""
        return f"TypeInfo({self}, {self.kind.name}{extra})"


@dataclasses.dataclass
class TemplateParam:
    name: str
    pass_by: str = "auto"


@dataclasses.dataclass
class Symbol:
    """A name bound in some scope; ``ir_node`` is the node that binds it."""

    name: str
    kind: SymbolKind
    ir_node: object = None
    template_params: tuple = ()
