"""The floor of the await lowering: the host calls that lowering a module
obliges, issued from a plain Python loop.

The calls that depend on the rewrites as they unfold (which subtree the
detector is asked about, which nodes are built) are learnt beforehand from
one traced run of the pass over a twin of the module, and kept only where a
correct lowering cannot do without them. Why each kind of call is made, and
no more often:

- `contains_await`: wherever the rewrites ask the detector, except about an
  await itself (which holds one by definition) and where an
  earlier ask of the run already settled the answer: a subtree every node of
  which lay in a subtree already found free of awaits (a rewrite never moves
  an await into one), or one that still holds the whole of a subtree found
  to hold an await. The loop that the for-each lowering builds from a loop
  whose body was found to hold an await is not asked about either: it holds
  every statement of that body, and a rewrite keeps the awaits of a
  statement within the statements it hands back for it (the traced run
  makes no such ask, so there is none to keep). Each ask is made on a subtree of the same
  shape as the one asked about then (the node in the module as written, or
  as lowered, or a copy of it as it stood).
- `get_target_expr`: wherever the rewrites ask an assignment for its single
  target (the splitters and the comprehension and display entries).
- Node constructors: once per node that the rewrites build and that the
  lowered module holds, and per node built to be handed to another step
  that places a copy or a replacement of it: the name given to the
  assignment builder, the test assignment given to the short-circuit
  lowering. A node built and dropped otherwise is no obligation.
- `invalidate_symbol_cache`: once per function whose body is rewritten, on
  the function as the first rewrite leaves it (the host's call walks it).
- `get_child_nodes`: once per node of the module as the rewrites leave it,
  for the walk that finds the async functions (it reads each node's children
  after the node's rewrite), asked of the node of the module being lowered
  wherever the rewrites left that node's children as they were (the host
  pays on a node's first call what later calls no longer cost); once per
  node of each function whose rewrites
  need to know its names (as the program wrote them: temporaries skip the
  `__await_temp_<n>` names it uses, its global, nonlocal and closure names,
  whether it mentions `iter` or `next`), in one scan that also answers every
  other question about the function's own code; and once per module-level
  statement node in the scan for a `from ... import *`, when `iter` and
  `next` must be known and the symbol lookup finds neither bound.
- `lookup_symbol`: for "iter", then "next", from the module, when some
  function holds a loop or a comprehension that the rewrites may lower into
  calls of them; and from such a function too when it mentions either name
  (other than by calling it) or is nested in another function.
"""

import copy

from tarn.codegen.utils.await_detector import contains_await
from tarn.ir import IRAssign, IRCall, IRFunctionNode, IRLambda, IRMethodNode, IRName, IRNode
from tarn.ir.declarations import IRClassNode
from tarn.ir.expressions import (
    IRAwait,
    IRBoolOp,
    IRConditional,
    IRConstant,
    IRDictComp,
    IRListComp,
    IRSetComp,
)
from tarn.ir.expressions.base import IRExpr
from tarn.ir.statements import IRForEach, IRGlobal, IRImportFrom, IRNonlocal
from tarn.pipeline import compile_module

from .counting import direct_host_call, profiling

FUNCTIONS = (IRFunctionNode, IRMethodNode)
COMPREHENSIONS = (IRListComp, IRSetComp, IRDictComp)
TEMP_PREFIX = "__await_temp_"


def prepare(pass_module, source, stage):
    """Traces the pass over a twin of the module and gives ``bind(module)``,
    which gives the floor's action over a module prepared for the pass."""
    plan = _Plan(pass_module.SuspendSplitPass(), compile_module(source, stop_before=stage))
    return plan.bind


