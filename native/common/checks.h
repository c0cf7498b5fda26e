// Argument and result checks for parameters declared with a built-in type.
//
// Type tests as Python's own isinstance takes them (a subclass passes: a
// StrEnum member is text, a list subclass is a list), raising TypeError with a
// message that names the parameter and both types.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

namespace tarn {
namespace nb = nanobind;

enum class Builtin { List, Str, Set, Dict, Tuple, Int };

inline const char *builtin_name(Builtin kind) {
    switch (kind) {
        case Builtin::List: return "list";
        case Builtin::Str: return "str";
        case Builtin::Set: return "set";
        case Builtin::Dict: return "dict";
        case Builtin::Tuple: return "tuple";
        case Builtin::Int: return "int";
    }
    return "?";
}

inline bool is_instance_of(nb::handle obj, Builtin kind) {
    PyObject *p = obj.ptr();
    switch (kind) {
        case Builtin::List: return PyList_Check(p);
        case Builtin::Str: return PyUnicode_Check(p);
        // A frozenset is no set: it has no add.
        case Builtin::Set: return PySet_Check(p);
        case Builtin::Dict: return PyDict_Check(p);
        case Builtin::Tuple: return PyTuple_Check(p);
        case Builtin::Int: return PyLong_Check(p);
    }
    return false;
}

[[noreturn]] inline void raise_type(const char *what, Builtin kind, nb::handle obj) {
    std::string message = std::string(what) + " must be " + builtin_name(kind) + ", not " +
                          Py_TYPE(obj.ptr())->tp_name;
    throw nb::type_error(message.c_str());
}

// Checks `obj` is of the built-in type or a subclass of it; `what` names the
// parameter. None is refused.
inline void expect(nb::handle obj, Builtin kind, const char *what) {
    if (!is_instance_of(obj, kind)) raise_type(what, kind, obj);
}

// As `expect`, but None passes too.
inline void expect_optional(nb::handle obj, Builtin kind, const char *what) {
    if (!obj.is_none()) expect(obj, kind, what);
}

// True for any instance of collections.abc.Mapping.
inline bool is_mapping(nb::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    nb::object abc = nb::steal(PyImport_ImportModule("collections.abc"));
    if (!abc.is_valid()) throw nb::python_error();
    nb::object mapping = nb::steal(PyObject_GetAttrString(abc.ptr(), "Mapping"));
    if (!mapping.is_valid()) throw nb::python_error();
    int rv = PyObject_IsInstance(obj.ptr(), mapping.ptr());
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

// A configuration argument: a mapping or None.
inline void expect_config(nb::handle config) {
    if (config.is_none() || is_mapping(config)) return;
    std::string message =
        std::string("config must be a mapping or None, not ") + Py_TYPE(config.ptr())->tp_name;
    throw nb::type_error(message.c_str());
}

}  // namespace tarn
