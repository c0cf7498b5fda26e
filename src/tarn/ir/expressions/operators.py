"""Operators. ``op`` is the operator's source text ("+", "not", "and", ...);
``ops`` of a comparison is a list of such texts ("<", "is not", "not in")."""

from tarn.ir.expressions.base import IRExpr


class IRBinOp(IRExpr):
    node_type = "binop"
    _child_fields = ("left", "right")

    def __init__(self):
        super().__init__()
        self.left = None
        self.op = None
        self.right = None


class IRUnaryOp(IRExpr):
    node_type = "unaryop"
    _child_fields = ("operand",)

    def __init__(self):
        super().__init__()
        self.op = None
        self.operand = None


class IRBoolOp(IRExpr):
    node_type = "boolop"
    _child_fields = ("values",)

    def __init__(self):
        super().__init__()
        self.op = None
        self.values = []


class IRCompare(IRExpr):
    node_type = "compare"
    _child_fields = ("left", "comparators")

    def __init__(self):
        super().__init__()
        self.left = None
        self.ops = []
        self.comparators = []
