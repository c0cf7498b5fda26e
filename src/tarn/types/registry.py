"""The type registry of a module: the classes its top level defines.

One registry object is kept per module (in a plain attribute, which is no
child field). It holds no copy of the classes: each question reads the
module's top level as it is now, so rewrites of the module never leave it
stale.
"""

from tarn.ir.declarations import IRClassNode
from tarn.ir.module import IRModule
from tarn.ir.symbols import ancestors


class TypeRegistry:
    def __init__(self, module):
        self.module = module

    @classmethod
    def for_module(cls, module):
        registry = module.__dict__.get("_type_registry")
        if registry is None:
            registry = module._type_registry = cls(module)
        return registry

    @classmethod
    def for_node(cls, node):
        """The registry of the module that holds ``node``, or None. Parent
        links that form a cycle raise IRCycleError."""
        module = next((n for n in ancestors(node, include_self=True) if isinstance(n, IRModule)), None)
        return cls.for_module(module) if module is not None else None

    def get_class(self, name):
        for node in self.module.nodes:
            if isinstance(node, IRClassNode) and node.name == name:
                return node
        return None

    def has_class(self, name):
        return self.get_class(name) is not None

    def class_names(self):
        return [node.name for node in self.module.nodes if isinstance(node, IRClassNode)]
