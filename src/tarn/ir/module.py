"""The IR module: the top-level statements of one source module and the
services the C++ side uses (include registration, type registry)."""

from tarn.ir.base import IRNode


class IRModule(IRNode):
    node_type = "module"
    _child_fields = ("nodes",)

    def __init__(self):
        super().__init__()
        self.nodes = []
        self.module_path = None
        self.module_full_name = None
        self.includes = []

    def require_include(self, header):
        """Record one C++ header; each header is kept once, in first-use order."""
        if header not in self.includes:
            self.includes.append(header)

    def require_includes(self, headers):
        for header in headers or ():
            self.require_include(header)

    def get_registry(self):
        """The type registry of this module (classes it defines)."""
        from tarn.types.type_system import TypeRegistry

        return TypeRegistry.for_module(self)
