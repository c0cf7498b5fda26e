"""The await expression."""

from tarn.ir.expressions.base import IRExpr


class IRAwait(IRExpr):
    node_type = "await"
    _child_fields = ("value",)

    def __init__(self):
        super().__init__()
        self.value = None
