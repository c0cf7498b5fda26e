// What closures share: the capture-strategy deciders, the safe module name and
// the functor names of lambdas and nested functions.
#include "passes/cpp_mapping/run_state.h"

#include <cstdint>

namespace cpp_mapping {
namespace {

void expect_text_or_none(nb::handle obj, const char *what) {
    tarn::expect_optional(obj, tarn::Builtin::Str, what);
}

bool starts_with(nb::handle text, std::string_view prefix) {
    if (!PyUnicode_Check(text.ptr())) return false;
    return utf8(text).substr(0, prefix.size()) == prefix;
}

nb::object replace_text(nb::handle text, PyObject *old, PyObject *with) {
    if (PyUnicode_Check(text.ptr())) {
        PyObject *result = PyUnicode_Replace(text.ptr(), old, with, -1);
        if (!result) throw nb::python_error();
        return nb::steal(result);
    }
    // Anything else goes through its own `replace`, which a value that is not
    // text lacks: the error propagates.
    return call_method2(text, names().replace, old, with);
}

// The last component of a path text, without its final extension; leading
// dots of the component do not start an extension.
nb::object file_stem(nb::handle path) {
    nb::object text = text_of(path);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(text.ptr(), '/', 0, length, -1);
    if (slash == -2) throw nb::python_error();
    Py_ssize_t start = slash + 1;
    Py_ssize_t dot = PyUnicode_FindChar(text.ptr(), '.', start, length, -1);
    if (dot == -2) throw nb::python_error();
    Py_ssize_t end = length;
    if (dot > start) {
        for (Py_ssize_t i = start; i < dot; ++i) {
            if (PyUnicode_READ_CHAR(text.ptr(), i) != '.') {
                end = dot;
                break;
            }
        }
    }
    PyObject *stem = PyUnicode_Substring(text.ptr(), start, end);
    if (!stem) throw nb::python_error();
    return nb::steal(stem);
}

bool continues_identifier(Py_UCS4 c) {
    if (c < 128) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    Py_UCS4 pair[] = {'a', c};
    nb::object probe = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, pair, 2));
    if (!probe.is_valid()) throw nb::python_error();
    return PyUnicode_IsIdentifier(probe.ptr()) == 1;
}

// Functor names are C++ identifiers, while module paths may hold any
// character (spaces, "+", quotes, ...): every character that cannot stand in
// an identifier becomes "_", like the separators before it.
nb::object identifier_text(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    std::u32string kept;
    kept.reserve(static_cast<size_t>(length));
    bool changed = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        bool keep = continues_identifier(c);
        changed = changed || !keep;
        kept.push_back(keep ? c : U'_');
    }
    if (!changed) return nb::borrow(text);
    PyObject *result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(),
                                                 static_cast<Py_ssize_t>(kept.size()));
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object safe_module_name(nb::handle ir_module) {
    const Names &n = names();
    const Texts &t = texts();
    nb::object name;
    nb::object path = tarn::probe(ir_module, n.module_path);
    if (tarn::truthy(path)) {
        name = file_stem(path);
    } else {
        nb::object full_name = tarn::probe(ir_module, n.module_full_name);
        name = tarn::truthy(full_name) ? full_name : nb::str("unknown");
    }
    name = replace_text(name, t.slash, t.underscore);
    name = replace_text(name, t.dot, t.underscore);
    name = replace_text(name, t.dash, t.underscore);
    return identifier_text(name);
}

// A number fixed for the node's lifetime and distinct between live nodes:
// its address rotated by four bits, as the interpreter hashes objects, since
// the low bits of an address are always zero and would waste the 16-bit mask.
nb::object identity_suffix(nb::handle node) {
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(node.ptr());
    std::uintptr_t rotated = (address >> 4) | (address << (8 * sizeof(address) - 4));
    return text_of(nb::int_(static_cast<unsigned long>(rotated & 0xFFFF)));
}

