// What the rewrites must know about the current function as the program
// wrote it, gathered by one walk the first time a rewrite asks and kept in the
// pass field `_function_facts` until the walk leaves the function: the
// temporary-like names the program already uses, the names it declares
// global or nonlocal, the names its nested functions and lambdas mention,
// and whether `iter` or `next` seen from it are bound by the program.
//
// The walk may come after earlier rewrites of the function. A rewrite that
// takes a part of the program out of the function's tree before the walk
// has run (to place it in statements that are not in the tree yet) hands
// that part to `keep_for_facts`; the walk starts from those parts too, held
// in `_detached_parts`, so it sees every node the program wrote.
#include "suspend_split.h"

#include <string_view>
#include <vector>

namespace suspend_split {

namespace {

constexpr std::string_view kTempPrefix = "__await_temp_";

void add(nb::handle set_obj, nb::handle item) {
    if (PySet_Add(set_obj.ptr(), item.ptr()) != 0) throw nb::python_error();
}

void note_text(const FunctionFacts &facts, nb::handle text) {
    if (is_temp_name(text)) add(facts.taken, text);
}

// Every text of a list attribute (the names of global and nonlocal).
template <typename F>
void each_text(nb::handle node, PyObject *attr, F &&use) {
    nb::object texts = tarn::probe(node, attr);
    if (!PyList_Check(texts.ptr()) && !PyTuple_Check(texts.ptr())) return;
    nb::list items = to_list(texts);
    for (nb::handle text : items)
        if (PyUnicode_Check(text.ptr())) use(text);
}

bool bound_by_program(nb::handle node, const char *name) {
    nb::object lookup = tarn::probe(node, names().lookup_symbol);
    if (lookup.is_none()) return false;
    nb::object text = nb::str(name);
    PyObject *symbol = PyObject_CallOneArg(lookup.ptr(), text.ptr());
    if (!symbol) throw nb::python_error();
    return tarn::truthy(nb::steal(symbol));
}

// Does this `from ... import` take every public name of its module?
bool imports_everything(nb::handle import_from) {
    nb::object aliases = tarn::probe(import_from, names().names);
    if (!PyList_Check(aliases.ptr()) && !PyTuple_Check(aliases.ptr())) return false;
    nb::list items = to_list(aliases);
    for (nb::handle alias : items) {
        nb::object name = tarn::probe(alias, names().name);
        if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "*") == 0)
            return true;
    }
    return false;
}

// Does the module code under `root` hold a `from ... import *`? Which names
// it binds is known only when the program runs, and the symbol lookup sees
// none of them, so it counts as binding `iter` and `next`. The language
// allows it only in module code, so function and class bodies, and
// expressions, are not entered.
bool has_star_import(nb::handle root) {
    const Host &h = host();
    if (!h.IRImportFrom) return false;
    bool found = false;
    tarn::walk_once(root, [&](nb::handle node, std::vector<nb::object> &pending) {
        if (found || !is_a(node, h.IRNode)) return;
        if (is_a(node, h.IRImportFrom)) {
            found = imports_everything(node);
            return;
        }
        if (is_a(node, h.IRExpr) || is_function_or_lambda(node) || is_a(node, h.IRClassNode)) return;
        nb::list children = to_list(tarn::call_method(node, names().get_child_nodes));
        for (nb::handle child : children) pending.push_back(nb::borrow(child));
    });
    return found;
}

// The outermost node above `node` (itself when it has no parent).
nb::object root_of(nb::handle node) {
    nb::object root = nb::borrow(node);
    tarn::Visited climbed;
    while (climbed.first_visit(root)) {
        nb::object parent = tarn::probe(root, names().parent);
        if (parent.is_none()) break;
        root = parent;
    }
    return root;
}

// Is `iter` or `next` seen from `node` bound by the program: by a binding the
// symbol lookup finds, or by a star import of the module's?
bool binds_iter_or_next_from(nb::handle node, nb::handle module) {
    return bound_by_program(node, "iter") || bound_by_program(node, "next") ||
           has_star_import(module);
}

