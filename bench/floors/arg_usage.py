"""The floor of the parameter usage pass: the host calls that its walk and its
rule cannot avoid, issued from a plain Python loop.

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
- `lookup_symbol`: once per parameter that reaches the declared-strategy
  step of the type rule: one with a base type text that is no reference
  already, neither rebound nor mutated (those are answered first), whose
  inferred type declares no `pass_by`. Which parameters those are is taken
  from the usage figures of a run of the pass over a twin of the module.
- Nothing else: extension parameters are read from and written to the
  `extension_params` mapping itself, and the built-in table is a plain
  mapping, read without a call (the mutating rule's answers only decide the
  usage figures, which decide the lookups above).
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
from tarn.ir.expressions import IRList, IRNamedExpr, IRStarred, IRSubscript, IRTuple
from tarn.ir.expressions.base import IRExpr
from tarn.ir.statements import IRAsyncForEach, IRDelete, IRWithItem
from tarn.pipeline import compile_module
from tarn.types.symbol_meta import SymbolKind

CONTROL_FLOW = (IRForEach, IRForRange, IRIf, IRWhile, IRAsyncForEach)
CONTROL_MEMBERS = ("body", "then_body", "else_body", "iter_expr", "start", "end", "step")
CHAIN = (IRAttribute, IRSubscript)
TYPE_PARAM_KINDS = [SymbolKind.TYPE_PARAM]


def prepare(pass_module, source, stage):
    """Runs the pass over a twin of the module to learn which parameters the
    rule must look a type parameter up for; gives ``bind(module)``, which
    gives the floor's action over a module prepared for the pass."""
    twin = compile_module(source, stop_before=stage)
    pass_module.ArgUsagePass().run(twin, None)
    lookups = [tuple(_needs_lookup(param) for param in func.params) for func in analysed_functions(twin)]
    return lambda module: lambda: arg_usage_floor(module, lookups)


def _needs_lookup(param):
    ext = param.extension_params
    base = ext.get("cpp_type")
    if not base or base.rstrip().endswith("&"):
        return False
    stats = ext["usage_stats"]
    if stats["is_mutated"] or stats["is_modified"]:
        return False
    type_info = ext.get("inferred_type")
    return bool(type_info) and not getattr(type_info, "pass_by", None)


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


def arg_usage_floor(module, lookups):
    for func, needs in zip(analysed_functions(module), lookups):
        _walk_body(func)
        for param, need in zip(func.params, needs):
            ext = param.extension_params
            base = ext.get("cpp_type")
            if not base:
                continue
            if need:
                param.lookup_symbol(ext["inferred_type"].name, symbol_kinds=TYPE_PARAM_KINDS)
            ext["optimized_cpp_type"] = base
            ext["usage_stats"] = {"is_read": False, "is_modified": False, "is_mutated": False,
                                  "read_count": 0, "modification_count": 0}


def _walk_body(func):
    """Every node of the body that the usage walk reaches, with the calls it
    makes there: (node, True) for a statement, (node, False) for an expression."""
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
