// For-each lowering: a loop whose body awaits becomes an explicit iterator
// loop (`iter`, `next` with the iterator itself as the end marker, `while
// True:` and `break`), its target bound by a real assignment after the end
// test and its else block run on the way out. The list and dict comprehension
// loops are built by the same helper.
#include "suspend_split.h"

namespace suspend_split {

namespace {

nb::object name_under(nb::handle id, nb::handle parent) {
    nb::object name = make_name(id);
    set(name, names().parent, parent);
    return name;
}

nb::object call_of(nb::handle call_cls, const char *callee, nb::list args, nb::handle parent) {
    const Names &n = names();
    nb::object call_node = make(call_cls.ptr());
    set(call_node, n.func, name_under(nb::str(callee), call_node));
    for (nb::handle arg : args) set(arg, n.parent, call_node);
    set(call_node, n.args, args);
    set(call_node, n.parent, parent);
    return call_node;
}

// `target = <item>`: a tuple or list target unpacks as `a, b = item` does
// (its elements become the targets), any other target is assigned whole.
nb::object bind_target(nb::handle target, nb::handle item_var, nb::handle parent) {
    const Host &h = host();
    const Names &n = names();
    nb::object assign = make(h.IRAssign);
    nb::list targets;
    if (is_a(target, h.IRTuple) || is_a(target, h.IRList)) {
        extend(targets, get(target, n.elements));
        set(assign, n.is_tuple_unpacking, nb::bool_(true));
    } else {
        targets.append(target);
    }
    for (nb::handle element : targets) set(element, n.parent, assign);
    set(assign, n.target_exprs, targets);
    set(assign, n.value, name_under(item_var, assign));
    set(assign, n.parent, parent);
    return assign;
}

}  // namespace

IteratorLoop build_iterator_loop(nb::handle call_cls, nb::handle iter_var, nb::handle item_var,
                                 nb::handle iter_value, nb::handle target, nb::handle parent,
                                 nb::handle line, bool line_always) {
    const Host &h = host();
    const Names &n = names();
    auto place_line = [&](nb::handle node) {
        if (line_always)
            set(node, n.source_line, line);
        else
            set_line(node, line);
    };
    IteratorLoop loop;
    loop.iter_assign = make(h.IRAssign);
    set(loop.iter_assign, n.target_exprs, list_of(name_under(iter_var, loop.iter_assign)));
    set(loop.iter_assign, n.value, iter_value);
    set(iter_value, n.parent, loop.iter_assign);
    set(loop.iter_assign, n.parent, parent);
    place_line(loop.iter_assign);

    loop.while_stmt = make(h.IRWhile);
    nb::object true_test = make_constant(Py_True);
    set(true_test, n.parent, loop.while_stmt);
    set(loop.while_stmt, n.test, true_test);
    set(loop.while_stmt, n.parent, parent);
    place_line(loop.while_stmt);
    loop.loop_body = make(h.IRStmtBlock);
    set(loop.loop_body, n.parent, loop.while_stmt);
    set(loop.while_stmt, n.body, loop.loop_body);

    // item_var = next(iter_var, iter_var)
    nb::object item_assign = make(h.IRAssign);
    nb::list next_args;
    next_args.append(make_name(iter_var));
    next_args.append(make_name(iter_var));
    nb::object next_call = call_of(call_cls, "next", next_args, item_assign);
    set(item_assign, n.target_exprs, list_of(name_under(item_var, item_assign)));
    set(item_assign, n.value, next_call);
    set(item_assign, n.parent, loop.loop_body);
    place_line(item_assign);

    // if item_var is iter_var: break
    nb::object if_stmt = make(h.IRIf);
    nb::object is_end = make(h.IRCompare);
    set(is_end, n.left, name_under(item_var, is_end));
    set(is_end, n.ops, list_of(nb::str("is")));
    set(is_end, n.comparators, list_of(name_under(iter_var, is_end)));
    set(is_end, n.parent, if_stmt);
    set(if_stmt, n.test, is_end);
    loop.exit_body = make(h.IRStmtBlock);
    set(loop.exit_body, n.parent, if_stmt);
    set(if_stmt, n.then_body, loop.exit_body);
    nb::object break_stmt = make(h.IRBreak);
    set(break_stmt, n.parent, loop.exit_body);
    place_line(break_stmt);
    set(loop.exit_body, n.statements, list_of(break_stmt));
    set(if_stmt, n.parent, loop.loop_body);
    place_line(if_stmt);

    loop.bind_assign = bind_target(target, item_var, loop.loop_body);
    place_line(loop.bind_assign);

    nb::list statements;
    statements.append(item_assign);
    statements.append(if_stmt);
    statements.append(loop.bind_assign);
    set(loop.loop_body, n.statements, statements);
    loop.loop_stmts = statements;

    // The temporaries are rebound to None rather than deleted: the host types
    // them as it types any name that also holds None, where a deletion would
    // leave it a name bound on some paths only.
    for (nb::handle var : {iter_var, item_var}) {
        nb::object release = make(h.IRAssign);
        set(release, n.target_exprs, list_of(name_under(var, release)));
        nb::object none = make_constant(Py_None);
        set(none, n.parent, release);
        set(release, n.value, none);
        set(release, n.parent, parent);
        place_line(release);
        loop.release.append(release);
    }
    return loop;
}

nb::object transform_for_each(nb::handle self, nb::handle stmt) {
    const Names &n = names();
    nb::object body = get(stmt, n.body);
    nb::object else_body = loop_else(stmt);
    bool has_else = tarn::truthy(else_body);
    if (!tarn::truthy(body) || !contains_await_in(self, stmt, body)) {
        // Not lowered; the else block runs after the loop, so its awaits are
        // split like those of any block.
        if (has_else) rewrite_block(self, stmt, n.else_body);
        return list_of(stmt);
    }
    // A break or continue of the else block would bind to the new loop, and
    // where the program binds `iter` or `next` the new loop would call its
    // functions: the loop keeps its form, and its blocks are rewritten.
    if ((has_else && has_loose_jump(else_body)) || function_facts(self).shadows_iter_next) {
        rewrite_block(self, stmt, n.body);
        rewrite_block(self, stmt, n.else_body);
        return list_of(stmt);
    }
    tarn::RecursionGuard guard(" while lowering a for-each loop");
    nb::object iter_var = new_temp_var(self);
    nb::object item_var = new_temp_var(self);
    nb::object call_cls = tarn::import_class("tarn.ir.expressions.call", "IRCall");

    // An iterable that already is `iter(...)` is assigned as it is.
    nb::object iter_expr = get(stmt, n.iter_expr);
    nb::object iter_value = iter_expr;
    bool is_iter_call = false;
    if (is_a(iter_expr, call_cls.ptr())) {
        nb::object callee_id = tarn::probe(get(iter_expr, n.func), n.id);
        nb::object iter_text = nb::str("iter");
        int equal = PyObject_RichCompareBool(callee_id.ptr(), iter_text.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        is_iter_call = equal == 1;
    }
    if (!is_iter_call) iter_value = call_of(call_cls, "iter", list_of(iter_expr), nb::none());

    nb::object parent = get(stmt, n.parent);
    nb::object line = get(stmt, n.source_line);
    IteratorLoop loop = build_iterator_loop(call_cls, iter_var, item_var, iter_value,
                                            get(stmt, n.var), parent, line, true);

    nb::list while_body = loop.loop_stmts;
    nb::object statements = get(body, n.statements);
    if (tarn::truthy(statements)) {
        nb::list snapshot = to_list(statements);
        for (nb::handle body_stmt : snapshot) {
            set(body_stmt, n.parent, loop.loop_body);
            // An assignment whose whole value is an await is already in place;
            // the next rewrite of the body dispatches it.
            if (is_a(body_stmt, host().IRAssign) && is_a(get(body_stmt, n.value), host().IRAwait)) {
                while_body.append(body_stmt);
                continue;
            }
            splice(while_body, self_call(self, METHOD(transform_statement), body_stmt), body_stmt);
        }
    }
    if (has_else) {
        nb::list exit_stmts;
        nb::object else_statements = get(else_body, n.statements);
        if (tarn::truthy(else_statements)) {
            nb::list snapshot = to_list(else_statements);
            for (nb::handle else_stmt : snapshot) {
                set(else_stmt, n.parent, loop.exit_body);
                splice(exit_stmts, self_call(self, METHOD(transform_statement), else_stmt),
                       else_stmt);
            }
        }
        for (nb::handle exit_stmt : exit_stmts) set(exit_stmt, n.parent, loop.exit_body);
        extend(exit_stmts, get(loop.exit_body, n.statements));
        set(loop.exit_body, n.statements, exit_stmts);
    }
    DirectCalls::add_lowered_loop(self, loop.while_stmt);
    nb::list result;
    result.append(loop.iter_assign);
    result.append(loop.while_stmt);
    extend(result, loop.release);
    return result;
}

}  // namespace suspend_split
