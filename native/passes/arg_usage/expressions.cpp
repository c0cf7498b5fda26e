// The expression side of the parameter usage pass: name reads, calls with
// their positional and keyword arguments, method calls on what a parameter
// holds, store targets (a plain name rebinds, an attribute or subscript chain
// mutates) and how each usage event updates a parameter's record.
#include "passes/arg_usage/arg_usage.h"

namespace arg_usage {
namespace {

const char *const WHERE = " in the parameter usage walk";

void visit_each(nb::handle self, nb::handle sequence) {
    for_each_item(sequence, [&](nb::handle item) { call_self(self, names().visit_expression, item); });
}

// `**mapping` entries are keywords too; an entry without a value is passed over.
void visit_keyword_values(nb::handle self, nb::handle keywords) {
    for_each_item(keywords, [&](nb::handle keyword) {
        call_self(self, names().visit_expression, tarn::probe(keyword, names().value));
    });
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

// The value of `expr` is changed: a parameter whose object that value is (or
// is a part of) is mutated now, and every name at its root is remembered, so
// that the parameters it may be an alias of are counted when the body is done.
void mutate_roots(nb::handle self, nb::handle expr, Event event) {
    for (const Root &root : roots_of(self, expr)) {
        if (!reaches_object(root.how)) continue;
        if (is_param(self, root.name)) apply_event(self, root.name, event);
        record_mutation(self, root.name, root.how, Py_None);
    }
}

// `method` is called on the value of `receiver`, which is not a parameter's
// plain name (`p.items`, `p[0]`, `p.get(k)`, `(q := p[0])`, an alias): a
// parameter whose object that value is changes now when the method mutates;
// other names wait for the aliases.
void call_method_through(nb::handle self, nb::handle receiver, nb::handle method) {
    bool asked = false, mutating = false;
    for (const Root &root : roots_of(self, receiver)) {
        if (!reaches_object(root.how)) continue;
        if (!is_param(self, root.name)) {
            record_mutation(self, root.name, root.how, method);
            continue;
        }
        if (!asked) {
            mutating = method.is_none() ||
                       tarn::truthy(tarn::call_method(
                           self, names()._is_mutating_method_from_config, method));
            asked = true;
        }
        if (!mutating) continue;
        apply_event(self, root.name, Event::Mutation);
        record_mutation(self, root.name, SAME_OBJECT, Py_None);
    }
}

// `setattr(q, ...)` and `delattr(q, ...)` store on q, as `q.x = v` does.
bool is_attribute_store(nb::handle self, nb::handle callee) {
    if (!PyUnicode_Check(callee.ptr())) return false;
    if (PyUnicode_CompareWithASCIIString(callee.ptr(), "setattr") != 0 &&
        PyUnicode_CompareWithASCIIString(callee.ptr(), "delattr") != 0)
        return false;
    return is_builtin(self, callee);
}

void store_on_first_argument(nb::handle self, nb::handle call) {
    nb::object args = tarn::probe(call, names().args);
    if (args.is_none()) return;
    nb::object first;
    for_each_item(args, [&](nb::handle arg) {
        if (!first.is_valid()) first = nb::borrow(arg);
    });
    if (first.is_valid()) mutate_roots(self, first, Event::Mutation);
}

// A tuple or list display of as many elements as `children`, none starred:
// its elements, which bind the children pair by pair.
std::vector<nb::object> pairwise_elements(nb::handle source, const std::vector<nb::object> &children) {
    const Host &h = host();
    if (!source.is_valid() || !(is_a(source, h.IRTuple) || is_a(source, h.IRList))) return {};
    std::vector<nb::object> elements = items_of(tarn::call_method(source, names().get_child_nodes));
    if (elements.size() != children.size()) return {};
    for (size_t i = 0; i < elements.size(); ++i)
        if (is_a(elements[i], h.IRStarred) || is_a(children[i], h.IRStarred)) return {};
    return elements;
}

void bind(nb::handle self, nb::handle target, nb::handle source, const Roots *roots, bool events);

// The elements of a tuple or list target, `children`, each take an element
// of the value: pair by pair those of a display of the same length.
void bind_elements(nb::handle self, const std::vector<nb::object> &children, nb::handle source,
                   const Roots *roots, bool events) {
    std::vector<nb::object> elements;
    if (!roots) elements = pairwise_elements(source, children);
    if (!elements.empty()) {
        for (size_t i = 0; i < children.size(); ++i)
            bind(self, children[i], elements[i], nullptr, events);
        return;
    }
    Roots whole = roots ? *roots : source.is_valid() ? roots_of(self, source) : Roots();
    Roots element = then(AN_ELEMENT, std::move(whole));
    for (const nb::object &child : children) bind(self, child, nb::handle(), &element, events);
}

// `target` takes the value of `source` (null: no value, as for `del`), or
// when `roots` is given a value with those roots. Events are applied only
// with `events`.
void bind(nb::handle self, nb::handle target, nb::handle source, const Roots *roots, bool events) {
    tarn::RecursionGuard guard(WHERE);
    const Host &h = host();
    if (target.is_none()) return;
    if (is_chain_link(target)) {
        if (events) store_through_chain(self, target, Event::Mutation);
        return;
    }
    auto value_roots = [&]() {
        if (roots) return *roots;
        return source.is_valid() && !source.is_none() ? roots_of(self, source) : Roots();
    };
    if (is_a(target, h.IRStarred)) {
        // `*rest` takes a new list of the elements it stands for.
        Roots held = then(WRAPPED, value_roots());
        bind(self, tarn::probe(target, names().value), nb::handle(), &held, events);
        return;
    }
    if (is_a(target, h.IRNode) && !is_a(target, h.IRName)) {
        // A tuple or list target: its elements are the targets.
        return bind_elements(self, items_of(tarn::call_method(target, names().get_child_nodes)),
                             source, roots, events);
    }
    nb::object name = tarn::call_method(self, names()._extract_param_name, target);
    if (name.is_none()) return;
    if (events && is_param(self, name)) apply_event(self, name, Event::Reassignment);
    record_binding(self, name, value_roots());
    if (!roots && source.is_valid()) record_bound_method(self, name, source);
}

// A store through an attribute or subscript chain (`p.a[i].b = v`) evaluates
// everything in it but the last store: the indexes, and a root that is not a
// plain name (`f(p).x = v`), are read like any other expression.
void visit_chain_operands(nb::handle self, nb::handle target) {
    const Names &n = names();
    nb::object link = nb::borrow(target);
    tarn::Visited visited;  // a chain that leads back to itself is followed once
    while (is_chain_link(link)) {
        if (!visited.first_visit(link)) return;
        if (is_a(link, host().IRSubscript)) {
            nb::object index = tarn::probe(link, n.slice);
            if (is_a(index, host().IRNode)) call_self(self, n.visit_expression, index);
        }
        link = tarn::probe(link, n.value);
    }
    if (!is_a(link, host().IRName) && is_a(link, host().IRNode))
        call_self(self, n.visit_expression, link);
}

}  // namespace

// ---- usage events and store targets ----------------------------------------

bool is_chain_link(nb::handle node) {
    const Host &h = host();
    return is_a(node, h.IRAttribute) || is_a(node, h.IRSubscript);
}

void store_through_chain(nb::handle self, nb::handle target, Event event) {
    visit_chain_operands(self, target);
    mutate_roots(self, tarn::probe(target, names().value), event);
}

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

void bind_target(nb::handle self, nb::handle target, nb::handle source) {
    bind(self, target, source, nullptr, true);
}

void bind_unpacking(nb::handle self, nb::handle targets, nb::handle source) {
    bind_elements(self, items_of(targets), source, nullptr, true);
}

void bind_loop_target(nb::handle self, nb::handle target, nb::handle iterable, bool events) {
    Roots element = iterable.is_none() ? Roots() : then(AN_ELEMENT, roots_of(self, iterable));
    bind(self, target, nb::handle(), &element, events);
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
        nb::object value = tarn::probe(expr, n.value);
        call_self(self, n.visit_expression, value);
        bind_target(self, tarn::probe(expr, n.target), value);
        return;
    }
    if (is_a(expr, h.IRComprehension)) {
        // `for row in p` inside a comprehension: row may hold what p holds.
        // The target is still walked as an expression below, as names are
        // matched by their text.
        bind_loop_target(self, tarn::probe(expr, n.target), tarn::probe(expr, n.iter), false);
    }
    nb::object children = tarn::call_method(expr, n.get_child_nodes);
    for_each_item(children, [&](nb::handle child) {
        if (is_a(child, h.IRNode)) call_self(self, n.visit_expression, child);
    });
}

void visit_name(nb::handle self, nb::handle name) {
    nb::object id = tarn::probe_raw(name, names().id);
    if (id.is_valid() && is_param(self, id)) apply_event(self, id, Event::NameRead);
}

void visit_call(nb::handle self, nb::handle call) {
    const Names &n = names();
    nb::object func = tarn::probe_raw(call, n.func);
    if (func.is_valid() && is_a(func, host().IRAttribute)) {
        call_self(self, n.visit_method_call, call);
    } else if (func.is_valid() && is_a(func, host().IRName)) {
        nb::object id = tarn::probe(func, n.id);
        record_call(self, id);
        if (is_attribute_store(self, id)) store_on_first_argument(self, call);
    } else if (func.is_valid() && is_a(func, host().IRCall)) {
        // `getattr(q, "m")(...)` calls the method m of q.
        auto [receiver, method] = bound_method(self, func);
        if (receiver.is_valid()) call_method_through(self, receiver, method);
    }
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
    nb::object method_name = tarn::probe(callee, n.attr);
    if (method_name.is_none()) method_name = nb::str("");

    // `p.m(...)` on the parameter's plain name is a method call on it.
    if (is_a(receiver, h.IRName)) {
        nb::object id = tarn::probe_raw(receiver, n.id);
        if (id.is_valid() && is_param(self, id)) {
            apply_event(self, id, Event::MethodCall);
            nb::object mutating =
                tarn::call_method(self, n._is_mutating_method_from_config, method_name);
            if (!tarn::truthy(mutating)) return;
            apply_event(self, id, Event::Mutation);
            record_mutation(self, id, SAME_OBJECT, Py_None);
            return;
        }
    }
    call_method_through(self, receiver, method_name);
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
