// The state of a direct run of the C++ type mapping pass, and the test that
// decides whether a run may be direct.
#include "passes/cpp_mapping/run_state.h"

#include <iterator>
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
constexpr size_t STEP_COUNT = std::size(STEP_NAMES);

// The class's own step functions, and their names, interned. The functions
// are owned by a capsule that the module holds, so they are released with
// the module (nanobind counts functions still alive at exit as leaks); once
// the capsule is gone every run goes through the object.
struct OriginalSteps {
    PyObject *names[STEP_COUNT] = {};
    PyObject *functions[STEP_COUNT] = {};
};

OriginalSteps *originals = nullptr;

void release_originals(void *pointer) noexcept {
    auto *kept = static_cast<OriginalSteps *>(pointer);
    if (originals == kept) originals = nullptr;
    for (PyObject *function : kept->functions) Py_XDECREF(function);
    delete kept;  // the names are interned and live on
}

// Whether `self.<name>` reaches exactly `function`, looked up as a call
// through the object looks it up: the class's attribute, unless the
// instance's own attributes or the class's attribute hooks answer first.
bool reaches(nb::handle self, PyObject *name, PyObject *function) {
    PyObject *found = nullptr;
    int unbound = _PyObject_GetMethod(self.ptr(), name, &found);
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object held = nb::steal(found);
    return unbound == 1 && found == function;
}

}  // namespace

void keep_original_steps(nb::handle module, nb::handle pass_class) {
    auto *kept = new OriginalSteps();
    nb::capsule owner(kept, &release_originals);  // frees `kept` if anything below fails
    for (size_t i = 0; i < STEP_COUNT; ++i) {
        kept->names[i] = PyUnicode_InternFromString(STEP_NAMES[i]);
        if (!kept->names[i]) throw nb::python_error();
        PyObject *function =
            _PyType_Lookup(reinterpret_cast<PyTypeObject *>(pass_class.ptr()), kept->names[i]);
        if (!function) throw nb::type_error("the pass class lacks one of its steps");
        Py_INCREF(function);
        kept->functions[i] = function;
    }
    if (PyObject_SetAttrString(module.ptr(), "_original_steps", owner.ptr()) != 0)
        throw nb::python_error();
    originals = kept;
}

bool steps_are_original(nb::handle self) {
    if (!originals) return false;
    PyTypeObject *type = Py_TYPE(self.ptr());
    // A __getattribute__ or __getattr__ of the class may answer anything.
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    for (size_t i = 0; i < STEP_COUNT; ++i)
        if (!reaches(self, originals->names[i], originals->functions[i])) return false;
    // The field is read once per direct run: it must be the instance's own,
    // not something the class computes.
    return _PyType_Lookup(type, names().convertible_node_types) == nullptr;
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
