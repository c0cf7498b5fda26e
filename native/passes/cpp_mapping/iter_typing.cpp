// Value categories of expressions, the iterator member type of `iter` calls,
// and the C++ companions of the loop variable types that inference leaves.
#include "passes/cpp_mapping/run_state.h"

#include <utility>
#include <vector>

namespace cpp_mapping {
namespace {

constexpr std::string_view LOOP_PREFIX = "loop_var_";
constexpr std::string_view TYPE_SUFFIX = "_type";

bool is_container_literal(nb::handle expr) {
    const Host &h = host();
    return is_a(expr, h.IRList) || is_a(expr, h.IRDict) || is_a(expr, h.IRSet) ||
           is_a(expr, h.IRTuple);
}

// The index of a subscript is a slice, alone or among the dimensions of a
// tuple index.
bool is_slice_index(nb::handle index) {
    PyObject *slice_cls = host().IRSlice;
    if (!slice_cls) return false;
    if (is_a(index, slice_cls)) return true;
    if (!is_a(index, host().IRTuple)) return false;
    nb::object elements = tarn::probe(index, names().elements);
    if (!PyList_Check(elements.ptr()) && !PyTuple_Check(elements.ptr())) return false;
    // Only class tests run between the reads, never host code, so the
    // borrowed items cannot go away under them.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(elements.ptr()); ++i)
        if (is_a(PySequence_Fast_GET_ITEM(elements.ptr(), i), slice_cls)) return true;
    return false;
}

// A call whose inferred type is passed by constant or rvalue reference
// refers to an object that outlives it.
bool call_gives_reference(nb::handle call) {
    const Texts &t = texts();
    nb::object type_info = ext_get(call, names().inferred_type);
    if (!tarn::truthy(type_info)) return false;
    nb::object pass_by = tarn::probe_raw(type_info, names().pass_by);
    if (!pass_by.is_valid()) return false;
    return equals(pass_by, t.const_ref) || equals(pass_by, t.rvalue_ref);
}

// Whether `text` starts (direction -1) or ends (1) with `part`.
bool tail_matches(nb::handle text, PyObject *part, int direction) {
    Py_ssize_t rv = PyUnicode_Tailmatch(text.ptr(), part, 0, PY_SSIZE_T_MAX, direction);
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

// key.startswith(prefix) and key.endswith(suffix) for a text key; any other
// key fails at the prefix test, through its own `startswith`.
bool is_loop_var_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) {
        tarn::call_method(key, names().startswith, nb::str("loop_var_"));
        return false;
    }
    // Compared by code points, as the text's own startswith and endswith
    // compare: no encoding, so a key holding a lone surrogate is read too.
    const Texts &t = texts();
    return tail_matches(key, t.loop_var_prefix, -1) && tail_matches(key, t.type_suffix, 1);
}

// The variable name: the key without its first 9 and its last 5 characters,
// counted as the host's text counts them (code points).
nb::object loop_var_name(nb::handle key) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    Py_ssize_t start = static_cast<Py_ssize_t>(LOOP_PREFIX.size());
    Py_ssize_t end = length - static_cast<Py_ssize_t>(TYPE_SUFFIX.size());
    if (end < start) end = start;  // "loop_var_type": prefix and ending share one underscore
    PyObject *name = PyUnicode_Substring(key.ptr(), start, end);
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

using LoopVars = std::vector<std::pair<nb::object, nb::object>>;

// The (name, value) pairs of the matching entries, collected before any write.
LoopVars collect_loop_vars(nb::handle extension_params) {
    LoopVars pairs;
    auto consider = [&](nb::handle key, nb::handle value) {
        if (is_loop_var_key(key)) pairs.emplace_back(loop_var_name(key), nb::borrow(value));
    };
    if (PyDict_CheckExact(extension_params.ptr())) {
        // Read in place while every key is a plain text: nothing that runs
        // between two reads can then change the dict.
        Py_ssize_t position = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        bool plain = true;
        while (PyDict_Next(extension_params.ptr(), &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                plain = false;
                break;
            }
            consider(key, value);
        }
        if (plain) return pairs;
        pairs.clear();
        // Hold the dict's entries while comparing: a key's own methods may run.
        nb::object items = nb::steal(PyDict_Items(extension_params.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle pair : nb::borrow<nb::list>(items))
            consider(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
        return pairs;
    }
    nb::object items = snapshot(tarn::call_method(extension_params, names().items));
    for (nb::handle pair : nb::borrow<nb::tuple>(items)) {
        nb::object entry = snapshot(pair);
        if (PyTuple_GET_SIZE(entry.ptr()) != 2)
            throw nb::value_error("extension_params.items() must give (key, value) pairs");
        consider(PyTuple_GET_ITEM(entry.ptr(), 0), PyTuple_GET_ITEM(entry.ptr(), 1));
    }
    return pairs;
}

}  // namespace

nb::object get_expression_value_category(nb::handle expr) {
    const Host &h = host();
    const Texts &t = texts();
    if (is_container_literal(expr)) return nb::borrow(t.rvalue);
    if (is_a(expr, h.IRName)) return nb::borrow(t.lvalue);
    if (is_a(expr, h.IRSubscript)) {
        // A slice (`items[1:]`, `grid[1:, 0]`) makes a new container.
        if (is_slice_index(tarn::probe(expr, names().slice))) return nb::borrow(t.rvalue);
        // An element is an lvalue only while its container outlives it: an
        // element of a temporary (`f()[0]`, `[a, b][0]`) or of an attribute
        // read by value would leave a reference into a destroyed object.
        tarn::RecursionGuard guard(" while classifying a subscript");
        return get_expression_value_category(tarn::get(expr, names().value));
    }
    if (is_a(expr, h.IRCall)) return nb::borrow(call_gives_reference(expr) ? t.lvalue : t.rvalue);
    return nb::borrow(t.rvalue);
}

void process_iter_call_type(const Steps &, nb::handle node, nb::handle) {
    const Names &n = names();
    const Texts &t = texts();
    nb::object args = tarn::get(node, n.args);
    if (!tarn::truthy(args)) return;
    // TypeInfo of the type system, looked up each time the step runs.
    nb::object type_info_cls = tarn::import_object("tarn.types.type_system", "TypeInfo");
    nb::object argument = item_at(args, 0);

    nb::object category = get_expression_value_category(argument);
    nb::object type_info = ext_get(argument, n.inferred_type);
    if (!tarn::truthy(type_info)) type_info = tarn::call_method(type_info_cls, n.any);
    nb::object cpp = cpp_type_of(type_info, node);
    if (!tarn::truthy(cpp) || equals(cpp, t.variant)) {
        ext_set(node, n.iter_member_type, t.variant);
        return;
    }
    nb::object holder = nb::borrow(cpp);
    if (category.ptr() == t.lvalue) holder = concat(concat(nb::str("const "), cpp), nb::str("&"));
    nb::object member_type = concat(concat(nb::str("halv::iter_t<"), holder), nb::str(">"));
    ext_set(node, n.iter_arg_value_category, category);
    ext_set(node, n.iter_member_type, member_type);
}

void convert_loop_var_types(const Steps &, nb::handle node, nb::handle ir_module) {
    const Names &n = names();
    nb::object extension_params = tarn::get(node, n.extension_params);
    LoopVars pairs = collect_loop_vars(extension_params);
    for (auto &[name, value] : pairs) {
        if (!is_a(value, host().TypeInfo)) continue;
        nb::object cpp = cpp_type_of(value, node);
        if (!tarn::truthy(cpp)) continue;
        nb::object key = concat(concat(nb::str("loop_var_"), name), nb::str("_cpp_type"));
        ext_set(node, key, cpp);
        nb::object includes = call(host().get_type_includes, value, node);
        tarn::call_method(ir_module, n.require_includes, includes);
    }
}

}  // namespace cpp_mapping
