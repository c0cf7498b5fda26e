"""The floor of each pass: the host calls that the pass is obliged to make on a
module, issued from a plain Python loop, with no bookkeeping of the pass's own.

A floor makes the calls a correct pass cannot avoid and no more: the walk over
every node, the class tests and member reads that select the nodes a pass
acts on, the await detector, extension parameter reads and writes, the type
mapping functions, symbol lookups, include registration and the nodes a
rewrite must build. It is a lower bound of the work, so a pass that costs
1.0x its floor does nothing beyond what the host makes it do.
"""

from tarn import ir
from tarn.builtin.builtin_table import BUILTIN_CONFIG
from tarn.codegen.utils.await_detector import contains_await
from tarn.types import type_system
from tarn.types.symbol_meta import SymbolKind

FUNCTIONS = (ir.IRFunctionNode, ir.IRMethodNode)
COMPOUND_BLOCKS = ("then_body", "else_body", "body", "orelse", "finalbody")


# -- await lowering ----------------------------------------------------------


def suspend_split_floor(functions, lowered):
    """The calls of the await lowering, given ``lowered`` (the module as the
    pass leaves it, prepared beforehand), which stands in for each body as
    its rewrite leaves it, and ``functions`` (from ``suspend_split_functions``).

    At each async function: the detector over the body's statements until
    one awaits; if one does, the detector as each rewrite of the body must ask
    it, the symbols invalidated once over the rewritten body, and the nodes
    that the rewrites add built and hung under a parent. The walk meets every
    node of the module as the rewrites leave it."""
    for function, rewritten, added in functions:
        if not any(contains_await(s) for s in function.body.statements):
            continue
        _rewrite_asks(function.body)
        rewritten.invalidate_symbol_cache()
        if any(contains_await(s) for s in rewritten.body.statements):
            _rewrite_asks(rewritten.body)
        for _ in range(added):
            node = ir.IRName()
            node.id = "__await_temp_0"
            node.parent = rewritten
    stack = [lowered]
    while stack:
        stack.extend(stack.pop().get_child_nodes())


def suspend_split_functions(module, lowered):
    """Each async function of ``module`` (not yet lowered), its counterpart in
    ``lowered`` and how many more nodes that one holds."""
    return [(before, after, _size(after) - _size(before))
            for before, after in zip(_async_functions(module), _async_functions(lowered))]


def _async_functions(module):
    return [node for node in module.walk() if isinstance(node, FUNCTIONS) and node.is_async]


def _size(node):
    return sum(1 for _ in node.walk())


def _rewrite_asks(block, in_lowered_loop=False):
    """What one rewrite of ``block`` must ask the detector, statement by
    statement: an assignment or a return about its value (about the operand
    when the value is an await, twice for an unpacking of it), an expression
    statement about its expression (and about the operand of an await that
    awaits), an if or while statement about its test (and, when that awaits,
    the assignment of the test to a temporary about its value, and the
    splitter whether it is a chain or a conditional); a for loop about its
    body; then about the blocks inside, and about the callee of every call
    that the extraction enters in a value that awaits. An assignment of an
    await in the body of a lowered loop is moved over unasked."""
    for statement in block.statements:
        value = _asked_value(statement, in_lowered_loop)
        if value is not None and contains_await(value):
            _callee_asks(value)
        elif value is not None and isinstance(statement, ir.IRAssign) and statement.is_tuple_unpacking:
            if isinstance(statement.value, ir.IRAwait):
                contains_await(value)  # the unpacking's own assignment of the await
        lowered_loop = isinstance(statement, ir.IRForEach)
        if lowered_loop and not (statement.body and contains_await(statement.body)):
            continue
        for field in COMPOUND_BLOCKS:
            inner = getattr(statement, field, None)
            if isinstance(inner, ir.IRStmtBlock):
                _rewrite_asks(inner, lowered_loop and field == "body")
        for handler in getattr(statement, "handlers", ()):
            _rewrite_asks(handler.body)


def _asked_value(statement, in_lowered_loop):
    """The expression of ``statement`` that is asked about and split, or None;
    an if or while test is asked about here."""
    if isinstance(statement, (ir.IRAssign, ir.IRReturn)):
        value = statement.value if isinstance(statement, ir.IRAssign) else statement.expr
        if not isinstance(value, ir.IRAwait):
            return value
        if in_lowered_loop and isinstance(statement, ir.IRAssign):
            return None
        return value.value
    if isinstance(statement, ir.IRExprStmt):
        value = statement.expr
        if isinstance(value, ir.IRAwait) and contains_await(value):
            return value.value
        return value
    if isinstance(statement, (ir.IRIf, ir.IRWhile)):
        test = statement.test
        if contains_await(test):
            contains_await(test.value if isinstance(test, ir.IRAwait) else test)
            if isinstance(test, (ir.IRBoolOp, ir.IRConditional)):
                contains_await(test)
    return None


def _callee_asks(expr):
    """The extraction asks about the callee of each call it enters; it enters
    the operands that Python always evaluates."""
    stack = [expr]
    while stack:
        node = stack.pop()
        if isinstance(node, ir.IRCall):
            contains_await(node.func)
            stack.extend(node.args)
        elif isinstance(node, ir.IRBoolOp):
            stack.extend(node.values[:1])
        elif isinstance(node, ir.IRCompare):
            stack.extend([node.left, *node.comparators[:1]])
        elif isinstance(node, ir.IRConditional):
            stack.append(node.test)
        elif isinstance(node, ir.IRBinOp):
            stack.extend([node.left, node.right])
        elif isinstance(node, (ir.IRAwait, ir.IRUnaryOp)):
            stack.append(node.value if isinstance(node, ir.IRAwait) else node.operand)
        elif isinstance(node, (ir.IRList, ir.IRSet, ir.IRTuple)):
            stack.extend(node.elements)
        elif isinstance(node, ir.IRDict):
            stack.extend([*node.keys, *node.values])


