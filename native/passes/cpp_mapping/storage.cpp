// Stack or heap storage of a nested function. A stack closure dies with the
// frame of the function that contains it, so a nested function goes on the
// heap whenever that function lets the closure out where a callee or a later
// frame can keep it; only calls of it, and handing it to a built-in that
// calls it before returning and keeps nothing, leave it on the stack (for an
// async or generator function, only calls whose coroutine or generator runs
// to its end in place).
#include "passes/cpp_mapping/run_state.h"

#include <utility>
#include <vector>

namespace cpp_mapping {
namespace {

const char *const WHERE = " in the storage analysis of nested functions";

bool is_function(nb::handle node) {
    const Host &h = host();
    return is_a(node, h.IRFunctionNode) || is_a(node, h.IRMethodNode);
}

// `key=` of sorted, min or max (the built-ins, not names the program binds)
// or of a list's sort: called while the call runs, never kept.
bool calls_key_only(Run *run, nb::handle call) {
    const Host &h = host();
    const Names &n = names();
    const Texts &t = texts();
    if (!is_a(call, h.IRCall)) return false;
    nb::object callee = tarn::get(call, n.func);
    if (is_a(callee, h.IRName)) {
        nb::object id = tarn::get(callee, n.id);
        if (!equals(id, t.sorted) && !equals(id, t.min) && !equals(id, t.max)) return false;
        nb::object symbol = run ? run->symbol_of(callee, id)
                                : tarn::call_method(callee, n.lookup_symbol, id);
        return !tarn::truthy(symbol);
    }
    if (!is_a(callee, h.IRAttribute) || !equals(tarn::get(callee, n.attr), t.sort)) return false;
    nb::object receiver_type = ext_get(tarn::get(callee, n.value), n.inferred_type);
    if (!tarn::truthy(receiver_type)) return false;
    nb::object type_name = member(receiver_type, n.name);
    return equals(type_name, t.list) || equals(type_name, t.List);
}

// Where the coroutine or generator that a call of an async or generator
// function makes is run to its end before the frame that made it ends:
// awaited, iterated by a loop or a comprehension clause, or delegated to.
bool run_in_place(nb::handle call) {
    const Host &h = host();
    const Names &n = names();
    nb::object parent = tarn::get(call, n.parent);
    if (is_a(parent, h.IRAwait) || is_a(parent, h.IRYieldFrom))
        return tarn::get(parent, n.value).is(call);
    if (is_a(parent, h.IRForEach) || is_a(parent, h.IRAsyncForEach))
        return tarn::get(parent, n.iter_expr).is(call);
    if (is_a(parent, h.IRComprehension)) return tarn::get(parent, n.iter).is(call);
    return false;
}

// Whether the name `use`, standing under `parent`, is only called there.
// A call of a closure that suspends (`resumable`) gives a coroutine or a
// generator that holds the closure, so that call must also run in place.
bool stays_on_stack(Run *run, nb::handle use, nb::handle parent, bool resumable) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(parent, h.IRCall))
        return tarn::get(parent, n.func).is(use) && (!resumable || run_in_place(parent));
    if (!is_a(parent, h.IRKeyword) || !tarn::get(parent, n.value).is(use)) return false;
    if (!equals(tarn::get(parent, n.arg), texts().key)) return false;
    return !resumable && calls_key_only(run, tarn::get(parent, n.parent));
}

// The nearest function or lambda above `node`, or a null object.
nb::object owning_closure(nb::handle node) {
    nb::object current = tarn::get(node, names().parent);
    tarn::Visited visited;
    while (tarn::truthy(current) && visited.first_visit(current)) {
        if (is_function(current) || is_a(current, host().IRLambda)) return current;
        current = tarn::get(current, names().parent);
    }
    return nb::object();
}

// A function defined in a class body is kept by the class.
bool bound_in_class(nb::handle func, nb::handle scope) {
    nb::object current = tarn::get(func, names().parent);
    tarn::Visited visited;
    while (tarn::truthy(current) && !current.is(scope) && visited.first_visit(current)) {
        if (is_a(current, host().IRClassNode)) return true;
        current = tarn::get(current, names().parent);
    }
    return false;
}

}  // namespace

// What one walk of the containing function tells about the names under it:
// every name node with its text, the names of `global` and `nonlocal`
// statements, and the yields (which make generators of their functions).
// A direct run gathers them once per containing function (`run` is then
// set), since no name, statement or yield under it changes while it runs;
// each nested function is still decided afresh.
class EscapeFacts {
public:
    EscapeFacts(nb::handle containing, Run *run) : top_(nb::borrow(containing)), run_(run) {
        declared_ = nb::steal(PySet_New(nullptr));
        if (!declared_.is_valid()) throw nb::python_error();
        for_each_in_walk(run, containing, [&](nb::handle node) { gather(nb::borrow(node)); });
    }

