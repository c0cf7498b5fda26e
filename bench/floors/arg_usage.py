"""The floor of the parameter usage pass: the host calls that its walk and its
rules cannot avoid, issued from a plain Python loop.

Why each kind of call is made, and no more often:

- `get_child_nodes`: the walk from the module's top level to the functions it
  analyses, and within a body wherever the walk knows no member to read: a
  statement outside the dispatched kinds (a try, a with, a raise, a nested
  definition, a block reached through one of them) and an expression other
  than a name, a call, an attribute access or `:=`. The elements of a tuple
  or list target are read from its `elements`, a starred target's from its
  `value`: a target is no expression to walk.
- `get_target_exprs`: once per assignment that has a value. The targets of
  an assignment are its own to give, and the rule reads every one of them (a
  tuple target rebinds its names, each target may become an alias).
- `get_extension_param`: once per parameter that reaches the declared-strategy
  step of the type rule, which names that method for "inferred_type": one
  with a base type text that is no reference already, neither rebound nor
  mutated (those are answered first). Every other extension parameter, the
  inferred type that tells whether `p += v` may change p in place included,
  is read from the `extension_params` mapping itself.
- `lookup_symbol` of a parameter: once per such parameter whose inferred type
  declares no `pass_by`. Which parameters those are is taken from the usage
  figures of a run of the pass over a twin of the module.
- `lookup_symbol` of a function: once per name and function where the alias
  rules must know whether the name is the built-in: a callee named `list`,
  `sorted`, `next`, `getattr`, `copy` and the like in a value whose aliases
  the rules follow (an assignment's value, a loop's iterable, the receiver
  of a method call, a chain stored through), and a call of `setattr` or
  `delattr` wherever the walk meets it. Which names those are is worked out
  beforehand from the twin by the same rules (`_BuiltinNames`), asking the
  twin's lookup where an answer decides what the rules follow next.
- Nothing else: the built-in table is a plain mapping, read without a call
  (the mutating rule's answers only decide the usage figures, which decide
  the lookups above).
"""

from tarn.ir import (
    IRAssign,
    IRAttribute,
    IRAugAssign,
    IRCall,
    IRExprStmt,
    IRForEach,
    IRForRange,
    IRFunctionNode,
    IRIf,
    IRName,
    IRNode,
    IRReturn,
    IRWhile,
)
from tarn.ir.expressions import (
    IRBoolOp,
    IRConditional,
    IRDict,
    IRDictComp,
    IRGeneratorExp,
    IRList,
    IRListComp,
    IRNamedExpr,
    IRSet,
    IRSetComp,
    IRStarred,
    IRSubscript,
    IRTuple,
)
from tarn.ir.expressions.base import IRExpr
from tarn.ir.expressions.comprehension import IRComprehension
from tarn.ir.statements import IRAlias, IRAsyncForEach, IRDelete, IRWithItem
from tarn.pipeline import compile_module
from tarn.types.symbol_meta import SymbolKind

CONTROL_FLOW = (IRForEach, IRForRange, IRIf, IRWhile, IRAsyncForEach)
CONTROL_MEMBERS = ("body", "then_body", "else_body", "iter_expr", "start", "end", "step")
CHAIN = (IRAttribute, IRSubscript)
TYPE_PARAM_KINDS = [SymbolKind.TYPE_PARAM]
NO_RULE, TYPE_READ, TYPE_LOOKUP = 0, 1, 2  # what the type rule asks of a parameter


def prepare(pass_module, source, stage):
    """Runs the pass over a twin of the module to learn which parameters the
    type rule reaches, and works out on the twin which names the alias rules
    ask each function about; gives ``bind(module)``, which gives the floor's
    action over a module prepared for the pass."""
    twin = compile_module(source, stop_before=stage)
    builtins = [_BuiltinNames(func).names() for func in analysed_functions(twin)]
    pass_module.ArgUsagePass().run(twin, None)
    rules = [tuple(_type_rule_needs(param) for param in func.params) for func in analysed_functions(twin)]
    return lambda module: lambda: arg_usage_floor(module, rules, builtins)


def _type_rule_needs(param):
    ext = param.extension_params
    base = ext.get("cpp_type")
    if not base or base.rstrip().endswith("&"):
        return NO_RULE
    stats = ext["usage_stats"]
    if stats["is_mutated"] or stats["is_modified"]:
        return NO_RULE
    type_info = ext.get("inferred_type")
    return TYPE_LOOKUP if type_info and not getattr(type_info, "pass_by", None) else TYPE_READ


