"""All expression classes."""

from tarn.ir.expressions.access import IRAttribute, IRSlice, IRSubscript
from tarn.ir.expressions.await_expr import IRAwait
from tarn.ir.expressions.base import IRExpr
from tarn.ir.expressions.basic import IRConstant, IRName
from tarn.ir.expressions.call import IRCall, IRKeyword
from tarn.ir.expressions.comprehension import (
    IRComprehension,
    IRDictComp,
    IRGeneratorExp,
    IRListComp,
    IRSetComp,
)
from tarn.ir.expressions.control import IRConditional
from tarn.ir.expressions.lambda_expr import IRLambda
from tarn.ir.expressions.literals import IRDict, IRList, IRSet, IRTuple
from tarn.ir.expressions.misc import (
    IRFormattedValue,
    IRFString,
    IRNamedExpr,
    IRStarred,
    IRYield,
    IRYieldFrom,
)
from tarn.ir.expressions.operators import IRBinOp, IRBoolOp, IRCompare, IRUnaryOp

__all__ = [name for name in dir() if name.startswith("IR")]
