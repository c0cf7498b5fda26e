"""Control flow. ``for v in range(...)`` with one to three positional bounds is
an IRForRange; every other synchronous ``for`` is an IRForEach; ``async for`` is
an IRAsyncForEach, which is not a for-each loop to any pass."""

from tarn.ir.base import IRNode
from tarn.ir.statements.base import IRStmt


class IRIf(IRStmt):
    node_type = "if"
    _child_fields = ("test", "then_body", "else_body")

    def __init__(self):
        super().__init__()
        self.test = None
        self.then_body = None
        self.else_body = None


class IRWhile(IRStmt):
    node_type = "while"
    _child_fields = ("test", "body", "else_body")

    def __init__(self):
        super().__init__()
        self.test = None
        self.body = None
        self.else_body = None


class IRForRange(IRStmt):
    """``for var in range(start, end, step)``; ``start`` and ``step`` may be None."""

    node_type = "for_range"
    _child_fields = ("start", "end", "step", "var", "body", "else_body")

    def __init__(self):
        super().__init__()
        self.var = None
        self.start = None
        self.end = None
        self.step = None
        self.body = None
        self.else_body = None


class _IteratingLoop(IRStmt):
    """The fields of ``for var in iter_expr``; not a loop class of its own."""

    _child_fields = ("iter_expr", "var", "body", "else_body")

    def __init__(self):
        super().__init__()
        self.var = None
        self.iter_expr = None
        self.body = None
        self.else_body = None


class IRForEach(_IteratingLoop):
    node_type = "for_each"


class IRAsyncForEach(_IteratingLoop):
    node_type = "async_for_each"


class IRBreak(IRStmt):
    node_type = "break"


class IRContinue(IRStmt):
    node_type = "continue"


class IRWithItem(IRNode):
    node_type = "with_item"
    _child_fields = ("context_expr", "optional_vars")

    def __init__(self):
        super().__init__()
        self.context_expr = None
        self.optional_vars = None


class IRWith(IRStmt):
    """``with`` and ``async with`` (``is_async``)."""

    node_type = "with"
    _child_fields = ("items", "body")

    def __init__(self):
        super().__init__()
        self.items = []
        self.body = None
        self.is_async = False
