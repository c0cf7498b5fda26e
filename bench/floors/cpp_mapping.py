"""The floor of the C++ type mapping pass: the host calls that its post-order
walk and the steps at each node cannot avoid, issued from a plain Python loop.

Why each kind of call is made, and no more often:

- `get_child_nodes`: once per node, for the post-order walk itself.
- `get_func_name`: once per call node, to find the calls of `iter`.
- `get_target_expr`: once per assignment, for the assignment target typing.
- `get_cpp_type`, `get_type_includes`, `parse_type`, `infer_type_traits`,
  `get_cpp_return_type` and `TypeInfo.any`: wherever the steps ask the type
  system: the conversion of a node (with the registry for a call of a named
  function, then the module function fallback), a function's return type (the
  annotation parsed when no inferred return type is known), the iterator type
  of `iter(x)` (Any for an untyped argument), each loop-variable entry, the
  value of an assignment to a name that carries no C++ type, each captured
  variable of a closure (its C++ type, then its traits when it has a type), a
  lambda's parameter types, the return type of a nested function and of a
  stack closure that a name refers to, and each async state variable.
- `require_include`, `require_includes`: once per header registration the
  steps make: a list of Any (two headers), a dynamic element, branch or
  operand, a future of a type parameter, each async result, each closure, and
  the headers of each type that was spelled.
- `set_extension_param`: once per entry the steps write; extension
  parameters are read from the `extension_params` mapping itself, as the
  host lets the pass do, never through `get_extension_param`.
- `get_target_exprs`: once per assignment under a function whose closures
  capture a variable by shared reference, for the shared-pointer marks.
- `get_registry`: once per conversion of a call of a named function, as the
  conversion asks for it. Its answer is the host's (what it returns is left
  to the host's type system) and goes straight into `get_cpp_type`, which may
  read or change it: unlike a node's subtree or a name's binding, nothing
  fixes it for the length of a run, so an answer may not stand for the next.
- `walk`: at most once per node, when the function-level steps of a
  function (the shared-pointer collection and marks and the stack closure
  fix-up), a closure's `nonlocal` test or a nested function's storage test
  (the function that contains it) first need its subtree. What `walk` gives
  is the node's subtree, and the pass changes no subtree (it writes only
  extension parameters and two plain attributes of lambdas), so one walk
  serves every step; a walk has no effect of its own to repeat.
- `lookup_symbol`: once per name under a function, the first time the stack
  closure fix-up of any enclosing function (which asks twice for a name it
  does not settle in its first part) or the storage test (for a `key=`
  handed to `sorted`, `min` or `max`) asks about it: what a name refers to
  does not change while the pass runs, and a lookup has no effect.
- The storage test of a nested function reads the names under the function
  that contains it once, and climbs the parent links from each use of the
  nested function's name; those are attribute reads, not calls.
"""

from tarn.ir import IRClassNode, IRFunctionNode, IRGlobal, IRMethodNode, IRNonlocal, IRParameter
from tarn.ir.expressions import (
    IRAttribute,
    IRAwait,
    IRBinOp,
    IRCall,
    IRComprehension,
    IRConditional,
    IRDict,
    IRGeneratorExp,
    IRKeyword,
    IRList,
    IRName,
    IRNamedExpr,
    IRSet,
    IRSlice,
    IRStarred,
    IRSubscript,
    IRTuple,
    IRYield,
    IRYieldFrom,
)
from tarn.ir.expressions.lambda_expr import IRLambda
from tarn.ir.statements import IRAsyncForEach, IRAugAssign, IRForEach, IRForRange, IRWithItem
from tarn.ir.statements.assignment import IRAssign
from tarn.ir.statements import IRReturn
from tarn.types import type_system
from tarn.types.symbol_meta import TypeInfo, TypeKind

VARIANT = "orin::variant"
VARIANT_H, ARRAY_H, FUTURE_H = "<orin/variant.h>", "<orin/array.h>", "<orin/future.h>"
RESULT_H, LAMBDA_H = "<orin/result.h>", "<halv/builtins/lambda.h>"
OPERATOR_KINDS = frozenset(("binop", "bin_op", "subscript", "conditional"))
FUNCTIONS = (IRFunctionNode, IRMethodNode)
LITERALS = (IRList, IRDict, IRSet, IRTuple)
DECLARING_LOOPS = (IRForEach, IRForRange, IRAsyncForEach)
VARIANT_KINDS = (TypeKind.FUNCTION, TypeKind.CALLABLE, TypeKind.PROTOCOL)
KEY_CALLERS = ("sorted", "min", "max")


