// The C++ type mapping pass: construction with its configuration, run, and
// the post-order walk that calls the per-node steps in their fixed order.
#include "passes/cpp_mapping/run_state.h"

namespace cpp_mapping {
namespace {

const char *const WHERE = " in the C++ type mapping walk";

// The module's CONVERTIBLE_NODE_TYPES, read as a global would be, at the
// moment a pass object is built.
nb::object default_node_types() {
    nb::object module = nb::steal(PyImport_ImportModule("tarn.passes.cpp_mapping"));
    if (!module.is_valid()) throw nb::python_error();
    return tarn::get(module, names().CONVERTIBLE_NODE_TYPES);
}

// The walk types a call of iter that has an argument. The kind text is
// compared first, the class second; `args` is read only for a call of iter.
bool is_iter_call_with_args(nb::handle node) {
    const Texts &t = texts();
    nb::object kind = tarn::get(node, names().node_type);
    if (!equals(kind, t.call) || !is_a(node, host().IRCall)) return false;
    nb::object callee = tarn::call_method(node, names().get_func_name);
    if (!equals(callee, t.iter)) return false;
    return tarn::truthy(tarn::get(node, names().args));
}

// Calls `visit` with each child that `children` gives, in its order, as a
// for loop over it would: a list is read item by item as it stands then.
template <typename Visit>
void for_each_child(nb::handle children, Visit visit) {
    if (PyList_Check(children.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
            nb::object child = nb::borrow(PyList_GET_ITEM(children.ptr(), i));
            visit(child);
        }
        return;
    }
    nb::object iterator = nb::steal(PyObject_GetIter(children.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(iterator.ptr())) visit(nb::steal(item));
    if (PyErr_Occurred()) throw nb::python_error();
}

void function_level_work(const Steps &s, nb::handle node, nb::handle ir_module) {
    const Names &n = names();
    if (s.run) {
        // One walk of the function serves the promotion and the fix-up.
        mark_shared_ptr_variables(s, node, ir_module);
        NodeList nodes = s.run->walk_of(node);
        bool nested = is_nested_function(s, node);
        s.run->keep_lookups = nested;  // the enclosing functions ask again
        for (const nb::object &inner : *nodes) fix_stack_lambda_references(s, inner, ir_module);
        s.run->keep_lookups = true;
        if (!nested) s.run->forget_lookups();
        if (tarn::truthy(tarn::get(node, n.is_async))) convert_async_state_vars(s, node);
        s.run->forget(node);
        return;
    }
    call_self(s.self, n._mark_shared_ptr_variables, node, ir_module);
    for_each_in_walk(nullptr, node, [&](nb::handle inner) {
        call_self(s.self, n._fix_stack_lambda_references, inner, ir_module);
    });
    if (tarn::truthy(tarn::get(node, n.is_async)))
        call_self(s.self, n._convert_async_state_vars, node);
}

// Steps 2 to 8 at one node, after its children.
void node_steps(const Steps &s, nb::handle node, nb::handle ir_module) {
    const Names &n = names();
    nb::handle self = s.self;
    if (s.run) {
        analyze_lambda_capture_strategy(s, node, ir_module);
        analyze_nested_function_capture_strategy(s, node, ir_module);
        if (is_iter_call_with_args(node)) process_iter_call_type(s, node, ir_module);
        if (should_convert_node(s, node)) convert_node_type(s, node, ir_module);
        convert_loop_var_types(s, node, ir_module);
        fix_assignment_target_type(s, node, ir_module);
    } else {
        call_self(self, n._analyze_lambda_capture_strategy, node, ir_module);
        call_self(self, n._analyze_nested_function_capture_strategy, node, ir_module);
        if (is_iter_call_with_args(node)) call_self(self, n._process_iter_call_type, node, ir_module);
        if (tarn::truthy(call_self(self, n._should_convert_node, node)))
            call_self(self, n._convert_node_type, node, ir_module);
        call_self(self, n._convert_loop_var_types, node, ir_module);
        call_self(self, n._fix_assignment_target_type, node, ir_module);
    }
    if (is_a(node, host().IRFunctionNode)) function_level_work(s, node, ir_module);
}

// The walk of a direct run: the recursion stays in C++.
void postorder_direct(Run &run, nb::handle node) {
    tarn::RecursionGuard guard(WHERE);
    nb::object children = tarn::call_method(node, names().get_child_nodes);
    for_each_child(children, [&](nb::handle child) { postorder_direct(run, child); });
    node_steps(Steps{run.self, &run}, node, run.ir_module);
}

}  // namespace

void pass_init(nb::handle self, nb::handle config) {
    tarn::expect_config(config);
    tarn::init_base(host().BasePass, self);
    const Names &n = names();
    bool keep = !config.is_none() && tarn::truthy(config);
    nb::object stored = keep ? nb::borrow(config) : nb::object(nb::dict());
    tarn::set(self, n.config, stored);

    nb::object given = tarn::call_method(stored, n.get, nb::handle(n.convertible_node_types));
    if (tarn::truthy(given)) {
        // A set of its own, so later changes to the given value do not reach it.
        PyObject *kinds = PySet_New(given.ptr());
        if (!kinds) throw nb::python_error();
        tarn::set(self, n.convertible_node_types, nb::steal(kinds));
        return;
    }
    tarn::set(self, n.convertible_node_types, default_node_types());
}

nb::object run(nb::handle self, nb::handle ir_module, nb::handle) {
    load_host();
    if (steps_are_original(self)) {
        Run state(self, ir_module);
        postorder_direct(state, ir_module);
    } else {
        call_self(self, names()._postorder_convert, ir_module, ir_module);
    }
    return nb::borrow(ir_module);
}

void postorder_convert(nb::handle self, nb::handle node, nb::handle ir_module) {
    tarn::RecursionGuard guard(WHERE);
    const Names &n = names();
    nb::object children = tarn::call_method(node, n.get_child_nodes);
    for_each_child(children, [&](nb::handle child) {
        call_self(self, n._postorder_convert, child, ir_module);
    });
    node_steps(Steps::through(self), node, ir_module);
}

}  // namespace cpp_mapping
