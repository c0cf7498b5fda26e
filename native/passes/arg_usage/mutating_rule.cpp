// The mutating-method rule: whether calling a method of a given name changes
// its receiver, from the built-in type configuration, else from a fixed set of
// method names that mutate the common containers.
#include "passes/arg_usage/arg_usage.h"

#include <string_view>

namespace arg_usage {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view MUTATING_PATTERNS[] = {
    "append"sv, "extend"sv,  "insert"sv, "remove"sv,    "pop"sv,     "clear"sv,
    "sort"sv,   "reverse"sv, "update"sv, "add"sv,       "discard"sv, "push"sv,
    "push_back"sv, "emplace"sv, "emplace_back"sv,
};

// `from tarn.builtin.builtin_table import BUILTIN_CONFIG`, on every call, so
// the answer follows the table as it is now. Once the table module is loaded
// the import finds it in sys.modules (waiting, as the import statement does,
// while another thread still initialises it); only then is the import
// machinery, and a replaced `__import__`, left out.
nb::object import_builtin_config() {
    nb::handle module_name(host().builtin_table_name);
    nb::object table = nb::steal(PyImport_GetModule(module_name.ptr()));
    if (!table.is_valid() && PyErr_Occurred()) throw nb::python_error();
    if (!table.is_valid() || table.is_none()) {
        table = nb::steal(PyImport_Import(module_name.ptr()));
        if (!table.is_valid()) throw nb::python_error();
    }
    nb::object config = tarn::probe_raw(table, names().BUILTIN_CONFIG);
    if (config.is_valid()) return config;
    PyErr_Format(PyExc_ImportError, "cannot import name 'BUILTIN_CONFIG' from '%s'",
                 "tarn.builtin.builtin_table");
    throw nb::python_error();
}

// `container[key]` when `key in container`, else a null object. An exact
// dict answers both in one lookup; anything else through its own methods.
nb::object item_if_present(nb::handle container, nb::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject *value = PyDict_GetItemWithError(container.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(value);
    }
    int rv = PySequence_Contains(container.ptr(), key.ptr());
    if (rv < 0) throw nb::python_error();
    if (rv == 0) return nb::object();
    PyObject *result = PyObject_GetItem(container.ptr(), key.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

bool is_mapping(nb::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    int rv = PyObject_IsInstance(obj.ptr(), host().Mapping);
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

bool in_fallback_set(nb::handle method_name) {
    std::string_view name = tarn::utf8(method_name);
    for (std::string_view pattern : MUTATING_PATTERNS)
        if (name == pattern) return true;
    return false;
}

// What the entry `type_config` of the table answers for the method: its
// flag when it describes the method with a mapping, else a null object.
nb::object entry_answer(nb::handle type_config, nb::handle method_name) {
    const Names &n = names();
    nb::object methods = item_if_present(type_config, n.methods);
    if (!methods.is_valid()) return nb::object();
    nb::object method_config = item_if_present(methods, method_name);
    if (!method_config.is_valid() || !is_mapping(method_config)) return nb::object();
    // The first type that describes the method decides, "mutating" first.
    if (nb::object flag = item_if_present(method_config, n.mutating); flag.is_valid()) return flag;
    if (nb::object flag = item_if_present(method_config, n.is_mutating); flag.is_valid())
        return flag;
    return nb::bool_(false);
}

// The entries of a table of any kind, through its items(), as the pairs come.
nb::object scan_items(nb::handle config_table, nb::handle method_name) {
    nb::object pairs = tarn::call_method(config_table, names().items);
    nb::object iterator = nb::steal(PyObject_GetIter(pairs.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (true) {
        nb::object pair = nb::steal(PyIter_Next(iterator.ptr()));
        if (!pair.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::object();
        }
        nb::object fields = nb::steal(PySequence_Tuple(pair.ptr()));
        if (!fields.is_valid()) throw nb::python_error();
        Py_ssize_t count = PyTuple_GET_SIZE(fields.ptr());
        if (count != 2) {
            if (count > 2)
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            else
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected 2, got %zd)", count);
            throw nb::python_error();
        }
        nb::object answer = entry_answer(PyTuple_GET_ITEM(fields.ptr(), 1), method_name);
        if (answer.is_valid()) return answer;
    }
}

// The entries of a plain dict, read in place: no items view, iterator or
// pair tuples. Each entry is held while it is read, and a table that changes
// size meanwhile fails as iterating its items() would.
nb::object scan_dict(nb::handle config_table, nb::handle method_name) {
    Py_ssize_t position = 0, size = PyDict_GET_SIZE(config_table.ptr());
    PyObject *value = nullptr;
    while (PyDict_Next(config_table.ptr(), &position, nullptr, &value)) {
        nb::object type_config = nb::borrow(value);
        nb::object answer = entry_answer(type_config, method_name);
        if (answer.is_valid()) return answer;
        if (PyDict_GET_SIZE(config_table.ptr()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw nb::python_error();
        }
    }
    return nb::object();
}

}  // namespace

nb::object is_mutating_method_from_config(nb::handle, nb::handle method_name) {
    tarn::expect(method_name, tarn::Builtin::Str, "method_name");
    nb::object config_table = import_builtin_config();
    nb::object answer = PyDict_CheckExact(config_table.ptr())
                            ? scan_dict(config_table, method_name)
                            : scan_items(config_table, method_name);
    if (answer.is_valid()) return answer;
    return nb::bool_(in_fallback_set(method_name));
}

}  // namespace arg_usage
