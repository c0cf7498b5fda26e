"""Attribute access, subscripts and slices."""

from tarn.ir.expressions.base import IRExpr


class IRAttribute(IRExpr):
    node_type = "attribute"
    _child_fields = ("value",)

    def __init__(self):
        super().__init__()
        self.value = None
        self.attr = None


class IRSubscript(IRExpr):
    node_type = "subscript"
    _child_fields = ("value", "slice")

    def __init__(self):
        super().__init__()
        self.value = None
        self.slice = None


class IRSlice(IRExpr):
    """``lower:upper:step`` inside a subscript; each part may be None."""

    node_type = "slice"
    _child_fields = ("lower", "upper", "step")

    def __init__(self):
        super().__init__()
        self.lower = None
        self.upper = None
        self.step = None