    // The storage of `func`, a function nested in `scope`, decided without
    // the answers of earlier questions.
    bool decides_heap(nb::handle func, nb::handle scope) {
        decided_.clear();
        return on_heap(func, scope);
    }

private:
    // Whether `func`, a function nested in `scope`, must live on the heap.
    // A closure met again while its own answer is pending is taken to be on
    // the heap: where unsure, the heap.
    bool on_heap(nb::handle func, nb::handle scope) {
        tarn::RecursionGuard guard(WHERE);
        for (auto &entry : decided_)
            if (entry.first.is(func)) return entry.second;
        decided_.emplace_back(nb::borrow(func), true);
        size_t slot = decided_.size() - 1;
        bool heap = decide(func, scope);
        decided_[slot].second = heap;
        return heap;
    }

    void gather(nb::object node) {
        const Host &h = host();
        const Names &n = names();
        if (is_a(node, h.IRName)) {
            names_.emplace_back(tarn::get(node, n.id), std::move(node));
        } else if (is_a(node, h.IRGlobal) || is_a(node, h.IRNonlocal)) {
            nb::object listed = snapshot(tarn::get(node, n.names));
            for (nb::handle name : nb::borrow<nb::tuple>(listed))
                if (PySet_Add(declared_.ptr(), name.ptr()) != 0) throw nb::python_error();
        } else if (is_a(node, h.IRYield) || is_a(node, h.IRYieldFrom)) {
            yields_.push_back(std::move(node));
        }
    }

    bool decide(nb::handle func, nb::handle scope) {
        const Names &n = names();
        if (tarn::truthy(tarn::probe(func, n.decorators))) return true;  // handed to a call
        nb::object name = tarn::get(func, n.name);
        if (contains(declared_, name)) return true;
        if (bound_in_class(func, scope)) return true;
        int resumable = -1;  // worked out at the first use that needs it
        for (size_t i = 0; i < names_.size(); ++i) {
            if (!equals(names_[i].first, name)) continue;
            nb::object use = names_[i].second;
            if (resumable < 0) resumable = suspends(func);
            if (use_escapes(use, func, scope, resumable == 1)) return true;
        }
        return false;
    }

    // An async function, or a generator (a yield of its own, not of a
    // closure inside it).
    bool suspends(nb::handle func) {
        if (tarn::truthy(tarn::probe(func, names().is_async))) return true;
        for (auto &yield : yields_)
            if (owning_closure(yield).is(func)) return true;
        return false;
    }

    // Climbs from a use of `func`'s name to `scope`. The use lets the closure
    // out unless it is a call standing in no returned expression and in no
    // closure that is itself on the heap.
    bool use_escapes(nb::handle use, nb::handle func, nb::handle scope, bool resumable) {
        const Host &h = host();
        const Names &n = names();
        nb::object current = tarn::get(use, n.parent);
        bool escapes = !stays_on_stack(run_, use, current, resumable);
        tarn::Visited visited;
        while (tarn::truthy(current) && visited.first_visit(current)) {
            if (current.is(scope)) return escapes;
            // Above `scope` before reaching it: a name of another scope.
            if (current.is(top_)) return false;
            if (is_a(current, h.IRReturn)) return true;
            if (!escapes && !current.is(func)) {
                if (is_a(current, h.IRLambda))
                    escapes = !equals(ext_get(current, n.storage_mode), texts().stack);
                else if (is_a(current, h.IRGeneratorExp))
                    escapes = true;  // runs when it is iterated, perhaps after the frame
                else if (is_function(current))
                    escapes = captured_by_heap_function(current);
            }
            current = tarn::get(current, n.parent);
        }
        return true;  // parent links that never reach the scope: unsure
    }

    bool captured_by_heap_function(nb::handle holder) {
        const Names &n = names();
        nb::object holder_scope = tarn::get(holder, n.parent);
        tarn::Visited visited;
        while (tarn::truthy(holder_scope) && !is_function(holder_scope) &&
               visited.first_visit(holder_scope))
            holder_scope = tarn::get(holder_scope, n.parent);
        if (!tarn::truthy(holder_scope) || !is_function(holder_scope)) return true;
        return on_heap(holder, holder_scope);
    }

    nb::object top_;
    Run *run_;
    std::vector<std::pair<nb::object, nb::object>> names_;  // (text, name node)
    nb::object declared_;
    std::vector<nb::object> yields_;
    std::vector<std::pair<nb::object, bool>> decided_;
};

EscapeFacts &Run::escape_facts(nb::handle containing) {
    auto found = escapes_.find(containing.ptr());
    if (found != escapes_.end()) return *found->second.facts;
    auto facts = std::make_shared<EscapeFacts>(containing, this);
    EscapeFacts &made = *facts;
    escapes_[containing.ptr()] = Facts{nb::borrow(containing), std::move(facts)};
    return made;
}

nb::object determine_nested_function_storage_mode(const Steps &s, nb::handle node, nb::handle) {
    const Texts &t = texts();
    nb::object containing = s.run ? get_containing_function(s, node)
                                  : call_self(s.self, names()._get_containing_function, node);
    if (!tarn::truthy(containing)) return nb::borrow(t.stack);
    if (s.run) {
        bool heap = s.run->escape_facts(containing).decides_heap(node, containing);
        return nb::borrow(heap ? t.heap : t.stack);
    }
    EscapeFacts facts(containing, nullptr);
    return nb::borrow(facts.decides_heap(node, containing) ? t.heap : t.stack);
}

}  // namespace cpp_mapping