class _Plan:
    """What one run over the module must do, learnt from a traced run of the
    pass over ``module``, which is left lowered and serves the floor as the
    module as the rewrites leave it."""

    def __init__(self, pass_obj, module):
        self.lowered = module
        self.before = list(module.walk())  # held: their identities stay theirs
        self.position = {id(node): i for i, node in enumerate(self.before)}
        self.children = {id(node): _child_ids(node) for node in self.before}
        self.held = []  # every node a traced call saw, so that no identity is reused
        self.needs_iter_next = [i for i, node in enumerate(self.before) if _may_lower_loops(node)]
        self.asks, self.targets, built, self.invalidated, scanned = [], [], [], [], {}

        def trace(frame, event, arg):
            kind = direct_host_call(frame) if event == "call" else None
            if kind is None:
                return
            facts = getattr(pass_obj, "_function_facts", None)
            if isinstance(facts, tuple) and facts:
                scanned[id(facts[0])] = facts[0]
            if kind == "contains_await":
                self.asks.append(self.snapshot(frame.f_locals["node"]))
            elif kind == "get_target_expr":
                self.targets.append(self.snapshot(frame.f_locals["self"]))
            elif kind == "invalidate_symbol_cache":
                self.invalidated.append(self.snapshot(frame.f_locals["self"]))
            elif kind.endswith("()"):
                built.append(frame.f_locals["self"])

        with profiling(trace):
            pass_obj.run(module, None)
        self.scanned = [self.position[key] for key in scanned]
        after = list(module.walk())
        final = {id(node): _child_ids(node) for node in after}
        self.walked = [("written", self.position[id(node)])
                       if self.children.get(id(node)) == final[id(node)] else ("lowered", node)
                       for node in after]
        self.asks = [self.settle(ask, final) for ask in _unsettled(self.asks)]
        self.targets = [self.settle(target, final) for target in self.targets]
        self.invalidated = [self.settle(function, final) for function in self.invalidated]
        self.built = [_construction(node) for node in built if id(node) in final or _handed_on(node)]
        self.held = None
        self.nested_lookups = [i for i in self.needs_iter_next
                               if _mentions_iter_or_next(self.before[i]) or _nested(self.before[i])]

    def snapshot(self, node):
        """(node, ids of its subtree, whether it holds an await, its shape now
        as (id, child ids) pairs, a copy when it is not as the program wrote it)."""
        shape, awaits, stack = [], False, [node]
        while stack:
            current = stack.pop()
            self.held.append(current)
            if isinstance(current, IRNode):
                children = current.get_child_nodes()
            else:
                children = current if isinstance(current, list) else []
            shape.append((id(current), tuple(map(id, children))))
            awaits = awaits or isinstance(current, IRAwait)
            stack.extend(children)
        as_written = all(self.children.get(key) == kids for key, kids in shape)
        return node, frozenset(key for key, _ in shape), awaits, shape, None if as_written else _copy(node)

    def settle(self, ask, final):
        """Where the floor makes this call: ("written", position), ("lowered",
        node) or ("copy", node)."""
        node, _, _, shape, duplicate = ask
        if duplicate is None:
            return "written", self.position[id(node)]
        if all(final.get(key) == kids for key, kids in shape):
            return "lowered", node
        return "copy", duplicate

    def bind(self, module):
        # Everything the floor's calls need is looked up here, beforehand:
        # the action itself makes the calls and nothing else, on nodes that
        # no call has touched yet, as the pass finds them.
        nodes = _untouched_walk(module)
        args = (
            module,
            [nodes[i] for i in self.needs_iter_next],
            [nodes[i] for i in self.nested_lookups],
            [nodes[i] for i in self.scanned],
            [_resolve(nodes, *function) for function in self.invalidated],
            [_resolve(nodes, *ask) for ask in self.asks],
            [_resolve(nodes, *target) for target in self.targets],
            self.built,
            [_resolve(nodes, *node) for node in self.walked],
        )
        return lambda: suspend_split_floor(*args)


def _untouched_walk(module):
    """The nodes in the order of ``module.walk()``, found without calling
    `get_child_nodes` where it is the base class's: that reads the node's
    `__dict__`, which the host builds on the first read, and the floor's calls
    must meet the nodes as the pass meets them, before any such read."""
    nodes, seen, stack = [], set(), [module]
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        nodes.append(node)
        if type(node).get_child_nodes is not IRNode.get_child_nodes:
            children = node.get_child_nodes()
        else:
            children = []
            for field in node._child_fields:
                value = getattr(node, field, None)
                if isinstance(value, IRNode):
                    children.append(value)
                elif isinstance(value, list):
                    children += [item for item in value if isinstance(item, IRNode)]
        stack.extend(reversed(children))
    return nodes


def _resolve(nodes, where, what):
    return nodes[what] if where == "written" else what


