"""Stand-in stage: the closure and suspension facts that the host's analyses
leave for the C++ type mapping. The pipeline runs it after type inference;
it writes these extension parameters:

- on every lambda and nested function, "captured_var_types": its free
  variables that an enclosing function, lambda or comprehension binds, in
  order of first use, each with its inferred type (None when unknown); and
  per captured variable "closure_usage_" + name: "rebound" when some closure
  declares it ``nonlocal`` and assigns it, or the scope that binds it assigns
  it after the closure is made (later in the source, or anywhere in a loop
  that also makes the closure; a comprehension's own variables are rebound
  by its loop), else "read";
- on every lambda, "storage_mode": "stack" when it is only called, or handed
  as ``key=`` to ``sorted``, ``min``, ``max`` (the built-ins) or a list's
  ``sort``, which call it before they return and keep nothing (directly, or
  through the local name it is assigned to); "heap" when anything else can
  keep it: passed as any other call argument, returned, yielded, stored in a
  display, attribute, subscript or global, bound to a name used otherwise,
  or captured by a closure that escapes (a generator expression counts as
  one; a nested function escapes as the C++ type mapping decides it: also
  when it is decorated or its name appears in a returned expression); and
  "col_offset", its source column (kept by the frontend);
- "has_await_expressions" = True on every function whose own body suspends:
  an await, an ``async for``/``async with`` or an async comprehension clause
  outside its nested functions;
- on every async function, "async_state_vars": its locals (parameters
  included) that live across a suspension, in order of first binding, each
  with its inferred type (None when unknown).

It is a plain over-approximation, not a data-flow analysis: a position is a
node's place in ``walk()``, which follows evaluation order.
"""

from tarn import ir
from tarn.bulk import collector_paused
from tarn.ir import symbols

FUNCTION_SCOPES = symbols.FUNCTION_SCOPES
CLOSURES = (ir.IRFunctionNode, ir.IRLambda)
LOOPS = (ir.IRWhile, ir.IRForRange, ir.IRForEach, ir.IRAsyncForEach)
MARKERS = ("nonlocal", "global")


def write_closure_facts(module):
    """Annotate ``module`` in place; returns it."""
    with collector_paused():
        _Facts(module).run()
    return module


def _scope_of(declaring):
    """The scope in which a declaring node binds its name."""
    return next((n for n in symbols.ancestors(declaring) if isinstance(n, symbols.SCOPES)), None)


