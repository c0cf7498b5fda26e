"""Functions and their parameters.

``return_type`` and a parameter's ``annotation`` are annotation texts as written
(or None); ``decorators`` are expressions. A parameter's ``kind`` is one of
"posonly", "positional", "vararg", "kwonly", "kwarg".
"""

from tarn.ir.base import IRNode


class IRParameter(IRNode):
    node_type = "parameter"
    _child_fields = ("default",)

    def __init__(self):
        super().__init__()
        self.name = None
        self.annotation = None
        self.default = None
        self.kind = "positional"


class IRFunctionNode(IRNode):
    node_type = "function"
    _child_fields = ("decorators", "params", "body")

    def __init__(self):
        super().__init__()
        self.name = None
        self.params = []
        self.body = None
        self.return_type = None
        self.decorators = []
        self.is_async = False
        self.symbol_cache_invalidations = 0

    def invalidate_symbol_cache(self):
        """Drop the symbol tables of this function and of the scopes inside
        it, after the body was rewritten; the calls are counted for tests."""
        from tarn.ir.symbols import invalidate_scope

        self.symbol_cache_invalidations += 1
        invalidate_scope(self)

    def get_cpp_return_type(self):
        """The C++ return type text, or None when it cannot be worked out."""
        from tarn.types.type_system import cpp_return_type_of

        return cpp_return_type_of(self)
