// Statement splitters: a return, an expression statement or an assignment
// whose expression holds awaits becomes the assignments to temporaries that
// now hold those awaits, followed by the statement; `a, b = await f()` is
// unpacked through a temporary; and an assignment of an and/or chain or a
// conditional expression becomes `if` statements that assign the target step
// by step, so an await runs only when Python would evaluate it.
#include "suspend_split.h"

namespace suspend_split {

namespace {

// Extraction of `expr`: the temporaries go to `result`, the new expression is returned.
nb::object extract_into(nb::handle self, nb::list &result, nb::handle expr) {
    auto [new_expr, temps] = extract(self, expr);
    extend(result, temps);
    return new_expr;
}

// Can the operands of the chain after the first raise, or suspend at an
// await? Only constants can do neither.
bool rest_may_raise(nb::handle boolop) {
    nb::list values = to_list(get(boolop, names().values));
    for (size_t i = 1; i < values.size(); ++i)
        if (!is_a(values[i], host().IRConstant)) return true;
    return false;
}

// The and/or lowering stores the first operand in the target and reads it
// back for its test, so the target itself serves only where no one else can
// see the value in between: a plain name of the function's own, which no
// nested function or lambda mentions, not declared global or nonlocal, and
// not read by the rest of the chain. Where a raise of the rest of the chain
// would run a handler, a finally block or the code after a try statement,
// those could read it too, unless it is a temporary of the pass's own. The
// conditional lowering assigns the target once in each branch, after the
// awaits of its arm, so any target that can be written twice in text serves.
// Every other value is built in a temporary first.
bool target_serves(nb::handle self, nb::handle target, nb::handle value) {
    const Host &h = host();
    if (!is_a(value, h.IRBoolOp)) return is_rereadable_target(target);
    if (!is_a(target, h.IRName)) return false;
    FunctionFacts facts = function_facts(self);
    nb::object id = get(target, names().id);
    bool own_temp = is_temp_name(id) && !in_set(facts.taken, id);
    // Within a run of the pass's own methods, a temporary that the function
    // does not use is one the rewrites just drew for this value: no code but
    // theirs, and none of the chain, mentions it.
    if (own_temp && DirectCalls::active(self)) return true;
    if (in_set(facts.declared, id) || in_set(facts.closure_names, id)) return false;
    if (reads_target_after_first(target, value)) return false;
    return own_temp || !rest_may_raise(value) || !raise_is_seen(self);
}

bool assigns_name(nb::handle stmt, nb::handle id) {
    if (!is_a(stmt, host().IRAssign)) return false;
    nb::object target = tarn::call_method(stmt, names().get_target_expr);
    if (!is_a(target, host().IRName)) return false;
    int equal = PyObject_RichCompareBool(get(target, names().id).ptr(), id.ptr(), Py_EQ);
    if (equal < 0) throw nb::python_error();
    return equal == 1;
}

// The declared type of the replaced assignment goes onto the first
// assignment to the target: the and/or form's first statement that assigns
// it, or the conditional form's assignment in each branch.
void keep_annotation(nb::handle stmts, nb::handle target, nb::handle annotation) {
    const Names &n = names();
    if (annotation.is_none() || !PyList_Check(stmts.ptr()) || !is_a(target, host().IRName)) return;
    nb::object id = get(target, n.id);
    nb::list items = to_list(stmts);
    for (nb::handle stmt : items)
        if (assigns_name(stmt, id)) {
            set(stmt, n.annotation, annotation);
            return;
        }
    if (items.size() == 0 || !is_a(items[items.size() - 1], host().IRIf)) return;
    nb::object if_stmt = items[items.size() - 1];
    for (PyObject *attr : {n.then_body, n.else_body}) {
        nb::object block = get(if_stmt, attr);
        if (!tarn::truthy(block)) continue;
        nb::list branch = to_list(get(block, n.statements));
        if (branch.size() > 0 && assigns_name(branch[branch.size() - 1], id))
            set(branch[branch.size() - 1], n.annotation, annotation);
    }
}

nb::object branch(nb::handle self, nb::handle target, nb::handle value, nb::handle parent) {
    return self_call(self, METHOD(create_branch_assignment), target, value, parent);
}

nb::object simple(nb::handle self, nb::handle target, nb::handle value, nb::handle parent) {
    return self_call(self, METHOD(create_simple_assignment), target, value, parent);
}

}  // namespace

nb::object split_expression_in_return(nb::handle self, nb::handle stmt) {
    nb::list result;
    nb::object new_expr = extract_into(self, result, get(stmt, names().expr));
    set(stmt, names().expr, new_expr);
    result.append(stmt);
    return result;
}

nb::object split_expression_in_expr_stmt(nb::handle self, nb::handle stmt) {
    const Names &n = names();
    nb::list result;
    nb::object expr = get(stmt, n.expr);
    if (is_a(expr, host().IRAwait)) {
        // A statement that is one await keeps it; only awaits in its operand move.
        nb::object operand = get(expr, n.value);
        if (!contains_await(self, operand)) return list_of(stmt);
        nb::object new_operand = extract_into(self, result, operand);
        set(expr, n.value, new_operand);
        set(new_operand, n.parent, expr);
        result.append(stmt);
        return result;
    }
    nb::object new_expr = extract_into(self, result, expr);
    set(stmt, n.expr, new_expr);
    result.append(stmt);
    return result;
}

nb::object split_expression_in_assignment(nb::handle self, nb::handle stmt) {
    return split_assignment(self, stmt, nb::handle());
}

nb::object split_assignment(nb::handle self, nb::handle stmt, nb::handle known_value) {
    const Names &n = names();
    nb::object target = tarn::call_method(stmt, n.get_target_expr);
    if (!tarn::truthy(target)) return list_of(stmt);
    nb::object value = get(stmt, n.value);
    bool short_circuit;
    if (known_value.is_valid() && value.is(known_value) && DirectCalls::active(self))
        short_circuit = is_a(value, host().IRBoolOp) || is_a(value, host().IRConditional);
    else
        short_circuit = tarn::truthy(self_call(self, METHOD(needs_short_circuit_transform), value));
    if (short_circuit) {
        nb::object parent = get(stmt, n.parent);
        if (target_serves(self, target, value)) {
            nb::object result =
                self_call(self, METHOD(split_with_short_circuit), target, value, parent);
            check_result(result, "result of _split_with_short_circuit");
            keep_annotation(result, target, get(stmt, n.annotation));
            return result;
        }
        // Built in a temporary; the statement then assigns the target once.
        nb::object temp_var = new_temp_var(self);
        nb::object built =
            self_call(self, METHOD(split_with_short_circuit), make_name(temp_var), value, parent);
        check_result(built, "result of _split_with_short_circuit");
        nb::list result;
        if (!built.is_none()) extend(result, built);
        finish_with(stmt, temp_var, result);
        return result;
    }
    nb::list result;
    nb::object new_value = extract_into(self, result, value);
    set(stmt, n.value, new_value);
    result.append(stmt);
    return result;
}

nb::object transform_tuple_unpacking_with_await(nb::handle self, nb::handle stmt) {
    const Host &h = host();
    const Names &n = names();
    nb::list result;
    nb::object temp_var = new_temp_var(self);
    nb::object temp_name = make_name(temp_var);
    nb::object parent = get(stmt, n.parent);
    nb::object value = get(stmt, n.value);
    extend(result, self_call(self, METHOD(create_assignment_with_await), temp_name, value, parent));

    nb::object unpack = make(h.IRAssign);
    nb::list targets;
    set(unpack, n.target_exprs, targets);
    nb::list originals = to_list(get(stmt, n.target_exprs));
    for (nb::handle target : originals) {
        nb::object copy = self_call(self, METHOD(clone_name), target);
        set(copy, n.parent, unpack);
        targets.append(copy);
    }
    set(unpack, n.is_tuple_unpacking, nb::bool_(true));
    nb::object ref = make_name(temp_var);
    set(ref, n.parent, unpack);
    set(unpack, n.value, ref);
    set(unpack, n.parent, parent);
    set(unpack, n.annotation, get(stmt, n.annotation));
    nb::object line = get(stmt, n.source_line);
    if (!line.is_none()) set(unpack, n.source_line, line);
    result.append(unpack);
    return result;
}

// ---- short-circuit lowering -------------------------------------------------

nb::object needs_short_circuit_transform(nb::handle self, nb::handle expr) {
    const Host &h = host();
    bool candidate = is_a(expr, h.IRBoolOp) || is_a(expr, h.IRConditional);
    return nb::bool_(candidate && contains_await(self, expr));
}

nb::object split_with_short_circuit(nb::handle self, nb::handle target, nb::handle expr,
                                    nb::handle parent) {
    const Host &h = host();
    nb::object result;
    if (is_a(expr, h.IRBoolOp))
        result = self_call(self, METHOD(split_boolop_with_short_circuit), target, expr, parent);
    else if (is_a(expr, h.IRConditional))
        result =
            self_call(self, METHOD(split_conditional_with_short_circuit), target, expr, parent);
    else
        return nb::list();
    check_result(result, "result of the short-circuit lowering");
    return result;
}

nb::object split_boolop_with_short_circuit(nb::handle self, nb::handle target, nb::handle boolop,
                                           nb::handle parent) {
    const Host &h = host();
    const Names &n = names();
    nb::list values = to_list(get(boolop, n.values));
    if (values.size() <= 1) return nb::list();
    nb::list new_stmts;
    nb::object op = get(boolop, n.op);
    nb::object and_text = nb::str("and");
    int is_and = PyObject_RichCompareBool(op.ptr(), and_text.ptr(), Py_EQ);
    if (is_and < 0) throw nb::python_error();

    // The first operand is always evaluated and stored in the target.
    nb::object first = values[0];
    extend(new_stmts, self_call(self, METHOD(create_assignment_with_await), target, first, parent));
    nb::object rest;
    if (values.size() == 2) {
        rest = nb::borrow(values[1]);
    } else {
        // The remaining operands are one value, assigned under one `if`.
        rest = make(h.IRBoolOp);
        set(rest, n.op, op);
        nb::list tail;
        for (size_t i = 1; i < values.size(); ++i) tail.append(nb::borrow(values[i]));
        set(rest, n.values, tail);
        set(rest, n.parent, parent);
    }
    extend(new_stmts,
           self_call(self, METHOD(create_conditional_assignment), target, rest, is_and == 1,
                     parent));
    return new_stmts;
}

nb::object split_conditional_with_short_circuit(nb::handle self, nb::handle target,
                                                nb::handle cond_expr, nb::handle parent) {
    const Host &h = host();
    const Names &n = names();
    nb::list new_stmts;
    nb::object test_ref = get(cond_expr, n.test);
    if (contains_await_in(self, cond_expr, test_ref)) {
        auto [new_test, temps] = extract(self, test_ref);
        // The test's temporaries keep the parents extraction gave them.
        extend(new_stmts, temps);
        test_ref = new_test;
    }
    nb::object if_stmt = make(h.IRIf);
    set(if_stmt, n.test, test_ref);
    set(if_stmt, n.parent, parent);
    set(test_ref, n.parent, if_stmt);

    nb::object then_body = make(h.IRStmtBlock);
    set(then_body, n.parent, if_stmt);
    set(if_stmt, n.then_body, then_body);
    set(then_body, n.statements, branch(self, target, get(cond_expr, n.body), then_body));

    nb::object else_body = make(h.IRStmtBlock);
    set(else_body, n.parent, if_stmt);
    set(if_stmt, n.else_body, else_body);
    set(else_body, n.statements, branch(self, target, get(cond_expr, n.orelse), else_body));

    new_stmts.append(if_stmt);
    return new_stmts;
}

nb::object create_conditional_assignment(nb::handle self, nb::handle target, nb::handle value,
                                         nb::handle is_and, nb::handle parent) {
    const Host &h = host();
    const Names &n = names();
    nb::object if_stmt = make(h.IRIf);
    set(if_stmt, n.parent, parent);
    // The test reads back the value just stored in the target.
    nb::object test_expr = self_call(self, METHOD(clone_name), target);
    set(test_expr, n.parent, if_stmt);
    if (tarn::truthy(is_and)) {
        set(if_stmt, n.test, test_expr);
    } else {
        nb::object unary_op = make(h.IRUnaryOp);
        set(unary_op, n.op, nb::str("not"));
        set(unary_op, n.operand, test_expr);
        set(unary_op, n.parent, if_stmt);
        set(test_expr, n.parent, unary_op);
        set(if_stmt, n.test, unary_op);
    }
    nb::object then_body = make(h.IRStmtBlock);
    set(then_body, n.parent, if_stmt);
    set(if_stmt, n.then_body, then_body);
    nb::object assign_stmts =
        self_call(self, METHOD(create_assignment_with_await), target, value, then_body);
    set(then_body, n.statements, assign_stmts);
    return list_of(if_stmt);
}

nb::object create_branch_assignment(nb::handle self, nb::handle target, nb::handle value,
                                    nb::handle parent) {
    nb::object result = contains_await(self, value)
                            ? self_call(self, METHOD(create_assignment_with_await), target,
                                        value, parent)
                            : simple(self, target, value, parent);
    check_result(result, "result of the branch assignment");
    return result;
}

nb::object create_short_circuit_if(nb::handle self, nb::handle target, nb::handle first_value,
                                   nb::handle second_value, nb::handle is_and,
                                   nb::handle parent) {
    const Host &h = host();
    const Names &n = names();
    nb::object if_stmt = make(h.IRIf);
    set(if_stmt, n.test, first_value);
    set(if_stmt, n.parent, parent);
    set(first_value, n.parent, if_stmt);
    nb::object then_body = make(h.IRStmtBlock);
    set(then_body, n.parent, if_stmt);
    set(if_stmt, n.then_body, then_body);
    nb::object else_body = make(h.IRStmtBlock);
    set(else_body, n.parent, if_stmt);
    set(if_stmt, n.else_body, else_body);
    if (tarn::truthy(is_and)) {
        set(then_body, n.statements, branch(self, target, second_value, then_body));
        set(else_body, n.statements, simple(self, target, first_value, else_body));
    } else {
        set(then_body, n.statements, simple(self, target, first_value, then_body));
        set(else_body, n.statements, branch(self, target, second_value, else_body));
    }
    return list_of(if_stmt);
}

}  // namespace suspend_split