def analysed_functions(module):
    """The functions that the module's top level leads to through no other
    function, in the order the pass analyses them."""
    stack = list(reversed(module.get_child_nodes()))
    while stack:
        node = stack.pop()
        if isinstance(node, IRFunctionNode):
            yield node
        else:
            stack.extend(reversed(node.get_child_nodes()))


def arg_usage_floor(module, rules, builtins):
    for func, needs, names in zip(analysed_functions(module), rules, builtins):
        _walk_body(func)
        for name in names:
            func.lookup_symbol(name)
        for param, need in zip(func.params, needs):
            ext = param.extension_params
            base = ext.get("cpp_type")
            if not base:
                continue
            if need:
                type_info = param.get_extension_param("inferred_type")
                if need == TYPE_LOOKUP:
                    param.lookup_symbol(type_info.name, symbol_kinds=TYPE_PARAM_KINDS)
            ext["optimized_cpp_type"] = base
            ext["usage_stats"] = {"is_read": False, "is_modified": False, "is_mutated": False,
                                  "read_count": 0, "modification_count": 0}


def _walk_body(func, stack=None):
    """Every node of the body that the usage walk reaches, with the calls it
    makes there: (node, True) for a statement, (node, False) for an expression."""
    if stack is None:
        stack = [(stmt, True) for stmt in getattr(func.body, "statements", ())]
    while stack:
        node, is_statement = stack.pop()
        if node is None:
            continue
        if is_statement:
            _statement(node, stack)
        else:
            _expression(node, stack)


def _statement(node, stack):
    if isinstance(node, IRAssign):
        value = node.value
        if value is not None:
            for target in node.get_target_exprs():
                _bind(target, stack)
            stack.append((value, False))
    elif isinstance(node, IRAugAssign):
        target = node.target
        if isinstance(target, CHAIN):
            _chain_operands(target, stack)
        stack.append((node.value, False))
    elif isinstance(node, IRExprStmt):
        stack.append((node.expr, False))
    elif isinstance(node, IRReturn):
        stack.append((node.expr, False))
    elif isinstance(node, CONTROL_FLOW):
        stack.append((getattr(node, "test", None), False))
        _bind(getattr(node, "var", None), stack)
        for member in CONTROL_MEMBERS:
            value = getattr(node, member, None)
            if value is None:
                continue
            statements = getattr(value, "statements", None)
            if statements is not None:
                stack.extend((stmt, True) for stmt in statements)
            elif isinstance(value, IRNode):
                stack.append((value, False))
    elif isinstance(node, IRWithItem):
        stack.append((node.context_expr, False))
        _bind(node.optional_vars, stack)
    elif isinstance(node, IRDelete):
        for target in node.targets:
            _bind(target, stack)
    else:
        for child in node.get_child_nodes():
            if isinstance(child, IRNode):
                stack.append((child, not isinstance(child, IRExpr)))


def _expression(node, stack):
    if isinstance(node, IRName):
        return
    if isinstance(node, IRCall):
        stack.extend((arg, False) for arg in node.args)
        stack.extend((keyword.value, False) for keyword in getattr(node, "keywords", ()))
        stack.append((node.func, False))
    elif isinstance(node, IRAttribute):
        stack.append((node.value, False))
    elif isinstance(node, IRNamedExpr):
        stack.append((node.value, False))
        _bind(node.target, stack)
    else:
        for child in node.get_child_nodes():
            if isinstance(child, IRNode):
                stack.append((child, False))


def _bind(target, stack):
    """What binding a target reads: the operands of an attribute or subscript
    chain stored through, the elements of a tuple or list target."""
    targets = [target]
    while targets:
        target = targets.pop()
        if isinstance(target, CHAIN):
            _chain_operands(target, stack)
        elif isinstance(target, (IRTuple, IRList)):
            targets.extend(target.elements)
        elif isinstance(target, IRStarred):
            targets.append(target.value)
        elif isinstance(target, IRNode) and not isinstance(target, IRName):
            targets.extend(target.get_child_nodes())


def _chain_operands(target, stack):
    """A store through `p.a[i].b` reads every index, and a root that is not a
    plain name, as expressions."""
    link = target
    while isinstance(link, CHAIN):
        if isinstance(link, IRSubscript) and isinstance(link.slice, IRNode):
            stack.append((link.slice, False))
        link = link.value
    if isinstance(link, IRNode) and not isinstance(link, IRName):
        stack.append((link, False))


# ---- what the alias rules ask about built-in names (worked out untimed) ----

