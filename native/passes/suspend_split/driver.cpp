// The pass object and its walk: construction, `run`, the search for async
// functions and methods, the (at most two) rewrites of each body, and the
// per-function temporary names. Also resolves the host classes once.
#include "suspend_split.h"

#include <string>

namespace suspend_split {

namespace {

Host *load_host() {
    Host *h = new Host();
    h->BasePass = tarn::keep_class("tarn.passes.base", "BasePass");
    h->IRNode = tarn::keep_class("tarn.ir.base", "IRNode");
    h->IRExpr = tarn::keep_class("tarn.ir.expressions.base", "IRExpr");
    h->IRFunctionNode = tarn::keep_class("tarn.ir.declarations", "IRFunctionNode");
    h->IRMethodNode = tarn::keep_class("tarn.ir.declarations", "IRMethodNode");
    h->IRAwait = tarn::keep_class("tarn.ir.expressions.await_expr", "IRAwait");
    h->IRName = tarn::keep_class("tarn.ir.expressions.basic", "IRName");
    h->IRConstant = tarn::keep_class("tarn.ir.expressions.basic", "IRConstant");
    h->IRBinOp = tarn::keep_class("tarn.ir.expressions.operators", "IRBinOp");
    h->IRBoolOp = tarn::keep_class("tarn.ir.expressions.operators", "IRBoolOp");
    h->IRCompare = tarn::keep_class("tarn.ir.expressions.operators", "IRCompare");
    h->IRUnaryOp = tarn::keep_class("tarn.ir.expressions.operators", "IRUnaryOp");
    h->IRConditional = tarn::keep_class("tarn.ir.expressions.control", "IRConditional");
    h->IRCall = tarn::keep_class("tarn.ir.expressions.call", "IRCall");
    h->IRAttribute = tarn::keep_class("tarn.ir.expressions.access", "IRAttribute");
    h->IRSubscript = tarn::keep_class("tarn.ir.expressions.access", "IRSubscript");
    h->IRAssign = tarn::keep_class("tarn.ir.statements", "IRAssign");
    h->IRStmtBlock = tarn::keep_class("tarn.ir.statements", "IRStmtBlock");
    h->IRReturn = tarn::keep_class("tarn.ir.statements", "IRReturn");
    h->IRExprStmt = tarn::keep_class("tarn.ir.statements", "IRExprStmt");
    h->IRIf = tarn::keep_class("tarn.ir.statements.control", "IRIf");
    h->IRWhile = tarn::keep_class("tarn.ir.statements.control", "IRWhile");
    h->IRForRange = tarn::keep_class("tarn.ir.statements.control", "IRForRange");
    h->IRForEach = tarn::keep_class("tarn.ir.statements.control", "IRForEach");
    h->IRBreak = tarn::keep_class("tarn.ir.statements.control", "IRBreak");
    h->IRTryExcept = tarn::keep_class("tarn.ir.statements", "IRTryExcept");
    h->IRListComp = tarn::keep_class("tarn.ir.expressions.comprehension", "IRListComp");
    h->IRSetComp = tarn::keep_class("tarn.ir.expressions.comprehension", "IRSetComp");
    h->IRDictComp = tarn::keep_class("tarn.ir.expressions.comprehension", "IRDictComp");
    h->IRList = tarn::keep_class("tarn.ir.expressions.literals", "IRList");
    h->IRDict = tarn::keep_class("tarn.ir.expressions.literals", "IRDict");
    h->IRSet = tarn::keep_class("tarn.ir.expressions.literals", "IRSet");
    h->IRTuple = tarn::keep_class("tarn.ir.expressions.literals", "IRTuple");

    nb::object expressions = nb::steal(PyImport_ImportModule("tarn.ir.expressions"));
    if (!expressions.is_valid()) throw nb::python_error();
    h->IRStarred = tarn::keep_optional_class(expressions, "IRStarred");
    h->IRSlice = tarn::keep_optional_class(expressions, "IRSlice");
    h->IRNamedExpr = tarn::keep_optional_class(expressions, "IRNamedExpr");
    h->IRYield = tarn::keep_optional_class(expressions, "IRYield");
    h->IRYieldFrom = tarn::keep_optional_class(expressions, "IRYieldFrom");
    h->IRLambda = tarn::keep_optional_class(expressions, "IRLambda");

    nb::object statements = nb::steal(PyImport_ImportModule("tarn.ir.statements"));
    if (!statements.is_valid()) throw nb::python_error();
    h->IRAsyncForEach = tarn::keep_optional_class(statements, "IRAsyncForEach");
    h->IRContinue = tarn::keep_optional_class(statements, "IRContinue");
    h->IRGlobal = tarn::keep_optional_class(statements, "IRGlobal");
    h->IRNonlocal = tarn::keep_optional_class(statements, "IRNonlocal");
    h->IRImportFrom = tarn::keep_optional_class(statements, "IRImportFrom");

    nb::object declarations = nb::steal(PyImport_ImportModule("tarn.ir.declarations"));
    if (!declarations.is_valid()) throw nb::python_error();
    h->IRClassNode = tarn::keep_optional_class(declarations, "IRClassNode");

    h->contains_await =
        tarn::keep_object("tarn.codegen.utils.await_detector", "contains_await");
    return h;
}

// The key of a function node in `_temp_var_counters`: its identity, as id() gives it.
nb::object identity(nb::handle node) { return nb::steal(PyLong_FromVoidPtr(node.ptr())); }

// The value of an int that fits a C integer and is not negative, or -1.
long long small_count(nb::handle number) {
    if (!PyLong_CheckExact(number.ptr())) return -1;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow ? -1 : value;
}

nb::object temp_name(nb::handle number) {
    long long value = small_count(number);
    if (value < 0) {
        PyObject *text = PyUnicode_FromFormat("__await_temp_%S", number.ptr());
        if (!text) throw nb::python_error();
        return nb::steal(text);
    }
    // The common case, spelt here: formatting the int through str() costs
    // more than the whole draw otherwise.
    static constexpr char kPrefix[] = "__await_temp_";
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    size_t prefix = sizeof(kPrefix) - 1;
    PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(prefix + count), 127);
    if (!text) throw nb::python_error();
    Py_UCS1 *data = PyUnicode_1BYTE_DATA(text);
    for (size_t i = 0; i < prefix; ++i) data[i] = static_cast<Py_UCS1>(kPrefix[i]);
    for (size_t i = 0; i < count; ++i)
        data[prefix + i] = static_cast<Py_UCS1>(digits[count - 1 - i]);
    return nb::steal(text);
}

// counters[key] as it stands, entering 0 first when the key is absent.
nb::object ensure_counter(nb::handle counters, nb::handle key) {
    if (PyDict_CheckExact(counters.ptr())) {
        PyObject *value = PyDict_GetItemWithError(counters.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object zero = nb::int_(0);
        if (PyDict_SetItem(counters.ptr(), key.ptr(), zero.ptr()) != 0) throw nb::python_error();
        return zero;
    }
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
    long long value = small_count(number);
    nb::object one = nb::int_(1);
    PyObject *next = value >= 0 && value < PY_LLONG_MAX ? PyLong_FromLongLong(value + 1)
                                                        : PyNumber_Add(number.ptr(), one.ptr());
    if (!next) throw nb::python_error();
    return nb::steal(next);
}

bool is_function(nb::handle node) {
    const Host &h = host();
    return is_a(node, h.IRFunctionNode) || is_a(node, h.IRMethodNode);
}

}  // namespace

namespace {

// The bindings in use, made afresh when the host has reloaded a module they
// came from. Replaced ones are never freed: a run under way may still use them.
Host *bound_host = nullptr;

tarn::HostBinding &binding() {
    static tarn::HostBinding *instance = new tarn::HostBinding();
    return *instance;
}

void refresh_host() {
    if (!bound_host || binding().changed()) bound_host = binding().bind(load_host);
}

}  // namespace

Host &host() {
    if (!bound_host) refresh_host();
    return *bound_host;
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
    refresh_host();
    DirectCalls direct_calls(self);
    learn_module_scope(self, ir_module);
    self_call(self, METHOD(transform_async_functions), ir_module);
    learn_module_scope(self, nb::none());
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
    DirectCalls::forget_lowered_loops(self);
    if (!tarn::truthy(self_call(self, METHOD(has_await_in_statements), statements))) return;
    self_call(self, METHOD(transform_function_body), func);
    tarn::call_method(func, n.invalidate_symbol_cache);
    statements = get(get(func, n.body), n.statements);
    bool again = tarn::truthy(self_call(self, METHOD(has_await_in_statements), statements));
    DirectCalls::forget_lowered_loops(self);
    if (again) self_call(self, METHOD(transform_function_body), func);
}

}  // namespace