bool is_iter_or_next(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) != 4) return false;
    return PyUnicode_CompareWithASCIIString(text.ptr(), "iter") == 0 ||
           PyUnicode_CompareWithASCIIString(text.ptr(), "next") == 0;
}

// Is `function` inside another function? Its scope then sees that one's names.
bool nested_in_function(nb::handle function) {
    nb::object node = tarn::probe(function, names().parent);
    tarn::Visited climbed;  // a parent chain that cycles ends the climb
    while (!node.is_none() && climbed.first_visit(node)) {
        if (is_function_or_lambda(node)) return true;
        node = tarn::probe(node, names().parent);
    }
    return false;
}

// Whether `iter` or `next` seen from `function` is the program's. The
// host's symbol lookup answers; it is asked only where the answer can be yes
// beyond what `run` learnt of the module scope before any rewrite (a lookup
// after a rewrite may rebuild the host's tables): where the function mentions
// one of the names, or is nested in another function.
bool shadows_iter_next(nb::handle self, nb::handle function, bool mentioned) {
    nb::object module_binds = tarn::probe(self, names()._module_binds_iter_next);
    if (module_binds.is_none()) return binds_iter_or_next_from(function, root_of(function));
    if (tarn::truthy(module_binds)) return true;
    if (!mentioned && !nested_in_function(function)) return false;
    return bound_by_program(function, "iter") || bound_by_program(function, "next");
}

// Is `node` one of `callees`? Asked only of the rare names `iter` and `next`.
bool is_callee(const std::vector<nb::object> &callees, nb::handle node) {
    for (const nb::object &callee : callees)
        if (callee.is(node)) return true;
    return false;
}

FunctionFacts scan(nb::handle self, nb::handle function, nb::handle detached) {
    const Host &h = host();
    const Names &n = names();
    FunctionFacts facts{nb::set(), nb::set(), nb::set(), false};
    struct Pending {
        nb::object node;
        bool nested;    // inside a function or lambda nested in `function`
        bool detached;  // in a part kept by keep_for_facts
    };
    // An explicit stack and a visited set: deep trees and cycles end. The
    // callees are held too, so no identity among them is reused.
    std::vector<Pending> stack;
    tarn::IdentitySet seen;
    std::vector<nb::object> callees;
    bool mentioned = false;
    // The host's symbol lookup reads the tree as it stands, without the
    // detached parts: a mention of `iter` or `next` there that may bind it
    // (a `:=`) counts as a binding of the program's.
    bool bound_where_unseen = false;
    // Only a for-each loop or a comprehension is lowered into calls of
    // `iter` and `next`: without one, whether the program binds them is
    // never asked, so the symbol lookup is spared.
    bool loops = false;
    auto note = [&](nb::handle text) {
        note_text(facts, text);
        mentioned = mentioned || is_iter_or_next(text);
    };
    // The detached parts lie beneath the function, so that a part that is
    // back in the tree is met there first.
    if (PyList_CheckExact(detached.ptr()))
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(detached.ptr()); ++i)
            stack.push_back({nb::borrow(PyList_GET_ITEM(detached.ptr(), i)), false, true});
    stack.push_back({nb::borrow(function), false, false});
    while (!stack.empty()) {
        Pending pending = std::move(stack.back());
        stack.pop_back();
        nb::object &node = pending.node;
        bool nested = pending.nested;
        if (!is_a(node, h.IRNode) || !seen.first_visit(node)) continue;
        if (is_a(node, h.IRName)) {
            nb::object id = get(node, n.id);
            if (!PyUnicode_Check(id.ptr())) continue;
            note_text(facts, id);
            // A call of `iter` or `next` only reads the name; any other
            // mention may bind it.
            if (is_iter_or_next(id) && !is_callee(callees, node)) {
                mentioned = true;
                bound_where_unseen = bound_where_unseen || (pending.detached && !nested);
            }
            if (nested) add(facts.closure_names, id);
            continue;
        }
        loops = loops || is_a(node, h.IRForEach) || is_a(node, h.IRListComp) ||
                is_a(node, h.IRSetComp) || is_a(node, h.IRDictComp);
        if (is_a(node, h.IRCall)) {
            nb::object callee = tarn::probe(node, n.func);
            if (is_a(callee, h.IRName)) callees.push_back(std::move(callee));
        }
        // Parameters, functions, handlers and import aliases carry names as
        // text; expressions other than names carry none.
        bool scope = is_function_or_lambda(node);
        if (scope || !is_a(node, h.IRExpr))
            for (PyObject *attr : {n.name, n.asname}) {
                nb::object text = tarn::probe(node, attr);
                if (PyUnicode_Check(text.ptr())) note(text);
            }
        if (is_a(node, h.IRGlobal) || is_a(node, h.IRNonlocal))
            each_text(node, n.names, [&](nb::handle text) {
                note(text);
                if (!nested) add(facts.declared, text);
            });
        bool inner = nested || (scope && !node.is(function));
        nb::object children = tarn::call_method(node, n.get_child_nodes);
        // Pushed as they stand: nothing here runs host code, so a list need
        // not be copied first.
        if (!PyList_CheckExact(children.ptr())) children = to_list(children);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i)
            stack.push_back({nb::borrow(PyList_GET_ITEM(children.ptr(), i)), inner,
                             pending.detached});
    }
    facts.shadows_iter_next =
        loops && (bound_where_unseen || shadows_iter_next(self, function, mentioned));
    return facts;
}

}  // namespace

