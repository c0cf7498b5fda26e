// The state of a direct run of the C++ type mapping pass, and the test that
// decides whether a run may be direct.
#include "passes/cpp_mapping/run_state.h"

#include "common/original_methods.h"

#include <utility>

namespace cpp_mapping {
namespace {

// The steps the walk and the steps call through the object.
const char *const STEP_NAMES[] = {
    "_postorder_convert", "_process_iter_call_type", "_should_convert_node",
    "_convert_node_type", "_convert_loop_var_types", "_analyze_lambda_capture_strategy",
    "_fix_assignment_target_type", "_mark_shared_ptr_variables",
    "_collect_shared_ptr_variables", "_is_nested_function_of",
    "_mark_assignment_nodes_for_shared_ptr", "_fix_stack_lambda_references",
    "_determine_capture_strategy_with_dataflow", "_determine_lambda_usage_mode",
    "_analyze_nested_function_capture_strategy", "_is_nested_function",
    "_determine_nested_function_storage_mode", "_get_containing_function",
    "_convert_async_state_vars",
};

// The class's own step functions, while the module lives.
tarn::OriginalMethods *originals = nullptr;

}  // namespace

void keep_original_steps(nb::handle module, nb::handle pass_class) {
    std::vector<nb::object> held;
    std::vector<PyObject *> step_names;
    for (const char *step : STEP_NAMES) {
        held.push_back(nb::steal(PyUnicode_InternFromString(step)));
        if (!held.back().is_valid()) throw nb::python_error();
        step_names.push_back(held.back().ptr());
    }
    tarn::OriginalMethods::keep(module, "_original_steps", pass_class, step_names, &originals);
}

bool steps_are_original(nb::handle self) {
    // The field is read once per direct run: it must be the instance's own,
    // not something the class computes.
    return originals && originals->reached_by(self) &&
           !tarn::class_defines_any(Py_TYPE(self.ptr()), {names().convertible_node_types});
}

Run::Run(nb::handle self_, nb::handle ir_module_) : self(self_), ir_module(ir_module_) {
    convertible_node_types = tarn::get(self, names().convertible_node_types);
}

NodeList Run::walk_of(nb::handle node) {
    auto found = walks_.find(node.ptr());
    if (found != walks_.end()) return found->second.nodes;
    auto nodes = std::make_shared<std::vector<nb::object>>();
    nb::object walk = tarn::call_method(node, names().walk);
    nb::object iterator = nb::steal(PyObject_GetIter(walk.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(iterator.ptr())) nodes->push_back(nb::steal(item));
    if (PyErr_Occurred()) throw nb::python_error();
    NodeList list = std::move(nodes);
    walks_[node.ptr()] = Walked{nb::borrow(node), list};
    return list;
}

void Run::forget(nb::handle node) {
    // Moved out before they are released: releasing nodes may run host code.
    Walked walked;
    Facts facts;
    if (auto found = walks_.find(node.ptr()); found != walks_.end()) {
        walked = std::move(found->second);
        walks_.erase(found);
    }
    if (auto found = escapes_.find(node.ptr()); found != escapes_.end()) {
        facts = std::move(found->second);
        escapes_.erase(found);
    }
}

nb::object Run::symbol_of(nb::handle name_node, nb::handle id) {
    if (last_.node.is(name_node) && last_.id.is(id)) return last_.symbol;
    if (!symbols_.empty()) {
        auto found = symbols_.find(name_node.ptr());
        if (found != symbols_.end() && found->second.id.is(id)) return found->second.symbol;
    }
    nb::object symbol = tarn::call_method(name_node, names().lookup_symbol, id);
    Looked looked{nb::borrow(name_node), nb::borrow(id), symbol};
    if (keep_lookups) symbols_[name_node.ptr()] = looked;
    std::swap(last_, looked);  // the answer replaced is released last
    return symbol;
}

void Run::forget_lookups() {
    std::unordered_map<PyObject *, Looked> gone;
    gone.swap(symbols_);
}

}  // namespace cpp_mapping
