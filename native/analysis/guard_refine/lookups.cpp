// The lookups the records and the registry share: modules by dotted name,
// keyed reads from configuration mappings, and Python equality.
#include "guard_refine.h"

namespace tarn::guard_refine {

Constants::Constants() {
    own_module = PyUnicode_InternFromString("tarn.analysis.guard_refine");
    builtin_table = PyUnicode_InternFromString("tarn.builtin.builtin_table");
    symbol_meta = PyUnicode_InternFromString("tarn.types.symbol_meta");
    new_list = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    if (!own_module || !builtin_table || !symbol_meta || !new_list) throw nb::python_error();
}

Constants &constants() {
    static Constants *instance = new Constants();
    return *instance;
}

nb::object import_module(PyObject *name) {
    // The sys.modules hit is the common case; the import machinery costs far more.
    // A None entry blocks the module; the import machinery then raises its own error.
    PyObject *module = PyImport_GetModule(name);
    if (module && module != Py_None) return nb::steal(module);
    Py_XDECREF(module);
    if (PyErr_Occurred()) throw nb::python_error();
    module = PyImport_Import(name);
    if (!module) throw nb::python_error();
    return nb::steal(module);
}

nb::object mapping_get(nb::handle mapping, PyObject *key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key);
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    // Anything else answers through its own get(): a mapping type of the host's,
    // or an object without one, whose AttributeError reaches the caller.
    PyObject *value = PyObject_CallMethodObjArgs(mapping.ptr(), names().get, key,
                                                 fallback.ptr(), nullptr);
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

bool equals(nb::handle a, nb::handle b) {
    int rv = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

}  // namespace tarn::guard_refine
