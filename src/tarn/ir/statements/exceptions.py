"""try statements and their handlers. ``try``/``except*`` is a class of its
own, which the passes leave alone: its blocks and awaits stay as they are."""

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


class IRTryStar(IRStmt):
    """``try`` with ``except*`` handlers (exception groups)."""

    node_type = "try_star"
    _child_fields = ("body", "handlers", "orelse", "finalbody")

    def __init__(self):
        super().__init__()
        self.body = None
        self.handlers = []
        self.orelse = None
        self.finalbody = None
