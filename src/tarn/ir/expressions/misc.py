"""Expressions the passes leave alone: starred items, f-strings, yields, ``:=``."""

from tarn.ir.expressions.base import IRExpr


class IRStarred(IRExpr):
    """``*value`` in a call, a display or an assignment target."""

    node_type = "starred"
    _child_fields = ("value",)

    def __init__(self):
        super().__init__()
        self.value = None


class IRFormattedValue(IRExpr):
    """One ``{value!conversion:format_spec}`` field of an f-string.

    ``conversion`` is "", "s", "r" or "a"; ``format_spec`` is an IRFString or None.
    """

    node_type = "formatted_value"
    _child_fields = ("value", "format_spec")

    def __init__(self):
        super().__init__()
        self.value = None
        self.conversion = ""
        self.format_spec = None


class IRFString(IRExpr):
    """An f-string: a list of IRConstant text parts and IRFormattedValue fields."""

    node_type = "fstring"
    _child_fields = ("values",)

    def __init__(self):
        super().__init__()
        self.values = []


class IRYield(IRExpr):
    node_type = "yield"
    _child_fields = ("value",)

    def __init__(self):
        super().__init__()
        self.value = None


class IRYieldFrom(IRExpr):
    node_type = "yield_from"
    _child_fields = ("value",)

    def __init__(self):
        super().__init__()
        self.value = None


class IRNamedExpr(IRExpr):
    """``target := value``."""

    node_type = "named_expr"
    _child_fields = ("value", "target")

    def __init__(self):
        super().__init__()
        self.target = None
        self.value = None
