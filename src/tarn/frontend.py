"""Builds the IR of one module from Python source, by way of the standard ``ast``.

Every node made here gets its ``source_line`` from the ast node it comes from
(blocks take the line of their first statement, clauses without a line of
their own take that of their first expression), and its ``parent`` from the
node that holds it, set as that node is filled. A construct the IR has no place for raises
UnsupportedSyntaxError instead of being dropped.
"""

import ast
import re

from tarn import ir
from tarn.bulk import run_bulk, tree_depth

BINARY_OPERATORS = {
    ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.MatMult: "@", ast.Div: "/",
    ast.Mod: "%", ast.Pow: "**", ast.LShift: "<<", ast.RShift: ">>",
    ast.BitOr: "|", ast.BitXor: "^", ast.BitAnd: "&", ast.FloorDiv: "//",
}
UNARY_OPERATORS = {ast.Invert: "~", ast.Not: "not", ast.UAdd: "+", ast.USub: "-"}
BOOLEAN_OPERATORS = {ast.And: "and", ast.Or: "or"}
COMPARISON_OPERATORS = {
    ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">",
    ast.GtE: ">=", ast.Is: "is", ast.IsNot: "is not", ast.In: "in", ast.NotIn: "not in",
}

# ast classes without an IR counterpart, with the name an error reports.
UNSUPPORTED_CONSTRUCTS = {
    "TypeAlias": "type alias statement",
}
# A source line with its ending, as the tokenizer counts lines (no form feeds).
_SOURCE_LINE = re.compile(r"[^\r\n]*(?:\r\n|\r|\n)")

# Optional ast fields the IR cannot hold; a node that fills one is refused.
_UNHELD_FIELDS = {"type_comment": "type comment", "type_params": "type parameters"}


class UnsupportedSyntaxError(SyntaxError):
    """Valid Python that the IR cannot represent; ``construct`` names it."""

    def __init__(self, construct, line, filename="<unknown>", text=None):
        super().__init__(f"{construct} is not supported", (filename, line, None, text))
        self.construct = construct


def parse_module(source, module_name="__main__", filename="<unknown>", module_path=None):
    """The IRModule of ``source``: its top-level statements in ``nodes``.

    ``filename`` names the source in errors; ``module_path`` is the file it
    comes from, when it comes from one.
    """
    tree = ast.parse(source, filename)
    module = ir.IRModule()
    module.module_full_name = module_name
    module.module_path = module_path
    module.source_line = 1
    module.nodes = run_bulk(lambda: _Builder(source, filename).statements(tree.body),
                            lambda: tree_depth(tree, ast.iter_child_nodes))
    for node in module.nodes:
        node.parent = module
    return module


