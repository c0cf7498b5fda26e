// Pure classifications of expressions: whether one is simple or may raise
// (the two methods the control-flow rewrites ask), and the three questions the
// splitters ask to keep Python's evaluation order and short-circuits intact.
#include "suspend_split.h"

namespace suspend_split {

namespace {

// The value of a sequence attribute, held by the walk: a list or tuple as it
// is, any other iterable copied into a list.
nb::object sequence_of(nb::handle node, PyObject *attr) {
    nb::object seq = get(node, attr);
    if (PyList_Check(seq.ptr()) || PyTuple_Check(seq.ptr())) return seq;
    return to_list(seq);
}

// Item `i` as a new reference, or a null object past the end. The length is
// read again on every call: reading an item's attributes runs host code,
// which may change the sequence, and the item must outlive that.
nb::object item_ref(nb::handle seq, Py_ssize_t i) {
    if (PyList_Check(seq.ptr())) {
        if (i >= PyList_GET_SIZE(seq.ptr())) return nb::object();
        return nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
    }
    if (i >= PyTuple_GET_SIZE(seq.ptr())) return nb::object();
    return nb::borrow(PyTuple_GET_ITEM(seq.ptr(), i));
}

bool any_moves_await(nb::handle node, PyObject *attr) {
    nb::object items = sequence_of(node, attr);
    for (Py_ssize_t i = 0;; ++i) {
        nb::object item = item_ref(items, i);
        if (!item.is_valid()) return false;
        if (moves_await(item)) return true;
    }
}

bool first_moves_await(nb::handle node, PyObject *attr) {
    nb::object first = item_ref(sequence_of(node, attr), 0);
    return first.is_valid() && moves_await(first);
}

bool is_effect_node(nb::handle node) {
    const Host &h = host();
    return is_a(node, h.IRCall) || is_a(node, h.IRAttribute) || is_a(node, h.IRSubscript) ||
           is_a(node, h.IRAwait) || is_a(node, h.IRYield) || is_a(node, h.IRYieldFrom) ||
           is_a(node, h.IRNamedExpr);
}

bool rereadable_part(nb::handle node) {
    return node.is_none() || is_rereadable_target(node);
}

}  // namespace

nb::object is_simple_expr(nb::handle, nb::handle expr) {
    const Host &h = host();
    return nb::bool_(is_a(expr, h.IRConstant) || is_a(expr, h.IRName));
}

nb::object may_raise_exception(nb::handle self, nb::handle expr) {
    const Host &h = host();
    const Names &n = names();
    auto raises = [&](nb::handle operand) {
        return tarn::truthy(self_call(self, METHOD(may_raise_exception), operand));
    };
    auto any_raises = [&](nb::handle seq) {
        nb::list items = to_list(seq);
        for (nb::handle item : items)
            if (raises(item)) return true;
        return false;
    };
    if (is_a(expr, h.IRConstant) || is_a(expr, h.IRName)) return nb::bool_(false);
    if (is_a(expr, h.IRCall) || is_a(expr, h.IRAttribute) || is_a(expr, h.IRSubscript))
        return nb::bool_(true);
    tarn::RecursionGuard guard(" while asking whether an expression may raise");
    if (is_a(expr, h.IRBinOp))
        return nb::bool_(raises(get(expr, n.left)) || raises(get(expr, n.right)));
    if (is_a(expr, h.IRUnaryOp)) return nb::bool_(raises(get(expr, n.operand)));
    if (is_a(expr, h.IRCompare))
        return nb::bool_(raises(get(expr, n.left)) || any_raises(get(expr, n.comparators)));
    if (is_a(expr, h.IRBoolOp)) return nb::bool_(any_raises(get(expr, n.values)));
    return nb::bool_(true);
}

// Mirrors what extraction enters: the operands it visits and no others. After
// the first operand of an and/or chain, in either arm of a conditional and
// after the first comparator of a chained comparison Python may skip the
// evaluation, so extraction leaves those awaits where they are.
bool moves_await(nb::handle node) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(node, h.IRAwait)) return true;
    tarn::RecursionGuard guard(" while looking for awaits to move");
    if (is_a(node, h.IRBinOp))
        return moves_await(get(node, n.left)) || moves_await(get(node, n.right));
    if (is_a(node, h.IRUnaryOp)) return moves_await(get(node, n.operand));
    if (is_a(node, h.IRCall))
        return moves_await(get(node, n.func)) || any_moves_await(node, n.args);
    if (is_a(node, h.IRBoolOp)) return first_moves_await(node, n.values);
    if (is_a(node, h.IRCompare))
        return moves_await(get(node, n.left)) || first_moves_await(node, n.comparators);
    if (is_a(node, h.IRConditional)) return moves_await(get(node, n.test));
    if (is_a(node, h.IRList) || is_a(node, h.IRSet) || is_a(node, h.IRTuple))
        return any_moves_await(node, n.elements);
    if (is_a(node, h.IRDict))
        return any_moves_await(node, n.keys) || any_moves_await(node, n.values);
    if (is_a(node, h.IRYield) || is_a(node, h.IRYieldFrom) || is_a(node, h.IRNamedExpr))
        return moves_await(get(node, n.value));
    return false;
}

