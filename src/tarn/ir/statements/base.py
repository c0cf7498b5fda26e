"""Statement base class and the statement block."""

from tarn.ir.base import IRNode


class IRStmt(IRNode):
    node_type = "stmt"


class IRStmtBlock(IRNode):
    """A block of statements; each new block has a list of its own."""

    node_type = "block"
    _child_fields = ("statements",)

    def __init__(self):
        super().__init__()
        self.statements = []
