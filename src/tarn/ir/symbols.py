"""Name lookup over the IR: which binding a name refers to, seen from a node.

The scopes are the module, classes, functions (methods included), lambdas and
comprehensions. From a node, the scopes that enclose it are searched inside
out, the node itself first when it is a scope. As in Python, a class body is
seen only by code directly in it, not by the functions it holds; ``nonlocal``
passes a name on to the enclosing scopes and ``global`` to the module.

The first binding of the name in a scope, in source order, is its declaring
node: the target ``IRName`` of an assignment, loop or ``:=``, the
``IRParameter``, the ``IRFunctionNode`` or ``IRClassNode``, the import alias or
the except handler or the capture pattern. ``T = TypeVar("T", ...)`` binds a type parameter; its one
template parameter takes its passing strategy from the assignment's extension
parameter "pass_by" and is "auto" when that is unset.

Each scope keeps a table of its bindings, built on the first lookup that
searches it: for every name, its bindings in source order. A function's
``invalidate_symbol_cache()``, which the host calls after it rewrites the
body, drops the tables of that function and of the scopes inside it; the
module function ``invalidate_symbol_cache()`` drops every table. A rewrite
is seen by the lookups made after the invalidation. A template parameter's passing strategy is
read afresh on every lookup. Scans use explicit stacks, never recursion, and
visit each node once; parent links that form a cycle raise IRCycleError.
"""

from tarn.ir.declarations import IRClassNode, IRFunctionNode, IRParameter
from tarn.ir.expressions import (
    IRCall,
    IRDictComp,
    IRGeneratorExp,
    IRLambda,
    IRList,
    IRListComp,
    IRName,
    IRNamedExpr,
    IRSetComp,
    IRStarred,
    IRTuple,
)
from tarn.ir.module import IRModule
from tarn.ir.statements import (
    IRAssign,
    IRAsyncForEach,
    IRAugAssign,
    IRExceptHandler,
    IRForEach,
    IRForRange,
    IRGlobal,
    IRImport,
    IRImportFrom,
    IRMatchAs,
    IRMatchMapping,
    IRMatchStar,
    IRNonlocal,
    IRWithItem,
)
from tarn.types.symbol_meta import Symbol, SymbolKind, TemplateParam

COMPREHENSIONS = (IRListComp, IRSetComp, IRDictComp, IRGeneratorExp)
FUNCTION_SCOPES = (IRFunctionNode, IRLambda) + COMPREHENSIONS
SCOPES = (IRModule, IRClassNode) + FUNCTION_SCOPES
TYPEVAR_CALLEES = ("TypeVar", "typing.TypeVar")

# Markers produced by the scope scan beside real bindings.
_NONLOCAL = "nonlocal"
_GLOBAL = "global"

# Bumped by every invalidation; a table built under an older value is stale.
_generation = 0


class IRCycleError(ValueError):
    """The IR's parent or child links lead back to a node already met."""


def invalidate_symbol_cache():
    """Drop the binding table of every scope; each is rebuilt when next searched."""
    global _generation
    _generation += 1


def invalidate_scope(scope):
    """Drop the tables that a rewrite of ``scope``'s body can change: its own
    and those of the scopes inside it. An enclosing scope's table never looks
    inside a nested scope, so it stands."""
    for node in scope.walk():
        if isinstance(node, SCOPES):
            node.__dict__.pop("_symbol_table", None)


def ancestors(node, include_self=False):
    """The parents of ``node`` (after ``node`` itself with ``include_self``),
    nearest first; parent links that form a cycle raise IRCycleError."""
    climbed = set()
    scope = node if include_self else getattr(node, "parent", None)
    while scope is not None:
        if id(scope) in climbed:
            raise IRCycleError(f"the parent links above {node!r} form a cycle")
        climbed.add(id(scope))
        yield scope
        scope = getattr(scope, "parent", None)


def lookup_symbol(node, name, symbol_kinds=None):
    """The Symbol that ``name`` refers to from ``node``, or None.

    With ``symbol_kinds``, bindings of other kinds are passed over and the
    search goes on outwards.
    """
    kinds = None if symbol_kinds is None else set(symbol_kinds)
    inside_function = False
    module_only = False
    for scope in ancestors(node, include_self=True):
        if isinstance(scope, SCOPES) and _scope_visible(scope, inside_function, module_only):
            outcome = _search_scope(scope, name, kinds)
            if isinstance(outcome, Symbol):
                return outcome
            module_only = module_only or outcome == _GLOBAL
        inside_function = inside_function or isinstance(scope, FUNCTION_SCOPES)
    return None


def _scope_visible(scope, inside_function, module_only):
    if module_only:
        return isinstance(scope, IRModule)
    return not (inside_function and isinstance(scope, IRClassNode))