namespace {

// Nodes found free of side effects during one extraction (keyed by identity,
// each held so that its identity stays its own). Extraction only replaces
// parts of an expression by names, so such a node stays free of them, and an
// operator chain is not walked again at every one of its levels.
thread_local PyObject *pure_nodes = nullptr;

}  // namespace

PureNodesScope::PureNodesScope() : owner_(pure_nodes == nullptr) {
    if (!owner_) return;
    pure_nodes = PyDict_New();
    if (!pure_nodes) throw nb::python_error();
}

PureNodesScope::~PureNodesScope() {
    if (!owner_) return;
    Py_CLEAR(pure_nodes);
}

bool has_side_effects(nb::handle node) {
    const Host &h = host();
    if (!is_a(node, h.IRNode) || is_a(node, h.IRName) || is_a(node, h.IRConstant)) return false;
    if (is_effect_node(node)) return true;
    nb::object key;
    if (pure_nodes) {
        key = nb::steal(PyLong_FromVoidPtr(node.ptr()));
        int known = PyDict_Contains(pure_nodes, key.ptr());
        if (known < 0) throw nb::python_error();
        if (known) return false;
    }
    tarn::RecursionGuard guard(" while looking for side effects");
    nb::object children = tarn::call_method(node, names().get_child_nodes);
    nb::list items = to_list(children);
    for (nb::handle child : items)
        if (has_side_effects(child)) return true;
    if (pure_nodes && PyDict_SetItem(pure_nodes, key.ptr(), node.ptr()) != 0)
        throw nb::python_error();
    return false;
}

bool is_rereadable_target(nb::handle node) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(node, h.IRName) || is_a(node, h.IRConstant)) return true;
    tarn::RecursionGuard guard(" while examining an assignment target");
    if (is_a(node, h.IRAttribute) || is_a(node, h.IRStarred))
        return is_rereadable_target(get(node, n.value));
    if (is_a(node, h.IRSubscript))
        return is_rereadable_target(get(node, n.value)) && is_rereadable_target(get(node, n.slice));
    // A signed constant such as the index of `items[-1]`.
    if (is_a(node, h.IRUnaryOp)) return is_a(get(node, n.operand), h.IRConstant);
    if (is_a(node, h.IRSlice))
        return rereadable_part(get(node, n.lower)) && rereadable_part(get(node, n.upper)) &&
               rereadable_part(get(node, n.step));
    if (is_a(node, h.IRTuple) || is_a(node, h.IRList)) {
        nb::list elements = to_list(get(node, n.elements));
        for (nb::handle element : elements)
            if (!is_rereadable_target(element)) return false;
        return true;
    }
    return false;
}

namespace {

// The ids of the names a target mentions: `x`, or `self` and `k` of `self.d[k]`.
void collect_names(nb::handle node, nb::set &ids) {
    const Host &h = host();
    const Names &n = names();
    if (is_a(node, h.IRName)) {
        ids.add(get(node, n.id));
        return;
    }
    tarn::RecursionGuard guard(" while listing the names of a target");
    nb::object children = tarn::call_method(node, n.get_child_nodes);
    nb::list items = to_list(children);
    for (nb::handle child : items)
        if (is_a(child, h.IRNode)) collect_names(child, ids);
}

bool mentions(nb::handle node, nb::handle ids) {
    const Host &h = host();
    if (is_a(node, h.IRName)) {
        int found = PySet_Contains(ids.ptr(), get(node, names().id).ptr());
        if (found < 0) throw nb::python_error();
        return found == 1;
    }
    if (!is_a(node, h.IRNode)) return false;
    tarn::RecursionGuard guard(" while looking for a name");
    nb::object children = tarn::call_method(node, names().get_child_nodes);
    nb::list items = to_list(children);
    for (nb::handle child : items)
        if (mentions(child, ids)) return true;
    return false;
}

}  // namespace

bool reads_target_after_first(nb::handle target, nb::handle boolop) {
    nb::set ids;
    collect_names(target, ids);
    if (ids.size() == 0) return false;
    nb::list values = to_list(get(boolop, names().values));
    for (size_t i = 1; i < values.size(); ++i)
        if (mentions(values[i], ids)) return true;
    return false;
}

}  // namespace suspend_split
