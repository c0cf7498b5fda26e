"""Base class of every expression node."""

from tarn.ir.base import IRNode


class IRExpr(IRNode):
    node_type = "expr"
