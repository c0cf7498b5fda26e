// Await extraction: moves every await that it reaches in an expression into an
// assignment to a fresh temporary, innermost first and in Python's evaluation
// order, and leaves a reference to the temporary in the await's place. An
// operand that Python evaluates before a moved await, and that may have side
// effects, is moved into a temporary of its own first, so it still runs first.
#include "suspend_split.h"

#include <vector>

namespace suspend_split {

namespace {

enum class Place {
    Operand,   // held in a local that the node's write-back assigns
    Callee,    // the `func` of a call: written back at once
    Receiver,  // the `value` of a callee attribute: written back at once
    Spread,    // the mapping of a `**mapping` entry of a dict display
};

// One operand already evaluated, which a later await must not overtake.
struct Earlier {
    nb::object *slot;   // where the operand is held now
    nb::handle holder;  // the node that holds it
    Place place;
};

class Extraction {
public:
    Extraction(nb::handle self, nb::handle temp_stmts) : self_(self), temps_(temp_stmts) {}

    // The node that takes `child`'s place, with its awaits moved.
    nb::object visit(nb::handle child) {
        return self_call(self_, METHOD(extract_await_stmt), child, temps_);
    }

    // An operand just evaluated; names and constants cannot be disturbed by
    // an await that overtakes them, so they are not remembered.
    void evaluated(nb::object *slot, nb::handle holder, Place place = Place::Operand) {
        nb::handle value = *slot;
        if (value.is_none() || !is_a(value, host().IRNode)) return;
        if (is_a(value, host().IRName) || is_a(value, host().IRConstant)) return;
        earlier_.push_back({slot, holder, place});
    }

    // Before an operand is visited: when awaits will move out of it, every
    // earlier operand with side effects moves into a temporary first, so that
    // the temporaries are numbered in evaluation order.
    void before(nb::handle next) {
        if (earlier_.empty() || !moves_await(next)) return;
        for (const Earlier &operand : earlier_) hoist(operand);
        earlier_.clear();
    }

    nb::handle self() const { return self_; }

    nb::object visit_next(nb::handle child) {
        before(child);
        return visit(child);
    }

private:
    void hoist(const Earlier &operand);
    nb::object assign_temp(nb::handle value, nb::handle holder);

