// Calls whose result holds what they were given: a method call may hand back
// its receiver or a part of it, and the mapping methods a default argument;
// built-ins such as `list`, `sorted`, `enumerate`, `next` or `getattr` hand
// back their argument, its elements, or new containers of them. A built-in
// counts only when the program does not bind its name, which the host's
// symbol lookup tells, asked once per name and function.
#include "passes/arg_usage/arg_usage.h"

#include <string_view>

namespace arg_usage {
namespace {

constexpr int EVERY = -1;     // every positional argument
constexpr int ONE_ELSE = -2;  // min/max: an element of the one argument, else any of several
constexpr int KEYWORD = -3;   // a keyword argument, named by the rule

// `dict(q)`: a new mapping of q's values, or of the second elements of q's
// pairs, which stand one level lower still.
constexpr Transform MAPPING_OF{-1, 1};

struct Rule {
    const char *callee;
    int position;
    Transform how;             // the result's level from the argument's
    const char *keyword = "";  // for KEYWORD: its name, "*" any named one, "**" a `**m` entry
};

const Rule RULES[] = {
    {"list", 0, ITS_ELEMENTS},
    {"tuple", 0, ITS_ELEMENTS},
    {"set", 0, ITS_ELEMENTS},
    {"frozenset", 0, ITS_ELEMENTS},
    {"sorted", 0, ITS_ELEMENTS},
    {"reversed", 0, ITS_ELEMENTS},
    {"iter", 0, ITS_ELEMENTS},
    {"filter", 1, ITS_ELEMENTS},
    {"dict", EVERY, MAPPING_OF},
    {"dict", KEYWORD, WRAPPED, "*"},
    {"dict", KEYWORD, ITS_ELEMENTS, "**"},
    {"enumerate", 0, PAIRS},
    {"zip", EVERY, PAIRS},
    {"next", 0, AN_ELEMENT},
    {"next", 1, SAME_OBJECT},
    {"min", ONE_ELSE, SAME_OBJECT},
    {"min", KEYWORD, SAME_OBJECT, "default"},
    {"max", ONE_ELSE, SAME_OBJECT},
    {"max", KEYWORD, SAME_OBJECT, "default"},
    {"getattr", 0, AN_ELEMENT},
    {"getattr", 2, SAME_OBJECT},
    {"vars", 0, AN_ELEMENT},
};

// Mapping methods whose second argument is the default they may hand back.
const char *const DEFAULT_TAKING_METHODS[] = {"get", "setdefault", "pop"};

// What binds a callee's name, seen from the function under analysis.
enum Binding : long { UNBOUND = 0, IMPORTED = 1, PROGRAM = 2 };

bool text_is(nb::handle text, const char *expected) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), expected) == 0;
}

bool has_rules(nb::handle name) {
    for (const Rule &rule : RULES)
        if (text_is(name, rule.callee)) return true;
    return false;
}

// Asks the host once per name and function; outside a function nothing is
// known to bind it.
Binding binding_of(nb::handle self, nb::handle name) {
    FunctionFacts *facts = facts_of(self);
    if (!facts) return UNBOUND;
    PyObject *cached = PyDict_GetItemWithError(facts->callee_bindings.ptr(), name.ptr());
    if (cached) return static_cast<Binding>(PyLong_AsLong(cached));
    if (PyErr_Occurred()) throw nb::python_error();
    Binding binding = UNBOUND;
    nb::object lookup = tarn::probe(facts->function, names().lookup_symbol);
    if (!lookup.is_none()) {
        PyObject *found = PyObject_CallOneArg(lookup.ptr(), name.ptr());
        if (!found) throw nb::python_error();
        nb::object symbol = nb::steal(found);
        if (tarn::truthy(symbol))
            binding = is_a(tarn::probe(symbol, names().ir_node), host().IRAlias) ? IMPORTED : PROGRAM;
    }
    nb::object value = nb::steal(PyLong_FromLong(binding));
    if (!value.is_valid() || PyDict_SetItem(facts->callee_bindings.ptr(), name.ptr(), value.ptr()) != 0)
        throw nb::python_error();
    return binding;
}

// `copy`, as the copy module (`copy.copy(q)`) or its function (`copy(q)`):
// bound by an import, or not at all.
bool is_copy(nb::handle self, nb::handle name) {
    return text_is(name, "copy") && binding_of(self, name) != PROGRAM;
}

struct Parts {
    std::vector<std::pair<nb::object, Transform>> &pending;
    Transform how;