def _search_scope(scope, name, kinds):
    """A matching Symbol, a nonlocal/global marker, or None."""
    for kind, ir_node, assign in binding_table(scope).get(name, ()):
        if kind in (_NONLOCAL, _GLOBAL):
            return kind
        if kinds is None or kind in kinds:
            return Symbol(name, kind, ir_node, _template_params(name, kind, assign))
    return None


def _template_params(name, kind, assign):
    if kind is not SymbolKind.TYPE_PARAM:
        return ()
    return (TemplateParam(name, assign.get_extension_param("pass_by") or "auto"),)


def binding_table(scope):
    """Name -> [(kind, ir_node, assignment or None)] for the bindings made
    directly in ``scope``, in source order; built once per invalidation."""
    cached = getattr(scope, "_symbol_table", None)
    if cached is not None and cached[0] == _generation:
        return cached[1]
    table = {}
    for name, kind, ir_node, assign in scope_bindings(scope):
        entries = table.get(name)
        if entries is None:
            table[name] = [(kind, ir_node, assign)]
        else:
            entries.append((kind, ir_node, assign))
    scope._symbol_table = (_generation, table)
    return table


def scope_bindings(scope):
    """Yield (name, kind, ir_node, assignment) for each binding made directly
    in ``scope``, in source order; the assignment is that of a type parameter."""
    if isinstance(scope, COMPREHENSIONS):
        for generator in scope.generators:
            for target in _target_names(generator.target):
                yield target.id, SymbolKind.VARIABLE, target, None
        return
    stack = list(reversed(_scope_roots(scope)))
    seen = set()
    while stack:
        node = stack.pop()
        if id(node) in seen:  # a shared or cyclic child: its bindings are in already
            continue
        seen.add(id(node))
        yield from _bindings_of(node)
        if not isinstance(node, SCOPES + (IRParameter,)):
            stack.extend(reversed(node.get_child_nodes()))


def _scope_roots(scope):
    if isinstance(scope, IRModule):
        return list(scope.nodes)
    if isinstance(scope, IRClassNode):
        return [scope.body] if scope.body else []
    roots = list(scope.params)
    if isinstance(scope, IRFunctionNode) and scope.body:
        roots.append(scope.body)
    return roots


def _bindings_of(node):
    """The bindings that one node makes in the scope it stands in."""
    if isinstance(node, IRParameter):
        yield node.name, SymbolKind.PARAMETER, node, None
    elif isinstance(node, IRFunctionNode):
        yield node.name, SymbolKind.FUNCTION, node, None
    elif isinstance(node, IRClassNode):
        yield node.name, SymbolKind.CLASS, node, None
    elif isinstance(node, IRAssign):
        yield from _assign_bindings(node)
    elif isinstance(node, (IRAugAssign, IRNamedExpr)):
        yield from _variables(node.target)
    elif isinstance(node, (IRForEach, IRAsyncForEach, IRForRange)):
        yield from _variables(node.var)
    elif isinstance(node, IRWithItem):
        yield from _variables(node.optional_vars)
    elif isinstance(node, (IRExceptHandler, IRMatchAs, IRMatchStar)) and node.name:
        yield node.name, SymbolKind.VARIABLE, node, None
    elif isinstance(node, IRMatchMapping) and node.rest:
        yield node.rest, SymbolKind.VARIABLE, node, None
    elif isinstance(node, (IRImport, IRImportFrom)):
        yield from _import_bindings(node)
    elif isinstance(node, (IRGlobal, IRNonlocal)):
        marker = _GLOBAL if isinstance(node, IRGlobal) else _NONLOCAL
        for name in node.names:
            yield name, marker, node, None


def _assign_bindings(node):
    target = node.name_target()
    if target is not None and _is_typevar_call(node.value):
        yield target.id, SymbolKind.TYPE_PARAM, target, node
        return
    for target in node.target_exprs:
        yield from _variables(target)


def _is_typevar_call(value):
    return isinstance(value, IRCall) and value.get_func_name() in TYPEVAR_CALLEES


def _import_bindings(node):
    kind = SymbolKind.MODULE if isinstance(node, IRImport) else SymbolKind.VARIABLE
    for alias in node.names:
        if alias.name == "*":
            continue
        name = alias.asname or alias.name
        if kind is SymbolKind.MODULE and not alias.asname:
            name = name.split(".")[0]  # ``import a.b`` binds ``a``
        yield name, kind, alias, None


def _variables(target):
    for name in _target_names(target):
        yield name.id, SymbolKind.VARIABLE, name, None


def _target_names(target):
    """The IRName nodes that a target binds, left to right."""
    names = []
    stack = [target]
    seen = set()
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, IRName):
            names.append(node)
        elif isinstance(node, (IRTuple, IRList)):
            stack.extend(reversed(node.elements))
        elif isinstance(node, IRStarred):
            stack.append(node.value)
    return names
