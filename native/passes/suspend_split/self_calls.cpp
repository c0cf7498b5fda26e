// Whether a run may call the pass's own methods as C++ functions: the methods
// of the class as the module built it are remembered, and a run compares what
// its pass object would find under each name with them.
#include "suspend_split.h"

#include "common/original_methods.h"

#include <string_view>
#include <vector>

namespace suspend_split {

namespace {

// The class's own methods (the ones the methods call one another by: the
// names with one leading underscore), while the module lives.
tarn::OriginalMethods *built = nullptr;

bool is_own_method_name(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string_view text = tarn::utf8(key);
    return text.size() > 1 && text[0] == '_' && text[1] != '_';
}

}  // namespace

void remember_methods(nb::handle module, nb::handle cls) {
    nb::object namespace_ = nb::steal(PyObject_GetAttrString(cls.ptr(), "__dict__"));
    if (!namespace_.is_valid()) throw nb::python_error();
    nb::object items = nb::steal(PyMapping_Items(namespace_.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    std::vector<nb::object> held;
    std::vector<PyObject *> method_names;
    for (nb::handle item : nb::borrow<nb::list>(items)) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!is_own_method_name(key) || !PyCallable_Check(value.ptr())) continue;
        PyObject *name = Py_NewRef(key.ptr());
        PyUnicode_InternInPlace(&name);
        held.push_back(nb::steal(name));
        method_names.push_back(name);
    }
    tarn::OriginalMethods::keep(module, "_original_methods", cls, method_names, &built);
}

DirectCalls::DirectCalls(nb::handle self)
    : self_(self.ptr()), direct_(built && built->reached_by(self)), previous_(current_) {
    current_ = this;
}

}  // namespace suspend_split
