// The functions a class was built with under some method names, kept when a
// module is initialised, so that a run can tell with one check whether an
// object still reaches every one of them. A pass whose object does may call
// its own methods as C++ functions; one that a subclass, an instance
// attribute or an attribute hook changes must call through the object.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace tarn {
namespace nb = nanobind;

class OriginalMethods {
public:
    // Keeps what `cls` defines under each of `names` (interned texts; a name
    // the class lacks is kept as missing, and no object reaches it), with
    // `cls` itself. The record is owned by a capsule set as `holder.<attr>`,
    // so that the functions are released with the module; `*slot` points to
    // the record until that capsule goes, and is null afterwards.
    static void keep(nb::handle holder, const char *attr, nb::handle cls,
                     const std::vector<PyObject *> &names, OriginalMethods **slot) {
        auto *kept = new OriginalMethods();
        kept->slot_ = slot;
        nb::capsule owner(kept, &release);  // frees `kept` if anything below fails
        kept->cls_ = Py_NewRef(cls.ptr());
        for (PyObject *name : names) {
            PyObject *function = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name);
            kept->methods_.emplace_back(Py_NewRef(name), Py_XNewRef(function));
        }
        if (PyObject_SetAttrString(holder.ptr(), attr, owner.ptr()) != 0) throw nb::python_error();
        *slot = kept;
    }

    // The class the functions were read from.
    nb::handle cls() const { return cls_; }

    // Whether `obj.<name>` finds the kept function for every name, looked up
    // as a call through the object looks it up: the instance's attributes
    // first, then the class's. A class with attribute hooks of its own may
    // answer anything, and is taken not to.
    bool reached_by(nb::handle obj) const {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (type->tp_getattro != PyObject_GenericGetAttr) return false;
        for (const auto &[name, function] : methods_) {
            if (!function) return false;
            PyObject *found = nullptr;
            int unbound = _PyObject_GetMethod(obj.ptr(), name, &found);
            if (!found) {
                if (PyErr_Occurred()) throw nb::python_error();
                return false;
            }
            Py_DECREF(found);
            if (unbound != 1 || found != function) return false;
        }
        return true;
    }

    // Whether the class itself still defines every kept function under its
    // name (for a class whose instances the pass makes itself).
    bool defined_by_class() const {
        for (const auto &[name, function] : methods_)
            if (!function || _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls_), name) != function)
                return false;
        return true;
    }

private:
    OriginalMethods() = default;

    static void release(void *pointer) noexcept {
        auto *kept = static_cast<OriginalMethods *>(pointer);
        if (*kept->slot_ == kept) *kept->slot_ = nullptr;
        for (auto &[name, function] : kept->methods_) {
            Py_XDECREF(function);
            Py_DECREF(name);
        }
        Py_XDECREF(kept->cls_);
        delete kept;
    }

    PyObject *cls_ = nullptr;
    std::vector<std::pair<PyObject *, PyObject *>> methods_;  // name, function (or null)
    OriginalMethods **slot_ = nullptr;
};

// Whether `type` (or a class it derives from) defines any of `fields`: a
// descriptor there could compute or intercept what a pass keeps in them.
inline bool class_defines_any(PyTypeObject *type, std::initializer_list<PyObject *> fields) {
    for (PyObject *field : fields)
        if (_PyType_Lookup(type, field)) return true;
    return false;
}

}  // namespace tarn
