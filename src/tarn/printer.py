"""Prints IR back as Python source, by way of the standard ``ast``.

It takes IR from the frontend as well as IR that passes build bare (no
``parent``, no ``source_line``). A field the output cannot do without that is
missing, or holds the wrong kind of value, raises IRPrintError naming the node
and the field. An empty block where Python needs one prints as ``pass``.
"""

import ast

from tarn import ir
from tarn.bulk import run_bulk, tree_depth
from tarn.frontend import (
    BINARY_OPERATORS,
    BOOLEAN_OPERATORS,
    COMPARISON_OPERATORS,
    UNARY_OPERATORS,
)

_BINARY = {text: cls for cls, text in BINARY_OPERATORS.items()}
_UNARY = {text: cls for cls, text in UNARY_OPERATORS.items()}
_BOOLEAN = {text: cls for cls, text in BOOLEAN_OPERATORS.items()}
_COMPARISON = {text: cls for cls, text in COMPARISON_OPERATORS.items()}
_CONVERSIONS = {"": -1, "s": ord("s"), "r": ord("r"), "a": ord("a")}
_PARAMETER_KINDS = ("posonly", "positional", "vararg", "kwonly", "kwarg")
_CONSTANT_TYPES = (int, float, complex, str, bytes, bool, type(None), type(...))


class IRPrintError(ValueError):
    """The IR handed to the printer cannot be printed as Python."""


def to_source(node):
    """Python source for a module, function, statement, statement list or expression."""
    return run_bulk(lambda: _to_source(node), lambda: tree_depth(node, _children))


def _children(node):
    if isinstance(node, list):
        return node
    return node.get_child_nodes() if isinstance(node, ir.IRNode) else ()


def _to_source(node):
    printer = _Printer()
    if isinstance(node, ir.IRExpr):
        return ast.unparse(printer.expr(node, None, "expression"))
    if isinstance(node, ir.IRModule):
        body = printer.statements(node.nodes, node, "nodes")
    elif isinstance(node, ir.IRStmtBlock):
        body = printer.statements(node.statements, node, "statements")
    elif isinstance(node, list):
        body = printer.statements(node, None, "statement list")
    else:
        body = [printer.statement(node, None, "statement")]
    # ast.unparse reads no other source position, so the nodes carry none.
    text = ast.unparse(ast.Module(body=body, type_ignores=[]))
    return text + "\n" if text else text


def _where(node, field):
    """Where a field stands, for a message: the node's class, field and line
    (``node`` None: the field text alone)."""
    if node is None:
        return field
    line = getattr(node, "source_line", None)
    return f"{type(node).__name__}.{field}" + (f" (line {line})" if line is not None else "")


# (prefix, class) -> the name of the printer method for it, or None.
_HANDLER_NAMES = {}


def _handler(printer, prefix, value):
    """The method for ``value``'s class or its nearest base that has one."""
    key = (prefix, type(value))
    name = _HANDLER_NAMES.get(key, "")
    if name == "":
        candidates = (f"{prefix}_{cls.__name__}" for cls in type(value).__mro__)
        name = _HANDLER_NAMES[key] = next((n for n in candidates if hasattr(printer, n)), None)
    return getattr(printer, name) if name else None


def _set_context(target, ctx):
    """Give a target and the parts it unpacks into the store or del context."""
    if isinstance(target, (ast.Name, ast.Attribute, ast.Subscript)):
        target.ctx = ctx
    elif isinstance(target, ast.Starred):
        target.ctx = ctx
        _set_context(target.value, ctx)
    elif isinstance(target, (ast.Tuple, ast.List)):
        target.ctx = ctx
        for element in target.elts:
            _set_context(element, ctx)
    return target


