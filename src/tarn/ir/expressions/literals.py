"""Container displays. A ``**mapping`` entry of a dict display has the key None."""

from tarn.ir.expressions.base import IRExpr


class IRList(IRExpr):
    node_type = "list"
    _child_fields = ("elements",)

    def __init__(self):
        super().__init__()
        self.elements = []


class IRTuple(IRExpr):
    node_type = "tuple"
    _child_fields = ("elements",)

    def __init__(self):
        super().__init__()
        self.elements = []


class IRSet(IRExpr):
    node_type = "set"
    _child_fields = ("elements",)

    def __init__(self):
        super().__init__()
        self.elements = []


class IRDict(IRExpr):
    node_type = "dict"
    _child_fields = ("keys", "values")

    def __init__(self):
        super().__init__()
        self.keys = []
        self.values = []

    def get_child_nodes(self):
        # Python evaluates a display key, then its value, pair by pair.
        children = []
        for key, value in zip(self.keys, self.values):
            if key is not None:
                children.append(key)
            children.append(value)
        return children