def suspend_split_floor(module, lowering, nested_lowering, scanned, invalidated, asks, targets, built,
                        walked):
    if lowering and not (module.lookup_symbol("iter") or module.lookup_symbol("next")
                         or _star_import(module)):
        for function in nested_lowering:
            function.lookup_symbol("iter") or function.lookup_symbol("next")
    for function in scanned:
        _scan(function)
    for function in invalidated:
        function.invalidate_symbol_cache()
    for node in asks:
        contains_await(node)
    for assign in targets:
        assign.get_target_expr()
    for cls, kwargs in built:
        cls(**kwargs).parent = module
    for node in walked:
        node.get_child_nodes()


def _scan(function):
    """The names a function's code uses, read in one walk."""
    names = set()
    stack = [function]
    while stack:
        node = stack.pop()
        if isinstance(node, IRName):
            names.add(node.id)
            continue
        if not isinstance(node, IRExpr) or isinstance(node, IRLambda):
            names.add(getattr(node, "name", None))
            names.add(getattr(node, "asname", None))
        if isinstance(node, (IRGlobal, IRNonlocal)):
            names.update(node.names)
        stack.extend(node.get_child_nodes())
    return names


def _star_import(module):
    stack = [module]
    while stack:
        node = stack.pop()
        if isinstance(node, IRImportFrom):
            if any(alias.name == "*" for alias in node.names):
                return True
        elif not isinstance(node, (IRExpr, IRClassNode, *FUNCTIONS)) or node is module:
            stack.extend(node.get_child_nodes())
    return False


def _unsettled(asks):
    """The asks whose answer no earlier ask settled."""
    clean = set()  # nodes found in a subtree free of awaits
    holding = {}  # id(node) -> subtrees asked about it that held an await
    for ask in asks:
        node, ids, awaits = ask[:3]
        if isinstance(node, IRAwait):
            continue
        if ids <= clean or any(found <= ids for key in ids for found in holding.get(key, ())):
            continue
        yield ask
        if awaits:
            holding.setdefault(id(node), []).append(ids)
        else:
            clean |= ids


def _handed_on(node):
    """A node built to be handed to a step that places a copy or a
    replacement of it: a temporary's name, or the assignment of a test that
    the short-circuit lowering replaces."""
    if isinstance(node, IRAssign):
        return isinstance(node.value, (IRBoolOp, IRConditional))
    name = getattr(node, "id", None) if isinstance(node, IRName) else None
    return isinstance(name, str) and name.startswith(TEMP_PREFIX) and name[len(TEMP_PREFIX):].isdigit()


def _construction(node):
    if isinstance(node, IRName):
        return type(node), {"id": node.id}
    if isinstance(node, IRConstant):
        return type(node), {"value": node.value}
    return type(node), {}


def _child_ids(node):
    return tuple(map(id, node.get_child_nodes()))


def _copy(node, memo=None):
    """A copy of the subtree under ``node`` as it stands, its parent link cut."""
    memo = {} if memo is None else memo
    if isinstance(node, list):
        return [_copy(item, memo) if isinstance(item, IRNode) else item for item in node]
    if id(node) in memo:
        return memo[id(node)]
    duplicate = memo[id(node)] = copy.copy(node)
    for key, value in vars(node).items():
        if key == "parent":
            duplicate.parent = None
        elif isinstance(value, (IRNode, list)):
            setattr(duplicate, key, _copy(value, memo))
    return duplicate


def _may_lower_loops(node):
    """An async function holding a for loop whose body awaits, or a
    comprehension that awaits: lowering either needs `iter` and `next`."""
    if not isinstance(node, FUNCTIONS) or not node.is_async or node.body is None:
        return False
    for inner in node.walk():
        if isinstance(inner, IRForEach) and inner.body is not None and contains_await(inner.body):
            return True
        if isinstance(inner, COMPREHENSIONS) and contains_await(inner):
            return True
    return False


def _mentions_iter_or_next(function):
    callees = {id(node.func) for node in function.walk() if isinstance(node, IRCall)}
    for node in function.walk():
        if isinstance(node, IRName):
            if node.id in ("iter", "next") and id(node) not in callees:
                return True
        elif getattr(node, "name", None) in ("iter", "next") or getattr(node, "asname", None) in ("iter", "next"):
            return True
        elif isinstance(node, (IRGlobal, IRNonlocal)) and {"iter", "next"} & set(node.names):
            return True
    return False


def _nested(function):
    parent = function.parent
    while parent is not None:
        if isinstance(parent, (*FUNCTIONS, IRLambda)):
            return True
        parent = parent.parent
    return False