bool is_temp_name(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    if (PyUnicode_GET_LENGTH(text.ptr()) <= static_cast<Py_ssize_t>(kTempPrefix.size()))
        return false;
    std::string_view chars = tarn::utf8(text);
    if (chars.size() <= kTempPrefix.size() || chars.substr(0, kTempPrefix.size()) != kTempPrefix)
        return false;
    for (char c : chars.substr(kTempPrefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

namespace {

// The kept record of `function`'s facts, or a null object.
nb::object kept_facts(nb::handle self, nb::handle function) {
    nb::object cached = tarn::probe(self, names()._function_facts);
    if (PyTuple_Check(cached.ptr()) && PyTuple_GET_SIZE(cached.ptr()) == 5 &&
        PyTuple_GET_ITEM(cached.ptr(), 0) == function.ptr())
        return cached;
    return nb::object();
}

}  // namespace

FunctionFacts function_facts(nb::handle self) {
    const Names &n = names();
    nb::object function = get(self, n._current_function);
    if (function.is_none()) return FunctionFacts{nb::set(), nb::set(), nb::set(), false};
    nb::object cached = kept_facts(self, function);
    if (cached.is_valid()) {
        auto item = [&](Py_ssize_t i) { return nb::borrow(PyTuple_GET_ITEM(cached.ptr(), i)); };
        return FunctionFacts{item(1), item(2), item(3), item(4).is(Py_True)};
    }
    FunctionFacts facts = scan(self, function, tarn::probe(self, n._detached_parts));
    nb::object record = nb::make_tuple(function, facts.taken, facts.declared, facts.closure_names,
                                       nb::bool_(facts.shadows_iter_next));
    set(self, n._function_facts, record);
    set(self, n._detached_parts, nb::none());
    return facts;
}

void forget_function_facts(nb::handle self) {
    set(self, names()._function_facts, nb::none());
    set(self, names()._detached_parts, nb::none());
}

void keep_for_facts(nb::handle self, nb::handle node) {
    const Names &n = names();
    nb::object function = get(self, n._current_function);
    if (function.is_none() || kept_facts(self, function).is_valid()) return;
    nb::object parts = tarn::probe(self, n._detached_parts);
    if (!PyList_CheckExact(parts.ptr())) {
        parts = nb::list();
        set(self, n._detached_parts, parts);
    }
    if (PyList_Append(parts.ptr(), node.ptr()) != 0) throw nb::python_error();
}

void learn_module_scope(nb::handle self, nb::handle ir_module) {
    nb::object binds = ir_module.is_none() ? nb::object(nb::none())
                                           : nb::bool_(binds_iter_or_next_from(ir_module, ir_module));
    set(self, names()._module_binds_iter_next, binds);
}

bool in_set(nb::handle set_obj, nb::handle item) {
    int found = PySet_Contains(set_obj.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

}  // namespace suspend_split