// A source line usable in a name: a number greater than 0.
bool usable_line(nb::handle line) {
    if (line.is_none() || PyBool_Check(line.ptr())) return false;
    if (!PyLong_Check(line.ptr()) && !PyFloat_Check(line.ptr())) return false;
    PyObject *zero = PyLong_FromLong(0);
    if (!zero) throw nb::python_error();
    nb::object zero_obj = nb::steal(zero);
    int rv = PyObject_RichCompareBool(line.ptr(), zero, Py_GT);
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

// Joins the parts with single "_" characters, each part in its text form.
template <typename... Parts>
nb::object joined(Parts... parts) {
    nb::list words;
    for (nb::handle part : {nb::handle(parts)...}) words.append(text_of(part));
    PyObject *result = PyUnicode_Join(texts().underscore, words.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// The name of the nearest ancestor whose kind text is exactly "function".
nb::object outer_function_name(nb::handle func) {
    const Names &n = names();
    nb::object current = tarn::get(func, n.parent);
    tarn::Visited visited;  // parent links that form a cycle end the climb
    while (!current.is_none() && visited.first_visit(current)) {
        if (equals(tarn::get(current, n.node_type), texts().function))
            return tarn::get(current, n.name);
        current = tarn::get(current, n.parent);
    }
    return nb::str("func");
}

// What an earlier stage says of a captured variable under "closure_usage_"
// + name: exactly the text "rebound" when the closure or the enclosing
// function assigns the variable after the closure is made ("read" when the
// closure only reads it). Any other value, none included, says nothing.
bool is_rebound(nb::handle closure_usage) {
    return PyUnicode_Check(closure_usage.ptr()) && equals(closure_usage, texts().rebound);
}

// The closure's body (or a function nested in it, which reaches the same
// variable) declares the captured variable `nonlocal`.
bool declares_nonlocal(const Steps &s, nb::handle closure, nb::handle var_name) {
    PyObject *nonlocal_cls = host().IRNonlocal;
    if (!nonlocal_cls || closure.is_none() || !is_a(closure, host().IRNode)) return false;
    auto declares = [&](nb::handle node) {
        if (!is_a(node, nonlocal_cls)) return false;
        nb::object declared = tarn::probe(node, names().names);
        return !declared.is_none() && contains(declared, var_name);
    };
    return any_in_walk(s.run, closure, declares);
}

}  // namespace

nb::object lambda_functor_name(nb::handle lambda, nb::handle ir_module) {
    const Names &n = names();
    nb::object kept = ext_get(lambda, n.functor_name);
    if (tarn::truthy(kept)) return kept;
    kept = tarn::probe(lambda, n.functor_name);
    if (tarn::truthy(kept)) return kept;

    nb::object module_name = safe_module_name(ir_module);
    nb::object column = ext_get(lambda, n.col_offset);
    if (!tarn::truthy(column)) column = nb::int_(0);
    nb::object line = tarn::probe(lambda, n.source_line);
    nb::object name = usable_line(line)
                          ? joined(nb::str("__lambda"), module_name, line, column)
                          : joined(nb::str("__lambda"), module_name, nb::str("unknown"),
                                   identity_suffix(lambda));
    tarn::set(lambda, n.functor_name, name);
    ext_set(lambda, n.functor_name, name);
    return name;
}

nb::object nested_functor_name(nb::handle func, nb::handle ir_module) {
    const Names &n = names();
    nb::object module_name = safe_module_name(ir_module);
    nb::object outer = outer_function_name(func);
    nb::object own = tarn::get(func, n.name);
    nb::object line = tarn::probe(func, n.source_line);
    nb::object position = usable_line(line) ? line : identity_suffix(func);
    return joined(nb::str("__nested_func"), module_name, outer, own, position);
}

nb::object determine_capture_strategy(nb::handle, nb::handle cpp_type, nb::handle type_info) {
    expect_text_or_none(cpp_type, "cpp_type");
    const Texts &t = texts();
    nb::object pass_by = tarn::get(type_info, names().pass_by);
    if (tarn::truthy(pass_by)) return nb::borrow(equals(pass_by, t.value) ? t.value : t.const_ref);
    if (!cpp_type.is_none() && equals(cpp_type, t.variant)) return nb::borrow(t.const_ref);
    if (starts_with(cpp_type, "std::shared_ptr<") || starts_with(cpp_type, "std::unique_ptr<"))
        return nb::borrow(t.value);
    return nb::borrow(t.const_ref);
}

nb::object determine_capture_strategy_with_dataflow(const Steps &s, nb::handle cpp_type,
                                                    nb::handle type_info, nb::handle closure_usage,
                                                    nb::handle var_name, nb::handle node) {
    expect_text_or_none(cpp_type, "cpp_type");
    tarn::expect(var_name, tarn::Builtin::Str, "var_name");
    const Texts &t = texts();
    if (!type_info.is_none() && tarn::truthy(type_info)) {
        // Looked up each time the decider runs.
        nb::object infer = tarn::import_object("tarn.types.type_system", "infer_type_traits");
        nb::object traits = call(infer, type_info, node);
        // A type that shares its storage already is captured by value, unless
        // the variable itself is rebound: a copy of the handle would not see
        // the new value (`acc = acc + [x]` in the closure, or in the
        // enclosing function after the closure is made).
        if (tarn::truthy(tarn::get(traits, names().is_shared_ref)) &&
            !is_rebound(closure_usage) && !declares_nonlocal(s, node, var_name))
            return nb::borrow(t.value);
    }
    return nb::borrow(t.shared_ref);
}

nb::object determine_capture_strategy_with_traits(nb::handle, nb::handle cpp_type, nb::handle,
                                                  nb::handle) {
    expect_text_or_none(cpp_type, "cpp_type");
    return nb::borrow(texts().value);
}

}  // namespace cpp_mapping
