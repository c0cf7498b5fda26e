// Read-only questions about names: the names a loop target binds, whether a
// name occurs in an expression, whether the names a comprehension binds are
// used elsewhere in the function, and whether a block holds a break or
// continue that binds to the loop around it.
#include "suspend_split.h"

#include <vector>

namespace suspend_split {

namespace {

// The node's instance attributes, or a null object when it keeps none.
nb::object attributes_of(nb::handle node) {
    nb::object key = nb::steal(PyUnicode_InternFromString("__dict__"));
    if (!key.is_valid()) throw nb::python_error();
    nb::object attrs = tarn::probe_raw(node, key.ptr());
    if (!attrs.is_valid() || !PyDict_Check(attrs.ptr())) return nb::object();
    return attrs;
}

bool is_skipped_attribute(nb::handle attr_name) {
    const Names &n = names();
    if (!PyUnicode_Check(attr_name.ptr())) return false;
    for (PyObject *skip : {n.parent, n.statements, n.body, n.then_body, n.else_body}) {
        int cmp = PyUnicode_Compare(attr_name.ptr(), skip);
        if (cmp == -1 && PyErr_Occurred()) throw nb::python_error();
        if (cmp == 0) return true;
    }
    return false;
}

bool used_in(nb::handle self, nb::handle var_name, nb::handle node, nb::handle visited) {
    return tarn::truthy(self_call(self, METHOD(var_used_in_expr), var_name, node, visited));
}

// The children of a node, read through get_child_nodes.
nb::list children_of(nb::handle node) { return to_list(tarn::call_method(node, names().get_child_nodes)); }

bool is_loop(nb::handle node) {
    const Host &h = host();
    return is_a(node, h.IRWhile) || is_a(node, h.IRForEach) || is_a(node, h.IRForRange) ||
           is_a(node, h.IRAsyncForEach);
}


// The names a target binds: names, also under starred items and inside tuple
// and list targets. An attribute or subscript target binds no name.
void bound_names(nb::handle target, nb::set &into) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(target, h.IRName)) {
        into.add(get(target, n.id));
        return;
    }
    tarn::RecursionGuard guard(" while listing the names of a target");
    if (is_a(target, h.IRStarred)) {
        bound_names(get(target, n.value), into);
        return;
    }
    if (is_a(target, h.IRTuple) || is_a(target, h.IRList)) {
        nb::list elements = to_list(get(target, n.elements));
        for (nb::handle element : elements) bound_names(element, into);
    }
}

// Is a text of `texts` (a list of names, as global and nonlocal hold them) in `bound`?
bool any_text_in(nb::handle texts, nb::handle bound) {
    if (!tarn::truthy(texts)) return false;
    nb::list items = to_list(texts);
    for (nb::handle text : items)
        if (PyUnicode_Check(text.ptr()) && in_set(bound, text)) return true;
    return false;
}

// Does `node` itself (not its children) mention a name of `bound`?
bool mentions_bound(nb::handle node, nb::handle bound) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(node, h.IRName)) return in_set(bound, get(node, n.id));
    if (is_a(node, h.IRGlobal) || is_a(node, h.IRNonlocal))
        return any_text_in(get(node, n.names), bound);
    if (is_function_or_lambda(node)) {
        nb::object params = tarn::probe(node, n.params);
        if (!tarn::truthy(params)) return false;
        nb::list items = to_list(params);
        for (nb::handle param : items) {
            nb::object name = tarn::probe(param, n.name);
            if (PyUnicode_Check(name.ptr()) && in_set(bound, name)) return true;
        }
    }
    return false;
}

}  // namespace

bool is_function_or_lambda(nb::handle node) {
    const Host &h = host();
    return is_a(node, h.IRFunctionNode) || is_a(node, h.IRMethodNode) || is_a(node, h.IRLambda);
}

nb::object extract_var_names_from_target(nb::handle self, nb::handle target) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(target, h.IRName)) return list_of(get(target, n.id));
    nb::object elements = tarn::probe_raw(target, n.elements);
    if (!elements.is_valid()) return nb::list();
    tarn::RecursionGuard guard(" while listing the names of a loop target");
    nb::list result;
    nb::list items = to_list(elements);
    for (nb::handle element : items)
        extend(result, self_call(self, METHOD(extract_var_names_from_target), element));
    return result;
}