nb::object transform_async_functions(nb::handle self, nb::handle node) {
    tarn::RecursionGuard guard(" while searching for async functions");
    const Names &n = names();
    // The current function is remembered at every node and set back after its
    // subtree. Where the methods call one another as C++ functions nothing but
    // this walk sets it, and only at async functions, so only there.
    bool direct = DirectCalls::active(self);
    nb::object previous;
    if (!direct) previous = get(self, n._current_function);
    bool is_async = is_function(node) && tarn::truthy(get(node, n.is_async));
    if (is_async) {
        if (direct) previous = get(self, n._current_function);
        set(self, n._current_function, node);
        forget_function_facts(self);
        ensure_counter(get(self, n._temp_var_counters), identity(node));
        rewrite_async_body(self, node);
        forget_function_facts(self);
    }
    auto visit = [&](nb::handle child) {
        if (direct)
            transform_async_functions(self, child);
        else
            call(self, n._transform_async_functions, child);
    };
    nb::object children = tarn::call_method(node, n.get_child_nodes);
    if (PyList_CheckExact(children.ptr())) {
        // Walked as a list iterator walks it: the length is read at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i)
            visit(nb::borrow(PyList_GET_ITEM(children.ptr(), i)));
    } else {
        nb::object iterator = nb::steal(PyObject_GetIter(children.ptr()));
        if (!iterator.is_valid()) throw nb::python_error();
        while (PyObject *child = PyIter_Next(iterator.ptr())) visit(nb::steal(child));
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (previous.is_valid()) set(self, n._current_function, previous);
    return nb::none();
}

nb::object has_await_in_statements(nb::handle self, nb::handle statements) {
    tarn::expect(statements, tarn::Builtin::List, "statements");
    // Iterate over a snapshot: the detector is host code and may be anything.
    nb::list snapshot = to_list(statements);
    for (nb::handle statement : snapshot)
        if (DirectCalls::is_lowered_loop(self, statement) || contains_await(self, statement))
            return nb::bool_(true);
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
        splice(rewritten, self_call(self, METHOD(transform_statement), statement), statement);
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
    // Names the program itself already uses in the current function are
    // skipped: a temporary must never overwrite one of its values.
    nb::object taken;
    if (func_node.is_none() || function.is(get(self, n._current_function)))
        taken = function_facts(self).taken;
    nb::object name = temp_name(number);
    number = plus_one(number);
    while (taken.is_valid() && in_set(taken, name)) {
        name = temp_name(number);
        number = plus_one(number);
    }
    if (PyObject_SetItem(counters.ptr(), key.ptr(), number.ptr()) != 0) throw nb::python_error();
    return name;
}

}  // namespace suspend_split
