"""Lambdas. ``usage_mode`` and ``functor_name`` are written by the C++ type
mapping; ``col_offset`` is the source column the frontend found it at."""

from tarn.ir.expressions.base import IRExpr


class IRLambda(IRExpr):
    node_type = "lambda"
    _child_fields = ("params", "body")

    def __init__(self):
        super().__init__()
        self.params = []
        self.body = None
        self.usage_mode = None
        self.functor_name = None
        self.col_offset = None
