// Name and assignment builders: copies of assignment targets (a structural
// copy, so `self.items` and `d[k]` still denote the same storage), references
// to temporaries, and the assignments that keep or hoist awaits.
#include "suspend_split.h"

#include <string>

namespace suspend_split {

namespace {

// The node's instance attributes, or a null object when it keeps none.
nb::object instance_dict(nb::handle node) {
    nb::object key = nb::steal(PyUnicode_InternFromString("__dict__"));
    if (!key.is_valid()) throw nb::python_error();
    return tarn::probe_raw(node, key.ptr());
}

nb::object clone_node(nb::handle node);

// A copied attribute value: nodes are copied and hung under `owner`, lists
// copied item by item, anything else shared.
nb::object clone_value(nb::handle value, nb::handle owner) {
    if (is_a(value, host().IRNode)) {
        nb::object copy = clone_node(value);
        set(copy, names().parent, owner);
        return copy;
    }
    if (PyList_Check(value.ptr())) {
        nb::list items = to_list(value);
        nb::list copies;
        for (nb::handle item : items) copies.append(clone_value(item, owner));
        return copies;
    }
    return nb::borrow(value);
}

void copy_line(nb::handle from, nb::handle to) {
    set(to, names().source_line, get(from, names().source_line));
}

// Any other node: a new node of the same class whose attributes are copied,
// apart from the link to its parent and its extension parameters.
nb::object clone_generic(nb::handle node) {
    nb::object copy = tarn::construct(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())));
    nb::object attrs = instance_dict(node);
    if (!attrs.is_valid() || !PyDict_Check(attrs.ptr())) return copy;
    nb::object items = nb::steal(PyDict_Items(attrs.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    const Names &n = names();
    for (nb::handle item : nb::borrow<nb::list>(items)) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(key.ptr())) continue;
        int skip_parent = PyUnicode_Compare(key.ptr(), n.parent);
        int skip_params = PyUnicode_Compare(key.ptr(), n.extension_params);
        if (PyErr_Occurred()) throw nb::python_error();
        if (skip_parent == 0 || skip_params == 0) continue;
        if (PyObject_SetAttr(copy.ptr(), key.ptr(), clone_value(value, copy).ptr()) != 0)
            throw nb::python_error();
    }
    return copy;
}

nb::object clone_node(nb::handle node) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(node, h.IRName)) {
        nb::object copy = make(h.IRName);
        set(copy, n.id, get(node, n.id));
        copy_line(node, copy);
        return copy;
    }
    tarn::RecursionGuard guard(" while copying an assignment target");
    if (is_a(node, h.IRConstant)) {
        nb::dict kwargs;
        kwargs["value"] = get(node, n.value);
        nb::object empty = nb::steal(PyTuple_New(0));
        PyObject *copy = PyObject_Call(h.IRConstant, empty.ptr(), kwargs.ptr());
        if (!copy) throw nb::python_error();
        nb::object owned = nb::steal(copy);
        copy_line(node, owned);
        return owned;
    }
    bool attribute = is_a(node, h.IRAttribute), subscript = is_a(node, h.IRSubscript);
    bool starred = is_a(node, h.IRStarred);
    bool sequence = is_a(node, h.IRTuple) || is_a(node, h.IRList);
    if (!attribute && !subscript && !starred && !sequence) return clone_generic(node);

    // The target shapes: a new node of the same class with its parts copied.
    nb::object copy = make(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())));
    if (sequence) {
        set(copy, n.elements, clone_value(to_list(get(node, n.elements)), copy));
    } else {
        set(copy, n.value, clone_value(get(node, n.value), copy));
        if (attribute) set(copy, n.attr, get(node, n.attr));
        if (subscript) set(copy, n.slice, clone_value(get(node, n.slice), copy));
    }
    copy_line(node, copy);
    return copy;
}

// The temporary assignments of extraction, each hung under `parent`.
void append_reparented(nb::list &stmts, nb::handle temps, nb::handle parent) {
    nb::list items = to_list(temps);
    for (nb::handle stmt : items) {
        set(stmt, names().parent, parent);
        stmts.append(stmt);
    }
}

}  // namespace

nb::object clone_name(nb::handle, nb::handle name) {
    if (!is_a(name, host().IRNode)) {
        std::string message = std::string("_clone_name needs an IR node, not ") +
                              Py_TYPE(name.ptr())->tp_name;
        throw nb::type_error(message.c_str());
    }
    return clone_node(name);
}

nb::object create_name_ref(nb::handle, nb::handle name) {
    tarn::expect(name, tarn::Builtin::Str, "name");
    return make_name(name);
}

nb::object create_simple_assignment(nb::handle self, nb::handle target, nb::handle value,
                                    nb::handle parent) {
    const Names &n = names();
    nb::object assign = make(host().IRAssign);
    nb::object cloned_target = self_call(self, METHOD(clone_name), target);
    set(assign, n.target_exprs, list_of(cloned_target));
    set(assign, n.parent, parent);
    set(cloned_target, n.parent, assign);
    if (is_a(value, host().IRName)) {
        nb::object cloned_value = self_call(self, METHOD(clone_name), value);
        set(cloned_value, n.parent, assign);
        set(assign, n.value, cloned_value);
    } else {
        set(assign, n.value, value);
        set(value, n.parent, assign);
    }
    return list_of(assign);
}

nb::object create_assignment_with_await(nb::handle self, nb::handle target, nb::handle value,
                                        nb::handle parent) {
    const Names &n = names();
    nb::list stmts;
    nb::object final_value = nb::borrow(value);
    if (is_a(value, host().IRAwait)) {
        // The await stays whole as the value; only awaits inside its operand move.
        nb::object operand = get(value, n.value);
        if (contains_await(self, operand)) {
            auto [new_inner, temps] = extract(self, operand);
            append_reparented(stmts, temps, parent);
            set(value, n.value, new_inner);
            set(new_inner, n.parent, value);
        }
    } else if (contains_await(self, value)) {
        auto [new_value, temps] = extract(self, value);
        append_reparented(stmts, temps, parent);
        final_value = new_value;
    }
    nb::object assign = make(host().IRAssign);
    nb::object cloned_target = self_call(self, METHOD(clone_name), target);
    set(assign, n.target_exprs, list_of(cloned_target));
    set(assign, n.value, final_value);
    set(assign, n.parent, parent);
    set(cloned_target, n.parent, assign);
    set(final_value, n.parent, assign);
    stmts.append(assign);
    return stmts;
}

nb::object create_temp_assignment(nb::handle self, nb::handle temp_var, nb::handle value,
                                  nb::handle parent) {
    tarn::expect(temp_var, tarn::Builtin::Str, "temp_var");
    const Names &n = names();
    nb::list stmts;
    // Every await moves, a whole-value one included: there is no test first.
    auto [new_value, temps] = extract(self, value);
    extend(stmts, temps);
    nb::object assign = make(host().IRAssign);
    set(assign, n.target_exprs, list_of(self_call(self, METHOD(create_name_ref), temp_var)));
    set(assign, n.value, new_value);
    set(assign, n.parent, parent);
    stmts.append(assign);
    return stmts;
}

}  // namespace suspend_split