# The built-ins whose results hold what they were given: the positional
# arguments that the result holds ("*": every one), and the keyword arguments
# (None: every one).
HANDED_BACK = {
    "list": (0,), "tuple": (0,), "set": (0,), "frozenset": (0,), "sorted": (0,), "reversed": (0,),
    "iter": (0,), "filter": (1,), "dict": "*", "enumerate": (0,), "zip": "*", "next": (0, 1),
    "min": "*", "max": "*", "getattr": (0, 2), "vars": (0,),
}
HANDED_BACK_KEYWORDS = {"dict": None, "min": "default", "max": "default"}
DEFAULT_TAKING = ("get", "setdefault", "pop")
UNBOUND, IMPORTED, PROGRAM = 0, 1, 2
_NO_VALUE = object()


class _Visited(list):
    """The walk's stack, recording every node the walk takes from it."""

    def __init__(self, items):
        super().__init__(items)
        self.taken = []

    def pop(self):
        item = super().pop()
        self.taken.append(item)
        return item


class _BuiltinNames:
    """The names whose binding the alias rules ask one function's symbol
    lookup about, following what the usage walk reaches: the callees named
    like a built-in that hands back its arguments, met while following a
    value to the names it holds, and `setattr` and `delattr` wherever called.
    The answers are the twin's own, as they decide what is followed."""

    def __init__(self, func):
        self.func = func
        self.params = {getattr(param, "name", None) for param in func.params}
        self.asked = {}

    def names(self):
        stack = _Visited((stmt, True) for stmt in getattr(self.func.body, "statements", ()))
        _walk_body(self.func, stack)
        for node, is_statement in stack.taken:
            if node is not None:
                (self.statement if is_statement else self.expression)(node)
        return list(self.asked)

    def binding(self, name):
        if name not in self.asked:
            symbol = self.func.lookup_symbol(name)
            self.asked[name] = UNBOUND if not symbol else (
                IMPORTED if isinstance(getattr(symbol, "ir_node", None), IRAlias) else PROGRAM)
        return self.asked[name]

    # -- where the walk follows values --

    def statement(self, node):
        if isinstance(node, IRAssign):
            value = getattr(node, "value", None)
            if value is None:
                return
            targets = node.get_target_exprs()
            if getattr(node, "is_tuple_unpacking", False):
                self.bind_elements(list(targets), value, False)
            else:
                for target in targets:
                    self.bind(target, value)
        elif isinstance(node, IRAugAssign):
            target = getattr(node, "target", None)
            if not isinstance(target, IRName) and isinstance(target, CHAIN):
                self.follow(getattr(target, "value", None))
                self.follow(target)
        elif isinstance(node, CONTROL_FLOW):
            var = getattr(node, "var", None)
            if var is not None:
                self.follow(getattr(node, "iter_expr", None))
                self.bind(var, _NO_VALUE, followed=True)
        elif isinstance(node, IRWithItem):
            self.bind(getattr(node, "optional_vars", None), getattr(node, "context_expr", None))
        elif isinstance(node, IRDelete):
            for target in node.targets:
                self.bind(target, _NO_VALUE)

    def expression(self, node):
        if isinstance(node, IRNamedExpr):
            self.bind(getattr(node, "target", None), getattr(node, "value", None))
        elif isinstance(node, IRComprehension):
            self.follow(getattr(node, "iter", None))
            self.bind(getattr(node, "target", None), _NO_VALUE, followed=True, stores=False)
        elif isinstance(node, IRCall):
            callee = getattr(node, "func", None)
            if isinstance(callee, IRAttribute):
                receiver = getattr(callee, "value", _NO_VALUE)
                if receiver is not _NO_VALUE and not (
                        isinstance(receiver, IRName) and getattr(receiver, "id", None) in self.params):
                    self.follow(receiver)
            elif isinstance(callee, IRName):
                name = getattr(callee, "id", None)
                if name in ("setattr", "delattr") and self.binding(name) == UNBOUND:
                    self.follow(next(iter(getattr(node, "args", None) or ()), None))
            elif isinstance(callee, IRCall):
                self.follow(self.bound_receiver(callee))

    def bind(self, target, source, followed=False, stores=True):
        if target is None:
            return
        if isinstance(target, CHAIN):
            if stores:
                self.follow(getattr(target, "value", None))
        elif isinstance(target, IRStarred):
            if not followed:
                self.follow(source)
            self.bind(getattr(target, "value", None), _NO_VALUE, True, stores)
        elif isinstance(target, IRNode) and not isinstance(target, IRName):
            self.bind_elements(_children(target), source, followed, stores)
        elif _bound_name(target) is not None and not followed and source is not _NO_VALUE:
            self.follow(source)

    def bind_elements(self, children, source, followed, stores=True):
        elements = [] if followed else _pairwise(source, children)
        if elements:
            for child, element in zip(children, elements):
                self.bind(child, element, False, stores)
            return
        if not followed and source is not _NO_VALUE:
            self.follow(source)
        for child in children:
            self.bind(child, _NO_VALUE, True, stores)

    # -- following a value to the names it holds --

    def follow(self, expr):
        stack, seen = [expr], set()
        while stack:
            node = stack.pop()
            if node is None or node is _NO_VALUE or id(node) in seen:
                continue
            seen.add(id(node))
            if isinstance(node, (IRAttribute, IRSubscript, IRNamedExpr, IRStarred)):
                stack.append(getattr(node, "value", None))
            elif isinstance(node, IRCall):
                stack.extend(self.call_parts(node))
            elif isinstance(node, IRConditional):
                stack += [getattr(node, "body", None), getattr(node, "orelse", None)]
            elif isinstance(node, IRBoolOp):
                stack.extend(getattr(node, "values", None) or ())
            elif isinstance(node, (IRList, IRTuple, IRSet)):
                stack.extend(getattr(node, "elements", None) or ())
            elif isinstance(node, IRDict):
                stack.extend(getattr(node, "keys", None) or ())
                stack.extend(getattr(node, "values", None) or ())
            elif isinstance(node, (IRListComp, IRSetComp, IRGeneratorExp)):
                stack.append(getattr(node, "elt", None))
            elif isinstance(node, IRDictComp):
                stack += [getattr(node, "key", None), getattr(node, "value", None)]

    def call_parts(self, call):
        callee = getattr(call, "func", None)
        args = list(getattr(call, "args", None) or ())
        if isinstance(callee, IRName):
            name = getattr(callee, "id", None)
            if name == "copy":
                return _positional(args, 0) if self.binding(name) != PROGRAM else []
            if name in HANDED_BACK and self.binding(name) == UNBOUND:
                return self.handed_back(call, name, args)
            return []
        receiver = self.bound_receiver(callee)
        if receiver is _NO_VALUE:
            return []
        parts = [receiver]
        if isinstance(callee, IRAttribute):
            method = getattr(callee, "attr", None)
            if (method == "copy" and isinstance(receiver, IRName) and getattr(receiver, "id", None) == "copy"
                    and self.binding("copy") != PROGRAM):
                parts += _positional(args, 0)
            elif method in DEFAULT_TAKING:
                parts += _positional(args, 1)
        return parts

    def handed_back(self, call, name, args):
        positions = HANDED_BACK[name]
        parts = list(args) if positions == "*" else [part for at in positions for part in _positional(args, at)]
        if name in HANDED_BACK_KEYWORDS:
            wanted = HANDED_BACK_KEYWORDS[name]
            for keyword in getattr(call, "keywords", None) or ():
                if wanted is None or getattr(keyword, "arg", None) == wanted:
                    parts.append(getattr(keyword, "value", None))
        return parts

    def bound_receiver(self, callee):
        """The receiver of a bound method (`q.m`, `getattr(q, "m")`), else _NO_VALUE."""
        if isinstance(callee, IRAttribute):
            return getattr(callee, "value", None)
        if not isinstance(callee, IRCall) or not isinstance(getattr(callee, "func", None), IRName):
            return _NO_VALUE
        if getattr(callee.func, "id", None) != "getattr" or self.binding("getattr") != UNBOUND:
            return _NO_VALUE
        args = list(getattr(callee, "args", None) or ())
        if len(args) < 2 or isinstance(args[0], IRStarred) or isinstance(args[1], IRStarred):
            return _NO_VALUE
        return args[0]


def _bound_name(target):
    """The name a target binds, as the pass's `_extract_param_name` gives it."""
    if isinstance(target, IRName):
        return getattr(target, "id", None)
    return target if isinstance(target, str) else None


def _children(node):
    if isinstance(node, (IRTuple, IRList)):
        elements = getattr(node, "elements", None)
        if isinstance(elements, IRNode):
            return [elements]
        return [e for e in elements if isinstance(e, IRNode)] if isinstance(elements, list) else []
    return node.get_child_nodes()


def _pairwise(source, children):
    if not isinstance(source, (IRTuple, IRList)):
        return []
    elements = _children(source)
    if len(elements) != len(children) or any(isinstance(n, IRStarred) for n in elements + children):
        return []
    return elements


def _positional(args, position):
    if any(isinstance(arg, IRStarred) for arg in args[:position + 1]):
        return list(args)
    return [args[position]] if position < len(args) else []