class _Facts:
    def __init__(self, module):
        self.module = module
        self.nodes, self.position, self.end = _preorder(module)
        self.indexes = {}  # id(scope) -> (identifier -> IRName nodes, nested scopes)
        self.escaping = {}  # id(closure) -> bool

    def index(self, scope):
        """The names under ``scope`` by identifier, in walk order, and the
        function-like scopes nested in it; built once per scope."""
        key = id(scope)
        if key not in self.indexes:
            names, nested = {}, []
            start = self.position.get(id(scope))
            under = scope.walk() if start is None else self.nodes[start:self.end[id(scope)] + 1]
            for node in under:
                if isinstance(node, ir.IRName):
                    names.setdefault(node.id, []).append(node)
                elif node is not scope and isinstance(node, FUNCTION_SCOPES):
                    nested.append(node)
            self.indexes[key] = names, nested
        return self.indexes[key]

    def pos(self, node):
        return self.position.get(id(node), -1)

    def inside(self, node, outer):
        """Whether ``node`` lies in the subtree of ``outer`` (itself included)."""
        return self.pos(outer) <= self.pos(node) <= self.end.get(id(outer), -1)

    def own_nodes(self, func):
        """The nodes of ``func``'s body that belong to the function itself:
        a nested closure is given but not entered (comprehensions are)."""
        if func.body is None or id(func.body) not in self.position:
            return
        index, last = self.pos(func.body), self.end[id(func.body)]
        while index <= last:
            node = self.nodes[index]
            yield node
            index = self.end[id(node)] + 1 if isinstance(node, CLOSURES) else index + 1

    # -- the stage -----------------------------------------------------------

    def run(self):
        for node in self.nodes:
            if isinstance(node, ir.IRLambda):
                self.captures(node)
                node.set_extension_param("storage_mode", "heap" if self.escapes(node) else "stack",
                                         replace_existing=True)
                if getattr(node, "col_offset", None) is not None:
                    node.set_extension_param("col_offset", node.col_offset, replace_existing=True)
            elif isinstance(node, ir.IRFunctionNode):
                if any(isinstance(a, FUNCTION_SCOPES) for a in symbols.ancestors(node)):
                    self.captures(node)
                if node.is_async:  # only an async body can suspend
                    self.suspension_facts(node)

    # -- captured variables --------------------------------------------------

    def captures(self, closure):
        captured = {}
        declared = {}
        # What runs when the closure is called: not its defaults or decorators.
        body = closure.body
        for node in body.walk() if body is not None else ():
            if not isinstance(node, ir.IRName) or node.id in captured:
                continue
            symbol = node.lookup_symbol(node.id)
            if symbol is None or symbol.ir_node is None:
                continue
            scope = _scope_of(symbol.ir_node)
            if not isinstance(scope, FUNCTION_SCOPES) or scope is closure or not self.inside(closure, scope):
                continue
            captured[node.id] = (node.get_extension_param("inferred_type")
                                 or symbol.ir_node.get_extension_param("inferred_type"))
            declared[node.id] = (symbol.ir_node, scope)
        closure.set_extension_param("captured_var_types", captured, replace_existing=True)
        for name, (declaring, scope) in declared.items():
            usage = "rebound" if self.rebound(closure, name, declaring, scope) else "read"
            closure.set_extension_param("closure_usage_" + name, usage, replace_existing=True)

    def rebound(self, closure, name, declaring, scope):
        if isinstance(scope, symbols.COMPREHENSIONS):
            return True
        loops = [a for a in self.between(closure, scope) if isinstance(a, LOOPS)]
        for kind, node, _ in symbols.binding_table(scope).get(name, ()):
            if kind in MARKERS:
                continue
            if self.pos(node) > self.pos(closure) or any(self.inside(node, loop) for loop in loops):
                return True
        return self.rebound_through_nonlocal(name, declaring, scope)

    def between(self, node, scope):
        """The ancestors of ``node`` below ``scope``."""
        result = []
        for ancestor in symbols.ancestors(node):
            if ancestor is scope:
                break
            result.append(ancestor)
        return result

    def rebound_through_nonlocal(self, name, declaring, scope):
        for inner in self.index(scope)[1]:
            entries = symbols.binding_table(inner).get(name, ())
            if not entries or entries[0][0] != "nonlocal":
                continue
            for kind, node, _ in entries[1:]:
                if kind in MARKERS:
                    continue
                symbol = symbols.lookup_symbol(node, name)
                if symbol is not None and symbol.ir_node is declaring:
                    return True
        return False

    # -- lambda storage ------------------------------------------------------

    def escapes(self, closure):
        key = id(closure)
        if key not in self.escaping:
            self.escaping[key] = True  # a closure met again on the way escapes
            if isinstance(closure, ir.IRLambda):
                self.escaping[key] = self.lambda_escapes(closure)
            elif isinstance(closure, ir.IRFunctionNode):
                self.escaping[key] = bool(closure.decorators) or self.binding_escapes(
                    closure.name, closure.parent, returns_count=True, resumable=self.suspends(closure))
        return self.escaping[key]

    def lambda_escapes(self, lam):
        parent = lam.parent
        if _stays_on_stack(lam, parent):
            return False
        if isinstance(parent, ir.IRAssign) and parent.value is lam:
            target = parent.name_target()
            if target is not None:
                return self.binding_escapes(target.id, target)
        return True

    def binding_escapes(self, name, where, returns_count=False, resumable=False):
        """Whether the variable ``name``, bound at ``where``, lets its value out;
        with ``returns_count``, any mention of the name in a returned
        expression does (the type mapping's rule for nested functions). A
        ``resumable`` value (an async or generator function) also escapes
        through a call whose coroutine or generator does not run in place."""
        symbol = symbols.lookup_symbol(where, name) if where is not None else None
        if symbol is None:
            return True
        declaring = symbol.ir_node
        scope = _scope_of(declaring)
        if not isinstance(scope, FUNCTION_SCOPES):
            return True  # a global or a class attribute
        stores = {id(node) for kind, node, _ in symbols.binding_table(scope).get(name, ())}
        for use in self.index(scope)[0].get(name, ()):
            if id(use) in stores:
                continue
            holders = self.between(use, scope)
            if returns_count and any(isinstance(holder, ir.IRReturn) for holder in holders):
                return True
            found = use.lookup_symbol(name)
            if found is None or found.ir_node is not declaring:
                continue
            if not _stays_on_stack(use, use.parent, resumable):
                return True
            for holder in holders:
                if isinstance(holder, ir.IRGeneratorExp) or (
                        isinstance(holder, CLOSURES) and self.escapes(holder)):
                    return True
        return False

    def suspends(self, func):
        """An async function, or a generator: a yield of its own."""
        return func.is_async or any(isinstance(n, (ir.IRYield, ir.IRYieldFrom)) for n in self.own_nodes(func))

    # -- suspensions ---------------------------------------------------------

    def suspension_points(self, node):
        """Where ``node`` suspends, as positions: an await after its operand;
        an ``async for`` or async clause where it binds each item (after its
        iterable); an ``async with`` before and after its body."""
        if isinstance(node, ir.IRAwait):
            return [self.end[id(node)]]
        if isinstance(node, ir.IRAsyncForEach):
            return [self.pos(node.var)]
        if isinstance(node, ir.IRComprehension) and node.is_async:
            return [self.pos(node.target)]
        if isinstance(node, ir.IRWith) and node.is_async and node.body is not None:
            return [self.pos(node.body), self.end[id(node.body)]]
        return []

    def suspension_facts(self, func):
        own = list(self.own_nodes(func))
        points = [point for node in own for point in self.suspension_points(node)]
        # Each round of a loop runs its body again, a for loop's iterable or
        # bounds not: (first, last) position of what repeats.
        rounds = [(self.pos(n) if isinstance(n, ir.IRWhile) else self.pos(n.var), self.end[id(n)])
                  for n in own if isinstance(n, LOOPS)]
        if points:
            func.set_extension_param("has_await_expressions", True, replace_existing=True)
        state = {}
        for name, entries in symbols.binding_table(func).items():
            if entries[0][0] in MARKERS:
                continue
            stores = [node for kind, node, _ in entries if kind not in MARKERS]
            bindings = [self.pos(node) for node in stores]
            uses = self.uses_in(func, name, entries[0][1], {id(node) for node in stores})
            if self.lives_across(points, bindings, uses, rounds):
                state[name] = entries[0][1].get_extension_param("inferred_type")
        if state:
            func.set_extension_param("async_state_vars", state, replace_existing=True)

    def uses_in(self, func, name, declaring, stores):
        """Positions where ``func`` reads ``name``; a read inside a nested
        scope counts at the place of the outermost such scope."""
        positions = []
        for use in self.index(func)[0].get(name, ()):
            if id(use) in stores:
                continue
            nested = [a for a in self.between(use, func) if isinstance(a, FUNCTION_SCOPES)]
            if nested:
                symbol = use.lookup_symbol(name)
                if symbol is None or symbol.ir_node is not declaring:
                    continue
                use = nested[-1]
            positions.append(self.pos(use))
        return positions

    def lives_across(self, points, bindings, uses, rounds):
        if not bindings or not uses:
            return False
        first_binding, last_use = min(bindings), max(uses)
        if any(first_binding < point < last_use for point in points):
            return True
        return any(
            any(start <= p <= end for p in points) and any(start <= u <= end for u in uses)
            and first_binding <= end
            for start, end in rounds
        )


