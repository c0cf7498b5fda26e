"""The types that the wrapper-type tests look up."""

from tarn.types.symbol_meta import TypeInfo, TypeKind

INT = TypeInfo("int", TypeKind.PRIMITIVE)
STR = TypeInfo("str", TypeKind.PRIMITIVE)


def generic(name, *args):
    return TypeInfo(name, TypeKind.GENERIC, args)


def plain(name, kind=TypeKind.CLASS):
    return TypeInfo(name, kind)