def prepare(pass_module, source, stage):
    """Gives ``bind(module)``, which gives the floor's action over a module
    prepared for the pass; nothing of the module is needed beforehand."""
    kinds = pass_module.CONVERTIBLE_NODE_TYPES
    return lambda module: lambda: cpp_mapping_floor(module, kinds)


def cpp_mapping_floor(module, convertible):
    run = _Run(module, convertible)
    stack = [(module, False)]
    while stack:
        node, children_done = stack.pop()
        if children_done:
            run.visit(node)
            continue
        stack.append((node, True))
        stack.extend((child, False) for child in reversed(node.get_child_nodes()))


class _Run:
    def __init__(self, module, convertible):
        self.module = module
        self.convertible = convertible
        self.walks = {}  # id(node) -> the nodes of node.walk()
        self.escapes = {}  # id(containing function) -> its _EscapeFacts
        self.symbols = {}  # id(name) -> what its lookup_symbol gave

    # -- the steps at one node, in the walk's order ---------------------------

    def visit(self, node):
        ext = node.extension_params
        is_function = isinstance(node, IRFunctionNode)
        if isinstance(node, IRLambda):
            self.lambda_capture(node, ext)
        elif is_function and _enclosing_function(node) is not None:
            self.nested_function(node, ext)
        kind = node.node_type
        if kind == "call" and isinstance(node, IRCall) and node.get_func_name() == "iter" and node.args:
            self.iter_call(node)
        if ((is_function or kind in self.convertible) and not isinstance(node, IRLambda)
                and not ext.get("cpp_type") and (kind in OPERATOR_KINDS or ext.get("inferred_type"))):
            self.convert(node, kind, ext)
        loop_vars = [(key, value) for key, value in ext.items()
                     if key.startswith("loop_var_") and key.endswith("_type")]
        for key, value in loop_vars:
            if isinstance(value, TypeInfo):
                text = type_system.get_cpp_type(value, node)
                if text:
                    node.set_extension_param(f"loop_var_{key[9:-5]}_cpp_type", text)
                    self.module.require_includes(type_system.get_type_includes(value, node))
        if isinstance(node, IRAssign):
            self.assignment_target(node)
        if is_function:
            self.function_level(node, ext)

    def convert(self, node, kind, ext):
        module = self.module
        type_info = ext.get("inferred_type")
        if type_info and getattr(type_info, "name", None) == "list":
            variants = _list_of_any(type_info)
            if variants:
                node.set_extension_param("cpp_type", variants)
                module.require_include(VARIANT_H)
                module.require_include(ARRAY_H)
                return
        if kind == "subscript" and isinstance(node, IRSubscript):
            base = node.value.extension_params
            container = base.get("inferred_type")
            if (container and getattr(container, "name", None) == "dict") or base.get("cpp_type") == VARIANT:
                return self.store_variant(node)
        if kind == "call" and isinstance(node, IRCall) and isinstance(node.func, IRName):
            registry = module.get_registry() if hasattr(module, "get_registry") else None
            text = type_system.get_cpp_type(type_info, node, registry)
            if text:
                return node.set_extension_param("cpp_type", text)
            name = node.func.id
            for top in module.nodes:
                if isinstance(top, IRFunctionNode) and top.name == name:
                    text = top.get_cpp_return_type()
                    if text:
                        return node.set_extension_param("cpp_type", text)
        if kind == "conditional" and isinstance(node, IRConditional):
            if _dynamic(node.body) or _dynamic(node.orelse):
                return self.store_variant(node)
        if kind in ("binop", "bin_op") and isinstance(node, IRBinOp):
            if _dynamic(node.left) or _dynamic(node.right):
                return self.store_variant(node)
        if not type_info:
            return
        text = type_system.get_cpp_type(type_info, node)
        if text:
            if _future_of_type_param(type_info):
                text = "orin::future<orin::variant>"
                module.require_include(FUTURE_H)
            node.set_extension_param("cpp_type", text)
            module.require_includes(type_system.get_type_includes(type_info, node))
        if isinstance(node, IRFunctionNode):
            self.return_type(node, type_info)

    def return_type(self, func, type_info):
        returned = getattr(type_info, "return_type", None)
        if not returned:
            if not func.return_type:
                return
            returned = type_system.parse_type(func.return_type, func)
            if not returned:
                return
        if func.is_async and returned.kind is TypeKind.GENERIC and returned.name == "Coroutine":
            returned = returned.args[2]
        text = "void" if returned.kind is TypeKind.NONE else type_system.get_cpp_type(returned, func)
        if not text:
            return
        if func.is_async:
            text = self.wrap_async(func, text)
        func.set_extension_param("cpp_return_type", text)
        self.module.require_includes(type_system.get_type_includes(returned, func))

    def wrap_async(self, func, text):
        func.set_extension_param("cpp_return_value_type", text)
        self.module.require_include(RESULT_H)
        if not func.extension_params.get("has_await_expressions", False):
            func.set_extension_param("wrap_return_as_result", True)
        return f"orin::result<{text}>"

    def store_variant(self, node):
        node.set_extension_param("cpp_type", VARIANT)
        self.module.require_include(VARIANT_H)

    def iter_call(self, node):
        argument = node.args[0]
        category = _value_category(argument)
        type_info = argument.extension_params.get("inferred_type") or TypeInfo.any()
        text = type_system.get_cpp_type(type_info, node)
        if not text or text == VARIANT:
            return node.set_extension_param("iter_member_type", VARIANT)
        holder = f"const {text}&" if category == "lvalue" else text
        node.set_extension_param("iter_arg_value_category", category)
        node.set_extension_param("iter_member_type", f"halv::iter_t<{holder}>")

    def assignment_target(self, node):
        target = node.get_target_expr()
        if not target or not isinstance(target, IRName) or node.value is None:
            return
        value = node.value
        vext = value.extension_params
        text = vext.get("cpp_type")
        storage = vext.get("storage_mode") if isinstance(value, IRLambda) else None
        if not text:
            value_type = vext.get("inferred_type")
            if value_type:
                text = type_system.get_cpp_type(value_type, value)
        if not text:
            return
        node.set_extension_param("cpp_type", text)
        target.set_extension_param("cpp_type", text)
        if storage == "stack":
            registry = self.module.extension_params.get("stack_lambda_vars") or {}
            registry[target.id] = text
            self.module.set_extension_param("stack_lambda_vars", registry)

    # -- closures -------------------------------------------------------------

    def lambda_capture(self, node, ext):
        node.usage_mode = _lambda_usage_mode(node, ext)
        self.captures(node, ext)
        functor = ext.get("functor_name") or getattr(node, "functor_name", None)
        if not functor:
            functor = f"__lambda_{node.source_line}"
            node.functor_name = functor
            node.set_extension_param("functor_name", functor)
        func_type = ext.get("inferred_type")
        arg_types = (getattr(func_type, "args", None) or ()) if func_type else ()
        for index, param in enumerate(node.params):
            param.set_extension_param("lambda_arg_index", index)
            if index < len(arg_types):
                param.set_extension_param("inferred_type", arg_types[index])
                text = type_system.get_cpp_type(arg_types[index], node)
                if text:
                    param.set_extension_param("cpp_type", text)
        node.set_extension_param("cpp_type", functor if ext.get("storage_mode") == "stack" else VARIANT)
        self.module.require_include(LAMBDA_H)
        self.walks.pop(id(node), None)

    def nested_function(self, node, ext):
        self.captures(node, ext)
        if not ext.get("functor_name"):
            node.set_extension_param("functor_name", f"__nested_func_{node.name}")
        storage = self.nested_storage_mode(node)
        node.set_extension_param("storage_mode", storage)
        functor = ext.get("functor_name")
        if storage == "stack":
            node.set_extension_param("cpp_type", functor)
            registry = self.module.extension_params.get("stack_lambda_vars") or {}
            registry[node.name] = functor
            self.module.set_extension_param("stack_lambda_vars", registry, replace_existing=True)
        else:
            node.set_extension_param("cpp_type", VARIANT)
        func_type = ext.get("inferred_type")
        returned = getattr(func_type, "return_type", None) if func_type else None
        if returned:
            if returned.kind is TypeKind.FUNCTION:
                node.set_extension_param("cpp_return_type", VARIANT)
            else:
                text = "void" if returned.kind is TypeKind.NONE else type_system.get_cpp_type(returned, node)
                if text:
                    if node.is_async:
                        text = self.wrap_async(node, text)
                    node.set_extension_param("cpp_return_type", text)
        self.module.require_include(LAMBDA_H)

    def captures(self, closure, ext):
        captured = ext.get("captured_var_types")
        cpp_types, strategies = {}, {}
        if captured:
            for name, var_type in captured.items():
                cpp_types[name] = type_system.get_cpp_type(var_type, closure) or VARIANT
                usage = ext.get(f"closure_usage_{name}")
                strategies[name] = self.capture_strategy(var_type, usage, name, closure)
        closure.set_extension_param("captured_cpp_types", cpp_types)
        closure.set_extension_param("capture_strategies", strategies)

    def capture_strategy(self, var_type, usage, name, closure):
        if var_type is not None and var_type:
            traits = type_system.infer_type_traits(var_type, closure)
            if traits.is_shared_ref and usage != "rebound" and not self.declares_nonlocal(closure, name):
                return "value"
        return "shared_ref"

    def declares_nonlocal(self, closure, name):
        return any(isinstance(node, IRNonlocal) and name in (node.names or ()) for node in self.walk_of(closure))

    def nested_storage_mode(self, node):
        containing = _enclosing_function(node)
        if containing is None:
            return "stack"
        facts = self.escapes.get(id(containing))
        if facts is None:
            facts = self.escapes[id(containing)] = _EscapeFacts(self, containing)
        facts.decided = {}  # each nested function is decided afresh
        return "heap" if facts.on_heap(node, containing) else "stack"

    def walk_of(self, node):
        nodes = self.walks.get(id(node))
        if nodes is None:
            nodes = self.walks[id(node)] = list(node.walk())
        return nodes

    # -- after a function's whole subtree -------------------------------------

    def function_level(self, func, ext):
        nodes = self.walk_of(func)
        shared = set()
        for node in nodes:
            if isinstance(node, IRLambda) or (
                    isinstance(node, IRFunctionNode) and node is not func and _directly_nested(node, func)):
                for name, strategy in (node.extension_params.get("capture_strategies") or {}).items():
                    if strategy == "shared_ref":
                        shared.add(name)
        if shared:
            self.mark_shared(func, nodes, shared)
        for node in nodes:
            if isinstance(node, IRName):
                self.fix_stack_reference(node)
        if func.is_async:
            self.async_state_vars(func, ext)
        self.walks.pop(id(func), None)
        self.escapes.pop(id(func), None)

    def mark_shared(self, func, nodes, shared):
        for node in nodes:
            if isinstance(node, IRAssign):
                for target in node.get_target_exprs():
                    if isinstance(target, IRName) and target.id in shared:
                        _mark(node, target.id)
                continue
            if isinstance(node, IRParameter):
                declared = [node.name]
            else:
                declared = _declared_names(node)
            for name in declared:
                if name in shared:
                    _mark(node, name)
                    _add_marked(func, name)

    def fix_stack_reference(self, node):
        name = node.id
        registry = self.module.extension_params.get("stack_lambda_vars")
        if registry and name in registry:
            declared = self.declaring(node)
            if declared is not None:
                closure, own_key = None, "functor_name"
                if isinstance(declared, IRFunctionNode) and declared.extension_params.get("storage_mode") == "stack":
                    if self.returns_variant_like(declared):
                        return
                    closure = declared
                else:
                    value = _assigned_value(declared)
                    if (isinstance(value, (IRLambda, IRFunctionNode))
                            and value.extension_params.get("storage_mode") == "stack"):
                        closure = value
                        if isinstance(value, IRLambda):
                            own_key = "cpp_type"
                if closure is not None:
                    functor = closure.extension_params.get(own_key) or registry[name]
                    node.set_extension_param("cpp_type", functor, replace_existing=True)
                    node.set_extension_param("is_stack_lambda_ref", True)
                    return
        declared = self.declaring(node)
        if declared is None:
            return
        value = _assigned_value(declared)
        if isinstance(value, IRLambda):
            text = value.extension_params.get("cpp_type")
            if text:
                node.set_extension_param("cpp_type", text, replace_existing=True)

    def symbol(self, node):
        key = id(node)
        if key not in self.symbols:
            self.symbols[key] = node.lookup_symbol(node.id)
        return self.symbols[key]

    def declaring(self, node):
        symbol = self.symbol(node)
        return (getattr(symbol, "ir_node", None) or None) if symbol else None

    def returns_variant_like(self, func):
        ext = func.extension_params
        text = ext.get("cpp_return_type")
        if text and VARIANT in text:
            return True
        func_type = ext.get("inferred_type")
        returned = getattr(func_type, "return_type", None) if func_type else None
        if not returned:
            return False
        if getattr(returned, "kind", None) in VARIANT_KINDS:
            return True
        text = type_system.get_cpp_type(returned, func)
        return bool(text) and VARIANT in text

    def async_state_vars(self, func, ext):
        state_vars = ext.get("async_state_vars")
        if not state_vars:
            return
        converted = {}
        for name, value in state_vars.items():
            if isinstance(value, str):
                converted[name] = value
                continue
            type_info = getattr(value, "type_info", value) if value is not None else None
            text = type_system.get_cpp_type(type_info, func) if type_info is not None else None
            converted[name] = text or VARIANT
        func.set_extension_param("async_state_vars", converted, replace_existing=True)


