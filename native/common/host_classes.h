// Resolving host classes and testing membership.
//
// A module imports the host classes it needs into a struct of owned handles
// (per run, or held by the module object), and tests nodes with
// PyObject_TypeCheck: subclasses count, and a miss costs far less than
// PyObject_IsInstance. Test the most derived class first.
//
// A HostBinding remembers where each kept handle was read from, so that a run
// can tell when the host has reloaded one of those modules (the classes bound
// at import would then match none of the host's new nodes) and bind afresh.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "common/attrs.h"

#include <string>
#include <vector>

namespace tarn {
namespace nb = nanobind;

namespace detail {

// One kept handle: the module's name, the attribute's name and the object
// read (null for an optional class the host lacks). All three are new
// references, released when the binding is made afresh.
struct BoundName {
    PyObject *module;
    PyObject *name;
    PyObject *value;
};

// The binding that records this thread's keep_* calls, while one does.
inline thread_local std::vector<BoundName> *recording = nullptr;

inline void record(PyObject *module, const char *name, PyObject *value) {
    if (!recording) return;
    PyObject *attr = PyUnicode_InternFromString(name);
    if (!attr) throw nb::python_error();
    Py_INCREF(module);
    Py_XINCREF(value);
    recording->push_back({module, attr, value});
}

inline void record(const char *module, const char *name, PyObject *value) {
    if (!recording) return;
    nb::object module_name = nb::steal(PyUnicode_InternFromString(module));
    if (!module_name.is_valid()) throw nb::python_error();
    record(module_name.ptr(), name, value);
}

}  // namespace detail

// The host handles a module keeps, and whether the host's modules still hold
// them. Bind through `bind`, which records every keep_* call that the loader
// makes; `changed` reads each recorded attribute again from sys.modules, a
// dictionary lookup per handle, and compares identities.
class HostBinding {
public:
    template <typename Loader>
    auto bind(Loader &&load) {
        std::vector<detail::BoundName> fresh;
        detail::recording = &fresh;
        try {
            auto result = load();
            detail::recording = nullptr;
            release(names_);
            names_ = std::move(fresh);
            return result;
        } catch (...) {
            detail::recording = nullptr;
            release(fresh);
            throw;
        }
    }

    bool changed() const {
        // sys.modules read directly: PyImport_GetModule also asks each module
        // whether it is still initialising, which costs several times more.
        PyObject *modules = PyImport_GetModuleDict();
        for (const detail::BoundName &bound : names_) {
            PyObject *found = PyDict_GetItemWithError(modules, bound.module);
            if (!found) {
                if (PyErr_Occurred()) throw nb::python_error();
                return true;  // gone from sys.modules: the next import is a new one
            }
            nb::object module = nb::borrow(found);
            if (probe_raw(module, bound.name).ptr() != bound.value) return true;
        }
        return false;
    }

private:
    static void release(std::vector<detail::BoundName> &names) {
        for (const detail::BoundName &bound : names) {
            Py_DECREF(bound.module);
            Py_DECREF(bound.name);
            Py_XDECREF(bound.value);
        }
        names.clear();
    }

    std::vector<detail::BoundName> names_;
};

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
    PyObject *cls = import_class(module, name).release().ptr();
    detail::record(module, name, cls);
    return cls;
}

inline PyObject *keep_object(const char *module, const char *name) {
    PyObject *value = import_object(module, name).release().ptr();
    detail::record(module, name, value);
    return value;
}

// A class that some hosts lack: null when `module` has no such attribute or
// it is not a class; any other error propagates.
inline PyObject *keep_optional_class(nb::handle module, const char *name) {
    nb::object value = nb::steal(PyObject_GetAttrString(module.ptr(), name));
    if (!value.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    if (detail::recording) {
        nb::object module_name = nb::steal(PyModule_GetNameObject(module.ptr()));
        if (!module_name.is_valid()) throw nb::python_error();
        // What the module holds now, class or not, is what a later run compares.
        detail::record(module_name.ptr(), name, value.ptr());
    }
    return value.is_valid() && PyType_Check(value.ptr()) ? value.release().ptr() : nullptr;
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
