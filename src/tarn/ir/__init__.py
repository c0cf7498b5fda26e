"""The IR of one Python module: a tree of plain Python node objects.

This package is a stand-in for the host compiler's IR, written for testing the
native passes; it models what they rely on and little more.
"""

from tarn.ir.base import IRNode
from tarn.ir.declarations import IRClassNode, IRFunctionNode, IRMethodNode, IRParameter
from tarn.ir.expressions import *  # noqa: F401,F403
from tarn.ir.module import IRModule
from tarn.ir.statements import *  # noqa: F401,F403