class _EscapeFacts:
    """What the walk of a containing function tells its nested functions'
    storage: the name nodes by text, the names of `global` and `nonlocal`
    statements and the yields; then a climb over parent links per use."""

    def __init__(self, run, containing):
        self.run, self.top = run, containing
        self.uses, self.declared, self.yields, self.decided = {}, set(), [], {}
        for node in run.walk_of(containing):
            if isinstance(node, IRName):
                self.uses.setdefault(node.id, []).append(node)
            elif isinstance(node, (IRGlobal, IRNonlocal)):
                self.declared.update(node.names)
            elif isinstance(node, (IRYield, IRYieldFrom)):
                self.yields.append(node)

    def on_heap(self, func, scope):
        key = id(func)
        if key not in self.decided:
            self.decided[key] = True  # met again while pending: the heap
            self.decided[key] = self.decide(func, scope)
        return self.decided[key]

    def decide(self, func, scope):
        if getattr(func, "decorators", None):
            return True
        name = func.name
        if name in self.declared or _bound_in_class(func, scope):
            return True
        uses = self.uses.get(name, ())
        resumable = bool(uses) and self.suspends(func)
        return any(self.escapes(use, func, scope, resumable) for use in uses)

    def suspends(self, func):
        return bool(func.is_async) or any(_owning_closure(y) is func for y in self.yields)

    def escapes(self, use, func, scope, resumable):
        current = use.parent
        escapes = not self.stays_on_stack(use, current, resumable)
        while current:
            if current is scope:
                return escapes
            if current is self.top:
                return False
            if isinstance(current, IRReturn):
                return True
            if not escapes and current is not func:
                if isinstance(current, IRLambda):
                    escapes = current.extension_params.get("storage_mode") != "stack"
                elif isinstance(current, IRGeneratorExp):
                    escapes = True
                elif isinstance(current, FUNCTIONS):
                    holder_scope = _enclosing_function(current)
                    escapes = holder_scope is None or self.on_heap(current, holder_scope)
            current = current.parent
        return True

    def stays_on_stack(self, use, parent, resumable):
        if isinstance(parent, IRCall):
            return parent.func is use and (not resumable or _run_in_place(parent))
        if not isinstance(parent, IRKeyword) or parent.value is not use or parent.arg != "key":
            return False
        return not resumable and self.calls_key_only(parent.parent)

    def calls_key_only(self, call):
        if not isinstance(call, IRCall):
            return False
        callee = call.func
        if isinstance(callee, IRName):
            return callee.id in KEY_CALLERS and not self.run.symbol(callee)
        if not isinstance(callee, IRAttribute) or callee.attr != "sort":
            return False
        receiver = callee.value.extension_params.get("inferred_type")
        return bool(receiver) and getattr(receiver, "name", None) in ("list", "List")


