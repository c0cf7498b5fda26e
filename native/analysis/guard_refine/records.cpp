// The value records WrapperTypeConfig and GuardRefineInfo: plain fields in the
// instance dict, equality by fields, their printed forms, and the choice of an
// unwrap strategy for a context.
#include "guard_refine.h"

namespace tarn::guard_refine {
namespace {

template <size_t N>
nb::object fields_equal(nb::handle self, nb::handle other,
                        const std::array<PyObject *, N> &fields) {
    // Like a dataclass: only a record of the very same class compares; anything
    // else is left to the other operand, and then to identity.
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return nb::borrow(Py_NotImplemented);
    // Records may hold records; deep nesting ends in RecursionError.
    RecursionGuard guard(" in comparison");
    for (PyObject *field : fields) {
        if (!equals(get(self, field), get(other, field))) return nb::bool_(false);
    }
    return nb::bool_(true);
}

// Pairs Py_ReprEnter with Py_ReprLeave on every way out.
class ReprScope {
public:
    explicit ReprScope(nb::handle self) : self_(self) {
        int rv = Py_ReprEnter(self.ptr());
        if (rv < 0) throw nb::python_error();
        nested_ = rv > 0;
    }
    ~ReprScope() {
        if (!nested_) Py_ReprLeave(self_.ptr());
    }
    ReprScope(const ReprScope &) = delete;
    ReprScope &operator=(const ReprScope &) = delete;
    bool nested() const { return nested_; }

private:
    nb::handle self_;
    bool nested_ = false;
};

nb::object format(const char *pattern, PyObject *a, PyObject *b) {
    PyObject *text = PyUnicode_FromFormat(pattern, a, b);
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

}  // namespace

namespace wrapper_type_config {

std::array<PyObject *, field_count> fields() {
    Names &n = names();
    return {n.type_name, n.is_wrapper,        n.inner_type,       n.cpp_type,
            n.includes,  n.unwrap_strategies, n.truthiness_check, n.source};
}

void init(nb::handle self, nb::handle type_name, nb::handle is_wrapper, nb::handle inner_type,
          nb::handle cpp_type, nb::handle includes, nb::handle unwrap_strategies,
          nb::handle truthiness_check, nb::handle source) {
    // A list left out is a new list per record, so no two records share one.
    nb::handle absent = constants().new_list;
    nb::object own_includes = includes.is(absent) ? nb::object(nb::list()) : nb::borrow(includes);
    nb::object own_strategies =
        unwrap_strategies.is(absent) ? nb::object(nb::list()) : nb::borrow(unwrap_strategies);
    const nb::handle values[field_count] = {type_name,    is_wrapper,     inner_type,
                                            cpp_type,     own_includes,   own_strategies,
                                            truthiness_check, source};
    auto keys = fields();
    for (size_t i = 0; i < field_count; ++i) set(self, keys[i], values[i]);
}

nb::object eq(nb::handle self, nb::handle other) { return fields_equal(self, other, fields()); }

nb::object repr(nb::handle self) {
    RecursionGuard guard(" while getting the repr of an object");
    ReprScope scope(self);
    if (scope.nested()) return nb::str("...");
    PyObject *qualname = PyType_GetQualName(Py_TYPE(self.ptr()));
    if (!qualname) throw nb::python_error();
    nb::object owner = nb::steal(qualname);
    nb::list parts;
    for (PyObject *field : fields()) {
        parts.append(format("%U=%R", field, get(self, field).ptr()));
    }
    PyObject *joined = PyUnicode_Join(nb::str(", ").ptr(), parts.ptr());
    if (!joined) throw nb::python_error();
    nb::object body = nb::steal(joined);
    return format("%U(%U)", owner.ptr(), body.ptr());
}

nb::object get_unwrap_strategy(nb::handle self, nb::handle context) {
    expect(context, Builtin::Str, "context");
    Names &n = names();
    nb::object strategies = get(self, n.unwrap_strategies);
    // List order is the only priority: the first strategy that names the
    // context, or applies always, wins.
    for (nb::handle strategy : strategies) {
        nb::object condition = mapping_get(strategy, n.condition, n.always);
        if (equals(condition, context) || equals(condition, n.always)) return nb::borrow(strategy);
    }
    return nb::none();
}

}  // namespace wrapper_type_config

namespace guard_refine_info {

std::array<PyObject *, field_count> fields() {
    Names &n = names();
    return {n.var_name, n.original_type, n.narrowed_type, n.narrowing_kind};
}

void init(nb::handle self, nb::handle var_name, nb::handle original_type,
          nb::handle narrowed_type, nb::handle narrowing_kind) {
    const nb::handle values[field_count] = {var_name, original_type, narrowed_type,
                                            narrowing_kind};
    auto keys = fields();
    for (size_t i = 0; i < field_count; ++i) set(self, keys[i], values[i]);
}

nb::object eq(nb::handle self, nb::handle other) { return fields_equal(self, other, fields()); }

nb::object repr(nb::handle self) {
    Names &n = names();
    nb::object var_name = get(self, n.var_name);
    nb::object original = get(get(self, n.original_type), n.name);
    nb::object narrowed = get(get(self, n.narrowed_type), n.name);
    nb::object kind = get(self, n.narrowing_kind);
    // Plain text forms, unquoted and unescaped; only the bare type names.
    PyObject *text = PyUnicode_FromFormat("GuardRefineInfo(var_name='%S', %S -> %S, kind='%S')",
                                          var_name.ptr(), original.ptr(), narrowed.ptr(),
                                          kind.ptr());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

}  // namespace guard_refine_info
}  // namespace tarn::guard_refine