nb::object var_used_in_expr(nb::handle self, nb::handle var_name, nb::handle expr,
                            nb::handle visited) {
    tarn::expect(var_name, tarn::Builtin::Str, "var_name");
    tarn::expect_optional(visited, tarn::Builtin::Set, "visited");
    if (expr.is_none()) return nb::bool_(false);
    nb::object seen = visited.is_none() ? nb::object(nb::set()) : nb::borrow(visited);
    nb::object node_id = nb::steal(PyLong_FromVoidPtr(expr.ptr()));
    if (in_set(seen, node_id)) return nb::bool_(false);
    if (PySet_Add(seen.ptr(), node_id.ptr()) != 0) throw nb::python_error();

    const Host &h = host();
    if (is_a(expr, h.IRName)) {
        nb::object id = get(expr, names().id);
        int equal = PyObject_RichCompareBool(id.ptr(), var_name.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal == 1) return nb::bool_(true);
    }
    nb::object attrs = attributes_of(expr);
    if (!attrs.is_valid()) return nb::bool_(false);
    tarn::RecursionGuard guard(" while looking for a name");
    nb::object items = nb::steal(PyDict_Items(attrs.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : nb::borrow<nb::list>(items)) {
        nb::handle attr_name = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle attr_value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (is_skipped_attribute(attr_name)) continue;
        if (PyList_Check(attr_value.ptr())) {
            nb::list values = to_list(attr_value);
            for (nb::handle value : values)
                if (is_a(value, h.IRNode) && used_in(self, var_name, value, seen))
                    return nb::bool_(true);
        } else if (is_a(attr_value, h.IRNode) && used_in(self, var_name, attr_value, seen)) {
            return nb::bool_(true);
        }
    }
    return nb::bool_(false);
}

bool has_loose_jump(nb::handle block) {
    const Host &h = host();
    // An explicit stack: a deep block ends no walk in a crash.
    std::vector<nb::object> stack;
    tarn::Visited seen;  // a shared subtree or a cycle is walked once
    stack.push_back(nb::borrow(block));
    while (!stack.empty()) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        if (!is_a(node, h.IRNode) || !seen.first_visit(node)) continue;
        if (is_a(node, h.IRBreak) || is_a(node, h.IRContinue)) return true;
        // A function's jumps are its own; an expression holds no statements.
        if (is_function_or_lambda(node) || is_a(node, h.IRExpr)) continue;
        // A jump in a nested loop's body binds to that loop, but one in its
        // else block binds to the loop around it, as this block's own do.
        if (is_loop(node)) {
            nb::object else_body = loop_else(node);
            if (tarn::truthy(else_body)) stack.push_back(else_body);
            continue;
        }
        for (nb::handle child : children_of(node)) stack.push_back(nb::borrow(child));
    }
    return false;
}

bool comprehension_names_are_private(nb::handle self, nb::handle comp) {
    const Host &h = host();
    const Names &n = names();
    nb::object function = get(self, n._current_function);
    if (function.is_none()) return true;
    nb::list generators = to_list(get(comp, n.generators));
    nb::set bound;
    for (nb::handle gen : generators) bound_names(get(gen, n.target), bound);
    if (bound.size() == 0) return true;

    std::vector<nb::object> stack;
    tarn::Visited seen;  // a shared subtree or a cycle is walked once
    stack.push_back(function);
    while (!stack.empty()) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        if (!seen.first_visit(node)) continue;
        if (node.is(comp)) {
            // The first iterable is evaluated in the function's scope; all
            // else in the comprehension sees its own variables.
            if (generators.size() > 0) stack.push_back(get(generators[0], n.iter));
            continue;
        }
        if (!is_a(node, h.IRNode)) continue;
        if (mentions_bound(node, bound)) return false;
        for (nb::handle child : children_of(node)) stack.push_back(nb::borrow(child));
    }
    return true;
}

namespace {

// The parts of a comprehension that see its clause variables: every clause's
// target and conditions, every iterable but the first (which is evaluated in
// the enclosing scope), and the element, key and value.
std::vector<nb::object> scoped_parts(nb::handle comp, nb::handle generators) {
    const Names &n = names();
    std::vector<nb::object> parts;
    bool first = true;
    for (nb::handle gen : generators) {
        parts.push_back(get(gen, n.target));
        if (!first) parts.push_back(get(gen, n.iter));
        first = false;
        nb::list ifs = to_list(get(gen, n.ifs));
        for (nb::handle cond : ifs) parts.push_back(nb::borrow(cond));
    }
    for (PyObject *attr : {n.elt, n.key, n.value}) {
        nb::object part = tarn::probe(comp, attr);
        if (is_a(part, host().IRNode)) parts.push_back(part);
    }
    return parts;
}

// Collects into `found` every IRName below `parts` whose id is in `bound`;
// false when a lambda or function in them has a parameter of such a name
// (renaming its uses would change what they refer to).
bool names_to_rename(const std::vector<nb::object> &parts, nb::handle bound,
                     std::vector<nb::object> &found) {
    const Host &h = host();
    const Names &n = names();
    std::vector<nb::object> stack(parts.rbegin(), parts.rend());
    tarn::Visited seen;  // a shared subtree or a cycle is walked once
    while (!stack.empty()) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        if (!is_a(node, h.IRNode) || !seen.first_visit(node)) continue;
        if (is_a(node, h.IRName)) {
            if (in_set(bound, get(node, n.id))) found.push_back(node);
            continue;
        }
        if (is_function_or_lambda(node) && mentions_bound(node, bound)) return false;
        for (nb::handle child : children_of(node)) stack.push_back(nb::borrow(child));
    }
    return true;
}

}  // namespace

bool binds_iter_or_next(nb::handle comp) {
    nb::set bound;
    nb::list generators = to_list(get(comp, names().generators));
    for (nb::handle gen : generators) bound_names(get(gen, names().target), bound);
    nb::object iter_text = nb::str("iter"), next_text = nb::str("next");
    return in_set(bound, iter_text) || in_set(bound, next_text);
}

bool rename_clause_variables(nb::handle self, nb::handle comp) {
    const Names &n = names();
    nb::list generators = to_list(get(comp, n.generators));
    nb::set bound;
    for (nb::handle gen : generators) bound_names(get(gen, n.target), bound);
    std::vector<nb::object> found;
    if (!names_to_rename(scoped_parts(comp, generators), bound, found)) return false;
    // One fresh temporary per variable, drawn in the order the names are met.
    nb::dict renamed;
    for (const nb::object &name : found) {
        nb::object id = get(name, n.id);
        PyObject *temp = PyDict_GetItemWithError(renamed.ptr(), id.ptr());
        if (!temp && PyErr_Occurred()) throw nb::python_error();
        nb::object temp_var = temp ? nb::borrow(temp) : new_temp_var(self);
        if (!temp && PyDict_SetItem(renamed.ptr(), id.ptr(), temp_var.ptr()) != 0)
            throw nb::python_error();
        set(name, n.id, temp_var);
    }
    return true;
}

}  // namespace suspend_split
