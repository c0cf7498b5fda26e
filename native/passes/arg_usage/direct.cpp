// Direct runs: whether a run may call the pass's C++ functions directly and
// count usage in C++, and what it leaves in the pass's fields when it ends.
//
// The check compares, once per run, what the pass object and the module's
// record class resolve each method name to with the function the class was
// built with. Those functions are held, with the record class, by a capsule
// that the module keeps: a function replaced on the class cannot be freed
// and its address taken by another object while the comparison relies on it.
#include "passes/arg_usage/arg_usage.h"

namespace arg_usage {
namespace {

struct Original {
    PyObject *name;      // interned, never freed
    PyObject *function;  // held by the capsule
};

struct Originals {
    std::vector<Original> pass_methods;
    std::vector<Original> record_methods;
    PyObject *record_class = nullptr;  // held by the capsule
};

// Null before the module is initialised and once its capsule is gone.
Originals *originals = nullptr;

thread_local DirectRun *current_run = nullptr;

void release(void *data) noexcept {
    auto *held = static_cast<Originals *>(data);
    if (originals == held) originals = nullptr;
    for (const Original &original : held->pass_methods) Py_XDECREF(original.function);
    for (const Original &original : held->record_methods) Py_XDECREF(original.function);
    Py_XDECREF(held->record_class);
    delete held;
}

std::vector<Original> methods_of(nb::handle cls, const std::vector<PyObject *> &method_names) {
    std::vector<Original> found;
    for (PyObject *name : method_names) {
        PyObject *function = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name);
        Py_XINCREF(function);
        found.push_back({name, function});
    }
    return found;
}

// `cls` and an instance `obj` of it (or none) resolve every method as the
// original class does, read and write attributes the plain way, and define
// none of `fields` on the class, where a descriptor could intercept them.
bool keeps_originals(PyTypeObject *cls, PyObject *obj, const std::vector<Original> &methods,
                     std::initializer_list<PyObject *> fields) {
    if (cls->tp_getattro != PyObject_GenericGetAttr || cls->tp_setattro != PyObject_GenericSetAttr)
        return false;
    PyObject *dict = nullptr;
    if (obj) {
        PyObject **dict_ptr = _PyObject_GetDictPtr(obj);
        dict = dict_ptr ? *dict_ptr : nullptr;
    }
    for (const Original &method : methods) {
        if (!method.function || _PyType_Lookup(cls, method.name) != method.function) return false;
        if (!dict) continue;
        // Looking up an interned text in a dict runs no host code.
        if (PyDict_GetItemWithError(dict, method.name)) return false;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    for (PyObject *field : fields)
        if (_PyType_Lookup(cls, field)) return false;
    return true;
}

// Whether the module in sys.modules offers its own class as `ParameterUsageInfo`.
bool module_offers_original_record_class() {
    nb::object module = nb::steal(PyImport_GetModule(host().own_module_name));
    if (!module.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object cls = tarn::probe_raw(module, names().ParameterUsageInfo);
    return cls.is_valid() && cls.ptr() == originals->record_class;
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
    PyObject *init = PyUnicode_InternFromString("__init__");
    if (!init) throw nb::python_error();
    auto *held = new Originals();
    held->pass_methods = methods_of(
        pass_class,
        {n.visit_module, n.visit_node, n.visit_function, n.visit_statement_block, n.visit_statement,
         n.visit_return, n.visit_assign, n.visit_aug_assign, n.visit_control_flow,
         n.visit_expression, n.visit_name, n.visit_call, n.visit_method_call, n.visit_attribute,
         n._extract_param_name, n._is_mutating_method_from_config});
    held->record_methods = methods_of(
        record_class, {init, n.get_cpp_parameter_type, n._get_pass_by_from_config,
                       n._apply_pass_by_strategy, n._is_definitely_simple_type,
                       n._is_definitely_complex_type});
    held->record_class = nb::borrow(record_class).release().ptr();
    originals = held;
    module.attr("_originals") = nb::capsule(held, release);
}

bool runs_directly(nb::handle self) {
    if (!originals) return false;
    const Names &n = names();
    if (!keeps_originals(Py_TYPE(self.ptr()), self.ptr(), originals->pass_methods,
                         {n.current_function_params, n.parameter_usage, n.current_module}))
        return false;
    if (!module_offers_original_record_class()) return false;
    return keeps_originals(reinterpret_cast<PyTypeObject *>(originals->record_class), nullptr,
                           originals->record_methods,
                           {n.param_name, n.is_read, n.is_modified, n.is_mutated, n.read_count,
                            n.modification_count});
}

DirectRun::DirectRun(nb::handle pass_, nb::handle module_)
    : pass(pass_), module(module_), record_class(nb::borrow(originals->record_class)),
      outer(current_run) {
    current_run = this;
}

DirectRun::~DirectRun() { current_run = outer; }

DirectRun *direct_run(nb::handle self) {
    for (DirectRun *run = current_run; run; run = run->outer)
        if (run->pass.ptr() == self.ptr()) return run;
    return nullptr;
}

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
