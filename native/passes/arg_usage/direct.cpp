// Direct runs: whether a run may call the pass's C++ functions directly and
// count usage in C++, and what it leaves in the pass's fields when it ends.
//
// The check compares, once per run, what the pass object and the module's
// record class resolve each method name to with the function the class was
// built with (common/original_methods.h).
#include "passes/arg_usage/arg_usage.h"

#include "common/original_methods.h"

namespace arg_usage {
namespace {

// The classes' own methods, while the module lives.
tarn::OriginalMethods *pass_methods = nullptr;
tarn::OriginalMethods *record_methods = nullptr;

// Writes through a hook of the class's own would see the fields change at
// every visited name; a direct run writes them once, when it ends.
bool plain_attributes(PyTypeObject *type) {
    return type->tp_getattro == PyObject_GenericGetAttr &&
           type->tp_setattro == PyObject_GenericSetAttr;
}

// Whether the module in sys.modules offers its own class as `ParameterUsageInfo`.
bool module_offers_original_record_class() {
    nb::object module = nb::steal(PyImport_GetModule(host().own_module_name));
    if (!module.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object cls = tarn::probe_raw(module, names().ParameterUsageInfo);
    return cls.is_valid() && cls.ptr() == record_methods->cls().ptr();
}

nb::object make_record(nb::handle cls, nb::handle name, const Usage &usage) {
    const Names &n = names();
    PyObject *created = PyObject_CallOneArg(cls.ptr(), name.ptr());
    if (!created) throw nb::python_error();
    nb::object record = nb::steal(created);
    if (usage.is_read) tarn::set(record, n.is_read, Py_True);
    if (usage.is_modified) tarn::set(record, n.is_modified, Py_True);
    if (usage.is_mutated) tarn::set(record, n.is_mutated, Py_True);
    if (usage.read_count) tarn::set(record, n.read_count, nb::int_(usage.read_count));
    if (usage.modification_count)
        tarn::set(record, n.modification_count, nb::int_(usage.modification_count));
    return record;
}

}  // namespace

void remember_originals(nb::module_ &module, nb::handle pass_class, nb::handle record_class) {
    const Names &n = names();
    nb::object init = nb::steal(PyUnicode_InternFromString("__init__"));
    if (!init.is_valid()) throw nb::python_error();
    tarn::OriginalMethods::keep(
        module, "_original_methods", pass_class,
        {n.visit_module, n.visit_node, n.visit_function, n.visit_statement_block, n.visit_statement,
         n.visit_return, n.visit_assign, n.visit_aug_assign, n.visit_control_flow,
         n.visit_expression, n.visit_name, n.visit_call, n.visit_method_call, n.visit_attribute,
         n._extract_param_name, n._is_mutating_method_from_config},
        &pass_methods);
    tarn::OriginalMethods::keep(module, "_original_record_methods", record_class,
                                {init.ptr(), n.get_cpp_parameter_type, n._get_pass_by_from_config,
                                 n._apply_pass_by_strategy, n._is_definitely_simple_type,
                                 n._is_definitely_complex_type},
                                &record_methods);
}

bool runs_directly(nb::handle self) {
    if (!pass_methods || !record_methods) return false;
    const Names &n = names();
    PyTypeObject *pass_type = Py_TYPE(self.ptr());
    if (!plain_attributes(pass_type) || !pass_methods->reached_by(self) ||
        tarn::class_defines_any(pass_type,
                                {n.current_function_params, n.parameter_usage, n.current_module}))
        return false;
    if (!module_offers_original_record_class()) return false;
    auto *record_type = reinterpret_cast<PyTypeObject *>(record_methods->cls().ptr());
    return plain_attributes(record_type) && record_methods->defined_by_class() &&
           !tarn::class_defines_any(record_type, {n.param_name, n.is_read, n.is_modified,
                                                  n.is_mutated, n.read_count,
                                                  n.modification_count});
}

DirectRun::DirectRun(nb::handle pass_, nb::handle module_)
    : PassScope(pass_), module(module_), record_class(nb::borrow(record_methods->cls())) {}

DirectRun *direct_run(nb::handle self) { return DirectRun::of(self); }

void DirectRun::publish() {
    const Names &n = names();
    if (last.param_names.is_valid()) tarn::set(pass, n.current_function_params, last.param_names);
    if (!last.counted) return;
    nb::dict usage;
    for (size_t i = 0; i < last.names.size(); ++i) {
        nb::object record = make_record(record_class, last.names[i], last.usage[i]);
        if (PyDict_SetItem(usage.ptr(), last.names[i].ptr(), record.ptr()) != 0)
            throw nb::python_error();
    }
    tarn::set(pass, n.parameter_usage, usage);
}

}  // namespace arg_usage
