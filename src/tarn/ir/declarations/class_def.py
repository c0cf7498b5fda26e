"""Class definitions; functions directly in the body are IRMethodNode."""

from tarn.ir.statements.base import IRStmt


class IRClassNode(IRStmt):
    node_type = "class"
    _child_fields = ("decorators", "bases", "keywords", "body")

    def __init__(self):
        super().__init__()
        self.name = None
        self.bases = []
        self.keywords = []
        self.decorators = []
        self.body = None
