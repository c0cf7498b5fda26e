// Shared-pointer promotion: the variables that the closures of a function
// capture by shared reference, and the marks on the assignments to them.
#include "passes/cpp_mapping/run_state.h"

#include <vector>

namespace cpp_mapping {
namespace {

void add_shared_refs(nb::handle closure, nb::handle shared_ptr_vars) {
    const Names &n = names();
    nb::object strategies = ext_get(closure, n.capture_strategies);
    if (!tarn::truthy(strategies)) return;
    nb::object items = snapshot(tarn::call_method(strategies, n.items));
    for (nb::handle item : nb::borrow<nb::tuple>(items)) {
        nb::object pair = snapshot(item);
        if (PyTuple_GET_SIZE(pair.ptr()) != 2)
            throw nb::value_error("capture_strategies.items() must give (name, strategy) pairs");
        if (!equals(PyTuple_GET_ITEM(pair.ptr(), 1), texts().shared_ref)) continue;
        if (PySet_Add(shared_ptr_vars.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0)) != 0)
            throw nb::python_error();
    }
}

// Adds `name` to the node's "shared_ptr_vars" set (a new one when it has
// none) and stores the set again.
void add_marked_name(nb::handle node, nb::handle name) {
    const Names &n = names();
    nb::object empty = nb::steal(PySet_New(nullptr));
    if (!empty.is_valid()) throw nb::python_error();
    nb::object marked = ext_get(node, nb::handle(n.shared_ptr_vars), empty);
    tarn::call_method(marked, n.add, name);
    ext_set(node, n.shared_ptr_vars, marked);
}

void mark_declaration(nb::handle node, nb::handle name) {
    ext_set(node, names().needs_shared_ptr, Py_True);
    add_marked_name(node, name);
}

// The names a store target binds: a name, or the names inside a tuple, list
// or starred target.
nb::list bound_names(nb::handle target) {
    const Host &h = host();
    const Names &n = names();
    nb::list found;
    // A target that holds itself is walked once.
    tarn::walk_once(target, [&](nb::handle node, std::vector<nb::object> &pending) {
        if (is_a(node, h.IRName)) {
            found.append(tarn::get(node, n.id));
        } else if (is_a(node, h.IRTuple) || is_a(node, h.IRList)) {
            nb::object elements = snapshot(tarn::get(node, n.elements));
            for (Py_ssize_t i = PyTuple_GET_SIZE(elements.ptr()) - 1; i >= 0; --i)
                pending.push_back(nb::borrow(PyTuple_GET_ITEM(elements.ptr(), i)));
        } else if (is_a(node, h.IRStarred)) {
            pending.push_back(tarn::get(node, n.value));
        }
    });
    return found;
}

// The target of a declaring node other than an assignment, with the node
// that is marked for it, or a null object: loops, augmented assignments,
// `with ... as`, `:=` and comprehension clauses.
nb::object declared_target(nb::handle node) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(node, h.IRForEach) || is_a(node, h.IRForRange) || is_a(node, h.IRAsyncForEach))
        return tarn::probe(node, n.var);
    if (is_a(node, h.IRAugAssign) || is_a(node, h.IRNamedExpr) || is_a(node, h.IRComprehension))
        return tarn::probe(node, n.target);
    if (is_a(node, h.IRWithItem)) return tarn::probe(node, n.optional_vars);
    return nb::object();
}

}  // namespace

void mark_shared_ptr_variables(const Steps &s, nb::handle func_node, nb::handle) {
    const Names &n = names();
    if (s.run) {
        nb::object shared_ptr_vars = collect_shared_ptr_variables(s, func_node);
        if (PySet_GET_SIZE(shared_ptr_vars.ptr()) == 0) return;
        mark_assignment_nodes_for_shared_ptr(s, func_node, shared_ptr_vars);
        return;
    }
    nb::object shared_ptr_vars = call_self(s.self, n._collect_shared_ptr_variables, func_node);
    tarn::expect(shared_ptr_vars, tarn::Builtin::Set, "_collect_shared_ptr_variables() result");
    if (PySet_GET_SIZE(shared_ptr_vars.ptr()) == 0) return;
    call_self(s.self, n._mark_assignment_nodes_for_shared_ptr, func_node, shared_ptr_vars);
}

nb::object collect_shared_ptr_variables(const Steps &s, nb::handle func_node) {
    const Host &h = host();
    nb::object shared_ptr_vars = nb::steal(PySet_New(nullptr));
    if (!shared_ptr_vars.is_valid()) throw nb::python_error();
    for_each_in_walk(s.run, func_node, [&](nb::handle node) {
        // Lambdas count at any depth; functions only when nested directly.
        bool closure = is_a(node, h.IRLambda);
        if (!closure && is_a(node, h.IRFunctionNode) && differs(node, func_node))
            closure = s.run ? is_nested_function_of(s, node, func_node)
                            : tarn::truthy(call_self(s.self, names()._is_nested_function_of,
                                                     node, func_node));
        if (closure) add_shared_refs(node, shared_ptr_vars);
    });
    return shared_ptr_vars;
}

bool is_nested_function_of(const Steps &, nb::handle nested_func, nb::handle outer_func) {
    const Names &n = names();
    nb::object parent = tarn::get(nested_func, n.parent);
    tarn::Visited visited;  // parent links that form a cycle end the climb
    while (tarn::truthy(parent) && visited.first_visit(parent)) {
        if (equals(parent, outer_func)) return true;
        if (is_a(parent, host().IRFunctionNode)) return false;
        parent = tarn::get(parent, n.parent);
    }
    return false;
}

void mark_assignment_nodes_for_shared_ptr(const Steps &s, nb::handle func_node,
                                          nb::handle shared_ptr_vars) {
    tarn::expect(shared_ptr_vars, tarn::Builtin::Set, "shared_ptr_vars");
    const Host &h = host();
    const Names &n = names();
    for_each_in_walk(s.run, func_node, [&](nb::handle node) {
        if (is_a(node, h.IRAssign)) {
            nb::object targets = snapshot(tarn::call_method(node, n.get_target_exprs));
            for (nb::handle target : nb::borrow<nb::tuple>(targets)) {
                if (!is_a(target, h.IRName)) continue;
                nb::object id = tarn::get(target, n.id);
                if (contains(shared_ptr_vars, id)) mark_declaration(node, id);
            }
            return;
        }
        // A variable is declared by a parameter, a loop, an augmented
        // assignment and the like as well: it is marked there, and its name
        // is entered in the function's own "shared_ptr_vars".
        nb::list declared;
        if (is_a(node, h.IRParameter)) {
            declared.append(tarn::get(node, n.name));
        } else {
            nb::object target = declared_target(node);
            if (!target.is_valid()) return;
            declared = bound_names(target);
        }
        for (nb::handle name : declared) {
            if (!contains(shared_ptr_vars, name)) continue;
            mark_declaration(node, name);
            add_marked_name(func_node, name);
        }
    });
}

}  // namespace cpp_mapping
