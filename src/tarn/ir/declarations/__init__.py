"""Declarations: functions, methods, parameters and classes."""

from tarn.ir.declarations.class_def import IRClassNode
from tarn.ir.declarations.function import IRFunctionNode, IRParameter
from tarn.ir.declarations.method import IRMethodNode

__all__ = ["IRClassNode", "IRFunctionNode", "IRMethodNode", "IRParameter"]
