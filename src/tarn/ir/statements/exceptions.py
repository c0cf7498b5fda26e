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


class _TryFields(IRStmt):
    """The fields of a try statement; not a statement class of its own."""

    _child_fields = ("body", "handlers", "orelse", "finalbody")

    def __init__(self):
        super().__init__()
        self.body = None
        self.handlers = []
        self.orelse = None
        self.finalbody = None


class IRTryExcept(_TryFields):
    node_type = "try"


class IRTryStar(_TryFields):
    """``try`` with ``except*`` handlers (exception groups)."""

    node_type = "try_star"
