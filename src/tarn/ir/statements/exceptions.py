"""try statements and their handlers."""

from tarn.ir.base import IRNode
from tarn.ir.statements.base import IRStmt


class IRExceptHandler(IRNode):
    """``except type as name:``; ``type`` may be None, ``name`` is text or None."""

    node_type = "except_handler"
    _child_fields = ("type", "body")

    def __init__(self):
        super().__init__()
        self.type = None
        self.name = None
        self.body = None


class IRTryExcept(IRStmt):
    node_type = "try"
    _child_fields = ("body", "handlers", "orelse", "finalbody")

    def __init__(self):
        super().__init__()
        self.body = None
        self.handlers = []
        self.orelse = None
        self.finalbody = None
