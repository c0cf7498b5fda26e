// Attribute access on host objects.
//
// `get` reads a member the host must have (a missing one raises the host's own
// AttributeError); `probe` reads one that may be absent, answering None without
// paying for a caught exception. Errors other than AttributeError raised while
// probing (a failing property, say) propagate unchanged.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace tarn {
namespace nb = nanobind;

inline nb::object get(nb::handle obj, PyObject *name) {
    PyObject *result = PyObject_GetAttr(obj.ptr(), name);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Returns a null object when the attribute is absent.
inline nb::object probe_raw(nb::handle obj, PyObject *name) {
    PyObject *result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int rv = PyObject_GetOptionalAttr(obj.ptr(), name, &result);
#else
    int rv = _PyObject_LookupAttr(obj.ptr(), name, &result);
#endif
    if (rv < 0) throw nb::python_error();
    return nb::steal(result);
}

inline nb::object probe(nb::handle obj, PyObject *name) {
    nb::object result = probe_raw(obj, name);
    return result.is_valid() ? result : nb::none();
}

inline bool has(nb::handle obj, PyObject *name) { return probe_raw(obj, name).is_valid(); }

inline void set(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

// Python truth test; an error raised by __bool__ propagates.
inline bool truthy(nb::handle obj) {
    int rv = PyObject_IsTrue(obj.ptr());
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

inline nb::object call_method(nb::handle obj, PyObject *name) {
    PyObject *result = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

inline nb::object call_method(nb::handle obj, PyObject *name, nb::handle arg) {
    PyObject *result = PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace tarn
