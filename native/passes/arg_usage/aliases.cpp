// Aliases of parameters within one function: the facts the walk records
// (which name was bound from which and at what level, which names were
// mutated or called), and their resolution into mutation events of the
// parameters once the body has been walked.
#include "passes/arg_usage/arg_usage.h"

#include <algorithm>
#include <string_view>

namespace arg_usage {
namespace {

using namespace std::string_view_literals;

// Types whose values no operation changes in place: `p += v` rebinds them.
constexpr std::string_view IMMUTABLE_TYPES[] = {
    "int"sv,   "float"sv, "bool"sv,      "complex"sv, "str"sv,
    "bytes"sv, "tuple"sv, "frozenset"sv, "None"sv,    "NoneType"sv,
};

constexpr int UNREACHED = MAX_LEVEL + 1;

bool is_text(nb::handle obj) { return PyUnicode_Check(obj.ptr()); }

int clamp(int value, int low, int high) { return std::min(std::max(value, low), high); }

// The position of `name` in the facts' names, added when it is new.
size_t position_of(FunctionFacts &facts, nb::handle name) {
    PyObject *found = PyDict_GetItemWithError(facts.index.ptr(), name.ptr());
    if (found) return PyLong_AsSize_t(found);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object position = nb::steal(PyLong_FromSize_t(facts.names.size()));
    if (!position.is_valid()) throw nb::python_error();
    if (PyDict_SetItem(facts.index.ptr(), name.ptr(), position.ptr()) != 0) throw nb::python_error();
    facts.names.push_back(nb::borrow(name));
    return facts.names.size() - 1;
}

// What resolution works on: a copy of the names and bindings, so that host
// code it runs (the mutating rule, a record's setters) cannot change them
// under it, even by walking more of the body through the pass.
struct Graph {
    nb::dict index;
    std::vector<nb::object> names;
    std::vector<FunctionFacts::Binding> bindings;
    std::vector<std::vector<size_t>> by_source, by_target;  // binding positions

    explicit Graph(const FunctionFacts &facts)
        : index(facts.index), names(facts.names), bindings(facts.bindings),
          by_source(names.size()), by_target(names.size()) {
        for (size_t i = 0; i < bindings.size(); ++i) {
            by_source[bindings[i].source].push_back(i);
            by_target[bindings[i].target].push_back(i);
        }
    }

