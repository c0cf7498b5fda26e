// Resolving host classes and testing membership.
//
// A module imports the host classes it needs into a struct of owned handles
// (per run, or held by the module object), and tests nodes with
// PyObject_TypeCheck: subclasses count, and a miss costs far less than
// PyObject_IsInstance. Test the most derived class first.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

namespace tarn {
namespace nb = nanobind;

// `module.name`, which must be a class.
inline nb::object import_class(const char *module, const char *name) {
    nb::object mod = nb::steal(PyImport_ImportModule(module));
    if (!mod.is_valid()) throw nb::python_error();
    nb::object cls = nb::steal(PyObject_GetAttrString(mod.ptr(), name));
    if (!cls.is_valid()) throw nb::python_error();
    if (!PyType_Check(cls.ptr()))
        throw nb::type_error((std::string(module) + "." + name + " is not a class").c_str());
    return cls;
}

// `module.name`, any object.
inline nb::object import_object(const char *module, const char *name) {
    nb::object mod = nb::steal(PyImport_ImportModule(module));
    if (!mod.is_valid()) throw nb::python_error();
    nb::object value = nb::steal(PyObject_GetAttrString(mod.ptr(), name));
    if (!value.is_valid()) throw nb::python_error();
    return value;
}

// For a module's host struct, which lives as long as the interpreter: new
// references that are deliberately never released (like the interned names).
inline PyObject *keep_class(const char *module, const char *name) {
    return import_class(module, name).release().ptr();
}

inline PyObject *keep_object(const char *module, const char *name) {
    return import_object(module, name).release().ptr();
}

// A class that some hosts lack: null when `module` has no such attribute or
// it is not a class; any other error propagates.
inline PyObject *keep_optional_class(nb::handle module, const char *name) {
    nb::object value = nb::steal(PyObject_GetAttrString(module.ptr(), name));
    if (!value.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nullptr;
    }
    return PyType_Check(value.ptr()) ? value.release().ptr() : nullptr;
}

inline bool is_instance(nb::handle obj, nb::handle cls) {
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr()));
}

// A new instance of a host class, constructed with no arguments.
inline nb::object construct(nb::handle cls) {
    PyObject *result = PyObject_CallNoArgs(cls.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace tarn
