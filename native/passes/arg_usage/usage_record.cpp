// ParameterUsageInfo: the usage record of one parameter, and the rule that
// turns its usage and the parameter's base C++ type text into the C++
// parameter type (by value, constant reference, reference or rvalue reference).
#include "passes/arg_usage/arg_usage.h"

#include <string>
#include <string_view>

namespace arg_usage {
namespace {

using namespace std::string_view_literals;

// The trailing space belongs to each entry: it keeps "const " from matching the start of
// "constexpr int" or of a type name such as "constant".
constexpr std::string_view QUALIFIERS[] = {"const "sv, "volatile "sv, "constexpr "sv};

// Compared with the whole cleaned text, not searched for in it, so "int" matches while "interval"
// does not.
constexpr std::string_view SIMPLE_TYPES[] = {
    "bool"sv,     "char"sv,     "int"sv,      "float"sv,     "double"sv,  "long"sv,     "short"sv,
    "signed"sv,   "unsigned"sv, "int8_t"sv,   "uint8_t"sv,   "int16_t"sv, "uint16_t"sv, "int32_t"sv,
    "uint32_t"sv, "int64_t"sv,  "uint64_t"sv, "size_t"sv,    "ptrdiff_t"sv, "ssize_t"sv,
};

void expect_str(nb::handle obj, const char *what) { tarn::expect(obj, tarn::Builtin::Str, what); }

using tarn::utf8;

// Six ASCII characters, tested without the locale. The bytes of a multi-byte UTF-8 character are
// never among them, so trimming cannot cut such a character apart.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The trimming helpers return views into the caller's buffer and copy nothing, so a result is
// valid only while the Python string behind it is alive.
std::string_view lstrip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view rstrip(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr() shortens the count when s is shorter than the prefix, so a short or empty text
    // compares unequal instead of being read past its end.
    return s.substr(0, prefix.size()) == prefix;
}

// Both type tests start here. Each qualifier is cut at most once, in the
// fixed order, so "volatile const int" keeps its "const".
std::string_view clean(std::string_view type) {
    // Trimmed before the loop and again after each cut, so that the next qualifier stands at the
    // very front: " const  volatile int" becomes "const  volatile int", then "volatile int", then
    // "int".
    std::string_view clean_type = strip(type);
    for (std::string_view qualifier : QUALIFIERS) {
        if (starts_with(clean_type, qualifier))
            clean_type = strip(clean_type.substr(qualifier.size()));
    }
    return clean_type;
}

// A base text that is already a reference is a finished parameter type.
bool ends_in_reference(std::string_view type) {
    // Trailing space is ignored, and one '&' at the end is enough, so "T& " and "T&&" both count.
    std::string_view rest = rstrip(type);
    return !rest.empty() && rest.back() == '&';
}

nb::object concat(nb::handle left, nb::handle right) {
    PyObject *result = PyUnicode_Concat(left.ptr(), right.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// The forms are concatenated onto the text exactly as it came in.
nb::object reference_form(nb::handle type, const char *marks) {
    // choose_type() has tested this already, but apply_strategy() can also be reached straight
    // from Python; the test here keeps "T&" from growing into "T&&&".
    if (ends_in_reference(utf8(type))) return nb::borrow(type);
    return concat(type, nb::str(marks));
}

nb::object const_ref_form(nb::handle type) {
    if (ends_in_reference(utf8(type))) return nb::borrow(type);
    // The leading space is skipped for the test only and stays in the result. "Foo" gives "const
    // Foo&" and "const Foo" gives "const Foo&", without a second const.
    nb::object body = starts_with(lstrip(utf8(type)), "const ") ? nb::borrow(type)
                                                                  : concat(nb::str("const "), type);
    return concat(body, nb::str("&"));
}

// The pass_by of the first template parameter of the type parameter named
// like the inferred type, or a null object. Every ordinary error of this
// lookup is discarded: a failing lookup means no declared strategy.
nb::object template_param_pass_by(nb::handle param_node, nb::handle type_info) {
    const Names &n = names();
    const Host &h = host();
    try {
        nb::object type_name = tarn::get(type_info, n.name);
        nb::object kind = tarn::get(nb::handle(h.SymbolKind), n.TYPE_PARAM);
        nb::object kinds = nb::steal(PyList_New(1));
        if (!kinds.is_valid()) throw nb::python_error();
        // PyList_SET_ITEM takes over the reference, hence the release(); the list frees it later.
        PyList_SET_ITEM(kinds.ptr(), 0, kind.release().ptr());
        PyObject *args[] = {param_node.ptr(), type_name.ptr(), kinds.ptr()};
        // The count 2 covers the receiver and the type name; the list is the third value and goes
        // to the keyword in symbol_kinds_kwnames. The offset flag allows the callee to overwrite
        // args[0] for a while, which is harmless in a local array.
        PyObject *found = PyObject_VectorcallMethod(
            n.lookup_symbol, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, h.symbol_kinds_kwnames);
        if (!found) throw nb::python_error();
        nb::object symbol = nb::steal(found);
        if (!tarn::truthy(symbol)) return nb::object();
        nb::object params = tarn::get(symbol, n.template_params);
        if (!tarn::truthy(params)) return nb::object();
        Py_ssize_t size = PyObject_Size(params.ptr());
        if (size < 0) throw nb::python_error();
        // An object with its own __bool__ can be true and still have no items, so the length is
        // tested before item 0 is fetched.
        if (size == 0) return nb::object();
        PyObject *first = PySequence_GetItem(params.ptr(), 0);
        if (!first) throw nb::python_error();
        nb::object pass_by = tarn::get(nb::steal(first), n.pass_by);
        // "auto" on a template parameter counts as nothing declared and yields the null object, so
        // the caller goes on to its default.
        PyObject *differs = PyObject_RichCompare(pass_by.ptr(), h.auto_text, Py_NE);
        if (!differs) throw nb::python_error();
        if (!tarn::truthy(nb::steal(differs))) return nb::object();
        return pass_by;
    } catch (nb::python_error &error) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they still pass
        // through.
        if (!error.matches(PyExc_Exception)) throw;
        return nb::object();
    }
}

// How the rule reaches the record: through the object, whose class may
// replace a method, or, for a record whose methods are all the module's own,
// through its figures and the functions below.
struct ThroughObject {
    // Borrowed: the caller keeps the record alive while the rule runs.
    nb::handle self;

    bool is_mutated() const { return tarn::truthy(tarn::get(self, names().is_mutated)); }
    bool is_modified() const { return tarn::truthy(tarn::get(self, names().is_modified)); }

    nb::object pass_by(nb::handle param_node, nb::handle ir_module) const {
        // The receiver travels as args[0], which is why the count is 3 for a method with two
        // arguments.
        PyObject *args[] = {self.ptr(), param_node.ptr(), ir_module.ptr()};
        PyObject *found = PyObject_VectorcallMethod(names()._get_pass_by_from_config, args,
                                                    3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!found) throw nb::python_error();
        return nb::steal(found);
    }

    nb::object apply(nb::handle cpp_type, nb::handle strategy) const {
        PyObject *args[] = {self.ptr(), cpp_type.ptr(), strategy.ptr()};
        PyObject *applied = PyObject_VectorcallMethod(names()._apply_pass_by_strategy, args,
                                                      3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!applied) throw nb::python_error();
        nb::object result = nb::steal(applied);
        // A replaced method can return anything, so the result is checked before it is used as
        // type text.
        tarn::expect(result, tarn::Builtin::Str, "_apply_pass_by_strategy() result");
        return result;
    }

    bool simple(nb::handle cpp_type) const {
        return tarn::truthy(tarn::call_method(self, names()._is_definitely_simple_type, cpp_type));
    }

    bool complex(nb::handle cpp_type) const {
        return tarn::truthy(tarn::call_method(self, names()._is_definitely_complex_type, cpp_type));
    }
};

// Holds a reference, so it must not outlive the Usage it was made from. The functions it calls do
// not use their self argument, so a null handle is passed for it.
struct OwnMethods {
    const Usage &usage;

    bool is_mutated() const { return usage.is_mutated; }
    bool is_modified() const { return usage.is_modified; }
    nb::object pass_by(nb::handle param_node, nb::handle ir_module) const {
        return get_pass_by_from_config(nb::handle(), param_node, ir_module);
    }
    // Defined further down, because its body needs the apply_strategy template, which is declared
    // after this struct.
    nb::object apply(nb::handle cpp_type, nb::handle strategy) const;
    bool simple(nb::handle cpp_type) const {
        return is_definitely_simple_type(nb::handle(), cpp_type);
    }
    bool complex(nb::handle cpp_type) const {
        return is_definitely_complex_type(nb::handle(), cpp_type);
    }
};

// Record supplies complex(), which is asked for "auto" alone. There "std::vector<int>" becomes
// "const std::vector<int>&", while "int" stays by value.
template <typename Record>
nb::object apply_strategy(const Record &record, nb::handle cpp_type, nb::handle strategy) {
    expect_str(cpp_type, "cpp_type");
    expect_str(strategy, "strategy");
    std::string_view name = utf8(strategy);
    if (name == "value") return nb::borrow(cpp_type);
    if (name == "const_ref") return const_ref_form(cpp_type);
    if (name == "rvalue_ref") return reference_form(cpp_type, "&&");
    if (name == "auto")
        return record.complex(cpp_type) ? const_ref_form(cpp_type) : nb::borrow(cpp_type);
    // A strategy with any other name is no error: the text comes back unchanged, as for "value".
    return nb::borrow(cpp_type);
}

nb::object OwnMethods::apply(nb::handle cpp_type, nb::handle strategy) const {
    return apply_strategy(*this, cpp_type, strategy);
}

// The order of the tests is the rule: a finished reference wins, then mutation, then rebinding,
// then the declared strategy, and last the type text. A mutated "Foo" thus becomes "Foo&" even
// when "value" is declared for it.
template <typename Record>
nb::object choose_type(const Record &record, nb::handle base_cpp_type, nb::handle param_node,
                       nb::handle ir_module) {
    expect_str(base_cpp_type, "base_cpp_type");
    if (ends_in_reference(utf8(base_cpp_type))) return nb::borrow(base_cpp_type);
    // A mutation must reach the caller; a mere rebinding must not.
    if (record.is_mutated()) return reference_form(base_cpp_type, "&");
    // By value, the function has its own object to assign to; a constant reference could not be
    // assigned.
    if (record.is_modified()) return nb::borrow(base_cpp_type);
    if (tarn::truthy(param_node) && tarn::truthy(ir_module)) {
        nb::object strategy = record.pass_by(param_node, ir_module);
        // None or an empty strategy falls through to the test of the type text.
        if (tarn::truthy(strategy)) return record.apply(base_cpp_type, strategy);
    }
    if (record.simple(base_cpp_type)) return nb::borrow(base_cpp_type);
    // A type that is not known to be simple goes by constant reference, so a bare "Foo" becomes
    // "const Foo&" here. Under a declared "auto" the same "Foo" stays by value, because that
    // branch asks complex() instead.
    return const_ref_form(base_cpp_type);
}

}  // namespace

void record_init(nb::handle self, nb::handle param_name) {
    expect_str(param_name, "param_name");
    const Names &n = names();
    tarn::set(self, n.param_name, param_name);
    tarn::set(self, n.is_read, Py_False);
    tarn::set(self, n.is_modified, Py_False);
    tarn::set(self, n.is_mutated, Py_False);
    // Both counters can share this object: Python integers are immutable, and counting stores a
    // new integer rather than changing the old one.
    nb::object zero = nb::int_(0);
    tarn::set(self, n.read_count, zero);
    tarn::set(self, n.modification_count, zero);
}

nb::object get_cpp_parameter_type(nb::handle self, nb::handle base_cpp_type,
                                  nb::handle param_node, nb::handle ir_module) {
    return choose_type(ThroughObject{self}, base_cpp_type, param_node, ir_module);
}

// The same rule as get_cpp_parameter_type(), but on plain figures and the functions of this file,
// so a method replaced in a subclass is not consulted. It fits only records that replace none.
nb::object parameter_type(const Usage &usage, nb::handle base_cpp_type, nb::handle param_node,
                          nb::handle ir_module) {
    return choose_type(OwnMethods{usage}, base_cpp_type, param_node, ir_module);
}

nb::object usage_stats(const Usage &usage) {
    const Names &n = names();
    nb::dict stats;
    // PyDict_SetItem takes its own references to key and value, so the temporary integers passed
    // below may go away after each call.
    auto put = [&](PyObject *key, nb::handle value) {
        if (PyDict_SetItem(stats.ptr(), key, value.ptr()) != 0) throw nb::python_error();
    };
    put(n.is_read, usage.is_read ? Py_True : Py_False);
    put(n.is_modified, usage.is_modified ? Py_True : Py_False);
    put(n.is_mutated, usage.is_mutated ? Py_True : Py_False);
    put(n.read_count, nb::int_(usage.read_count));
    put(n.modification_count, nb::int_(usage.modification_count));
    return stats;
}

nb::object get_pass_by_from_config(nb::handle, nb::handle param_node, nb::handle) {
    const Names &n = names();
    nb::object type_info = tarn::call_method(param_node, n.get_extension_param,
                                             nb::handle(n.inferred_type));
    if (!tarn::truthy(type_info)) return nb::none();
    // The type's own pass_by comes before that of its template parameter. An "auto" found here is
    // returned and applied as a strategy, whereas an "auto" found through the template parameter
    // is dropped.
    nb::object declared = tarn::probe(type_info, n.pass_by);
    if (tarn::truthy(declared)) return declared;
    nb::object inherited = template_param_pass_by(param_node, type_info);
    return inherited.is_valid() ? inherited : nb::none();
}

nb::object apply_pass_by_strategy(nb::handle self, nb::handle cpp_type, nb::handle strategy) {
    return apply_strategy(ThroughObject{self}, cpp_type, strategy);
}

bool is_definitely_simple_type(nb::handle, nb::handle cpp_type) {
    expect_str(cpp_type, "cpp_type");
    std::string_view clean_type = clean(utf8(cpp_type));
    // Tested before the table, so a pointer to anything is simple: "std::string*" stays by value.
    if (!clean_type.empty() && clean_type.back() == '*') return true;
    // One '&' and the space before it are removed, so "int &" is looked up as "int".
    if (!clean_type.empty() && clean_type.back() == '&') {
        clean_type.remove_suffix(1);
        clean_type = strip(clean_type);
    }
    for (std::string_view simple : SIMPLE_TYPES)
        if (clean_type == simple) return true;
    return false;
}

bool is_definitely_complex_type(nb::handle, nb::handle cpp_type) {
    expect_str(cpp_type, "cpp_type");
    std::string_view clean_type = clean(utf8(cpp_type));
    // The marks are cut in any mix, as in "Foo<int>*&". The loop stops at a space, so the strip()
    // after it removes what "Foo<int> &" leaves behind.
    while (!clean_type.empty() && (clean_type.back() == '&' || clean_type.back() == '*'))
        clean_type.remove_suffix(1);
    clean_type = strip(clean_type);
    if (clean_type.find("::") != std::string_view::npos) return true;
    // Without "::" both brackets are needed: "vector<int>" is complex, a bare "Foo" is not. Being
    // not complex does not make a type simple, as "Foo" fails both tests.
    return clean_type.find('<') != std::string_view::npos &&
           clean_type.find('>') != std::string_view::npos;
}

}  // namespace arg_usage
