"""All statement classes."""

from tarn.ir.statements.assignment import IRAssign, IRAugAssign
from tarn.ir.statements.base import IRStmt, IRStmtBlock
from tarn.ir.statements.control import (
    IRAsyncForEach,
    IRBreak,
    IRContinue,
    IRForEach,
    IRForRange,
    IRIf,
    IRWhile,
    IRWith,
    IRWithItem,
)
from tarn.ir.statements.exceptions import IRExceptHandler, IRTryExcept, IRTryStar
from tarn.ir.statements.match import (
    IRMatch,
    IRMatchAs,
    IRMatchCase,
    IRMatchClass,
    IRMatchMapping,
    IRMatchOr,
    IRMatchSequence,
    IRMatchSingleton,
    IRMatchStar,
    IRMatchValue,
    IRPattern,
)
from tarn.ir.statements.simple import (
    IRAlias,
    IRAssert,
    IRDelete,
    IRExprStmt,
    IRGlobal,
    IRImport,
    IRImportFrom,
    IRNonlocal,
    IRPass,
    IRRaise,
    IRReturn,
)

__all__ = [name for name in dir() if name.startswith("IR")]
