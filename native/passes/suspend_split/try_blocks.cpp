// Try statements and the control flow inside them: every block of a try
// statement is rewritten with the try depth raised (and, where a raise would
// leave the try statement without running more of it, the passing depth too),
// and there an if test or a range bound that may raise is computed by a
// statement of its own ahead of the statement, and a while test that may
// raise moves to the top of a `while True:` body, so the evaluation stands
// inside the protected region.
#include "suspend_split.h"

namespace suspend_split {

namespace {

// Adds `delta` to the depth in `field`. The try depth must be there (a pass
// without one is a host error); the passing depth is absent until the first
// try statement sets it, and counts as 0 until then.
void add_to_depth(nb::handle self, PyObject *field, long delta) {
    bool try_depth = field == names()._in_try_block_depth;
    nb::object depth = try_depth ? get(self, field) : tarn::probe(self, field);
    if (!try_depth && depth.is_none()) depth = nb::int_(0);
    nb::object step = nb::int_(delta);
    PyObject *changed = PyNumber_Add(depth.ptr(), step.ptr());
    if (!changed) throw nb::python_error();
    set(self, field, nb::steal(changed));
}

// Runs `rewrite` with `field` raised by one, lowered again also when it fails.
// The error is held by the C++ exception, so the interpreter may be used
// meanwhile.
template <typename F>
void with_depth_raised(nb::handle self, PyObject *field, F &&rewrite) {
    add_to_depth(self, field, 1);
    try {
        rewrite();
    } catch (...) {
        add_to_depth(self, field, -1);
        throw;
    }
    add_to_depth(self, field, -1);
}

// A raise in a handler or the else block runs only the finally block of the
// try statement, and a raise in the finally block none of its code: those
// blocks are rewritten with the passing depth raised, so the statements in
// them know whether an enclosing try statement still sees the raise.
void rewrite_passed_block(nb::handle self, nb::handle holder, PyObject *attr, bool passed) {
    if (!passed) return rewrite_block(self, holder, attr);
    with_depth_raised(self, names()._raise_passing_try_depth,
                      [&] { rewrite_block(self, holder, attr); });
}

void rewrite_try_blocks(nb::handle self, nb::handle stmt) {
    const Names &n = names();
    rewrite_block(self, stmt, n.body);
    nb::object finalbody = get(stmt, n.finalbody);
    bool no_finally = !tarn::truthy(finalbody) || !tarn::truthy(get(finalbody, n.statements));
    nb::object handlers = get(stmt, n.handlers);
    if (tarn::truthy(handlers)) {
        nb::list snapshot = to_list(handlers);
        for (nb::handle handler : snapshot) {
            inherit_await_free(self, stmt, handler);
            rewrite_passed_block(self, handler, n.body, no_finally);
        }
    }
    rewrite_passed_block(self, stmt, n.orelse, no_finally);
    rewrite_passed_block(self, stmt, n.finalbody, true);
}

// Moves stmt.<attr> into `temp = <expr>`, appended to `new_stmts`, and puts a
// reference to the temporary in its place.
void move_into_temp(nb::handle self, nb::handle stmt, PyObject *attr, nb::list &new_stmts) {
    const Names &n = names();
    nb::object expr = get(stmt, attr);
    nb::object temp_var = new_temp_var(self);
    nb::object temp_name = make_name(temp_var);
    nb::object assign = make(host().IRAssign);
    set(assign, n.target_exprs, list_of(temp_name));
    set(assign, n.value, expr);
    set(assign, n.parent, get(stmt, n.parent));
    set(temp_name, n.parent, assign);
    set(expr, n.parent, assign);
    set_line(assign, get(stmt, n.source_line));
    new_stmts.append(assign);
    nb::object reference = make_name(temp_var);
    set(reference, n.parent, stmt);
    set(stmt, attr, reference);
}

bool is_simple(nb::handle self, nb::handle expr) {
    return tarn::truthy(self_call(self, METHOD(is_simple_expr), expr));
}

nb::object plain_while(nb::handle self, nb::handle stmt) {
    nb::object result = self_call(self, METHOD(transform_while_body), stmt);
    check_result(result, "result of _transform_while_body");
    return result;
}

}  // namespace

nb::object transform_try_except(nb::handle self, nb::handle stmt) {
    with_depth_raised(self, names()._in_try_block_depth, [&] { rewrite_try_blocks(self, stmt); });
    return list_of(stmt);
}

nb::object transform_if_in_try(nb::handle self, nb::handle stmt) {
    const Names &n = names();
    nb::list new_stmts;
    if (!is_simple(self, get(stmt, n.test))) move_into_temp(self, stmt, n.test, new_stmts);
    rewrite_block(self, stmt, n.then_body);
    rewrite_block(self, stmt, n.else_body);
    new_stmts.append(stmt);
    return new_stmts;
}

nb::object transform_for_range_in_try(nb::handle self, nb::handle stmt) {
    const Names &n = names();
    nb::list new_stmts;
    for (PyObject *attr : {n.start, n.end, n.step}) {
        nb::object bound = get(stmt, attr);
        if (tarn::truthy(bound) && !is_simple(self, bound))
            move_into_temp(self, stmt, attr, new_stmts);
    }
    rewrite_block(self, stmt, n.body);
    if (tarn::truthy(loop_else(stmt))) rewrite_block(self, stmt, n.else_body);
    new_stmts.append(stmt);
    return new_stmts;
}

nb::object transform_while_in_try(nb::handle self, nb::handle stmt) {
    const Host &h = host();
    const Names &n = names();
    if (is_simple(self, get(stmt, n.test))) return plain_while(self, stmt);
    // A break or continue of the else block would bind to `while True:`;
    // the loop then keeps its test, and its blocks are rewritten.
    nb::object else_body = loop_else(stmt);
    bool has_else = tarn::truthy(else_body);
    if (has_else && has_loose_jump(else_body)) return plain_while(self, stmt);

    nb::object body = get(stmt, n.body);
    if (!tarn::truthy(body)) {
        body = make(h.IRStmtBlock);
        set(body, n.parent, stmt);
        set(stmt, n.body, body);
    }
    nb::object test = get(stmt, n.test);
    nb::list body_copy = to_list(get(body, n.statements));

    nb::object then_body = make(h.IRStmtBlock);
    nb::object if_stmt = if_not(test, then_body);
    set(if_stmt, n.parent, body);
    nb::object line = get(stmt, n.source_line);
    nb::object break_stmt = make(h.IRBreak);
    set(break_stmt, n.parent, then_body);
    set_line(break_stmt, line);
    set_line(if_stmt, line);

    // Until the body is rewritten the test stands in no block of the tree.
    keep_for_facts(self, test);
    nb::object true_test = make_constant(Py_True);
    set(true_test, n.parent, stmt);
    set(stmt, n.test, true_test);

    nb::list new_body_stmts;
    new_body_stmts.append(if_stmt);
    for (nb::handle body_stmt : body_copy) {
        set(body_stmt, n.parent, body);
        splice(new_body_stmts, self_call(self, METHOD(transform_statement), body_stmt), body_stmt);
    }
    // The else block runs where the test turns false, before the break; the
    // loop no longer ends on its own, so it keeps no else block.
    nb::list exit_stmts;
    if (has_else) {
        nb::list else_copy = to_list(get(else_body, n.statements));
        for (nb::handle else_stmt : else_copy) {
            set(else_stmt, n.parent, then_body);
            splice(exit_stmts, self_call(self, METHOD(transform_statement), else_stmt), else_stmt);
        }
        for (nb::handle exit_stmt : exit_stmts) set(exit_stmt, n.parent, then_body);
        set(stmt, n.else_body, nb::none());
    }
    exit_stmts.append(break_stmt);
    set(then_body, n.statements, exit_stmts);
    set(body, n.statements, new_body_stmts);
    return list_of(stmt);
}

}  // namespace suspend_split
