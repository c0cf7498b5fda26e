"""Calls. Positional arguments (starred ones included) are in ``args``;
keyword arguments, ``**mapping`` included (``arg`` None), in ``keywords``."""

from tarn.ir.base import IRNode
from tarn.ir.expressions.base import IRExpr


class IRKeyword(IRNode):
    node_type = "keyword"
    _child_fields = ("value",)

    def __init__(self):
        super().__init__()
        self.arg = None
        self.value = None


class IRCall(IRExpr):
    node_type = "call"
    _child_fields = ("func", "args", "keywords")

    def __init__(self):
        super().__init__()
        self.func = None
        self.args = []
        self.keywords = []

    def get_func_name(self):
        """The callee's name: "f" for ``f(...)``, "a.b.f" for a dotted callee
        made only of names and attributes, None for any other callee."""
        from tarn.ir.expressions.access import IRAttribute
        from tarn.ir.expressions.basic import IRName

        parts = []
        node = self.func
        while isinstance(node, IRAttribute):
            parts.append(node.attr)
            node = node.value
        if not isinstance(node, IRName):
            return None
        parts.append(node.id)
        return ".".join(reversed(parts))