class _Builder:
    def __init__(self, source, filename):
        self.source = source
        self.filename = filename
        self.lines = source.splitlines()
        self._encoded_lines = None

    # -- helpers ---------------------------------------------------------

    def unsupported(self, construct, line):
        text = self.lines[line - 1] if line and line <= len(self.lines) else None
        return UnsupportedSyntaxError(construct, line, self.filename, text)

    def new(self, ir_class, node, line=None, **fields):
        """A new IR node of ``ir_class`` for ast ``node``, filled with ``fields``."""
        line = getattr(node, "lineno", line)
        for field, construct in _UNHELD_FIELDS.items():
            if getattr(node, field, None):
                raise self.unsupported(construct, line)
        if ir_class is ir.IRName:
            result = ir_class(id=fields.pop("id"))
        elif ir_class is ir.IRConstant:
            result = ir_class(value=fields.pop("value"))
        else:
            result = ir_class()
        result.source_line = line
        for field, value in fields.items():
            setattr(result, field, value)
            # The node holding a child is its parent.
            if isinstance(value, ir.IRNode):
                value.parent = result
            elif isinstance(value, list):
                for item in value:
                    if isinstance(item, ir.IRNode):
                        item.parent = result
        return result

    def dispatch(self, node, prefix):
        name = type(node).__name__
        method = getattr(self, f"{prefix}_{name}", None)
        if method is None:
            construct = UNSUPPORTED_CONSTRUCTS.get(name, f"{name} node")
            raise self.unsupported(construct, getattr(node, "lineno", None))
        return method(node)

    def annotation(self, node):
        """The annotation's text as written in the source, or None."""
        if node is None:
            return None
        return self.segment(node) or ast.unparse(node)

    def encoded_lines(self):
        """The source lines as UTF-8, in which ast counts its columns; split once."""
        if self._encoded_lines is None:
            source = self.source if self.source.endswith(("\n", "\r")) else self.source + "\n"
            self._encoded_lines = [line.encode() for line in _SOURCE_LINE.findall(source)]
        return self._encoded_lines

    def segment(self, node):
        """The source text of ``node``; None when the node has no position."""
        if getattr(node, "end_lineno", None) is None:
            return None
        lines = self.encoded_lines()
        first, last = node.lineno - 1, node.end_lineno - 1
        if first == last:
            return lines[first][node.col_offset:node.end_col_offset].decode()
        parts = [lines[first][node.col_offset:], *lines[first + 1:last], lines[last][:node.end_col_offset]]
        return b"".join(parts).decode()

    def column(self, node):
        """The node's column in characters (ast gives it in bytes)."""
        return len(self.encoded_lines()[node.lineno - 1][:node.col_offset].decode())

    # -- blocks and statements -------------------------------------------

    def statements(self, body, in_class=False):
        return [self.statement(stmt, in_class) for stmt in body]

    def statement(self, node, in_class=False):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            return self.function(node, ir.IRMethodNode if in_class else ir.IRFunctionNode)
        return self.dispatch(node, "stmt")

    def block(self, body, in_class=False):
        return self.new(ir.IRStmtBlock, body[0], statements=self.statements(body, in_class))

    def optional_block(self, body):
        return self.block(body) if body else None

    def function(self, node, cls):
        return self.new(
            cls, node,
            name=node.name,
            decorators=self.expressions(node.decorator_list),
            params=self.parameters(node.args),
            return_type=self.annotation(node.returns),
            body=self.block(node.body),
            is_async=isinstance(node, ast.AsyncFunctionDef),
        )

    def parameters(self, args):
        positional = args.posonlyargs + args.args
        defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
        kinds = ["posonly"] * len(args.posonlyargs) + ["positional"] * len(args.args)
        params = [self.parameter(a, k, d) for a, k, d in zip(positional, kinds, defaults)]
        if args.vararg:
            params.append(self.parameter(args.vararg, "vararg", None))
        for arg, default in zip(args.kwonlyargs, args.kw_defaults):
            params.append(self.parameter(arg, "kwonly", default))
        if args.kwarg:
            params.append(self.parameter(args.kwarg, "kwarg", None))
        return params

    def parameter(self, arg, kind, default):
        return self.new(
            ir.IRParameter, arg, name=arg.arg, kind=kind,
            annotation=self.annotation(arg.annotation), default=self.expr(default),
        )

    def stmt_ClassDef(self, node):
        return self.new(
            ir.IRClassNode, node,
            name=node.name,
            decorators=self.expressions(node.decorator_list),
            bases=self.expressions(node.bases),
            keywords=self.keywords(node.keywords),
            body=self.block(node.body, in_class=True),
        )

    def stmt_Return(self, node):
        return self.new(ir.IRReturn, node, expr=self.expr(node.value))

    def stmt_Delete(self, node):
        return self.new(ir.IRDelete, node, targets=self.expressions(node.targets))

    def stmt_Assign(self, node):
        targets = node.targets
        unpacking = len(targets) == 1 and isinstance(targets[0], (ast.Tuple, ast.List))
        if unpacking:
            targets = targets[0].elts
        return self.new(
            ir.IRAssign, node, target_exprs=self.expressions(targets),
            value=self.expr(node.value), is_tuple_unpacking=unpacking,
            unpacks_as_list=unpacking and isinstance(node.targets[0], ast.List),
        )

    def stmt_AnnAssign(self, node):
        # ``(x): int`` differs from ``x: int`` (no entry in __annotations__).
        if isinstance(node.target, ast.Name) and not node.simple:
            raise self.unsupported("parenthesized annotated name", node.lineno)
        return self.new(
            ir.IRAssign, node, target_exprs=[self.expr(node.target)],
            value=self.expr(node.value), annotation=self.annotation(node.annotation),
        )

    def stmt_AugAssign(self, node):
        return self.new(
            ir.IRAugAssign, node, target=self.expr(node.target),
            op=BINARY_OPERATORS[type(node.op)], value=self.expr(node.value),
        )

    def stmt_For(self, node):
        if not _is_range_loop(node):
            return self.loop(ir.IRForEach, node)
        start, end, step = _range_bounds(self.expressions(node.iter.args))
        return self.new(
            ir.IRForRange, node, var=self.expr(node.target),
            start=start, end=end, step=step,
            body=self.block(node.body), else_body=self.optional_block(node.orelse),
        )

    def stmt_AsyncFor(self, node):
        return self.loop(ir.IRAsyncForEach, node)

    def loop(self, cls, node):
        return self.new(
            cls, node, var=self.expr(node.target), iter_expr=self.expr(node.iter),
            body=self.block(node.body), else_body=self.optional_block(node.orelse),
        )

    def stmt_While(self, node):
        return self.new(
            ir.IRWhile, node, test=self.expr(node.test),
            body=self.block(node.body), else_body=self.optional_block(node.orelse),
        )

    def stmt_If(self, node):
        return self.new(
            ir.IRIf, node, test=self.expr(node.test),
            then_body=self.block(node.body), else_body=self.optional_block(node.orelse),
        )

    def stmt_With(self, node):
        return self.with_statement(node, is_async=False)

    def stmt_AsyncWith(self, node):
        return self.with_statement(node, is_async=True)

    def with_statement(self, node, is_async):
        items = [
            self.new(
                ir.IRWithItem, item, line=item.context_expr.lineno,
                context_expr=self.expr(item.context_expr),
                optional_vars=self.expr(item.optional_vars),
            )
            for item in node.items
        ]
        return self.new(ir.IRWith, node, items=items, body=self.block(node.body), is_async=is_async)

    def stmt_Raise(self, node):
        return self.new(ir.IRRaise, node, exc=self.expr(node.exc), cause=self.expr(node.cause))

    def stmt_Try(self, node):
        return self.try_statement(ir.IRTryExcept, node)

    def stmt_TryStar(self, node):
        return self.try_statement(ir.IRTryStar, node)

    def try_statement(self, cls, node):
        handlers = [
            self.new(
                ir.IRExceptHandler, handler, type=self.expr(handler.type),
                name=handler.name, body=self.block(handler.body),
            )
            for handler in node.handlers
        ]
        return self.new(
            cls, node, body=self.block(node.body), handlers=handlers,
            orelse=self.optional_block(node.orelse),
            finalbody=self.optional_block(node.finalbody),
        )

    def stmt_Match(self, node):
        cases = [
            self.new(
                ir.IRMatchCase, case, line=case.pattern.lineno, pattern=self.pattern(case.pattern),
                guard=self.expr(case.guard), body=self.block(case.body),
            )
            for case in node.cases
        ]
        return self.new(ir.IRMatch, node, subject=self.expr(node.subject), cases=cases)

    # -- patterns ----------------------------------------------------------

    def pattern(self, node):
        return None if node is None else self.dispatch(node, "pattern")

    def patterns(self, nodes):
        return [self.pattern(node) for node in nodes]

    def pattern_MatchValue(self, node):
        return self.new(ir.IRMatchValue, node, value=self.expr(node.value))

    def pattern_MatchSingleton(self, node):
        return self.new(ir.IRMatchSingleton, node, value=node.value)

    def pattern_MatchSequence(self, node):
        return self.new(ir.IRMatchSequence, node, patterns=self.patterns(node.patterns))

    def pattern_MatchMapping(self, node):
        return self.new(
            ir.IRMatchMapping, node, keys=self.expressions(node.keys),
            patterns=self.patterns(node.patterns), rest=node.rest,
        )

    def pattern_MatchClass(self, node):
        return self.new(
            ir.IRMatchClass, node, cls=self.expr(node.cls), patterns=self.patterns(node.patterns),
            kwd_attrs=list(node.kwd_attrs), kwd_patterns=self.patterns(node.kwd_patterns),
        )

    def pattern_MatchStar(self, node):
        return self.new(ir.IRMatchStar, node, name=node.name)

    def pattern_MatchAs(self, node):
        return self.new(ir.IRMatchAs, node, pattern=self.pattern(node.pattern), name=node.name)

    def pattern_MatchOr(self, node):
        return self.new(ir.IRMatchOr, node, patterns=self.patterns(node.patterns))

    def stmt_Assert(self, node):
        return self.new(ir.IRAssert, node, test=self.expr(node.test), msg=self.expr(node.msg))

    def stmt_Import(self, node):
        return self.new(ir.IRImport, node, names=self.aliases(node.names))

    def stmt_ImportFrom(self, node):
        return self.new(
            ir.IRImportFrom, node, module=node.module,
            names=self.aliases(node.names), level=node.level or 0,
        )

    def aliases(self, names):
        return [self.new(ir.IRAlias, a, name=a.name, asname=a.asname) for a in names]

    def stmt_Global(self, node):
        return self.new(ir.IRGlobal, node, names=list(node.names))

    def stmt_Nonlocal(self, node):
        return self.new(ir.IRNonlocal, node, names=list(node.names))

    def stmt_Expr(self, node):
        return self.new(ir.IRExprStmt, node, expr=self.expr(node.value))

    def stmt_Pass(self, node):
        return self.new(ir.IRPass, node)

    def stmt_Break(self, node):
        return self.new(ir.IRBreak, node)

    def stmt_Continue(self, node):
        return self.new(ir.IRContinue, node)

    # -- expressions -----------------------------------------------------
    # The load/store/del context of names, attributes, subscripts and displays
    # follows from where they stand, so it is not kept.

    def expr(self, node):
        return None if node is None else self.dispatch(node, "expr")

    def expressions(self, nodes):
        return [self.expr(node) for node in nodes]

    def keywords(self, keywords):
        return [
            self.new(ir.IRKeyword, kw, arg=kw.arg, value=self.expr(kw.value))
            for kw in keywords
        ]

    def expr_BoolOp(self, node):
        return self.new(
            ir.IRBoolOp, node, op=BOOLEAN_OPERATORS[type(node.op)],
            values=self.expressions(node.values),
        )

    def expr_NamedExpr(self, node):
        return self.new(
            ir.IRNamedExpr, node, target=self.expr(node.target), value=self.expr(node.value)
        )

    def expr_BinOp(self, node):
        return self.new(
            ir.IRBinOp, node, left=self.expr(node.left),
            op=BINARY_OPERATORS[type(node.op)], right=self.expr(node.right),
        )

    def expr_UnaryOp(self, node):
        return self.new(
            ir.IRUnaryOp, node, op=UNARY_OPERATORS[type(node.op)],
            operand=self.expr(node.operand),
        )

    def expr_Lambda(self, node):
        return self.new(
            ir.IRLambda, node, params=self.parameters(node.args),
            body=self.expr(node.body), col_offset=self.column(node),
        )

    def expr_IfExp(self, node):
        return self.new(
            ir.IRConditional, node, test=self.expr(node.test),
            body=self.expr(node.body), orelse=self.expr(node.orelse),
        )

    def expr_Dict(self, node):
        return self.new(
            ir.IRDict, node, keys=self.expressions(node.keys),
            values=self.expressions(node.values),
        )

    def expr_Set(self, node):
        return self.new(ir.IRSet, node, elements=self.expressions(node.elts))

    def expr_List(self, node):
        return self.new(ir.IRList, node, elements=self.expressions(node.elts))

    def expr_Tuple(self, node):
        return self.new(ir.IRTuple, node, elements=self.expressions(node.elts))

    def expr_ListComp(self, node):
        return self.comprehension(ir.IRListComp, node, elt=self.expr(node.elt))

    def expr_SetComp(self, node):
        return self.comprehension(ir.IRSetComp, node, elt=self.expr(node.elt))

    def expr_GeneratorExp(self, node):
        return self.comprehension(ir.IRGeneratorExp, node, elt=self.expr(node.elt))

    def expr_DictComp(self, node):
        return self.comprehension(
            ir.IRDictComp, node, key=self.expr(node.key), value=self.expr(node.value)
        )

    def comprehension(self, cls, node, **parts):
        generators = [
            self.new(
                ir.IRComprehension, gen, line=gen.target.lineno,
                target=self.expr(gen.target), iter=self.expr(gen.iter),
                ifs=self.expressions(gen.ifs), is_async=bool(gen.is_async),
            )
            for gen in node.generators
        ]
        return self.new(cls, node, generators=generators, **parts)

    def expr_Await(self, node):
        return self.new(ir.IRAwait, node, value=self.expr(node.value))

    def expr_Yield(self, node):
        return self.new(ir.IRYield, node, value=self.expr(node.value))

    def expr_YieldFrom(self, node):
        return self.new(ir.IRYieldFrom, node, value=self.expr(node.value))

    def expr_Compare(self, node):
        return self.new(
            ir.IRCompare, node, left=self.expr(node.left),
            ops=[COMPARISON_OPERATORS[type(op)] for op in node.ops],
            comparators=self.expressions(node.comparators),
        )

    def expr_Call(self, node):
        return self.new(
            ir.IRCall, node, func=self.expr(node.func),
            args=self.expressions(node.args), keywords=self.keywords(node.keywords),
        )

    def expr_FormattedValue(self, node):
        return self.new(
            ir.IRFormattedValue, node, value=self.expr(node.value),
            conversion="" if node.conversion == -1 else chr(node.conversion),
            format_spec=self.expr(node.format_spec),
        )

    def expr_JoinedStr(self, node):
        return self.new(ir.IRFString, node, values=self.expressions(node.values))

    def expr_Constant(self, node):
        # ``kind`` only records a u"" prefix, which means nothing in Python 3.
        return self.new(ir.IRConstant, node, value=node.value)

    def expr_Attribute(self, node):
        return self.new(ir.IRAttribute, node, value=self.expr(node.value), attr=node.attr)

    def expr_Subscript(self, node):
        return self.new(
            ir.IRSubscript, node, value=self.expr(node.value), slice=self.expr(node.slice)
        )

    def expr_Slice(self, node):
        return self.new(
            ir.IRSlice, node, lower=self.expr(node.lower),
            upper=self.expr(node.upper), step=self.expr(node.step),
        )

    def expr_Starred(self, node):
        return self.new(ir.IRStarred, node, value=self.expr(node.value))

    def expr_Name(self, node):
        return self.new(ir.IRName, node, id=node.id)


def _is_range_loop(node):
    """``for name in range(a[, b[, c]])`` with plain positional bounds."""
    call = node.iter
    return (
        isinstance(node.target, ast.Name)
        and isinstance(call, ast.Call)
        and isinstance(call.func, ast.Name)
        and call.func.id == "range"
        and 1 <= len(call.args) <= 3
        and not call.keywords
        and not any(isinstance(arg, ast.Starred) for arg in call.args)
    )


def _range_bounds(args):
    """(start, end, step) of ``range(*args)``; the ones not given are None."""
    if len(args) == 1:
        return None, args[0], None
    return (args + [None])[:3]