class _Printer:
    # -- field access ----------------------------------------------------

    def required(self, node, field):
        value = getattr(node, field, None)
        if value is None:
            raise IRPrintError(f"{_where(node, field)} is missing")
        return value

    def text(self, node, field, optional=False):
        value = getattr(node, field, None)
        if value is None and optional:
            return None
        if not isinstance(value, str) or not value:
            raise IRPrintError(f"{_where(node, field)} must be a non-empty text, not {value!r}")
        return value

    def operator(self, table, node, field, text):
        if text not in table:
            raise IRPrintError(f"{_where(node, field)} holds unknown operator {text!r}")
        return table[text]()

    def annotation(self, node, field):
        """The annotation text as an expression. It is parsed in parentheses,
        so text that spans lines or is a ``yield`` reads as it did in place;
        a leading ``*`` (``*args: *Ts``) stars the rest."""
        text = self.text(node, field, optional=True)
        if text is None:
            return None
        body = text.strip()
        starred = body.startswith("*")
        try:
            expression = ast.parse(f"({body[1:] if starred else body}\n)", mode="eval").body
        except SyntaxError as error:
            raise IRPrintError(f"{_where(node, field)} is no expression: {text!r}") from error
        return ast.Starred(value=expression, ctx=ast.Load()) if starred else expression

    # -- expressions -----------------------------------------------------

    def dispatch(self, prefix, base, noun, value, owner, field):
        """``value``, which ``owner`` holds as ``field``, through the method of
        ``prefix`` for its class; anything but a ``base`` is no ``noun``."""
        method = _handler(self, prefix, value) if isinstance(value, base) else None
        if method is None:
            raise IRPrintError(f"{_where(owner, field)} holds {type(value).__name__}, not {noun}")
        return method(value)

    def listed(self, owner, field, values):
        if not isinstance(values, list):
            raise IRPrintError(f"{_where(owner, field)} must be a list, not {values!r}")
        return values

    def expr(self, value, owner, field):
        """``value``, which ``owner`` holds as ``field``, as an ast expression."""
        return self.dispatch("expr", ir.IRNode, "an expression", value, owner, field)

    def field(self, node, field):
        return self.expr(self.required(node, field), node, field)

    def optional(self, node, field):
        value = getattr(node, field, None)
        return None if value is None else self.expr(value, node, field)

    def items(self, node, field):
        return [self.expr(v, node, field) for v in self.listed(node, field, getattr(node, field, None))]

    def target(self, node, field, ctx=None):
        return _set_context(self.field(node, field), ctx or ast.Store())

    def targets(self, node, field, ctx=None):
        return [_set_context(t, ctx or ast.Store()) for t in self.items(node, field)]

    def expr_IRName(self, node):
        return ast.Name(id=self.text(node, "id"), ctx=ast.Load())

    def expr_IRConstant(self, node):
        if not isinstance(node.value, _CONSTANT_TYPES):
            raise IRPrintError(f"{_where(node, 'value')} holds {type(node.value).__name__}")
        return ast.Constant(value=node.value)

    def expr_IRAttribute(self, node):
        return ast.Attribute(value=self.field(node, "value"), attr=self.text(node, "attr"), ctx=ast.Load())

    def expr_IRSubscript(self, node):
        return ast.Subscript(value=self.field(node, "value"), slice=self.field(node, "slice"), ctx=ast.Load())

    def expr_IRSlice(self, node):
        return ast.Slice(
            lower=self.optional(node, "lower"), upper=self.optional(node, "upper"),
            step=self.optional(node, "step"),
        )

    def expr_IRStarred(self, node):
        return ast.Starred(value=self.field(node, "value"), ctx=ast.Load())

    def expr_IRAwait(self, node):
        return ast.Await(value=self.field(node, "value"))

    def expr_IRYield(self, node):
        return ast.Yield(value=self.optional(node, "value"))

    def expr_IRYieldFrom(self, node):
        return ast.YieldFrom(value=self.field(node, "value"))

    def expr_IRNamedExpr(self, node):
        return ast.NamedExpr(target=self.target(node, "target"), value=self.field(node, "value"))

    def expr_IRBinOp(self, node):
        return ast.BinOp(
            left=self.field(node, "left"), right=self.field(node, "right"),
            op=self.operator(_BINARY, node, "op", node.op),
        )

    def expr_IRUnaryOp(self, node):
        return ast.UnaryOp(
            op=self.operator(_UNARY, node, "op", node.op), operand=self.field(node, "operand")
        )

    def expr_IRBoolOp(self, node):
        values = self.items(node, "values")
        if len(values) < 2:
            raise IRPrintError(f"{_where(node, 'values')} needs two operands or more")
        return ast.BoolOp(op=self.operator(_BOOLEAN, node, "op", node.op), values=values)

    def expr_IRCompare(self, node):
        comparators = self.items(node, "comparators")
        ops = list(node.ops or [])
        if not comparators or len(ops) != len(comparators):
            raise IRPrintError(f"{_where(node, 'ops')} must pair up with the comparators")
        return ast.Compare(
            left=self.field(node, "left"), comparators=comparators,
            ops=[self.operator(_COMPARISON, node, "ops", op) for op in ops],
        )

    def expr_IRConditional(self, node):
        return ast.IfExp(
            test=self.field(node, "test"), body=self.field(node, "body"),
            orelse=self.field(node, "orelse"),
        )

    def expr_IRCall(self, node):
        return ast.Call(
            func=self.field(node, "func"), args=self.items(node, "args"),
            keywords=self.keywords(node, "keywords"),
        )

    def keywords(self, node, field):
        keywords = getattr(node, field, None) or []
        for i, keyword in enumerate(keywords):
            if not isinstance(keyword, ir.IRKeyword):
                raise IRPrintError(f"{_where(node, f'{field}[{i}]')} is no IRKeyword")
        return [
            ast.keyword(arg=self.text(k, "arg", optional=True), value=self.field(k, "value"))
            for k in keywords
        ]

    def expr_IRList(self, node):
        return ast.List(elts=self.items(node, "elements"), ctx=ast.Load())

    def expr_IRTuple(self, node):
        return ast.Tuple(elts=self.items(node, "elements"), ctx=ast.Load())

    def expr_IRSet(self, node):
        # An empty one prints as ``{*()}``, which needs no lookup of ``set``.
        return ast.Set(elts=self.items(node, "elements"))

    def expr_IRDict(self, node):
        keys, values = node.keys, self.items(node, "values")
        if not isinstance(keys, list) or len(keys) != len(values):
            raise IRPrintError(f"{_where(node, 'keys')} must pair up with the values")
        return ast.Dict(
            keys=[None if k is None else self.expr(k, node, "keys") for k in keys],
            values=values,
        )

    def expr_IRListComp(self, node):
        return ast.ListComp(elt=self.field(node, "elt"), generators=self.generators(node))

    def expr_IRSetComp(self, node):
        return ast.SetComp(elt=self.field(node, "elt"), generators=self.generators(node))

    def expr_IRGeneratorExp(self, node):
        return ast.GeneratorExp(elt=self.field(node, "elt"), generators=self.generators(node))

    def expr_IRDictComp(self, node):
        return ast.DictComp(
            key=self.field(node, "key"), value=self.field(node, "value"),
            generators=self.generators(node),
        )

    def generators(self, node):
        generators = getattr(node, "generators", None)
        if not generators:
            raise IRPrintError(f"{_where(node, 'generators')} is missing")
        return [
            ast.comprehension(
                target=self.target(gen, "target"), iter=self.field(gen, "iter"),
                ifs=self.items(gen, "ifs"), is_async=int(bool(gen.is_async)),
            )
            for gen in generators
        ]

    def expr_IRLambda(self, node):
        for param in node.params or []:
            if getattr(param, "annotation", None) is not None:
                raise IRPrintError(f"{_where(param, 'annotation')}: lambda parameters take none")
        return ast.Lambda(args=self.arguments(node), body=self.field(node, "body"))

    def expr_IRFString(self, node):
        return ast.JoinedStr(values=[self.fstring_part(node, i, v) for i, v in enumerate(node.values)])

    def fstring_part(self, node, index, value):
        if isinstance(value, ir.IRConstant) and isinstance(value.value, str):
            return ast.Constant(value=value.value)
        if isinstance(value, ir.IRFormattedValue):
            return self.formatted_value(value)
        raise IRPrintError(f"{_where(node, 'values')}[{index}] is no text or formatted field")

    def formatted_value(self, node):
        if node.conversion not in _CONVERSIONS:
            raise IRPrintError(f"{_where(node, 'conversion')} holds {node.conversion!r}")
        spec = node.format_spec
        if spec is not None and not isinstance(spec, ir.IRFString):
            raise IRPrintError(f"{_where(node, 'format_spec')} is no IRFString")
        return ast.FormattedValue(
            value=self.field(node, "value"), conversion=_CONVERSIONS[node.conversion],
            format_spec=None if spec is None else self.expr_IRFString(spec),
        )

    # -- parameters ------------------------------------------------------

    def arguments(self, node):
        params = getattr(node, "params", None) or []
        groups = {kind: [] for kind in _PARAMETER_KINDS}
        last = 0
        for param in params:
            kind = getattr(param, "kind", None)
            if kind not in groups or _PARAMETER_KINDS.index(kind) < last:
                raise IRPrintError(f"{_where(param, 'kind')} {kind!r} is out of place")
            last = _PARAMETER_KINDS.index(kind)
            groups[kind].append(param)
        for kind in ("vararg", "kwarg"):
            if len(groups[kind]) > 1:
                raise IRPrintError(f"{_where(node, 'params')} holds more than one {kind}")
        positional = groups["posonly"] + groups["positional"]
        return ast.arguments(
            posonlyargs=[self.arg(p) for p in groups["posonly"]],
            args=[self.arg(p) for p in groups["positional"]],
            vararg=self.arg(groups["vararg"][0]) if groups["vararg"] else None,
            kwonlyargs=[self.arg(p) for p in groups["kwonly"]],
            kw_defaults=[self.optional(p, "default") for p in groups["kwonly"]],
            kwarg=self.arg(groups["kwarg"][0]) if groups["kwarg"] else None,
            defaults=self.positional_defaults(positional),
        )

    def positional_defaults(self, params):
        defaults = [self.optional(p, "default") for p in params]
        while defaults and defaults[0] is None:
            defaults.pop(0)
        if None in defaults:
            param = params[len(params) - len(defaults) + defaults.index(None)]
            raise IRPrintError(f"{_where(param, 'default')} is missing after a default")
        return defaults

    def arg(self, param):
        return ast.arg(arg=self.text(param, "name"), annotation=self.annotation(param, "annotation"))

    # -- statements ------------------------------------------------------

    def statement(self, value, owner, field):
        statement = self.dispatch("stmt", ir.IRNode, "a statement", value, owner, field)
        statement.lineno = 1  # ast.unparse looks up type comments by line
        return statement

    def statements(self, values, owner, field):
        """The statements in ``values``, which ``owner`` (or None) holds as ``field``."""
        return [self.statement(v, owner, field) for v in self.listed(owner, field, values)]

    def body(self, node, field):
        """A block Python requires: a missing one is an error, an empty one is ``pass``."""
        return self.block(node, field, required=True) or [ast.Pass()]

    def block(self, node, field, required=False):
        block = getattr(node, field, None)
        if block is None:
            if required:
                raise IRPrintError(f"{_where(node, field)} is missing")
            return []
        if not isinstance(block, ir.IRStmtBlock):
            raise IRPrintError(f"{_where(node, field)} holds {block!r}, not an IRStmtBlock")
        return self.statements(block.statements, block, "statements")

    def stmt_IRFunctionNode(self, node):
        cls = ast.AsyncFunctionDef if node.is_async else ast.FunctionDef
        return cls(
            name=self.text(node, "name"), args=self.arguments(node),
            body=self.body(node, "body"), decorator_list=self.items(node, "decorators"),
            returns=self.annotation(node, "return_type"),
        )

    def stmt_IRClassNode(self, node):
        return ast.ClassDef(
            name=self.text(node, "name"), bases=self.items(node, "bases"),
            keywords=self.keywords(node, "keywords"), body=self.body(node, "body"),
            decorator_list=self.items(node, "decorators"),
        )

    def stmt_IRExprStmt(self, node):
        return ast.Expr(value=self.field(node, "expr"))

    def stmt_IRReturn(self, node):
        return ast.Return(value=self.optional(node, "expr"))

    def stmt_IRAssign(self, node):
        targets = self.targets(node, "target_exprs")
        value = self.optional(node, "value")
        if node.annotation is not None:
            return self.annotated_assign(node, targets, value)
        if value is None:
            raise IRPrintError(f"{_where(node, 'value')} is missing")
        if node.is_tuple_unpacking:
            form = ast.List if getattr(node, "unpacks_as_list", False) else ast.Tuple
            return ast.Assign(targets=[form(elts=targets, ctx=ast.Store())], value=value)
        if not targets:
            raise IRPrintError(f"{_where(node, 'target_exprs')} is empty")
        return ast.Assign(targets=targets, value=value)

    def annotated_assign(self, node, targets, value):
        if len(targets) != 1 or node.is_tuple_unpacking:
            raise IRPrintError(f"{_where(node, 'annotation')} needs exactly one plain target")
        return ast.AnnAssign(
            target=targets[0], annotation=self.annotation(node, "annotation"),
            value=value, simple=int(isinstance(targets[0], ast.Name)),
        )

    def stmt_IRAugAssign(self, node):
        return ast.AugAssign(
            target=self.target(node, "target"), value=self.field(node, "value"),
            op=self.operator(_BINARY, node, "op", node.op),
        )

    def stmt_IRDelete(self, node):
        targets = self.targets(node, "targets", ast.Del())
        if not targets:
            raise IRPrintError(f"{_where(node, 'targets')} is empty")
        return ast.Delete(targets=targets)

    def stmt_IRIf(self, node):
        return ast.If(
            test=self.field(node, "test"), body=self.body(node, "then_body"),
            orelse=self.block(node, "else_body"),
        )

    def stmt_IRWhile(self, node):
        return ast.While(
            test=self.field(node, "test"), body=self.body(node, "body"),
            orelse=self.block(node, "else_body"),
        )

    def stmt_IRForRange(self, node):
        start, end, step = (self.optional(node, f) for f in ("start", "end", "step"))
        if end is None:
            raise IRPrintError(f"{_where(node, 'end')} is missing")
        if step is not None and start is None:
            start = ast.Constant(value=0)
        bounds = [b for b in (start, end, step) if b is not None]
        call = ast.Call(func=ast.Name(id="range", ctx=ast.Load()), args=bounds, keywords=[])
        return ast.For(
            target=self.target(node, "var"), iter=call, body=self.body(node, "body"),
            orelse=self.block(node, "else_body"),
        )

    def stmt_IRForEach(self, node):
        return self.loop(ast.For, node)

    def stmt_IRAsyncForEach(self, node):
        return self.loop(ast.AsyncFor, node)

    def loop(self, cls, node):
        return cls(
            target=self.target(node, "var"), iter=self.field(node, "iter_expr"),
            body=self.body(node, "body"), orelse=self.block(node, "else_body"),
        )

    def stmt_IRWith(self, node):
        items = [
            ast.withitem(
                context_expr=self.field(item, "context_expr"),
                optional_vars=None if item.optional_vars is None else self.target(item, "optional_vars"),
            )
            for item in node.items or []
        ]
        if not items:
            raise IRPrintError(f"{_where(node, 'items')} is empty")
        cls = ast.AsyncWith if node.is_async else ast.With
        return cls(items=items, body=self.body(node, "body"))

    def stmt_IRTryExcept(self, node):
        handlers = [self.handler(h) for h in node.handlers or []]
        finalbody = self.block(node, "finalbody")
        if not handlers and not finalbody:
            raise IRPrintError(f"{_where(node, 'handlers')}: a try needs handlers or a finally block")
        orelse = self.block(node, "orelse")
        if orelse and not handlers:
            raise IRPrintError(f"{_where(node, 'orelse')}: an else block needs handlers")
        return ast.Try(body=self.body(node, "body"), handlers=handlers, orelse=orelse, finalbody=finalbody)

    def stmt_IRTryStar(self, node):
        handlers = [self.handler(h) for h in node.handlers or []]
        if not handlers:
            raise IRPrintError(f"{_where(node, 'handlers')}: a try with except* needs handlers")
        for handler in handlers:
            if handler.type is None:
                raise IRPrintError(f"{_where(node, 'handlers')}: an except* handler needs an exception type")
        return ast.TryStar(
            body=self.body(node, "body"), handlers=handlers,
            orelse=self.block(node, "orelse"), finalbody=self.block(node, "finalbody"),
        )

    def handler(self, node):
        kind = self.optional(node, "type")
        name = self.text(node, "name", optional=True)
        if name is not None and kind is None:
            raise IRPrintError(f"{_where(node, 'name')} needs an exception type")
        return ast.ExceptHandler(type=kind, name=name, body=self.body(node, "body"))

    def stmt_IRRaise(self, node):
        exc, cause = self.optional(node, "exc"), self.optional(node, "cause")
        if cause is not None and exc is None:
            raise IRPrintError(f"{_where(node, 'cause')} needs an exception")
        return ast.Raise(exc=exc, cause=cause)

    def stmt_IRAssert(self, node):
        return ast.Assert(test=self.field(node, "test"), msg=self.optional(node, "msg"))

    def stmt_IRImport(self, node):
        return ast.Import(names=self.aliases(node))

    def stmt_IRImportFrom(self, node):
        module = self.text(node, "module", optional=True)
        level = node.level or 0
        if module is None and not level:
            raise IRPrintError(f"{_where(node, 'module')} is missing")
        return ast.ImportFrom(module=module, names=self.aliases(node), level=level)

    def aliases(self, node):
        aliases = node.names or []
        if not aliases:
            raise IRPrintError(f"{_where(node, 'names')} is empty")
        return [
            ast.alias(name=self.text(a, "name"), asname=self.text(a, "asname", optional=True))
            for a in aliases
        ]

    def stmt_IRGlobal(self, node):
        return ast.Global(names=self.names(node))

    def stmt_IRNonlocal(self, node):
        return ast.Nonlocal(names=self.names(node))

    def names(self, node):
        names = list(node.names or [])
        if not names or not all(isinstance(n, str) and n for n in names):
            raise IRPrintError(f"{_where(node, 'names')} must be non-empty texts")
        return names

    def stmt_IRMatch(self, node):
        cases = getattr(node, "cases", None)
        if not cases:
            raise IRPrintError(f"{_where(node, 'cases')} is empty")
        return ast.Match(subject=self.field(node, "subject"), cases=[self.case(c) for c in cases])

    def case(self, node):
        return ast.match_case(
            pattern=self.pattern(node, "pattern"), guard=self.optional(node, "guard"),
            body=self.body(node, "body"),
        )

    # -- patterns ----------------------------------------------------------

    def pattern(self, node, field):
        return self.pattern_of(self.required(node, field), node, field)

    def patterns(self, node, field):
        return [self.pattern_of(v, node, field) for v in self.listed(node, field, getattr(node, field, None))]

    def pattern_of(self, value, node, field):
        return self.dispatch("pattern", ir.IRPattern, "a pattern", value, node, field)

    def pattern_IRMatchValue(self, node):
        return ast.MatchValue(value=self.field(node, "value"))

    def pattern_IRMatchSingleton(self, node):
        if node.value not in (None, True, False):
            raise IRPrintError(f"{_where(node, 'value')} holds {node.value!r}")
        return ast.MatchSingleton(value=node.value)

    def pattern_IRMatchSequence(self, node):
        return ast.MatchSequence(patterns=self.patterns(node, "patterns"))

    def pattern_IRMatchMapping(self, node):
        keys, patterns = self.items(node, "keys"), self.patterns(node, "patterns")
        if len(keys) != len(patterns):
            raise IRPrintError(f"{_where(node, 'keys')} must pair up with the patterns")
        return ast.MatchMapping(keys=keys, patterns=patterns, rest=self.text(node, "rest", optional=True))

    def pattern_IRMatchClass(self, node):
        attrs, patterns = list(node.kwd_attrs or []), self.patterns(node, "kwd_patterns")
        if len(attrs) != len(patterns) or not all(isinstance(a, str) and a for a in attrs):
            raise IRPrintError(f"{_where(node, 'kwd_attrs')} must pair up with the keyword patterns")
        return ast.MatchClass(
            cls=self.field(node, "cls"), patterns=self.patterns(node, "patterns"),
            kwd_attrs=attrs, kwd_patterns=patterns,
        )

    def pattern_IRMatchStar(self, node):
        return ast.MatchStar(name=self.text(node, "name", optional=True))

    def pattern_IRMatchAs(self, node):
        pattern = None if node.pattern is None else self.pattern(node, "pattern")
        name = self.text(node, "name", optional=True)
        if pattern is not None and name is None:
            raise IRPrintError(f"{_where(node, 'name')} is missing after a pattern")
        return ast.MatchAs(pattern=pattern, name=name)

    def pattern_IRMatchOr(self, node):
        patterns = self.patterns(node, "patterns")
        if len(patterns) < 2:
            raise IRPrintError(f"{_where(node, 'patterns')} needs two alternatives or more")
        return ast.MatchOr(patterns=patterns)

    def stmt_IRPass(self, node):
        return ast.Pass()

    def stmt_IRBreak(self, node):
        return ast.Break()

    def stmt_IRContinue(self, node):
        return ast.Continue()
