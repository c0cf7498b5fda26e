// Defining a pass: a pure-Python subclass of the host's BasePass whose
// methods are C++ functions.
//
// The namespace is built completely (methods, `name`, `stage`, `__module__`,
// `__qualname__`) and the base's metaclass is called once with it: adding
// members afterwards would leave an abstract base refusing to instantiate,
// and binding with nb::scope() to such a class aborts when the base already
// has a member of that name.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <utility>

namespace tarn {
namespace nb = nanobind;

class ClassBuilder {
public:
    ClassBuilder(const char *module, const char *name) : name_(name) {
        ns_["__module__"] = nb::str(module);
        ns_["__qualname__"] = nb::str(name);
    }

    // A method implemented by `f`, whose first parameter is `self`. nanobind
    // refuses None for an argument unless it is declared `nb::arg("x").none()`;
    // mark every parameter that may receive None, or the call fails with
    // nanobind's generic message before the method can check it.
    template <typename Func, typename... Extra>
    ClassBuilder &method(const char *name, Func &&f, const Extra &...extra) {
        ns_[name] = nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(),
                                     extra...);
        return *this;
    }

    ClassBuilder &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }

    // Calls type(base)(name, (base,), namespace).
    nb::object build(nb::handle base) {
        nb::object metaclass = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
        return metaclass(nb::str(name_), nb::make_tuple(base), ns_);
    }

private:
    const char *name_;
    nb::dict ns_;
};

// The pass constructor's call of BasePass.__init__(self) with no arguments.
inline void init_base(nb::handle base, nb::handle self) {
    nb::object init = nb::steal(PyObject_GetAttrString(base.ptr(), "__init__"));
    if (!init.is_valid()) throw nb::python_error();
    nb::object result = nb::steal(PyObject_CallOneArg(init.ptr(), self.ptr()));
    if (!result.is_valid()) throw nb::python_error();
}

}  // namespace tarn