def _run_in_place(call):
    parent = call.parent
    if isinstance(parent, (IRAwait, IRYieldFrom)):
        return parent.value is call
    if isinstance(parent, (IRForEach, IRAsyncForEach)):
        return parent.iter_expr is call
    return isinstance(parent, IRComprehension) and parent.iter is call


def _owning_closure(node):
    parent = node.parent
    while parent and not isinstance(parent, (*FUNCTIONS, IRLambda)):
        parent = parent.parent
    return parent


def _bound_in_class(func, scope):
    parent = func.parent
    while parent and parent is not scope:
        if isinstance(parent, IRClassNode):
            return True
        parent = parent.parent
    return False


def _list_of_any(type_info):
    if not type_info or getattr(type_info, "name", None) != "list":
        return None
    args = getattr(type_info, "args", None)
    if not args or len(args) != 1:
        return None
    arg = args[0]
    if getattr(arg, "kind", None) is TypeKind.ANY:
        return "orin::variants"
    if getattr(arg, "name", None) != "list":
        return None
    inner = _list_of_any(arg)
    return f"orin::array<{inner}>" if inner else None


def _dynamic(side):
    ext = side.extension_params
    type_info = ext.get("inferred_type")
    return bool(type_info and getattr(type_info, "kind", None) is TypeKind.ANY) or ext.get("cpp_type") == VARIANT


