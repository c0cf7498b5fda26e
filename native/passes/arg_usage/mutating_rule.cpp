// The mutating-method rule: whether calling a method of a given name changes
// its receiver, from the built-in type configuration, else from a fixed set of
// method names that mutate the common containers.
#include "passes/arg_usage/arg_usage.h"

#include <string_view>

namespace arg_usage {
namespace {

const char *const MUTATING_PATTERNS[] = {
    "append", "extend", "insert", "remove",   "pop",  "clear",     "sort",        "reverse",
    "update", "add",    "discard", "push",    "push_back", "emplace", "emplace_back",
};

// `from tarn.builtin.builtin_table import BUILTIN_CONFIG`, on every call, so
// the answer follows the table as it is now.
nb::object import_builtin_config() {
    nb::object table = nb::steal(PyImport_ImportModule("tarn.builtin.builtin_table"));
    if (!table.is_valid()) throw nb::python_error();
    nb::object config = tarn::probe_raw(table, names().BUILTIN_CONFIG);
    if (config.is_valid()) return config;
    PyErr_Format(PyExc_ImportError, "cannot import name 'BUILTIN_CONFIG' from '%s'",
                 "tarn.builtin.builtin_table");
    throw nb::python_error();
}

bool contains(nb::handle container, nb::handle key) {
    int rv = PySequence_Contains(container.ptr(), key.ptr());
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

nb::object item(nb::handle container, nb::handle key) {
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
    for (const char *pattern : MUTATING_PATTERNS)
        if (name == pattern) return true;
    return false;
}

}  // namespace

nb::object is_mutating_method_from_config(nb::handle, nb::handle method_name) {
    tarn::expect(method_name, tarn::Builtin::Str, "method_name");
    const Names &n = names();
    nb::object config_table = import_builtin_config();
    nb::object pairs = tarn::call_method(config_table, n.items);
    nb::object iterator = nb::steal(PyObject_GetIter(pairs.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    nb::handle methods_key(n.methods);
    while (true) {
        nb::object pair = nb::steal(PyIter_Next(iterator.ptr()));
        if (!pair.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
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
        nb::handle type_config = PyTuple_GET_ITEM(fields.ptr(), 1);
        if (!contains(type_config, methods_key)) continue;
        nb::object methods = item(type_config, methods_key);
        if (!contains(methods, method_name)) continue;
        nb::object method_config = item(methods, method_name);
        if (!is_mapping(method_config)) continue;
        // The first type that describes the method decides, "mutating" first.
        if (contains(method_config, nb::handle(n.mutating)))
            return item(method_config, nb::handle(n.mutating));
        if (contains(method_config, nb::handle(n.is_mutating)))
            return item(method_config, nb::handle(n.is_mutating));
        return nb::bool_(false);
    }
    return nb::bool_(in_fallback_set(method_name));
}

}  // namespace arg_usage
