// Whether a run may call the pass's own methods as C++ functions: the methods
// of the class as the module built it are remembered, and a run compares what
// its pass object would find under each name with them.
#include "suspend_split.h"

#include <string_view>
#include <utility>
#include <vector>

namespace suspend_split {

namespace {

// The class as built, by a weak reference, and its methods (the ones the
// methods call one another by: the names with one leading underscore), each
// held until the class goes, so that no other object can take its identity.
// The weak reference and the interned names are deliberately never freed,
// like the module's other interned names.
struct BuiltMethods {
    PyObject *cls_ref = nullptr;
    std::vector<std::pair<PyObject *, PyObject *>> methods;  // interned name, function
};

BuiltMethods &built() {
    static BuiltMethods *instance = new BuiltMethods();
    return *instance;
}

// Called as the class goes (at the latest when the interpreter ends): its
// methods go with it, and no run calls directly any more.
PyObject *forget_methods(PyObject *, PyObject *) {
    BuiltMethods &b = built();
    for (auto &method : b.methods) Py_CLEAR(method.second);
    b.methods.clear();
    Py_RETURN_NONE;
}

PyMethodDef forget_methods_def = {"forget_methods", forget_methods, METH_O, nullptr};

bool is_own_method_name(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string_view text = tarn::utf8(key);
    return text.size() > 1 && text[0] == '_' && text[1] != '_';
}

nb::object class_as_built() {
    PyObject *ref = built().cls_ref;
    if (!ref) return nb::object();
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *cls = nullptr;
    if (PyWeakref_GetRef(ref, &cls) < 0) throw nb::python_error();
    return nb::steal(cls);
#else
    PyObject *cls = PyWeakref_GetObject(ref);
    if (!cls) throw nb::python_error();
    if (cls == Py_None) return nb::object();
    return nb::borrow(cls);
#endif
}

// Does attribute lookup on `self` find every remembered method as it was?
bool methods_as_built(nb::handle self) {
    nb::object cls = class_as_built();
    if (!cls.is_valid()) return false;
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(cls.ptr()))) return false;
    // A class of its own attribute lookup could answer anything.
    nb::object getattribute = nb::steal(PyUnicode_InternFromString("__getattribute__"));
    if (!getattribute.is_valid()) throw nb::python_error();
    if (_PyType_Lookup(type, getattribute.ptr()) !=
        _PyType_Lookup(&PyBaseObject_Type, getattribute.ptr()))
        return false;
    for (const auto &[name, function] : built().methods)
        if (_PyType_Lookup(type, name) != function) return false;
    // The instance's own attributes come before the class's methods.
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return true;
    }
    nb::object owned = nb::steal(dict);
    for (const auto &method : built().methods) {
        PyObject *found = PyDict_GetItemWithError(dict, method.first);
        if (found) return false;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return true;
}

}  // namespace

void remember_methods(nb::handle cls) {
    BuiltMethods &b = built();
    if (b.cls_ref) return;
    nb::object forget = nb::steal(PyCFunction_New(&forget_methods_def, nullptr));
    if (!forget.is_valid()) throw nb::python_error();
    PyObject *ref = PyWeakref_NewRef(cls.ptr(), forget.ptr());
    if (!ref) throw nb::python_error();
    nb::object namespace_ = nb::steal(PyObject_GetAttrString(cls.ptr(), "__dict__"));
    if (!namespace_.is_valid()) throw nb::python_error();
    nb::object items = nb::steal(PyMapping_Items(namespace_.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : nb::borrow<nb::list>(items)) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!is_own_method_name(key) || !PyCallable_Check(value.ptr())) continue;
        PyObject *name = Py_NewRef(key.ptr());
        PyUnicode_InternInPlace(&name);
        b.methods.emplace_back(name, Py_NewRef(value.ptr()));
    }
    b.cls_ref = ref;
}

DirectCalls::DirectCalls(nb::handle self)
    : self_(self.ptr()), direct_(methods_as_built(self)), previous_(current_) {
    current_ = this;
}

}  // namespace suspend_split