def _future_of_type_param(type_info):
    if getattr(type_info, "name", None) not in ("future", "Future"):
        return False
    args = getattr(type_info, "args", None)
    return bool(args) and getattr(args[0], "kind", None) is TypeKind.TYPE_PARAM


def _value_category(expr):
    while True:
        if isinstance(expr, LITERALS):
            return "rvalue"
        if isinstance(expr, IRName):
            return "lvalue"
        if isinstance(expr, IRSubscript):
            index = expr.slice
            if isinstance(index, IRSlice) or (
                    isinstance(index, IRTuple) and any(isinstance(e, IRSlice) for e in index.elements)):
                return "rvalue"
            expr = expr.value
            continue
        if isinstance(expr, IRCall):
            type_info = expr.extension_params.get("inferred_type")
            by = getattr(type_info, "pass_by", None) if type_info else None
            return "lvalue" if by in ("const_ref", "rvalue_ref") else "rvalue"
        return "rvalue"


def _lambda_usage_mode(node, ext):
    if getattr(node, "usage_mode", None) == "cpp_lambda" or ext.get("async_then_callback"):
        return "cpp_lambda"
    parent = node.parent
    return "cpp_lambda" if isinstance(parent, IRCall) and parent.func is node else "extension"


def _enclosing_function(node):
    parent = node.parent
    while parent:
        if isinstance(parent, FUNCTIONS):
            return parent
        parent = parent.parent
    return None


