"""Methods. A method is a function to every pass, so the class derives from
IRFunctionNode; a test that needs a separate hierarchy defines its own class."""

from tarn.ir.declarations.function import IRFunctionNode


class IRMethodNode(IRFunctionNode):
    node_type = "method"