def _preorder(root):
    """The nodes in ``walk()`` order, each node's position, and the position
    of the last node of its subtree; one visit per node."""
    nodes, position, end = [], {}, {}
    stack = [root]
    while stack:
        item = stack.pop()
        if type(item) is tuple:  # a subtree is done
            end[id(item[0])] = len(nodes) - 1
            continue
        if id(item) in position:
            continue
        position[id(item)] = len(nodes)
        nodes.append(item)
        stack.append((item,))
        stack.extend(reversed(item.get_child_nodes()))  # the host's list stays as it is
    return nodes, position, end


# Built-ins that call a ``key=`` function before they return and keep nothing
# of it; so does a list's ``sort``.
KEY_CALLERS = frozenset(("sorted", "min", "max"))


def _stays_on_stack(node, parent, resumable=False):
    """Whether ``node`` is only called where it stands: the callee of a call,
    or the ``key=`` of a call that calls it and keeps nothing. The call of a
    ``resumable`` closure must also run its coroutine or generator in place."""
    if isinstance(parent, ir.IRCall):
        return parent.func is node and (not resumable or _runs_in_place(parent))
    return (not resumable and isinstance(parent, ir.IRKeyword) and parent.value is node
            and parent.arg == "key" and _calls_key_only(parent.parent))


def _runs_in_place(call):
    """Awaited, iterated by a loop or a comprehension clause, or delegated to."""
    parent = call.parent
    if isinstance(parent, (ir.IRAwait, ir.IRYieldFrom)):
        return parent.value is call
    if isinstance(parent, (ir.IRForEach, ir.IRAsyncForEach)):
        return parent.iter_expr is call
    return isinstance(parent, ir.IRComprehension) and parent.iter is call


def _calls_key_only(call):
    if not isinstance(call, ir.IRCall):
        return False
    callee = call.func
    if isinstance(callee, ir.IRName):
        return callee.id in KEY_CALLERS and not callee.lookup_symbol(callee.id)
    if not (isinstance(callee, ir.IRAttribute) and callee.attr == "sort"):
        return False
    receiver = callee.value.get_extension_param("inferred_type")
    return receiver is not None and receiver.name in ("list", "List")
