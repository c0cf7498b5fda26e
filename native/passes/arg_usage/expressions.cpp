// The expression side of the parameter usage pass: name reads, calls with
// their positional and keyword arguments, method calls on parameters, store
// targets (a plain name rebinds, an attribute or subscript chain mutates) and
// how each usage event updates a parameter's record.
#include "passes/arg_usage/arg_usage.h"

namespace arg_usage {
namespace {

const char *const WHERE = " in the parameter usage walk";

void visit_each(nb::handle self, nb::handle sequence) {
    nb::object items = snapshot(sequence);
    for (nb::handle item : nb::borrow<nb::tuple>(items))
        call_self(self, names().visit_expression, item);
}

// `**mapping` entries are keywords too; an entry without a value is passed over.
void visit_keyword_values(nb::handle self, nb::handle keywords) {
    nb::object items = snapshot(keywords);
    for (nb::handle keyword : nb::borrow<nb::tuple>(items))
        call_self(self, names().visit_expression, tarn::probe(keyword, names().value));
}

void raise_flag(nb::handle record, PyObject *flag) { tarn::set(record, flag, Py_True); }

void add_one(nb::handle record, PyObject *counter) {
    nb::object count = tarn::get(record, counter);
    PyObject *next = PyNumber_Add(count.ptr(), host().one);
    if (!next) throw nb::python_error();
    tarn::set(record, counter, nb::steal(next));
}

bool contains(nb::handle container, nb::handle key) {
    int rv = PySequence_Contains(container.ptr(), key.ptr());
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

bool is_chain_link(nb::handle node) {
    const Host &h = host();
    return is_a(node, h.IRAttribute) || is_a(node, h.IRSubscript);
}

}  // namespace

// ---- usage events and store targets ----------------------------------------

void apply_event(nb::handle self, nb::handle name, Event event) {
    const Names &n = names();
    nb::object usage = tarn::get(self, n.parameter_usage);
    PyObject *found = PyObject_GetItem(usage.ptr(), name.ptr());
    if (!found) throw nb::python_error();
    nb::object record = nb::steal(found);
    switch (event) {
        case Event::NameRead:
        case Event::MethodCall:
            raise_flag(record, n.is_read);
            add_one(record, n.read_count);
            return;
        case Event::Reassignment:
            raise_flag(record, n.is_modified);
            add_one(record, n.modification_count);
            return;
        case Event::ReadAndReassignment:
            raise_flag(record, n.is_read);
            raise_flag(record, n.is_modified);
            add_one(record, n.read_count);
            add_one(record, n.modification_count);
            return;
        case Event::Mutation:
            raise_flag(record, n.is_mutated);
            add_one(record, n.modification_count);
            return;
        case Event::ReadAndMutation:
            raise_flag(record, n.is_read);
            raise_flag(record, n.is_mutated);
            add_one(record, n.read_count);
            add_one(record, n.modification_count);
            return;
    }
}

bool is_param(nb::handle self, nb::handle name) {
    nb::object params = tarn::get(self, names().current_function_params);
    return contains(params, name);
}

bool is_mutable_container_param(nb::handle self, nb::handle name) {
    nb::object containers = tarn::probe(self, names()._mutable_container_params);
    return !containers.is_none() && contains(containers, name);
}

nb::object chain_root_param(nb::handle self, nb::handle node) {
    tarn::RecursionGuard guard(WHERE);
    const Names &n = names();
    nb::object base = tarn::probe(node, n.value);
    if (is_chain_link(base)) return chain_root_param(self, base);
    if (!is_a(base, host().IRName)) return nb::object();
    nb::object id = tarn::probe(base, n.id);
    if (id.is_none() || !is_param(self, id)) return nb::object();
    return id;
}

void bind_target(nb::handle self, nb::handle target) {
    tarn::RecursionGuard guard(WHERE);
    const Host &h = host();
    if (target.is_none()) return;
    if (is_chain_link(target)) {
        nb::object root = chain_root_param(self, target);
        if (root.is_valid()) apply_event(self, root, Event::Mutation);
        return;
    }
    if (is_a(target, h.IRNode) && !is_a(target, h.IRName)) {
        // A tuple, list or starred target: its elements are the targets.
        nb::object children = snapshot(tarn::call_method(target, names().get_child_nodes));
        for (nb::handle child : nb::borrow<nb::tuple>(children)) bind_target(self, child);
        return;
    }
    nb::object name = tarn::call_method(self, names()._extract_param_name, target);
    if (!name.is_none() && is_param(self, name)) apply_event(self, name, Event::Reassignment);
}

// ---- expression visitors ---------------------------------------------------

void visit_expression(nb::handle self, nb::handle expr) {
    if (expr.is_none()) return;
    tarn::RecursionGuard guard(WHERE);
    const Host &h = host();
    const Names &n = names();
    if (is_a(expr, h.IRName)) return call_self(self, n.visit_name, expr);
    if (is_a(expr, h.IRCall)) return call_self(self, n.visit_call, expr);
    if (is_a(expr, h.IRAttribute)) return call_self(self, n.visit_attribute, expr);
    if (is_a(expr, h.IRNamedExpr)) {
        // `(p := v)` evaluates v and rebinds p.
        call_self(self, n.visit_expression, tarn::probe(expr, n.value));
        bind_target(self, tarn::probe(expr, n.target));
        return;
    }
    nb::object children = snapshot(tarn::call_method(expr, n.get_child_nodes));
    for (nb::handle child : nb::borrow<nb::tuple>(children))
        if (is_a(child, h.IRNode)) call_self(self, n.visit_expression, child);
}

void visit_name(nb::handle self, nb::handle name) {
    nb::object id = tarn::probe_raw(name, names().id);
    if (id.is_valid() && is_param(self, id)) apply_event(self, id, Event::NameRead);
}

void visit_call(nb::handle self, nb::handle call) {
    const Names &n = names();
    nb::object func = tarn::probe_raw(call, n.func);
    if (func.is_valid() && is_a(func, host().IRAttribute))
        call_self(self, n.visit_method_call, call);
    nb::object args = tarn::probe_raw(call, n.args);
    if (args.is_valid()) visit_each(self, args);
    nb::object keywords = tarn::probe(call, n.keywords);
    if (!keywords.is_none()) visit_keyword_values(self, keywords);
    if (func.is_valid()) call_self(self, n.visit_expression, func);
}

void visit_method_call(nb::handle self, nb::handle call) {
    const Names &n = names();
    const Host &h = host();
    nb::object callee = tarn::probe(call, n.func);
    if (!is_a(callee, h.IRAttribute)) return;
    nb::object receiver = tarn::probe_raw(callee, n.value);
    if (!receiver.is_valid()) return;

    // `p.m(...)` on the parameter itself; `p.items.m(...)` or `p[0].m(...)`
    // reaches the parameter's object through a chain.
    nb::object param;
    bool direct = false;
    if (is_a(receiver, h.IRName)) {
        nb::object id = tarn::probe_raw(receiver, n.id);
        if (id.is_valid() && is_param(self, id)) {
            param = id;
            direct = true;
        }
    } else if (is_a(receiver, h.IRAttribute) || is_a(receiver, h.IRSubscript)) {
        param = chain_root_param(self, receiver);
    }
    if (!param.is_valid()) return;

    nb::object method_name = tarn::probe(callee, n.attr);
    if (method_name.is_none()) method_name = nb::str("");
    if (direct) apply_event(self, param, Event::MethodCall);
    nb::object mutating = tarn::call_method(self, n._is_mutating_method_from_config, method_name);
    if (tarn::truthy(mutating)) apply_event(self, param, Event::Mutation);
}

void visit_attribute(nb::handle self, nb::handle attr) {
    nb::object value = tarn::probe_raw(attr, names().value);
    if (value.is_valid()) call_self(self, names().visit_expression, value);
}

nb::object extract_param_name(nb::handle, nb::handle target) {
    if (is_a(target, host().IRName)) {
        nb::object id = tarn::get(target, names().id);
        tarn::expect_optional(id, tarn::Builtin::Str, "IRName.id");
        return id;
    }
    if (PyUnicode_Check(target.ptr())) return nb::borrow(target);
    return nb::none();
}

}  // namespace arg_usage