# -- C++ type mapping --------------------------------------------------------


def cpp_mapping_floor(module, convertible):
    """Every node: its children, kind, class tests, the conversion filter's
    reads, the type mapping and its headers where there is a type, the scan
    for loop-variable entries and the single-target test of assignments.
    Every function: one walk to collect closures, one walk that looks up
    every name, and for a nested function the walk over the returns of the
    function that contains it."""
    registry = module.get_registry()
    get_cpp_type, get_type_includes = type_system.get_cpp_type, type_system.get_type_includes
    functions = []
    stack = [module]
    while stack:
        node = stack.pop()
        stack.extend(node.get_child_nodes())
        kind = node.node_type
        is_function = isinstance(node, ir.IRFunctionNode)
        if is_function:
            functions.append(node)
        if kind == "call" and isinstance(node, ir.IRCall):
            node.get_func_name()
        if (is_function or kind in convertible) and not isinstance(node, ir.IRLambda):
            if not node.get_extension_param("cpp_type"):
                _convert(node, kind, module, registry, get_cpp_type, get_type_includes)
        for key in node.extension_params:
            if key.startswith("loop_var_") and key.endswith("_type"):
                get_cpp_type(node.extension_params[key], node)
        if isinstance(node, ir.IRAssign):
            target = node.get_target_expr()
            if isinstance(target, ir.IRName):
                node.value.get_extension_param("cpp_type")
    for func in functions:
        _function_level(func, module)


def _convert(node, kind, module, registry, get_cpp_type, get_type_includes):
    type_info = node.get_extension_param("inferred_type")
    if kind in ("subscript", "binop", "conditional"):
        for child in node.get_child_nodes():
            child.get_extension_param("inferred_type")
            child.get_extension_param("cpp_type")
    if not type_info:
        return
    text = get_cpp_type(type_info, node, registry) if kind == "call" else get_cpp_type(type_info, node)
    if text:
        node.set_extension_param("cpp_type", text)
        module.require_includes(get_type_includes(type_info, node))
    returned = getattr(type_info, "return_type", None)
    if isinstance(node, ir.IRFunctionNode) and returned:
        get_cpp_type(returned, node)
        module.require_includes(get_type_includes(returned, node))


def _function_level(func, module):
    for node in func.walk():
        isinstance(node, ir.IRLambda) or isinstance(node, ir.IRFunctionNode)
    for node in func.walk():
        if isinstance(node, ir.IRName):
            module.get_extension_param("stack_lambda_vars")
            node.lookup_symbol(node.id)
    container = _containing_function(func)
    if container is not None:
        for node in container.walk():
            if isinstance(node, ir.IRReturn) and node.expr:
                for inner in node.expr.walk():
                    isinstance(inner, ir.IRName)
    if func.is_async:
        func.get_extension_param("async_state_vars")


def _containing_function(node):
    parent = node.parent
    while parent is not None:
        if isinstance(parent, FUNCTIONS):
            return parent
        parent = parent.parent
    return None


# -- parameter usage ---------------------------------------------------------

_STATEMENT_MEMBERS = ("test", "body", "then_body", "else_body", "iter_expr", "start", "end", "step")


def arg_usage_floor(module):
    """Find the functions the top level leads to; walk each body once through
    the members the usage walk reads; ask the built-in table about every
    method called on a parameter; type and store every typed parameter."""
    stack = list(module.get_child_nodes())
    while stack:
        node = stack.pop()
        if isinstance(node, ir.IRFunctionNode):
            _usage_of(node)
        else:
            stack.extend(node.get_child_nodes())


def _usage_of(func):
    names = {param.name for param in func.params}
    stack = list(func.body.statements) if func.body else []
    while stack:
        node = stack.pop()
        if isinstance(node, ir.IRAssign):
            node.get_target_expr()
            stack.append(node.value)
        elif isinstance(node, ir.IRAugAssign):
            node.target
            stack.append(node.value)
        elif isinstance(node, (ir.IRExprStmt, ir.IRReturn)):
            if node.expr is not None:
                stack.append(node.expr)
        elif isinstance(node, (ir.IRIf, ir.IRWhile, ir.IRForRange, ir.IRForEach)):
            for member in _STATEMENT_MEMBERS:
                value = getattr(node, member, None)
                if value is None:
                    continue
                stack.extend(value.statements if isinstance(value, ir.IRStmtBlock) else [value])
        elif isinstance(node, ir.IRName):
            node.id in names
        elif isinstance(node, ir.IRCall):
            callee = node.func
            if isinstance(callee, ir.IRAttribute) and isinstance(callee.value, ir.IRName):
                if callee.value.id in names:
                    _is_mutating(callee.attr)
            stack.extend(node.args)
            stack.append(callee)
        elif isinstance(node, ir.IRAttribute):
            stack.append(node.value)
        else:
            stack.extend(node.get_child_nodes())
    for param in func.params:
        base = param.extension_params.get("cpp_type")
        if not base:
            continue
        type_info = param.get_extension_param("inferred_type")
        if type_info and not getattr(type_info, "pass_by", None):
            param.lookup_symbol(type_info.name, symbol_kinds=[SymbolKind.TYPE_PARAM])
        param.extension_params["optimized_cpp_type"] = base
        param.extension_params["usage_stats"] = {}


def _is_mutating(method):
    for config in BUILTIN_CONFIG.values():
        methods = config.get("methods") or {}
        if method in methods:
            return bool(methods[method].get("mutating"))
    return False
