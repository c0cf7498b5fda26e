// Names that stand for values: the C++ type of an assignment carried over to
// its target name (with the registration of stack lambdas), the C++ types of
// async state variables, and the functor types of references to stack closures.
#include "passes/cpp_mapping/run_state.h"

namespace cpp_mapping {
namespace {

bool has_storage(nb::handle node, PyObject *mode) {
    return equals(ext_get(node, names().storage_mode), mode);
}

bool contains_variant(nb::handle text) {
    return tarn::truthy(text) && contains(text, texts().variant);
}

// A function whose return is dynamic is held as the variant, not as its functor.
bool returns_variant_like(nb::handle func) {
    const Host &h = host();
    const Names &n = names();
    if (contains_variant(ext_get(func, n.cpp_return_type))) return true;
    nb::object func_type = ext_get(func, n.inferred_type);
    if (!tarn::truthy(func_type)) return false;
    nb::object returned = member(func_type, n.return_type);
    if (!tarn::truthy(returned)) return false;
    nb::object kind = member(returned, n.kind);
    if (equals(kind, h.FUNCTION) || equals(kind, h.CALLABLE) || equals(kind, h.PROTOCOL))
        return true;
    return contains_variant(cpp_type_of(returned, func));
}

// A lambda or function held on the stack.
bool has_storage_of_closure(nb::handle value) {
    const Host &h = host();
    return (is_a(value, h.IRLambda) || is_a(value, h.IRFunctionNode)) &&
           has_storage(value, texts().stack);
}

// The declaring node of `name`'s symbol, or a null object.
nb::object declaring_node(const Steps &s, nb::handle name_node, nb::handle id) {
    nb::object symbol = s.run ? s.run->symbol_of(name_node, id)
                              : tarn::call_method(name_node, names().lookup_symbol, id);
    if (!tarn::truthy(symbol)) return nb::object();
    nb::object declared = member(symbol, names().ir_node);
    if (!tarn::truthy(declared)) return nb::object();
    return declared;
}

// The value of the assignment that binds a declaring name, or a null object.
nb::object assigned_value(nb::handle declared) {
    const Host &h = host();
    if (!is_a(declared, h.IRName)) return nb::object();
    nb::object assign = tarn::get(declared, names().parent);
    if (!is_a(assign, h.IRAssign)) return nb::object();
    return tarn::get(assign, names().value);
}

bool is_closure(nb::handle node) {
    const Host &h = host();
    return is_a(node, h.IRLambda) || is_a(node, h.IRFunctionNode) || is_a(node, h.IRMethodNode);
}

// The function or lambda in which `declared` binds its name, or a null object.
nb::object declaring_scope(nb::handle declared) {
    nb::object current = tarn::get(declared, names().parent);
    tarn::Visited visited;
    while (tarn::truthy(current) && visited.first_visit(current)) {
        if (is_closure(current)) return current;
        current = tarn::get(current, names().parent);
    }
    return nb::object();
}

// The closures between a reference to a stack closure and the scope that
// binds it capture the stack closure itself: each one that lists the name
// among its captured variables holds it as the functor the reference names.
void retype_captures(nb::handle node, nb::handle id, nb::handle declared, nb::handle functor) {
    const Names &n = names();
    nb::object scope = declaring_scope(declared);
    nb::object current = tarn::get(node, n.parent);
    tarn::Visited visited;
    while (tarn::truthy(current) && !current.is(scope) && visited.first_visit(current)) {
        if (is_closure(current)) {
            nb::object captured = ext_get(current, n.captured_cpp_types);
            if (tarn::truthy(captured) && contains(captured, id) &&
                PyObject_SetItem(captured.ptr(), id.ptr(), functor.ptr()) != 0)
                throw nb::python_error();
        }
        current = tarn::get(current, n.parent);
    }
}

// True when the registry part finished with the name (marked or left alone).
bool fix_registered_reference(const Steps &s, nb::handle node, nb::handle id,
                              nb::handle registry) {
    const Host &h = host();
    const Names &n = names();
    const Texts &t = texts();
    nb::object declared = declaring_node(s, node, id);
    if (!declared.is_valid()) return false;
    // The closure the name stands for, and where its own functor name is kept.
    nb::object closure;
    PyObject *own_name_key = n.functor_name;
    if (is_a(declared, h.IRFunctionNode) && has_storage(declared, t.stack)) {
        if (returns_variant_like(declared)) return true;
        closure = declared;
    } else {
        nb::object value = assigned_value(declared);
        if (!value.is_valid() || !has_storage_of_closure(value)) return false;
        closure = value;
        // A stack lambda's C++ type is its functor name.
        if (is_a(value, h.IRLambda)) own_name_key = n.cpp_type;
    }
    // The registry is keyed by bare names, so two closures of one name in
    // different functions share an entry; the declaring closure's own name
    // is the one this reference means.
    nb::object functor = ext_get(closure, own_name_key);
    if (!tarn::truthy(functor)) {
        PyObject *registered = PyObject_GetItem(registry.ptr(), id.ptr());
        if (!registered) throw nb::python_error();
        functor = nb::steal(registered);
    }
    ext_replace(node, n.cpp_type, functor);
    ext_set(node, n.is_stack_lambda_ref, Py_True);
    retype_captures(node, id, declared, functor);
    return true;
}

}  // namespace

void fix_assignment_target_type(const Steps &, nb::handle node, nb::handle ir_module) {
    const Host &h = host();
    const Names &n = names();
    const Texts &t = texts();
    if (!is_a(node, h.IRAssign)) return;
    nb::object target = tarn::call_method(node, n.get_target_expr);
    if (!tarn::truthy(target) || !is_a(target, h.IRName)) return;
    nb::object value = tarn::get(node, n.value);
    // A declaration without a value (`x: int`) has no value type to carry.
    if (value.is_none()) return;

    nb::object value_cpp = ext_get(value, n.cpp_type);
    nb::object storage_mode = is_a(value, h.IRLambda) ? ext_get(value, n.storage_mode) : nb::none();
    if (!tarn::truthy(value_cpp)) {
        nb::object value_type = ext_get(value, n.inferred_type);
        if (tarn::truthy(value_type)) value_cpp = cpp_type_of(value_type, value);
    }
    if (!tarn::truthy(value_cpp)) return;
    bool stack_lambda = equals(storage_mode, t.stack);
    if (!stack_lambda) {
        ext_set(node, n.cpp_type, value_cpp);
        ext_set(target, n.cpp_type, value_cpp);
        return;
    }
    // A stack lambda is held as its functor class: the dynamic type that the
    // conversion gave the assignment from its inferred function type would
    // store it as one type and call it as another.
    ext_replace(node, n.cpp_type, value_cpp);
    ext_replace(target, n.cpp_type, value_cpp);

    nb::object registry = ext_get(ir_module, n.stack_lambda_vars);
    bool fresh = !tarn::truthy(registry);
    if (fresh) registry = nb::dict();
    nb::object id = tarn::get(target, n.id);
    if (PyObject_SetItem(registry.ptr(), id.ptr(), value_cpp.ptr()) != 0) throw nb::python_error();
    if (fresh)
        ext_set_fresh(ir_module, n.stack_lambda_vars, registry);
    else
        ext_set(ir_module, n.stack_lambda_vars, registry);
}

void convert_async_state_vars(const Steps &, nb::handle func_node) {
    const Names &n = names();
    const Texts &t = texts();
    nb::object state_vars = ext_get(func_node, n.async_state_vars);
    if (!tarn::truthy(state_vars)) return;
    nb::dict converted;
    nb::object items = snapshot(tarn::call_method(state_vars, n.items));
    for (nb::handle item : nb::borrow<nb::tuple>(items)) {
        nb::object pair = snapshot(item);
        if (PyTuple_GET_SIZE(pair.ptr()) != 2)
            throw nb::value_error("async_state_vars.items() must give (name, value) pairs");
        nb::handle var_name = PyTuple_GET_ITEM(pair.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
        nb::object cpp;
        if (PyUnicode_Check(value.ptr())) {
            cpp = nb::borrow(value);
        } else if (value.is_none()) {
            cpp = nb::borrow(t.variant);
        } else {
            nb::object record_type = tarn::probe_raw(value, n.type_info);
            nb::handle type_info = record_type.is_valid() ? nb::handle(record_type) : value;
            if (!type_info.is_none()) cpp = cpp_type_of(type_info, func_node);
            if (!cpp.is_valid() || !tarn::truthy(cpp)) cpp = nb::borrow(t.variant);
        }
        converted[var_name] = cpp;
    }
    ext_replace(func_node, n.async_state_vars, converted);
}

void fix_stack_lambda_references(const Steps &s, nb::handle node, nb::handle ir_module) {
    const Host &h = host();
    const Names &n = names();
    if (!is_a(node, h.IRName)) return;
    nb::object registry = ext_get(ir_module, n.stack_lambda_vars);
    nb::object id = tarn::get(node, n.id);
    if (tarn::truthy(registry) && contains(registry, id) &&
        fix_registered_reference(s, node, id, registry))
        return;

    // A name bound to a lambda takes the lambda's own C++ type.
    nb::object declared = declaring_node(s, node, id);
    if (!declared.is_valid()) return;
    nb::object value = assigned_value(declared);
    if (!value.is_valid() || !is_a(value, h.IRLambda)) return;
    nb::object lambda_cpp = ext_get(value, n.cpp_type);
    if (tarn::truthy(lambda_cpp)) ext_replace(node, n.cpp_type, lambda_cpp);
}

}  // namespace cpp_mapping
