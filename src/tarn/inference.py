"""Stand-in type inference.

This is not a type checker: it proves nothing and reports nothing. It makes
one walk over the module in source order and leaves a best guess of each
node's type under "inferred_type" (always replacing an earlier value), so
that the typed passes can be driven from source:

- parameters from their annotations (unannotated: Any; ``self`` of a method:
  its class); ``*args: T`` is ``tuple[T, ...]``, ``**kw: T`` is ``dict[str, T]``;
- a function gets a FUNCTION type whose args are its parameter types and whose
  return type is the return annotation, else the union of the returned values'
  types (None when nothing is returned); for ``async def`` the return type is
  ``Coroutine[Any, Any, R]``;
- literals, container displays, comprehensions, operators, subscripts, awaits;
- names from the assignments seen so far (``x = 1``, ``y = x``, ``z = [1, 2]``;
  an annotated assignment takes its annotation); a single-target assignment
  carries the type it gives its target;
- calls of module functions (declared types are known before the walk
  starts, so a call may come before the def), of nested functions and lambdas
  bound to names, of classes, and of a few built-ins;
- a for-each loop binds its variables from the element type of what it
  iterates and records each as "loop_var_<name>_type" on the loop.

The walk uses an explicit stack, so deep trees cannot exhaust recursion.
"""

