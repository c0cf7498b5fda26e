// The C++ type mapping pass: construction with its configuration, run, and
// the post-order walk that calls the per-node steps in their fixed order.
#include "passes/cpp_mapping/cpp_mapping.h"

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

void function_level_work(nb::handle self, nb::handle node, nb::handle ir_module) {
    const Names &n = names();
    call_self(self, n._mark_shared_ptr_variables, node, ir_module);
    nb::object walk = tarn::call_method(node, n.walk);
    nb::object iterator = nb::steal(PyObject_GetIter(walk.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        nb::object inner = nb::steal(item);
        call_self(self, n._fix_stack_lambda_references, inner, ir_module);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (tarn::truthy(tarn::get(node, n.is_async))) call_self(self, n._convert_async_state_vars, node);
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
    call_self(self, names()._postorder_convert, ir_module, ir_module);
    return nb::borrow(ir_module);
}

void postorder_convert(nb::handle self, nb::handle node, nb::handle ir_module) {
    tarn::RecursionGuard guard(WHERE);
    const Names &n = names();
    nb::object children = snapshot(tarn::call_method(node, n.get_child_nodes));
    for (nb::handle child : nb::borrow<nb::tuple>(children))
        call_self(self, n._postorder_convert, child, ir_module);

    call_self(self, n._analyze_lambda_capture_strategy, node, ir_module);
    call_self(self, n._analyze_nested_function_capture_strategy, node, ir_module);
    if (is_iter_call_with_args(node)) call_self(self, n._process_iter_call_type, node, ir_module);
    if (tarn::truthy(call_self(self, n._should_convert_node, node)))
        call_self(self, n._convert_node_type, node, ir_module);
    call_self(self, n._convert_loop_var_types, node, ir_module);
    call_self(self, n._fix_assignment_target_type, node, ir_module);
    if (is_a(node, host().IRFunctionNode)) function_level_work(self, node, ir_module);
}

}  // namespace cpp_mapping