    nb::handle self_, temps_;
    std::vector<Earlier> earlier_;
};

// A statement `temp = value` appended to the temporaries; returns the name.
nb::object Extraction::assign_temp(nb::handle value, nb::handle holder) {
    const Names &n = names();
    nb::object temp_var = new_temp_var(self_);
    nb::object target = make_name(temp_var);
    nb::object assign = make(host().IRAssign);
    set(assign, n.target_exprs, list_of(target));
    set(assign, n.value, value);
    set(assign, n.parent, holder);
    set(target, n.parent, assign);
    set(value, n.parent, assign);
    if (PyList_Append(temps_.ptr(), assign.ptr()) != 0) throw nb::python_error();
    return temp_var;
}

// `**mapping` is merged where it stands, so the temporary holds the merged
// copy (`t = {**mapping}`) and the keys are read at their turn.
nb::object merged_copy(nb::handle mapping) {
    const Names &n = names();
    nb::object merged = make(host().IRDict);
    nb::list keys;
    keys.append(nb::none());
    set(merged, n.keys, keys);
    set(merged, n.values, list_of(mapping));
    set(mapping, n.parent, merged);
    return merged;
}

void Extraction::hoist(const Earlier &operand) {
    const Host &h = host();
    const Names &n = names();
    nb::object value = *operand.slot;

    // `*items` is unpacked where it stands: the temporary holds the unpacked
    // items (`t = [*items]`), so iteration still happens at its turn.
    if (is_a(value, h.IRStarred)) {
        nb::object inner = get(value, n.value);
        if (!has_side_effects(inner)) return;
        nb::object items = make(h.IRList);
        nb::object star = make(h.IRStarred);
        set(star, n.value, inner);
        set(inner, n.parent, star);
        set(star, n.parent, items);
        set(items, n.elements, list_of(star));
        nb::object ref = make_name(assign_temp(items, operand.holder));
        set(ref, n.parent, value);
        set(value, n.value, ref);
        return;
    }
    if (!has_side_effects(value)) return;
    nb::object moved = operand.place == Place::Spread ? merged_copy(value) : value;
    nb::object ref = make_name(assign_temp(moved, operand.holder));
    set(ref, n.parent, operand.holder);
    *operand.slot = ref;
    if (operand.place == Place::Callee) set(operand.holder, n.func, ref);
    if (operand.place == Place::Receiver) set(operand.holder, n.value, ref);
}

std::vector<nb::object> items_of(nb::handle node, PyObject *attr) {
    nb::list items = to_list(get(node, attr));
    std::vector<nb::object> result;
    result.reserve(items.size());
    for (nb::handle item : items) result.push_back(nb::borrow(item));
    return result;
}

nb::list list_from(const std::vector<nb::object> &items) {
    nb::list result;
    for (const nb::object &item : items) result.append(item);
    return result;
}

nb::object extract_from_await(nb::handle self, nb::handle expr, nb::handle temps) {
    const Names &n = names();
    Extraction ex(self, temps);
    nb::object inner = ex.visit(get(expr, n.value));
    if (is_a(inner, host().IRExpr)) set(expr, n.value, inner);
    nb::object temp_var = new_temp_var(self);
    nb::object target = make_name(temp_var);
    nb::object parent = get(expr, n.parent);
    nb::object assign = make(host().IRAssign);
    set(assign, n.target_exprs, list_of(target));
    set(assign, n.value, expr);
    set(assign, n.parent, parent);
    set(target, n.parent, assign);
    if (PyList_Append(temps.ptr(), assign.ptr()) != 0) throw nb::python_error();
    nb::object ref = make_name(temp_var);
    set(ref, n.parent, parent);
    return ref;
}

void extract_from_binop(Extraction &ex, nb::handle expr) {
    const Names &n = names();
    nb::object left = ex.visit(get(expr, n.left));
    ex.evaluated(&left, expr);
    nb::object right = ex.visit_next(get(expr, n.right));
    set(expr, n.left, left);
    set(expr, n.right, right);
}

void extract_from_call(Extraction &ex, nb::handle expr) {
    const Host &h = host();
    const Names &n = names();
    nb::object func = get(expr, n.func);
    if (contains_await(ex.self(), func)) {
        func = ex.visit(func);
        set(expr, n.func, func);
    }
    // The callee stays in place so that a method call stays a method call;
    // what it is looked up on runs before the arguments.
    nb::object receiver;
    if (is_a(func, h.IRAttribute)) {
        receiver = get(func, n.value);
        ex.evaluated(&receiver, func, Place::Receiver);
    } else {
        ex.evaluated(&func, expr, Place::Callee);
    }
    std::vector<nb::object> args = items_of(expr, n.args);
    for (nb::object &arg : args) {
        arg = ex.visit_next(arg);
        ex.evaluated(&arg, expr);
    }
    set(expr, n.args, list_from(args));
}

void extract_from_compare(Extraction &ex, nb::handle expr) {
    const Names &n = names();
    nb::object left = ex.visit(get(expr, n.left));
    ex.evaluated(&left, expr);
    // Only the first comparator is always evaluated; the rest of a chain may
    // be skipped, so its awaits stay where they are.
    std::vector<nb::object> comparators = items_of(expr, n.comparators);
    if (!comparators.empty()) comparators[0] = ex.visit_next(comparators[0]);
    set(expr, n.left, left);
    set(expr, n.comparators, list_from(comparators));
}

void extract_from_boolop(Extraction &ex, nb::handle expr) {
    // Only the first operand of an and/or chain is always evaluated.
    std::vector<nb::object> values = items_of(expr, names().values);
    if (!values.empty()) values[0] = ex.visit(values[0]);
    set(expr, names().values, list_from(values));
}

void extract_from_elements(Extraction &ex, nb::handle expr) {
    const Names &n = names();
    nb::object saved_parent = get(expr, n.parent);
    std::vector<nb::object> elements = items_of(expr, n.elements);
    for (nb::object &element : elements) {
        element = ex.visit_next(element);
        ex.evaluated(&element, expr);
    }
    set(expr, n.elements, list_from(elements));
    if (tarn::truthy(saved_parent)) set(expr, n.parent, saved_parent);
}

// A display is evaluated key, then value, pair by pair.
void extract_from_dict(Extraction &ex, nb::handle expr) {
    const Names &n = names();
    nb::object saved_parent = get(expr, n.parent);
    std::vector<nb::object> keys = items_of(expr, n.keys);
    std::vector<nb::object> values = items_of(expr, n.values);
    size_t pairs = keys.size() > values.size() ? keys.size() : values.size();
    for (size_t i = 0; i < pairs; ++i) {
        bool spread = false;
        if (i < keys.size()) {
            spread = keys[i].is_none();
            keys[i] = ex.visit_next(keys[i]);
            ex.evaluated(&keys[i], expr);
        }
        if (i < values.size()) {
            values[i] = ex.visit_next(values[i]);
            ex.evaluated(&values[i], expr, spread ? Place::Spread : Place::Operand);
        }
    }
    set(expr, n.keys, list_from(keys));
    set(expr, n.values, list_from(values));
    if (tarn::truthy(saved_parent)) set(expr, n.parent, saved_parent);
}

}  // namespace

nb::object extract_await_stmt(nb::handle self, nb::handle expr, nb::handle temp_stmts) {
    tarn::expect(temp_stmts, tarn::Builtin::List, "temp_stmts");
    tarn::RecursionGuard guard(" while moving awaits out of an expression");
    const Host &h = host();
    if (is_a(expr, h.IRAwait)) return extract_from_await(self, expr, temp_stmts);
    Extraction ex(self, temp_stmts);
    if (is_a(expr, h.IRBinOp)) {
        extract_from_binop(ex, expr);
    } else if (is_a(expr, h.IRUnaryOp)) {
        set(expr, names().operand, ex.visit(get(expr, names().operand)));
    } else if (is_a(expr, h.IRCall)) {
        extract_from_call(ex, expr);
    } else if (is_a(expr, h.IRBoolOp)) {
        extract_from_boolop(ex, expr);
    } else if (is_a(expr, h.IRCompare)) {
        extract_from_compare(ex, expr);
    } else if (is_a(expr, h.IRConditional)) {
        // Either arm may be skipped; only the test is always evaluated.
        set(expr, names().test, ex.visit(get(expr, names().test)));
    } else if (is_a(expr, h.IRList)) {
        extract_from_elements(ex, expr);
    } else if (is_a(expr, h.IRDict)) {
        extract_from_dict(ex, expr);
    } else if (is_a(expr, h.IRSet) || is_a(expr, h.IRTuple)) {
        extract_from_elements(ex, expr);
    } else if (is_a(expr, h.IRYield) || is_a(expr, h.IRYieldFrom) || is_a(expr, h.IRNamedExpr)) {
        // The operand is evaluated before the yield or the binding: its
        // awaits move out, and the yield or `:=` stays.
        nb::object value = get(expr, names().value);
        if (!value.is_none()) set(expr, names().value, ex.visit(value));
    }
    return nb::borrow(expr);
}

std::pair<nb::object, nb::object> extract(nb::handle self, nb::handle expr) {
    return unpack_pair(self_call(self, METHOD(extract_await_expressions), expr),
                       "result of _extract_await_expressions");
}

nb::object extract_await_expressions(nb::handle self, nb::handle expr) {
    nb::list temp_stmts;
    if (expr.is_none()) return nb::make_tuple(nb::none(), temp_stmts);
    PureNodesScope pure_nodes;
    nb::object result = self_call(self, METHOD(extract_await_stmt), expr, temp_stmts);
    return nb::make_tuple(result, temp_stmts);
}

}  // namespace suspend_split
