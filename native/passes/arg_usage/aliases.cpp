// Aliases of parameters within one function: the facts the walk records
// (which name was bound from which, which names were mutated or called), and
// their resolution into mutation events of the parameters once the body has
// been walked.
#include "passes/arg_usage/arg_usage.h"

#include <string_view>
#include <vector>

namespace arg_usage {
namespace {

thread_local FunctionFacts *current = nullptr;

// Types whose values no operation changes in place: `p += v` rebinds them.
const char *const IMMUTABLE_TYPES[] = {
    "int", "float", "bool", "complex", "str", "bytes", "tuple", "frozenset", "None", "NoneType",
};

bool is_text(nb::handle obj) { return PyUnicode_Check(obj.ptr()); }

// The set stored under `key` in `mapping`, made when there is none.
nb::object set_under(nb::dict &mapping, nb::handle key) {
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object made = nb::steal(PySet_New(nullptr));
    if (!made.is_valid()) throw nb::python_error();
    if (PyDict_SetItem(mapping.ptr(), key.ptr(), made.ptr()) != 0) throw nb::python_error();
    return made;
}

// Every name that `start` may hold the object of, through any chain of
// bindings; `start` itself only when a chain leads back to it.
nb::object reachable(const FunctionFacts &facts, nb::handle start) {
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen.is_valid()) throw nb::python_error();
    std::vector<nb::object> pending{nb::borrow(start)};
    while (!pending.empty()) {
        nb::object name = std::move(pending.back());
        pending.pop_back();
        PyObject *found = PyDict_GetItemWithError(facts.sources.ptr(), name.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::object sources = nb::borrow(found);
        nb::object items = nb::steal(PySequence_List(sources.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::handle source = PyList_GET_ITEM(items.ptr(), i);
            int known = PySet_Contains(seen.ptr(), source.ptr());
            if (known < 0) throw nb::python_error();
            if (known) continue;
            if (PySet_Add(seen.ptr(), source.ptr()) != 0) throw nb::python_error();
            pending.push_back(nb::borrow(source));
        }
    }
    return seen;
}

// The parameters among `names`, except `skip`, in a stable order.
std::vector<nb::object> params_among(nb::handle self, nb::handle names, nb::handle skip) {
    std::vector<nb::object> found;
    nb::object sorted = nb::steal(PySequence_List(names.ptr()));
    if (!sorted.is_valid() || PyList_Sort(sorted.ptr()) != 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.ptr()); ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(sorted.ptr(), i));
        int same = PyObject_RichCompareBool(name.ptr(), skip.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (!same && is_param(self, name)) found.push_back(name);
    }
    return found;
}

bool is_mutating(nb::handle self, nb::handle method) {
    return tarn::truthy(tarn::call_method(self, names()._is_mutating_method_from_config, method));
}

// A call of `name` mutates when a name it may hold was bound to a mutating
// method (`add = items.append`).
bool calls_bound_mutator(nb::handle self, const FunctionFacts &facts, nb::handle name,
                         nb::handle reach) {
    std::vector<nb::object> candidates{nb::borrow(name)};
    for_each_item(reach, [&](nb::handle other) { candidates.push_back(nb::borrow(other)); });
    for (const nb::object &candidate : candidates) {
        PyObject *found = PyDict_GetItemWithError(facts.methods.ptr(), candidate.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::object bound = nb::steal(PySequence_List(found));
        if (!bound.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bound.ptr()); ++i)
            if (is_mutating(self, nb::borrow(PyList_GET_ITEM(bound.ptr(), i)))) return true;
    }
    return false;
}

}  // namespace

FunctionFacts::FunctionFacts(nb::handle pass_)
    : pass(pass_), immutable(nb::steal(PySet_New(nullptr))), outer(current) {
    if (!immutable.is_valid()) throw nb::python_error();
    current = this;
}

FunctionFacts::~FunctionFacts() { current = outer; }

FunctionFacts *facts_of(nb::handle self) {
    for (FunctionFacts *facts = current; facts; facts = facts->outer)
        if (facts->pass.ptr() == self.ptr()) return facts;
    return nullptr;
}

nb::object root_names(nb::handle expr) {
    const Host &h = host();
    const Names &n = names();
    nb::list found;
    // A chain that holds itself is walked once.
    tarn::walk_once(expr, [&](nb::handle node, std::vector<nb::object> &pending) {
        if (node.is_none()) return;
        if (is_a(node, h.IRName)) {
            nb::object id = tarn::probe(node, n.id);
            if (is_text(id)) found.append(id);
        } else if (is_a(node, h.IRAttribute) || is_a(node, h.IRSubscript) ||
                   is_a(node, h.IRNamedExpr) || is_a(node, h.IRStarred)) {
            pending.push_back(tarn::probe(node, n.value));
        } else if (is_a(node, h.IRCall)) {
            // A method call on an object may hand back (part of) that object.
            nb::object callee = tarn::probe(node, n.func);
            if (is_a(callee, h.IRAttribute)) pending.push_back(tarn::probe(callee, n.value));
        } else if (is_a(node, h.IRConditional)) {
            pending.push_back(tarn::probe(node, n.body));
            pending.push_back(tarn::probe(node, n.orelse));
        } else if (is_a(node, h.IRBoolOp)) {
            nb::object values = tarn::probe(node, n.values);
            if (!values.is_none())
                for_each_item(values, [&](nb::handle value) { pending.push_back(nb::borrow(value)); });
        }
    });
    return std::move(found);
}

nb::object target_names(nb::handle target) {
    const Host &h = host();
    const Names &n = names();
    nb::list found;
    // A target that holds itself is walked once.
    tarn::walk_once(target, [&](nb::handle node, std::vector<nb::object> &pending) {
        if (is_a(node, h.IRName)) {
            nb::object id = tarn::probe(node, n.id);
            if (is_text(id)) found.append(id);
        } else if (is_a(node, h.IRStarred)) {
            pending.push_back(tarn::probe(node, n.value));
        } else if (is_a(node, h.IRNode) && !is_a(node, h.IRAttribute) && !is_a(node, h.IRSubscript)) {
            // A tuple or list target: its elements, left to right.
            std::vector<nb::object> items;
            for_each_item(tarn::call_method(node, n.get_child_nodes),
                          [&](nb::handle child) { items.push_back(nb::borrow(child)); });
            pending.insert(pending.end(), items.rbegin(), items.rend());
        }
    });
    return std::move(found);
}

void record_binding(nb::handle self, nb::handle name, nb::handle source) {
    FunctionFacts *facts = facts_of(self);
    if (!facts || !source.is_valid() || source.is_none() || !is_text(name)) return;
    nb::object roots = root_names(source);
    if (PyList_GET_SIZE(roots.ptr()) > 0) {
        nb::object sources = set_under(facts->sources, name);
        for_each_item(roots, [&](nb::handle root) {
            if (PySet_Add(sources.ptr(), root.ptr()) != 0) throw nb::python_error();
        });
    }
    // `add = items.append`: calling add later calls the method.
    if (is_a(source, host().IRAttribute)) {
        nb::object method = tarn::probe(source, names().attr);
        if (!is_text(method)) return;
        PyObject *found = PyDict_GetItemWithError(facts->methods.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        nb::object bound = found ? nb::borrow(found) : nb::object(nb::list());
        if (!found && PyDict_SetItem(facts->methods.ptr(), name.ptr(), bound.ptr()) != 0)
            throw nb::python_error();
        if (PyList_Append(bound.ptr(), method.ptr()) != 0) throw nb::python_error();
    }
}

void record_mutation(nb::handle self, nb::handle name, nb::handle method) {
    FunctionFacts *facts = facts_of(self);
    if (!facts || !is_text(name)) return;
    facts->mutations.append(nb::make_tuple(name, method));
}

void record_call(nb::handle self, nb::handle name) {
    FunctionFacts *facts = facts_of(self);
    if (!facts || !is_text(name)) return;
    facts->calls.append(name);
}

void resolve_aliases(nb::handle self, FunctionFacts &facts) {
    if (PyDict_GET_SIZE(facts.sources.ptr()) == 0) return;
    for_each_item(facts.mutations, [&](nb::handle entry) {
        nb::handle name = PyTuple_GET_ITEM(entry.ptr(), 0);
        nb::handle method = PyTuple_GET_ITEM(entry.ptr(), 1);
        nb::object reach = reachable(facts, name);
        std::vector<nb::object> params = params_among(self, reach, name);
        if (params.empty()) return;
        // The mutating rule is asked only when the mutation reaches a parameter.
        if (!method.is_none() && !is_mutating(self, method)) return;
        for (const nb::object &param : params) apply_event(self, param, Event::Mutation);
    });
    for_each_item(facts.calls, [&](nb::handle name) {
        nb::object reach = reachable(facts, name);
        std::vector<nb::object> params = params_among(self, reach, name);
        if (params.empty() || !calls_bound_mutator(self, facts, name, reach)) return;
        for (const nb::object &param : params) apply_event(self, param, Event::Mutation);
    });
}

bool is_immutable_type(nb::handle type_info) {
    tarn::RecursionGuard guard(" while classifying a parameter type");
    const Names &n = names();
    if (!tarn::truthy(type_info)) return false;
    nb::object name = tarn::probe(type_info, n.name);
    if (!is_text(name)) return false;
    std::string_view text = tarn::utf8(name);
    for (const char *immutable : IMMUTABLE_TYPES)
        if (text == immutable) return true;
    if (text != "Optional") return false;
    nb::object args = tarn::probe(type_info, n.args);
    if (args.is_none() || !tarn::truthy(args)) return false;
    bool all_immutable = true;
    for_each_item(args, [&](nb::handle arg) {
        all_immutable = all_immutable && is_immutable_type(arg);
    });
    return all_immutable;
}

}  // namespace arg_usage
