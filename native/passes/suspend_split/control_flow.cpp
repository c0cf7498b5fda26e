// The block rewrite and the if, while and for-range rewrites outside try
// blocks: the plain forms rewrite the blocks in place, an await in an if test
// is computed ahead of the if, and a while loop whose test awaits becomes
// `while True:` computing its test at the top of the body.
#include "suspend_split.h"

#include <string>

namespace suspend_split {

// ---- helpers shared by the control-flow rewrites ------------------------------

void rewrite_block(nb::handle self, nb::handle holder, PyObject *attr) {
    tarn::RecursionGuard guard(" while rewriting a block");
    const Names &n = names();
    nb::object block = get(holder, attr);
    if (!tarn::truthy(block)) return;
    nb::object statements = get(block, n.statements);
    if (!tarn::truthy(statements)) return;
    inherit_await_free(self, holder, block);
    nb::list rewritten;
    // The block's own list is walked, as it stands; the iterator protocol
    // keeps that safe should a rewrite change it.
    nb::object iterator = nb::steal(PyObject_GetIter(statements.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        nb::object stmt = nb::steal(item);
        inherit_await_free(self, block, stmt);
        splice(rewritten, self_call(self, METHOD(transform_statement), stmt), stmt);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    set(block, n.statements, rewritten);
}

nb::object make_constant(nb::handle value) {
    nb::dict kwargs;
    kwargs["value"] = value;
    nb::object empty = nb::steal(PyTuple_New(0));
    if (!empty.is_valid()) throw nb::python_error();
    PyObject *node = PyObject_Call(host().IRConstant, empty.ptr(), kwargs.ptr());
    if (!node) throw nb::python_error();
    return nb::steal(node);
}

nb::object line_arg(nb::handle source_line) {
    if (source_line.is_none() || PyLong_CheckExact(source_line.ptr()))
        return nb::borrow(source_line);
    if (!PyNumber_Check(source_line.ptr())) {
        std::string message = std::string("source_line must be int or None, not ") +
                              Py_TYPE(source_line.ptr())->tp_name;
        throw nb::type_error(message.c_str());
    }
    PyObject *converted = PyNumber_Long(source_line.ptr());
    if (!converted) throw nb::python_error();
    return nb::steal(converted);
}

void set_line(nb::handle node, nb::handle line) {
    if (!line.is_none()) set(node, names().source_line, line);
}

nb::object loop_else(nb::handle loop) { return tarn::probe(loop, names().else_body); }

namespace {

// `target = value`, both moved into a new assignment carrying `stmt`'s line.
nb::object moved_assignment(nb::handle target, nb::handle value, nb::handle stmt) {
    const Names &n = names();
    nb::object assign = make(host().IRAssign);
    set(assign, n.target_exprs, list_of(target));
    set(assign, n.value, value);
    set(target, n.parent, assign);
    set(value, n.parent, assign);
    set_line(assign, get(stmt, n.source_line));
    return assign;
}

// `temp_var = <test>`: the statement's own test moved into a new assignment.
nb::object test_assignment(nb::handle stmt, nb::handle temp_var) {
    return moved_assignment(make_name(temp_var), get(stmt, names().test), stmt);
}

// For a test `(name := value)`: `name = value`, the walrus's own target and
// value moved into a new assignment, so that the await in the value stands
// alone and the test reads the name. A null object for any other test.
nb::object walrus_assignment(nb::handle stmt) {
    const Names &n = names();
    nb::object test = get(stmt, n.test);
    if (!is_a(test, host().IRNamedExpr)) return nb::object();
    nb::object target = get(test, n.target);
    if (!is_a(target, host().IRName)) return nb::object();
    return moved_assignment(target, get(test, n.value), stmt);
}

// The name a rewritten test reads: the walrus's target, or the temporary.
nb::object test_name(nb::handle self, nb::handle stmt, nb::object &cond_assign) {
    cond_assign = walrus_assignment(stmt);
    if (cond_assign.is_valid())
        return get(tarn::call_method(cond_assign, names().get_target_expr), names().id);
    nb::object temp_var = new_temp_var(self);
    cond_assign = test_assignment(stmt, temp_var);
    return temp_var;
}

// The rewrite of `cond_assign`, whose value may be `known_test`, the test
// found to hold an await and moved into it whole.
nb::object assignment_stmts(nb::handle self, nb::handle cond_assign, nb::handle known_test) {
    nb::object result = self_call_knowing(self, METHOD(transform_assignment), rewrite_assignment,
                                          cond_assign, known_test);
    check_result(result, "result of _transform_assignment");
    return result;
}

// Each statement of `statements` through the dispatcher, spliced into `into`.
void dispatch_each(nb::handle self, nb::handle statements, nb::list &into) {
    if (!tarn::truthy(statements)) return;
    nb::list snapshot = to_list(statements);
    for (nb::handle stmt : snapshot)
        splice(into, self_call(self, METHOD(transform_statement), stmt), stmt);
}

// A loop left in its own form: its blocks are rewritten as the plain
// rewrites do, and nothing else changes.
nb::object keep_loop(nb::handle self, nb::handle stmt) {
    rewrite_block(self, stmt, names().body);
    if (tarn::truthy(loop_else(stmt))) rewrite_block(self, stmt, names().else_body);
    return list_of(stmt);
}

}  // namespace

// `if not <operand>:` with `then_body` as its then block and no else block.
nb::object if_not(nb::handle operand, nb::handle then_body) {
    const Host &h = host();
    const Names &n = names();
    nb::object not_op = make(h.IRUnaryOp);
    set(not_op, n.op, nb::str("not"));
    set(not_op, n.operand, operand);
    set(operand, n.parent, not_op);
    nb::object if_stmt = make(h.IRIf);
    set(if_stmt, n.test, not_op);
    set(not_op, n.parent, if_stmt);
    set(if_stmt, n.then_body, then_body);
    set(then_body, n.parent, if_stmt);
    set(if_stmt, n.else_body, nb::none());
    return if_stmt;
}

// ---- the plain rewrites ----------------------------------------------------------

// The else block of a loop runs after it, outside it: rewritten like the body.
nb::object transform_while_body(nb::handle self, nb::handle stmt) { return keep_loop(self, stmt); }

nb::object transform_for_range_body(nb::handle self, nb::handle stmt) {
    return keep_loop(self, stmt);
}

nb::object transform_if_body(nb::handle self, nb::handle stmt) {
    rewrite_block(self, stmt, names().then_body);
    rewrite_block(self, stmt, names().else_body);
    return list_of(stmt);
}

// ---- awaits in tests ---------------------------------------------------------------

nb::object transform_if_with_await_in_test(nb::handle self, nb::handle stmt) {
    return rewrite_if_with_await_in_test(self, stmt, nb::handle());
}

nb::object rewrite_if_with_await_in_test(nb::handle self, nb::handle stmt,
                                         nb::handle known_test) {
    const Names &n = names();
    nb::list new_stmts;
    nb::object cond_assign;
    nb::object test = get(stmt, n.test);
    nb::object temp_var = test_name(self, stmt, cond_assign);
    set(cond_assign, n.parent, get(stmt, n.parent));
    extend(new_stmts, assignment_stmts(self, cond_assign, known_test));
    // The test's parts now stand in `cond_assign`, outside the tree until the
    // block around the if statement takes the new statements.
    keep_for_facts(self, test);
    nb::object new_test = make_name(temp_var);
    set(new_test, n.parent, stmt);
    set(stmt, n.test, new_test);
    rewrite_block(self, stmt, n.then_body);
    rewrite_block(self, stmt, n.else_body);
    new_stmts.append(stmt);
    return new_stmts;
}

nb::object transform_while_with_await_in_test(nb::handle self, nb::handle stmt) {
    return rewrite_while_with_await_in_test(self, stmt, nb::handle());
}

nb::object rewrite_while_with_await_in_test(nb::handle self, nb::handle stmt,
                                            nb::handle known_test) {
    const Host &h = host();
    const Names &n = names();
    // A break or continue of the else block would bind to the new loop.
    nb::object else_body = loop_else(stmt);
    if (tarn::truthy(else_body) && has_loose_jump(else_body)) {
        nb::object result = self_call(self, METHOD(transform_while_body), stmt);
        check_result(result, "result of _transform_while_body");
        return result;
    }
    nb::object cond_assign;
    nb::object temp_var = test_name(self, stmt, cond_assign);
    nb::object transformed_assigns = assignment_stmts(self, cond_assign, known_test);

    // The exit: the else block (when the loop has one), then a break that
    // carries no line.
    nb::object break_stmt = make(h.IRBreak);
    nb::object break_body = make(h.IRStmtBlock);
    nb::object if_stmt = if_not(make_name(temp_var), break_body);
    set_line(if_stmt, get(stmt, n.source_line));

    nb::list new_body_stmts;
    extend(new_body_stmts, transformed_assigns);
    new_body_stmts.append(if_stmt);
    nb::object body = get(stmt, n.body);
    if (tarn::truthy(body)) dispatch_each(self, get(body, n.statements), new_body_stmts);

    nb::list exit_stmts;
    if (tarn::truthy(else_body)) dispatch_each(self, get(else_body, n.statements), exit_stmts);
    exit_stmts.append(break_stmt);
    for (nb::handle exit_stmt : exit_stmts) set(exit_stmt, n.parent, break_body);
    set(break_body, n.statements, exit_stmts);

    nb::object while_stmt = make(h.IRWhile);
    nb::object true_test = make_constant(Py_True);
    set(while_stmt, n.test, true_test);
    set(true_test, n.parent, while_stmt);
    set(while_stmt, n.parent, get(stmt, n.parent));
    set_line(while_stmt, get(stmt, n.source_line));

    nb::object new_body = make(h.IRStmtBlock);
    set(new_body, n.statements, new_body_stmts);
    for (nb::handle body_stmt : new_body_stmts) set(body_stmt, n.parent, new_body);
    set(new_body, n.parent, while_stmt);
    set(while_stmt, n.body, new_body);
    return list_of(while_stmt);
}

}  // namespace suspend_split
