"""Names and constants, the two expression classes built with a keyword."""

from tarn.ir.expressions.base import IRExpr


class IRName(IRExpr):
    node_type = "name"

    def __init__(self, id=None):
        super().__init__()
        self.id = id


class IRConstant(IRExpr):
    """A literal: int, float, complex, str, bytes, bool, None or Ellipsis."""

    node_type = "constant"

    def __init__(self, value=None):
        super().__init__()
        self.value = value
