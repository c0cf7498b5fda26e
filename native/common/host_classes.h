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
