"""Assignments.

``a = v``: one target. ``a, b = v`` (also ``[a, b] = v`` and ``a, = v``): one
target per element and ``is_tuple_unpacking`` true; ``unpacks_as_list`` tells
the bracketed form, which prints as written. ``a = b = v``: one target per
link and ``is_tuple_unpacking`` false. ``x: int = v`` keeps "int" in
``annotation``; a bare declaration ``x: int`` has the value None.
"""

from tarn.ir.expressions.literals import IRList, IRTuple
from tarn.ir.expressions.basic import IRName
from tarn.ir.statements.base import IRStmt


class IRAssign(IRStmt):
    node_type = "assign"
    _child_fields = ("value", "target_exprs")

    def __init__(self):
        super().__init__()
        self.target_exprs = []
        self.value = None
        self.annotation = None
        self.is_tuple_unpacking = False
        self.unpacks_as_list = False

    def get_target_expr(self):
        """The single target, or None when there are several (``a = b = v``).

        An unpacking assignment has one target, the tuple of its elements (a
        list for the bracketed form): a new node on each call, whose parent is
        the assignment and which holds the assignment's own target nodes;
        those stay the assignment's children.
        """
        if self.is_tuple_unpacking and self.target_exprs:
            target = IRList() if self.unpacks_as_list else IRTuple()
            target.elements = list(self.target_exprs)
            target.parent = self
            target.source_line = self.source_line
            return target
        if len(self.target_exprs) == 1:
            return self.target_exprs[0]
        return None

    def get_target_exprs(self):
        return list(self.target_exprs)

    def name_target(self):
        """The target when it is one plain name, else None; unlike
        ``get_target_expr`` it builds nothing."""
        targets = self.target_exprs
        if self.is_tuple_unpacking or len(targets) != 1 or not isinstance(targets[0], IRName):
            return None
        return targets[0]


class IRAugAssign(IRStmt):
    """``target op= value``; ``op`` is the binary operator text ("+", "//", ...)."""

    node_type = "aug_assign"
    _child_fields = ("target", "value")

    def __init__(self):
        super().__init__()
        self.target = None
        self.op = None
        self.value = None