    // An argument whose level, taken through `rule`, is the result's.
    void argument(nb::handle arg, Transform rule) {
        Transform through = compose(how, rule);
        if (is_a(arg, host().IRStarred))
            pending.emplace_back(tarn::probe(arg, names().value), compose(through, AN_ELEMENT));
        else
            pending.emplace_back(nb::borrow(arg), through);
    }

    // The positional argument at `position`; when a `*q` comes first, the
    // positions are not known and every argument may be it.
    void positional(const std::vector<nb::object> &args, size_t position, Transform rule) {
        for (size_t i = 0; i < args.size() && i <= position; ++i) {
            if (is_a(args[i], host().IRStarred)) {
                for (const nb::object &arg : args) argument(arg, rule);
                return;
            }
        }
        if (position < args.size()) argument(args[position], rule);
    }
};

void apply_rules(nb::handle call, nb::handle callee, Parts &parts) {
    const Names &n = names();
    std::vector<nb::object> args = items_of(tarn::probe(call, n.args));
    std::vector<nb::object> keywords;
    bool keywords_read = false;
    for (const Rule &rule : RULES) {
        if (!text_is(callee, rule.callee)) continue;
        if (rule.position >= 0) {
            parts.positional(args, static_cast<size_t>(rule.position), rule.how);
        } else if (rule.position == EVERY) {
            for (const nb::object &arg : args) parts.argument(arg, rule.how);
        } else if (rule.position == ONE_ELSE) {
            bool one = args.size() == 1 && !is_a(args[0], host().IRStarred);
            for (const nb::object &arg : args) parts.argument(arg, one ? AN_ELEMENT : rule.how);
        } else {
            if (!keywords_read) keywords = items_of(tarn::probe(call, n.keywords));
            keywords_read = true;
            std::string_view wanted = rule.keyword;
            for (const nb::object &keyword : keywords) {
                nb::object name = tarn::probe(keyword, n.arg);
                bool match = name.is_none() ? wanted == "**"
                                            : wanted == "*" || text_is(name, rule.keyword);
                if (match) parts.argument(tarn::probe(keyword, n.value), rule.how);
            }
        }
    }
}

}  // namespace

bool is_builtin(nb::handle self, nb::handle name) { return binding_of(self, name) == UNBOUND; }

std::pair<nb::object, nb::object> bound_method(nb::handle self, nb::handle callee) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(callee, h.IRAttribute))
        return {tarn::probe(callee, n.value), tarn::probe(callee, n.attr)};
    if (!is_a(callee, h.IRCall)) return {};
    nb::object func = tarn::probe(callee, n.func);
    if (!is_a(func, h.IRName)) return {};
    nb::object id = tarn::probe(func, n.id);
    if (!text_is(id, "getattr") || !is_builtin(self, id)) return {};
    std::vector<nb::object> args = items_of(tarn::probe(callee, n.args));
    if (args.size() < 2 || is_a(args[0], h.IRStarred) || is_a(args[1], h.IRStarred)) return {};
    // `getattr(q, "m")` names its method; any other name is not known.
    nb::object method = is_a(args[1], h.IRConstant) ? tarn::probe(args[1], n.value) : nb::none();
    if (!PyUnicode_Check(method.ptr())) method = nb::none();
    return {args[0], method};
}

void push_call_parts(nb::handle self, nb::handle call, Transform how,
                     std::vector<std::pair<nb::object, Transform>> &pending) {
    const Host &h = host();
    const Names &n = names();
    Parts parts{pending, how};
    nb::object callee = tarn::probe(call, n.func);
    if (is_a(callee, h.IRName)) {
        nb::object id = tarn::probe(callee, n.id);
        if (is_copy(self, id)) {
            parts.positional(items_of(tarn::probe(call, n.args)), 0, ITS_ELEMENTS);
        } else if (has_rules(id) && is_builtin(self, id)) {
            apply_rules(call, id, parts);
        }
        return;
    }
    auto [receiver, method] = bound_method(self, callee);
    if (!receiver.is_valid()) return;
    // A method may hand back its receiver or a part of it.
    parts.argument(receiver, AN_ELEMENT);
    if (!is_a(callee, h.IRAttribute)) return;
    if (text_is(method, "copy") && is_a(receiver, h.IRName) &&
        is_copy(self, tarn::probe(receiver, n.id))) {
        parts.positional(items_of(tarn::probe(call, n.args)), 0, ITS_ELEMENTS);
        return;
    }
    for (const char *taking : DEFAULT_TAKING_METHODS)
        if (text_is(method, taking))
            parts.positional(items_of(tarn::probe(call, n.args)), 1, SAME_OBJECT);
}

}  // namespace arg_usage
