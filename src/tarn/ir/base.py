"""Base class of every IR node: parent link, source line, extension parameters,
child enumeration and symbol lookup.

Node data lives in the instance ``__dict__``. Child nodes are held directly as
attribute values or inside lists (never tuples or dicts); each class names the
attributes that hold children in ``_child_fields``, in evaluation order.
"""


class IRNode:
    node_type = "node"
    _child_fields = ()

    def __init__(self):
        self.parent = None
        self.source_line = None
        self.extension_params = {}

    # -- structure -----------------------------------------------------

    def get_child_nodes(self):
        """Direct children in a stable order, computed from the attributes now."""
        children = []
        fields = self.__dict__
        for field in self._child_fields:
            value = fields.get(field)
            if value is None:
                continue
            if isinstance(value, IRNode):
                children.append(value)
            elif isinstance(value, list):
                children += [v for v in value if isinstance(v, IRNode)]
        return children

    def walk(self):
        """The node itself, then its whole subtree, depth first in child order.

        Each node is given once: a node reached again (a shared child, or a
        cycle through the children) is passed over.
        """
        stack = [self]
        seen = set()
        while stack:
            node = stack.pop()
            if id(node) in seen:
                continue
            seen.add(id(node))
            yield node
            stack.extend(reversed(node.get_child_nodes()))

    # -- extension parameters ------------------------------------------

    def get_extension_param(self, key, default=None):
        return self.extension_params.get(key, default)

    def set_extension_param(self, key, value, replace_existing=False):
        """Store a value; an existing key keeps its value unless replace_existing."""
        if key in self.extension_params and not replace_existing:
            return
        self.extension_params[key] = value

    # -- symbols -------------------------------------------------------

    def lookup_symbol(self, name, symbol_kinds=None):
        """The symbol ``name`` visible from this node, or None."""
        from tarn.ir.symbols import lookup_symbol

        return lookup_symbol(self, name, symbol_kinds)

    def __repr__(self):
        return f"<{type(self).__name__} line={self.source_line}>"