def _directly_nested(node, outer):
    parent = node.parent
    while parent:
        if parent is outer:
            return True
        if isinstance(parent, IRFunctionNode):
            return False
        parent = parent.parent
    return False


def _assigned_value(declared):
    if not isinstance(declared, IRName):
        return None
    assign = declared.parent
    return assign.value if isinstance(assign, IRAssign) else None


def _declared_names(node):
    """The names that a loop, an augmented assignment, `:=`, a comprehension
    clause or `with ... as` binds (their targets are read, not called)."""
    if isinstance(node, DECLARING_LOOPS):
        target = node.var
    elif isinstance(node, (IRAugAssign, IRNamedExpr, IRComprehension)):
        target = node.target
    elif isinstance(node, IRWithItem):
        target = node.optional_vars
    else:
        return ()
    names, pending = [], [target]
    while pending:
        part = pending.pop()
        if isinstance(part, IRName):
            names.append(part.id)
        elif isinstance(part, (IRTuple, IRList)):
            pending.extend(reversed(part.elements))
        elif isinstance(part, IRStarred):
            pending.append(part.value)
    return names


def _mark(node, name):
    node.set_extension_param("needs_shared_ptr", True)
    marked = node.extension_params.get("shared_ptr_vars", set())
    marked.add(name)
    node.set_extension_param("shared_ptr_vars", marked)


def _add_marked(func, name):
    marked = func.extension_params.get("shared_ptr_vars", set())
    marked.add(name)
    func.set_extension_param("shared_ptr_vars", marked)