    // The position of `name`, or -1 when no binding names it.
    Py_ssize_t position(nb::handle name) const {
        PyObject *found = PyDict_GetItemWithError(index.ptr(), name.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return -1;
        }
        size_t at = PyLong_AsSize_t(found);
        return at < names.size() ? static_cast<Py_ssize_t>(at) : -1;
    }
};

// The levels at which each name reaches the object of the name at `start`:
// the least over all chains of bindings, UNREACHED where none leads.
std::vector<int> levels_from(const Graph &graph, size_t start) {
    std::vector<int> levels(graph.names.size(), UNREACHED);
    levels[start] = 0;
    std::vector<size_t> pending{start};
    // Levels only fall, and stay within [0, MAX_LEVEL]: the loop ends.
    while (!pending.empty()) {
        size_t name = pending.back();
        pending.pop_back();
        for (size_t index : graph.by_source[name]) {
            const FunctionFacts::Binding &binding = graph.bindings[index];
            int level = apply(binding.how, levels[name]);
            if (level >= levels[binding.target]) continue;
            levels[binding.target] = level;
            pending.push_back(binding.target);
        }
    }
    return levels;
}

// A call of the name at `start` mutates when it, or a name it may hold, was
// bound to a mutating method (`add = items.append`).
bool calls_bound_mutator(nb::handle self, const FunctionFacts &facts, const Graph &graph,
                         size_t start) {
    std::vector<bool> seen(graph.names.size(), false);
    std::vector<size_t> pending{start};
    seen[start] = true;
    while (!pending.empty()) {
        size_t name = pending.back();
        pending.pop_back();
        PyObject *found = PyDict_GetItemWithError(facts.methods.ptr(), graph.names[name].ptr());
        if (found) {
            nb::object bound = nb::steal(PySequence_List(found));
            if (!bound.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bound.ptr()); ++i) {
                nb::object method = nb::borrow(PyList_GET_ITEM(bound.ptr(), i));
                if (method.is_none() || is_mutating(self, method)) return true;
            }
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
        for (size_t index : graph.by_target[name]) {
            size_t source = graph.bindings[index].source;
            if (seen[source]) continue;
            seen[source] = true;
            pending.push_back(source);
        }
    }
    return false;
}

// The parameters among the names, in a stable order, with the levels at
// which every name reaches each.
struct ParamLevels {
    size_t position;
    std::vector<int> levels;
};

std::vector<ParamLevels> params_with_levels(nb::handle self, const Graph &graph) {
    nb::list params;
    for (const nb::object &name : graph.names)
        if (is_param(self, name)) params.append(name);
    if (PyList_Sort(params.ptr()) != 0) throw nb::python_error();
    std::vector<ParamLevels> found;
    for (nb::handle name : params) {
        Py_ssize_t position = graph.position(name);
        if (position >= 0) found.push_back({size_t(position), levels_from(graph, size_t(position))});
    }
    return found;
}

}  // namespace

Transform compose(Transform outer, Transform inner) {
    // max(max(x + si, fi) + so, fo) = max(x + si + so, max(fi + so, fo))
    return {clamp(inner.shift + outer.shift, -MAX_LEVEL, MAX_LEVEL),
            clamp(std::max(inner.floor + outer.shift, outer.floor), 0, MAX_LEVEL)};
}

int apply(Transform how, int level) {
    return clamp(std::max(level + how.shift, how.floor), 0, MAX_LEVEL);
}

Roots then(Transform how, Roots roots) {
    for (Root &root : roots) root.how = compose(how, root.how);
    return roots;
}

FunctionFacts::FunctionFacts(nb::handle pass_, nb::handle function_)
    : PassScope(pass_), function(nb::borrow(function_)), immutable(nb::steal(PySet_New(nullptr))) {
    if (!immutable.is_valid()) throw nb::python_error();
}

FunctionFacts *facts_of(nb::handle self) { return FunctionFacts::of(self); }

Roots roots_of(nb::handle self, nb::handle expr) {
    const Host &h = host();
    const Names &n = names();
    Roots found;
    // Each part, and how the value of the whole reaches through it.
    std::vector<std::pair<nb::object, Transform>> pending{{nb::borrow(expr), SAME_OBJECT}};
    SeenNodes visited;  // an expression that holds itself is walked once
    auto push = [&](nb::object node, Transform how) { pending.emplace_back(std::move(node), how); };
    // An element of a display or an argument: `*q` stands for q's elements.
    auto push_element = [&](nb::handle element, Transform how) {
        if (is_a(element, h.IRStarred))
            push(tarn::probe(element, n.value), compose(how, AN_ELEMENT));
        else
            push(nb::borrow(element), how);
    };
    while (!pending.empty()) {
        auto [node, how] = std::move(pending.back());
        pending.pop_back();
        if (node.is_none() || !visited.first_visit(node)) continue;
        if (is_a(node, h.IRName)) {
            nb::object id = tarn::probe(node, n.id);
            if (is_text(id)) found.push_back({id, how});
        } else if (is_a(node, h.IRAttribute) || is_a(node, h.IRSubscript)) {
            push(tarn::probe(node, n.value), compose(how, AN_ELEMENT));
        } else if (is_a(node, h.IRNamedExpr) || is_a(node, h.IRStarred)) {
            push(tarn::probe(node, n.value), how);
        } else if (is_a(node, h.IRCall)) {
            push_call_parts(self, node, how, pending);
        } else if (is_a(node, h.IRConditional)) {
            push(tarn::probe(node, n.body), how);
            push(tarn::probe(node, n.orelse), how);
        } else if (is_a(node, h.IRBoolOp)) {
            nb::object values = tarn::probe(node, n.values);
            if (!values.is_none())
                for_each_item(values, [&](nb::handle value) { push(nb::borrow(value), how); });
        } else if (is_a(node, h.IRList) || is_a(node, h.IRTuple) || is_a(node, h.IRSet)) {
            nb::object elements = tarn::probe(node, n.elements);
            Transform inside = compose(how, WRAPPED);
            if (!elements.is_none())
                for_each_item(elements, [&](nb::handle element) { push_element(element, inside); });
        } else if (is_a(node, h.IRDict)) {
            // `{k: v}` holds k and v; `{**m}` holds m's values.
            nb::object keys = tarn::probe(node, n.keys);
            nb::object values = tarn::probe(node, n.values);
            std::vector<nb::object> key_list = items_of(keys), value_list = items_of(values);
            Transform inside = compose(how, WRAPPED);
            for (size_t i = 0; i < value_list.size(); ++i) {
                bool unpacked = i < key_list.size() && key_list[i].is_none();
                if (i < key_list.size()) push(key_list[i], inside);
                push(value_list[i], unpacked ? compose(how, ITS_ELEMENTS) : inside);
            }
        } else if (is_a(node, h.IRListComp) || is_a(node, h.IRSetComp) ||
                   is_a(node, h.IRGeneratorExp)) {
            // Its clause variables are aliases of what they iterate (see
            // visit_expression); the result holds what the element holds.
            push(tarn::probe(node, n.elt), compose(how, WRAPPED));
        } else if (is_a(node, h.IRDictComp)) {
            push(tarn::probe(node, n.key), compose(how, WRAPPED));
            push(tarn::probe(node, n.value), compose(how, WRAPPED));
        }
    }
    return found;
}

void record_binding(nb::handle self, nb::handle name, const Roots &roots) {
    FunctionFacts *facts = facts_of(self);
    if (!facts || !is_text(name) || roots.empty()) return;
    size_t target = position_of(*facts, name);
    for (const Root &root : roots)
        facts->bindings.push_back({target, position_of(*facts, root.name), root.how});
}

void record_bound_method(nb::handle self, nb::handle name, nb::handle source) {
    FunctionFacts *facts = facts_of(self);
    if (!facts || !source.is_valid() || !is_text(name)) return;
    // `add = items.append`: calling add later calls the method.
    auto [receiver, method] = bound_method(self, source);
    if (!receiver.is_valid()) return;
    if (is_a(source, host().IRAttribute) && !is_text(method)) return;
    PyObject *found = PyDict_GetItemWithError(facts->methods.ptr(), name.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    nb::object bound = found ? nb::borrow(found) : nb::object(nb::list());
    if (!found && PyDict_SetItem(facts->methods.ptr(), name.ptr(), bound.ptr()) != 0)
        throw nb::python_error();
    if (PyList_Append(bound.ptr(), method.ptr()) != 0) throw nb::python_error();
}

void record_mutation(nb::handle self, nb::handle name, Transform how, nb::handle method) {
    FunctionFacts *facts = facts_of(self);
    if (!facts || !is_text(name)) return;
    facts->mutations.push_back({nb::borrow(name), how, nb::borrow(method)});
}

void record_call(nb::handle self, nb::handle name) {
    FunctionFacts *facts = facts_of(self);
    if (!facts || !is_text(name)) return;
    facts->calls.append(name);
}

void resolve_aliases(nb::handle self, FunctionFacts &facts) {
    if (facts.bindings.empty()) return;
    const Graph graph(facts);
    const std::vector<FunctionFacts::Mutation> mutations = facts.mutations;
    std::vector<ParamLevels> params = params_with_levels(self, graph);
    // The parameters other than the name itself whose object a value at
    // `how` from the name is, or is a part of.
    auto reached = [&](size_t name, Transform how) {
        std::vector<size_t> found;
        for (const ParamLevels &param : params) {
            int level = param.levels[name];
            if (param.position != name && level != UNREACHED && apply(how, level) == 0)
                found.push_back(param.position);
        }
        return found;
    };
    auto mutate = [&](const std::vector<size_t> &found) {
        for (size_t param : found) apply_event(self, graph.names[param], Event::Mutation);
    };
    for (const FunctionFacts::Mutation &mutation : mutations) {
        Py_ssize_t name = graph.position(mutation.name);
        if (name < 0) continue;
        std::vector<size_t> found = reached(size_t(name), mutation.how);
        if (found.empty()) continue;
        // The mutating rule is asked only when the mutation reaches a parameter.
        if (!mutation.method.is_none() && !is_mutating(self, mutation.method)) continue;
        mutate(found);
    }
    for_each_item(facts.calls, [&](nb::handle callee) {
        Py_ssize_t name = graph.position(callee);
        if (name < 0) return;
        std::vector<size_t> found = reached(size_t(name), SAME_OBJECT);
        if (found.empty() || !calls_bound_mutator(self, facts, graph, size_t(name))) return;
        mutate(found);
    });
}

bool is_immutable_type(nb::handle type_info) {
    tarn::RecursionGuard guard(" while classifying a parameter type");
    const Names &n = names();
    if (!tarn::truthy(type_info)) return false;
    nb::object name = tarn::probe(type_info, n.name);
    if (!is_text(name)) return false;
    std::string_view text = tarn::utf8(name);
    for (std::string_view immutable : IMMUTABLE_TYPES)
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