from tarn.bulk import collector_paused
from tarn.inference_rules import (
    ANY,
    BUILTIN_RESULTS,
    INT,
    STR,
    call_result,
    element_type,
    expression_type,
    generic,
    rule_for,
    typed,
    unify,
)
from tarn.ir.declarations import IRClassNode, IRFunctionNode
from tarn.ir.expressions import (
    IRCall,
    IRComprehension,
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
from tarn.ir.statements import IRAssign, IRForEach, IRForRange, IRReturn
from tarn.types.annotations import NONE, class_type, coroutine_of, parse_type
from tarn.types.symbol_meta import TypeInfo, TypeKind

COMPREHENSIONS = (IRListComp, IRSetComp, IRDictComp, IRGeneratorExp)


def infer_types(module):
    """Annotate ``module`` in place with guessed types; returns the module."""
    with collector_paused():
        _Inference(module).run()
    return module


def _record(node, type_info):
    if type_info is not None:
        node.set_extension_param("inferred_type", type_info, replace_existing=True)


class _Scope:
    """Names bound so far in one scope; a name bound to None is known to be
    local but of unknown type."""

    def __init__(self, node, parent):
        self.node = node
        self.parent = parent
        self.names = {}
        self.returns = []

    def lookup(self, name):
        scope = self
        while scope is not None:
            if name in scope.names:
                return scope.names[name]
            scope = scope.parent
        return None

    def closure_parent(self):
        """The scope a function defined here sees: class bodies are skipped."""
        scope = self
        while isinstance(scope.node, IRClassNode):
            scope = scope.parent
        return scope


class _Inference:
    def __init__(self, module):
        self.module = module
        self.classes = _class_types(module)
        self.root = _Scope(module, None)
        self.root.names.update(_declared_functions(module))

    def run(self):
        # Entries: (node, scope it stands in, walk parent, scope of its children or None).
        stack = [(self.module, self.root, None, None)]
        while stack:
            node, scope, parent, inner = stack.pop()
            if inner is not None:
                self._leave(node, scope, parent, inner)
                continue
            inner = self._enter(node, scope)
            stack.append((node, scope, parent, inner))
            stack.extend((child, inner, node, None) for child in reversed(node.get_child_nodes()))

    # -- entering and leaving nodes -------------------------------------

    def _enter(self, node, scope):
        """Bind what must be known before the children, and give their scope."""
        if node is self.module:
            return self.root
        if isinstance(node, IRFunctionNode):
            inner = _Scope(node, scope.closure_parent())
            for index, param in enumerate(node.params):
                self._bind_param(param, self._param_type(node, param, index, scope), inner)
            return inner
        if isinstance(node, IRLambda):
            inner = _Scope(node, scope.closure_parent())
            for param in node.params:
                self._bind_param(param, ANY, inner)
            return inner
        if isinstance(node, COMPREHENSIONS):
            return _Scope(node, scope.closure_parent())
        if isinstance(node, IRClassNode):
            return _Scope(node, scope)
        if isinstance(node, IRForRange):
            self._bind_target(node.var, INT, scope)
        return scope

    def _leave(self, node, scope, parent, inner):
        _record(node, self._type_of(node, scope, inner))
        if isinstance(parent, IRForEach) and node is parent.iter_expr:
            for name, type_info in self._bind_target(parent.var, element_type(typed(node)), scope):
                if type_info is not None:
                    key = f"loop_var_{name}_type"
                    parent.set_extension_param(key, type_info, replace_existing=True)
        elif isinstance(parent, IRComprehension) and node is parent.iter:
            self._bind_target(parent.target, element_type(typed(node)), scope)

    def _type_of(self, node, scope, inner):
        rule = rule_for(_SCOPED_RULES, node)
        return rule(self, node, scope, inner) if rule else expression_type(node)

    # -- rules that need the scope, one per node class --------------------

    def _name(self, node, scope, inner):
        return scope.lookup(node.id)

    def _call(self, node, scope, inner):
        callee = node.func
        if isinstance(callee, IRName) and scope.lookup(callee.id) is None:
            return self.classes.get(callee.id) or BUILTIN_RESULTS.get(callee.id)
        return call_result(typed(callee))

    def _assign(self, node, scope, inner):
        declared = parse_type(node.annotation, node) if node.annotation else None
        value_type = declared or typed(node.value)
        targets = node.target_exprs
        if node.is_tuple_unpacking:  # ``a, b = v`` keeps one target per element
            pairs = zip(targets, _unpacked(value_type, len(targets)))
        else:
            pairs = ((target, value_type) for target in targets)
        for target, target_type in pairs:
            self._bind_target(target, target_type, scope)
        return value_type if node.name_target() is not None else None

    def _named_expr(self, node, scope, inner):
        value_type = typed(node.value)
        self._bind_target(node.target, value_type, scope)
        return value_type

    def _return(self, node, scope, inner):
        value_type = typed(node.expr) if node.expr is not None else NONE
        scope.returns.append(value_type)
        return value_type

    def _function(self, node, scope, inner):
        declared = parse_type(node.return_type, node) if node.return_type else None
        returned = declared or (unify(inner.returns) if inner.returns else NONE)
        if node.is_async:
            returned = coroutine_of(returned)
        params = tuple(typed(param) or ANY for param in node.params)
        function_type = TypeInfo(node.name, TypeKind.FUNCTION, params, return_type=returned)
        scope.names[node.name] = function_type
        return function_type

    def _lambda(self, node, scope, inner):
        params = tuple(typed(param) or ANY for param in node.params)
        return TypeInfo("lambda", TypeKind.FUNCTION, params, return_type=typed(node.body))

    # -- bindings --------------------------------------------------------

    def _param_type(self, func, param, index, scope):
        is_method = isinstance(scope.node, IRClassNode) and not _is_static_or_class(func)
        if index == 0 and is_method and not param.annotation:
            return self.classes.get(scope.node.name, ANY)
        return _declared_param_type(param)

    def _bind_param(self, param, type_info, scope):
        scope.names[param.name] = type_info
        _record(param, type_info)

    def _bind_target(self, target, type_info, scope):
        """Bind the names of an assignment or loop target; gives the
        (name, type) pairs bound, left to right."""
        bound = []
        stack = [(target, type_info)]
        while stack:
            node, node_type = stack.pop()
            if isinstance(node, IRName):
                scope.names[node.id] = node_type
                # The walk typed the target as a read of the old binding.
                node.extension_params.pop("inferred_type", None)
                _record(node, node_type)
                bound.append((node.id, node_type))
            elif isinstance(node, (IRTuple, IRList)):
                parts = _unpacked(node_type, len(node.elements))
                stack.extend(reversed(list(zip(node.elements, parts))))
            elif isinstance(node, IRStarred):  # given the type of one item it takes
                stack.append((node.value, generic("list", node_type) if node_type else None))
        return bound


def _declared_param_type(param):
    declared = parse_type(param.annotation, param) if param.annotation else ANY
    if param.kind == "vararg":
        return generic("tuple", declared, TypeInfo("...", TypeKind.UNKNOWN))
    if param.kind == "kwarg":
        return generic("dict", STR, declared)
    return declared


def _unpacked(type_info, count):
    """The types of ``count`` targets that unpack a value of ``type_info``."""
    if type_info is not None and type_info.name == "tuple" and len(type_info.args) == count:
        return list(type_info.args)
    return [element_type(type_info)] * count


def _is_static_or_class(func):
    return any(getattr(d, "id", None) in ("staticmethod", "classmethod") for d in func.decorators)


def _class_types(module):
    """Every class of the module by name, as the type its instances have."""
    classes = {}
    for node in module.walk():
        if isinstance(node, IRClassNode):
            classes.setdefault(node.name, class_type(node))
    return classes


def _declared_functions(module):
    """Module functions typed from their annotations alone."""
    functions = {}
    for node in module.nodes:
        if not isinstance(node, IRFunctionNode):
            continue
        params = tuple(_declared_param_type(param) for param in node.params)
        returned = parse_type(node.return_type, node) if node.return_type else None
        if node.is_async:
            returned = coroutine_of(returned)
        functions[node.name] = TypeInfo(node.name, TypeKind.FUNCTION, params, return_type=returned)
    return functions


_SCOPED_RULES = {
    IRName: _Inference._name,
    IRCall: _Inference._call,
    IRNamedExpr: _Inference._named_expr,
    IRLambda: _Inference._lambda,
    IRFunctionNode: _Inference._function,
    IRAssign: _Inference._assign,
    IRReturn: _Inference._return,
}
