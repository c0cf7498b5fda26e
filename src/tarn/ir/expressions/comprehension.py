"""Comprehensions. Each ``for`` clause is an IRComprehension, outermost first."""

from tarn.ir.base import IRNode
from tarn.ir.expressions.base import IRExpr


class IRComprehension(IRNode):
    """One ``for target in iter if ...`` clause; ``is_async`` for ``async for``."""

    node_type = "comprehension"
    _child_fields = ("iter", "target", "ifs")

    def __init__(self):
        super().__init__()
        self.target = None
        self.iter = None
        self.ifs = []
        self.is_async = False


class IRListComp(IRExpr):
    node_type = "list_comp"
    _child_fields = ("generators", "elt")

    def __init__(self):
        super().__init__()
        self.elt = None
        self.generators = []


class IRSetComp(IRExpr):
    node_type = "set_comp"
    _child_fields = ("generators", "elt")

    def __init__(self):
        super().__init__()
        self.elt = None
        self.generators = []


class IRDictComp(IRExpr):
    node_type = "dict_comp"
    _child_fields = ("generators", "key", "value")

    def __init__(self):
        super().__init__()
        self.key = None
        self.value = None
        self.generators = []


class IRGeneratorExp(IRExpr):
    node_type = "generator_exp"
    _child_fields = ("generators", "elt")

    def __init__(self):
        super().__init__()
        self.elt = None
        self.generators = []
