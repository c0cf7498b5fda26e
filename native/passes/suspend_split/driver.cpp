// The pass object and its walk: construction, `run`, the search for async
// functions and methods, the (at most two) rewrites of each body, and the
// per-function temporary names. Also resolves the host classes once.
#include "suspend_split.h"

#include <string>

namespace suspend_split {

namespace {

PyObject *resolve(const char *module, const char *name) {
    return tarn::import_class(module, name).release().ptr();
}

// A class that some hosts lack: null when `tarn.ir.expressions` has no such name.
PyObject *resolve_optional(nb::handle module, const char *name) {
    nb::object cls = nb::steal(PyObject_GetAttrString(module.ptr(), name));
    if (!cls.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nullptr;
    }
    return PyType_Check(cls.ptr()) ? cls.release().ptr() : nullptr;
}

Host *load_host() {
    Host *h = new Host();
    h->BasePass = resolve("tarn.passes.base", "BasePass");
    h->IRNode = resolve("tarn.ir.base", "IRNode");
    h->IRExpr = resolve("tarn.ir.expressions.base", "IRExpr");
    h->IRFunctionNode = resolve("tarn.ir.declarations", "IRFunctionNode");
    h->IRMethodNode = resolve("tarn.ir.declarations", "IRMethodNode");
    h->IRAwait = resolve("tarn.ir.expressions.await_expr", "IRAwait");
    h->IRName = resolve("tarn.ir.expressions.basic", "IRName");
    h->IRConstant = resolve("tarn.ir.expressions.basic", "IRConstant");
    h->IRBinOp = resolve("tarn.ir.expressions.operators", "IRBinOp");
    h->IRBoolOp = resolve("tarn.ir.expressions.operators", "IRBoolOp");
    h->IRCompare = resolve("tarn.ir.expressions.operators", "IRCompare");
    h->IRUnaryOp = resolve("tarn.ir.expressions.operators", "IRUnaryOp");
    h->IRConditional = resolve("tarn.ir.expressions.control", "IRConditional");
    h->IRCall = resolve("tarn.ir.expressions.call", "IRCall");
    h->IRAttribute = resolve("tarn.ir.expressions.access", "IRAttribute");
    h->IRSubscript = resolve("tarn.ir.expressions.access", "IRSubscript");
    h->IRAssign = resolve("tarn.ir.statements", "IRAssign");
    h->IRStmtBlock = resolve("tarn.ir.statements", "IRStmtBlock");
    h->IRReturn = resolve("tarn.ir.statements", "IRReturn");
    h->IRExprStmt = resolve("tarn.ir.statements", "IRExprStmt");
    h->IRIf = resolve("tarn.ir.statements.control", "IRIf");
    h->IRWhile = resolve("tarn.ir.statements.control", "IRWhile");
    h->IRForRange = resolve("tarn.ir.statements.control", "IRForRange");
    h->IRForEach = resolve("tarn.ir.statements.control", "IRForEach");
    h->IRBreak = resolve("tarn.ir.statements.control", "IRBreak");
    h->IRTryExcept = resolve("tarn.ir.statements", "IRTryExcept");
    h->IRListComp = resolve("tarn.ir.expressions.comprehension", "IRListComp");
    h->IRSetComp = resolve("tarn.ir.expressions.comprehension", "IRSetComp");
    h->IRDictComp = resolve("tarn.ir.expressions.comprehension", "IRDictComp");
    h->IRList = resolve("tarn.ir.expressions.literals", "IRList");
    h->IRDict = resolve("tarn.ir.expressions.literals", "IRDict");
    h->IRSet = resolve("tarn.ir.expressions.literals", "IRSet");
    h->IRTuple = resolve("tarn.ir.expressions.literals", "IRTuple");

    nb::object expressions = nb::steal(PyImport_ImportModule("tarn.ir.expressions"));
    if (!expressions.is_valid()) throw nb::python_error();
    h->IRStarred = resolve_optional(expressions, "IRStarred");
    h->IRSlice = resolve_optional(expressions, "IRSlice");
    h->IRNamedExpr = resolve_optional(expressions, "IRNamedExpr");
    h->IRYield = resolve_optional(expressions, "IRYield");
    h->IRYieldFrom = resolve_optional(expressions, "IRYieldFrom");
    h->IRLambda = resolve_optional(expressions, "IRLambda");

    nb::object statements = nb::steal(PyImport_ImportModule("tarn.ir.statements"));
    if (!statements.is_valid()) throw nb::python_error();
    h->IRAsyncForEach = resolve_optional(statements, "IRAsyncForEach");
    h->IRContinue = resolve_optional(statements, "IRContinue");
    h->IRGlobal = resolve_optional(statements, "IRGlobal");
    h->IRNonlocal = resolve_optional(statements, "IRNonlocal");

    h->contains_await =
        tarn::import_object("tarn.codegen.utils.await_detector", "contains_await").release().ptr();
    return h;
}

// The key of a function node in `_temp_var_counters`: its identity, as id() gives it.
nb::object identity(nb::handle node) { return nb::steal(PyLong_FromVoidPtr(node.ptr())); }

nb::object temp_name(nb::handle number) {
    PyObject *text = PyUnicode_FromFormat("__await_temp_%S", number.ptr());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// counters[key] as it stands, entering 0 first when the key is absent.
nb::object ensure_counter(nb::handle counters, nb::handle key) {
    int present = PySequence_Contains(counters.ptr(), key.ptr());
    if (present < 0) throw nb::python_error();
    if (!present) {
        nb::object zero = nb::int_(0);
        if (PyObject_SetItem(counters.ptr(), key.ptr(), zero.ptr()) != 0) throw nb::python_error();
        return zero;
    }
    PyObject *value = PyObject_GetItem(counters.ptr(), key.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

nb::object plus_one(nb::handle number) {
    nb::object one = nb::int_(1);
    PyObject *next = PyNumber_Add(number.ptr(), one.ptr());
    if (!next) throw nb::python_error();
    return nb::steal(next);
}

bool is_function(nb::handle node) {
    const Host &h = host();
    return is_a(node, h.IRFunctionNode) || is_a(node, h.IRMethodNode);
}

}  // namespace

Host &host() {
    static Host *instance = load_host();
    return *instance;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle pair, const char *what) {
    std::string message = std::string(what) + " must be a pair";
    nb::object items = nb::steal(PySequence_Fast(pair.ptr(), message.c_str()));
    if (!items.is_valid()) throw nb::python_error();
    if (PySequence_Fast_GET_SIZE(items.ptr()) != 2) throw nb::value_error(message.c_str());
    PyObject **parts = PySequence_Fast_ITEMS(items.ptr());
    return {nb::borrow(parts[0]), nb::borrow(parts[1])};
}

void check_result(nb::handle result, const char *what) {
    tarn::expect_optional(result, tarn::Builtin::List, what);
}

void splice(nb::list &into, nb::handle result, nb::handle stmt) {
    if (PyList_Check(result.ptr())) {
        extend(into, result);
        return;
    }
    if (result.is_none()) {
        // A None would become a statement of the block; refuse it here, where
        // the statement that produced it is still known.
        std::string message = std::string("_transform_statement returned None for ") +
                              nb::repr(stmt).c_str();
        throw nb::type_error(message.c_str());
    }
    into.append(result);
}

// ---- construction and entry --------------------------------------------------

void init(nb::handle self, nb::handle config) {
    tarn::expect_config(config);
    tarn::init_base(host().BasePass, self);
    const Names &n = names();
    bool keep = !config.is_none() && tarn::truthy(config);
    set(self, n.config, keep ? nb::borrow(config) : nb::object(nb::dict()));
    set(self, n._temp_var_counters, nb::dict());
    set(self, n._current_function, nb::none());
    set(self, n._in_try_block_depth, nb::int_(0));
}

nb::object run(nb::handle self, nb::handle ir_module, nb::handle) {
    call(self, names()._transform_async_functions, ir_module);
    return nb::borrow(ir_module);
}

// ---- the walk ----------------------------------------------------------------

namespace {

// Rewrites an async body when it awaits: once, then once more if an await is
// still found, with the symbol cache invalidated between the two.
void rewrite_async_body(nb::handle self, nb::handle func) {
    const Names &n = names();
    nb::object body = get(func, n.body);
    // A falsy body holds no await; only a body block has statements to read.
    if (!tarn::truthy(body)) return;
    nb::object statements = get(body, n.statements);
    if (!tarn::truthy(call(self, n._has_await_in_statements, statements))) return;
    call(self, n._transform_function_body, func);
    tarn::call_method(func, n.invalidate_symbol_cache);
    statements = get(get(func, n.body), n.statements);
    if (tarn::truthy(call(self, n._has_await_in_statements, statements)))
        call(self, n._transform_function_body, func);
}

}  // namespace

nb::object transform_async_functions(nb::handle self, nb::handle node) {
    tarn::RecursionGuard guard(" while searching for async functions");
    const Names &n = names();
    nb::object previous = get(self, n._current_function);
    if (is_function(node) && tarn::truthy(get(node, n.is_async))) {
        set(self, n._current_function, node);
        ensure_counter(get(self, n._temp_var_counters), identity(node));
        rewrite_async_body(self, node);
    }
    nb::object children = tarn::call_method(node, n.get_child_nodes);
    nb::object iterator = nb::steal(PyObject_GetIter(children.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject *child = PyIter_Next(iterator.ptr())) {
        nb::object owned = nb::steal(child);
        call(self, n._transform_async_functions, owned);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    set(self, n._current_function, previous);
    return nb::none();
}

nb::object has_await_in_statements(nb::handle, nb::handle statements) {
    tarn::expect(statements, tarn::Builtin::List, "statements");
    // Iterate over a snapshot: the detector is host code and may be anything.
    nb::list snapshot = to_list(statements);
    for (nb::handle statement : snapshot)
        if (contains_await(statement)) return nb::bool_(true);
    return nb::bool_(false);
}

nb::object transform_function_body(nb::handle self, nb::handle func_node) {
    const Names &n = names();
    nb::object body = get(func_node, n.body);
    if (!tarn::truthy(body)) return nb::none();
    nb::object statements = get(body, n.statements);
    if (!tarn::truthy(statements)) return nb::none();
    nb::list rewritten;
    nb::list snapshot = to_list(statements);
    for (nb::handle statement : snapshot)
        splice(rewritten, call(self, n._transform_statement, statement), statement);
    set(body, n.statements, rewritten);
    return nb::none();
}

// ---- temporary names -----------------------------------------------------------

nb::object generate_temp_var(nb::handle self, nb::handle func_node) {
    const Names &n = names();
    nb::object function = func_node.is_none() ? get(self, n._current_function)
                                              : nb::borrow(func_node);
    if (function.is_none()) {
        nb::object counter = tarn::probe_raw(self, n._fallback_counter);
        if (!counter.is_valid()) counter = nb::int_(0);
        nb::object name = temp_name(counter);
        set(self, n._fallback_counter, plus_one(counter));
        return name;
    }
    nb::object counters = get(self, n._temp_var_counters);
    nb::object key = identity(function);
    nb::object number = ensure_counter(counters, key);
    nb::object name = temp_name(number);
    nb::object next = plus_one(number);
    if (PyObject_SetItem(counters.ptr(), key.ptr(), next.ptr()) != 0) throw nb::python_error();
    return name;
}

}  // namespace suspend_split
