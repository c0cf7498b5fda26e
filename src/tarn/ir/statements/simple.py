"""Simple statements: expression statements, returns and the ones the passes
leave alone (pass, del, global, nonlocal, imports, raise, assert)."""

from tarn.ir.base import IRNode
from tarn.ir.statements.base import IRStmt


class IRExprStmt(IRStmt):
    node_type = "expr_stmt"
    _child_fields = ("expr",)

    def __init__(self):
        super().__init__()
        self.expr = None


class IRReturn(IRStmt):
    node_type = "return"
    _child_fields = ("expr",)

    def __init__(self):
        super().__init__()
        self.expr = None


class IRPass(IRStmt):
    node_type = "pass"


class IRDelete(IRStmt):
    node_type = "delete"
    _child_fields = ("targets",)

    def __init__(self):
        super().__init__()
        self.targets = []


class IRGlobal(IRStmt):
    node_type = "global"

    def __init__(self):
        super().__init__()
        self.names = []


class IRNonlocal(IRStmt):
    node_type = "nonlocal"

    def __init__(self):
        super().__init__()
        self.names = []


class IRAlias(IRNode):
    """``name as asname`` in an import."""

    node_type = "alias"

    def __init__(self):
        super().__init__()
        self.name = None
        self.asname = None


class IRImport(IRStmt):
    node_type = "import"
    _child_fields = ("names",)

    def __init__(self):
        super().__init__()
        self.names = []


class IRImportFrom(IRStmt):
    """``from module import names``; ``level`` counts the leading dots."""

    node_type = "import_from"
    _child_fields = ("names",)

    def __init__(self):
        super().__init__()
        self.module = None
        self.names = []
        self.level = 0


class IRRaise(IRStmt):
    node_type = "raise"
    _child_fields = ("exc", "cause")

    def __init__(self):
        super().__init__()
        self.exc = None
        self.cause = None


class IRAssert(IRStmt):
    node_type = "assert"
    _child_fields = ("test", "msg")

    def __init__(self):
        super().__init__()
        self.test = None
        self.msg = None
