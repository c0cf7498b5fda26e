"""The conditional expression ``body if test else orelse``."""

from tarn.ir.expressions.base import IRExpr


class IRConditional(IRExpr):
    node_type = "conditional"
    _child_fields = ("test", "body", "orelse")

    def __init__(self):
        super().__init__()
        self.test = None
        self.body = None
        self.orelse = None
