// The statement dispatcher and the rewrites small enough to live beside it:
// every statement goes to the rewrite for its kind and position (inside a try
// block or not), assignments go to the comprehension and literal lowerings or
// the splitters, `return await x` becomes a temporary and a new return, and
// expression statements with awaits go to their splitter.
#include "suspend_split.h"

namespace suspend_split {

namespace {

nb::list single(nb::handle stmt) { return list_of(stmt); }

// A delegate's statement list, checked on its way back.
template <typename Fn>
nb::object delegate(nb::handle self, const Method<Fn> &method, nb::handle stmt, const char *what) {
    nb::object result = self_call(self, method, stmt);
    check_result(result, what);
    return result;
}

// The same, for a rewrite told that `known`, a part of `stmt`, holds an await.
template <typename Fn, typename WithKnown>
nb::object delegate_knowing(nb::handle self, const Method<Fn> &method, WithKnown with_known,
                            nb::handle stmt, nb::handle known, const char *what) {
    nb::object result = self_call_knowing(self, method, with_known, stmt, known);
    check_result(result, what);
    return result;
}

bool is_comprehension(nb::handle value) {
    const Host &h = host();
    return is_a(value, h.IRListComp) || is_a(value, h.IRSetComp) || is_a(value, h.IRDictComp);
}

bool is_container_literal(nb::handle value) {
    const Host &h = host();
    return is_a(value, h.IRList) || is_a(value, h.IRDict) || is_a(value, h.IRSet) ||
           is_a(value, h.IRTuple);
}

bool may_raise(nb::handle self, nb::handle expr) {
    return tarn::truthy(self_call(self, METHOD(may_raise_exception), expr));
}

bool present_with_await(nb::handle self, nb::handle stmt, PyObject *attr) {
    nb::object block = get(stmt, attr);
    return tarn::truthy(block) && contains_await_in(self, stmt, block);
}

// The first present bound, in the order start, end, step, that may raise.
bool range_may_raise(nb::handle self, nb::handle stmt) {
    const Names &n = names();
    for (PyObject *attr : {n.start, n.end, n.step}) {
        nb::object bound = get(stmt, attr);
        if (tarn::truthy(bound) && may_raise(self, bound)) return true;
    }
    return false;
}

nb::object dispatch_if(nb::handle self, nb::handle stmt, bool in_try) {
    const Names &n = names();
    nb::object test = get(stmt, n.test);
    if (contains_await_in(self, stmt, test))
        return delegate_knowing(self, METHOD(transform_if_with_await_in_test),
                                rewrite_if_with_await_in_test, stmt, test,
                                "result of _transform_if_with_await_in_test");
    if (in_try) {
        bool body_awaits = present_with_await(self, stmt, n.then_body) ||
                           present_with_await(self, stmt, n.else_body);
        if (body_awaits && may_raise(self, test))
            return delegate(self, METHOD(transform_if_in_try), stmt,
                            "result of _transform_if_in_try");
    }
    return delegate(self, METHOD(transform_if_body), stmt, "result of _transform_if_body");
}

nb::object dispatch_while(nb::handle self, nb::handle stmt, bool in_try) {
    const Names &n = names();
    nb::object test = get(stmt, n.test);
    if (contains_await_in(self, stmt, test))
        return delegate_knowing(self, METHOD(transform_while_with_await_in_test),
                                rewrite_while_with_await_in_test, stmt, test,
                                "result of _transform_while_with_await_in_test");
    if (in_try && present_with_await(self, stmt, n.body) && may_raise(self, test))
        return delegate(self, METHOD(transform_while_in_try), stmt,
                        "result of _transform_while_in_try");
    return delegate(self, METHOD(transform_while_body), stmt, "result of _transform_while_body");
}

nb::object dispatch_for_range(nb::handle self, nb::handle stmt, bool in_try) {
    const Names &n = names();
    if (in_try && present_with_await(self, stmt, n.body) && range_may_raise(self, stmt))
        return delegate(self, METHOD(transform_for_range_in_try), stmt,
                        "result of _transform_for_range_in_try");
    return delegate(self, METHOD(transform_for_range_body), stmt,
                    "result of _transform_for_range_body");
}

}  // namespace

bool is_positive(nb::handle number) {
    nb::object zero = nb::int_(0);
    int rv = PyObject_RichCompareBool(number.ptr(), zero.ptr(), Py_GT);
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

bool raise_is_seen(nb::handle self) {
    const Names &n = names();
    nb::object depth = get(self, n._in_try_block_depth);
    nb::object passing = tarn::probe(self, n._raise_passing_try_depth);
    if (passing.is_none()) return is_positive(depth);
    PyObject *seen = PyNumber_Subtract(depth.ptr(), passing.ptr());
    if (!seen) throw nb::python_error();
    return is_positive(nb::steal(seen));
}

nb::object transform_statement(nb::handle self, nb::handle stmt) {
    // Every rewrite of a nested block comes back here, whichever road it takes.
    tarn::RecursionGuard guard(" while rewriting nested statements");
    const Host &h = host();
    const Names &n = names();
    // The try depth is read for every statement; the in-try forms of the
    // control-flow statements are what consult it.
    bool in_try = is_positive(get(self, n._in_try_block_depth));

    if (is_a(stmt, h.IRAssign))
        return delegate(self, METHOD(transform_assignment), stmt,
                        "result of _transform_assignment");
    if (is_a(stmt, h.IRReturn))
        return delegate(self, METHOD(transform_return), stmt, "result of _transform_return");
    if (is_a(stmt, h.IRExprStmt))
        return delegate(self, METHOD(transform_expr_stmt), stmt, "result of _transform_expr_stmt");
    // `async for` iterates with __aiter__/__anext__, which iter/next cannot
    // stand in for; a host whose async loop derives from the for-each loop
    // must not see it lowered.
    if (is_a(stmt, h.IRAsyncForEach)) return single(stmt);
    if (is_a(stmt, h.IRForEach))
        return delegate(self, METHOD(transform_for_each), stmt, "result of _transform_for_each");
    if (is_a(stmt, h.IRTryExcept))
        return delegate(self, METHOD(transform_try_except), stmt,
                        "result of _transform_try_except");
    if (is_a(stmt, h.IRIf)) return dispatch_if(self, stmt, in_try);
    if (is_a(stmt, h.IRWhile)) return dispatch_while(self, stmt, in_try);
    if (is_a(stmt, h.IRForRange)) return dispatch_for_range(self, stmt, in_try);
    // Every other kind (with statements, augmented assignments, nested
    // blocks, ...) stays as written, blocks included.
    return single(stmt);
}

nb::object transform_assignment(nb::handle self, nb::handle stmt) {
    return rewrite_assignment(self, stmt, nb::handle());
}

nb::object rewrite_assignment(nb::handle self, nb::handle stmt, nb::handle known_value) {
    const Host &h = host();
    const Names &n = names();
    nb::object value = get(stmt, n.value);
    bool known = known_value.is_valid() && value.is(known_value);
    // A comprehension or display is asked about once: the answer stands for
    // the last row too, since nothing runs in between.
    bool asked = false, holds = false;
    if (is_comprehension(value) || is_container_literal(value)) {
        asked = true;
        holds = known || contains_await_in(self, stmt, value);
    }
    if (holds && is_comprehension(value))
        return delegate(self, METHOD(transform_comprehension_assignment), stmt,
                        "result of _transform_comprehension_assignment");
    if (holds)
        return delegate(self, METHOD(transform_literal_assignment), stmt,
                        "result of _transform_literal_assignment");

    const char *what = "result of _split_expression_in_assignment";
    if (is_a(value, h.IRAwait)) {
        bool unpacking = tarn::truthy(get(stmt, n.is_tuple_unpacking));
        bool nested = contains_await(self, get(value, n.value));
        if (unpacking && !nested)
            return delegate(self, METHOD(transform_tuple_unpacking_with_await), stmt,
                            "result of _transform_tuple_unpacking_with_await");
        // An await whose operand holds only awaits that extraction leaves in
        // place is already split: moving it would only rename it, once more
        // on every rewrite.
        if (!nested || !moves_await(get(value, n.value))) return single(stmt);
        return delegate(self, METHOD(split_expression_in_assignment), stmt, what);
    }
    if (asked || (!known && !contains_await_in(self, stmt, value))) return single(stmt);
    return delegate_knowing(self, METHOD(split_expression_in_assignment), split_assignment, stmt,
                            known_value, what);
}

nb::object transform_return(nb::handle self, nb::handle stmt) {
    const Host &h = host();
    const Names &n = names();
    const char *what = "result of _split_expression_in_return";
    nb::object expr = get(stmt, n.expr);
    if (!tarn::truthy(expr)) return single(stmt);
    if (!is_a(expr, h.IRAwait)) {
        if (contains_await_in(self, stmt, expr))
            return delegate(self, METHOD(split_expression_in_return), stmt, what);
        return single(stmt);
    }
    if (contains_await(self, get(expr, n.value)))
        return delegate(self, METHOD(split_expression_in_return), stmt, what);

    // `return await x`: the await moves into a temporary and a new return
    // returns that temporary.
    nb::object temp_var = new_temp_var(self);
    nb::object temp_name = make_name(temp_var);
    nb::object parent = get(stmt, n.parent);
    nb::object temp_assign = make(h.IRAssign);
    set(temp_assign, n.target_exprs, list_of(temp_name));
    set(temp_assign, n.value, expr);
    set(temp_assign, n.parent, parent);
    set(temp_name, n.parent, temp_assign);
    set(expr, n.parent, temp_assign);
    nb::object line = get(stmt, n.source_line);
    if (!line.is_none()) set(temp_assign, n.source_line, line);

    nb::object return_stmt = make(h.IRReturn);
    nb::object return_ref = make_name(temp_var);
    set(return_ref, n.parent, return_stmt);
    set(return_stmt, n.expr, return_ref);
    set(return_stmt, n.parent, parent);
    if (!line.is_none()) set(return_stmt, n.source_line, line);

    nb::list result;
    result.append(temp_assign);
    result.append(return_stmt);
    return result;
}

nb::object transform_expr_stmt(nb::handle self, nb::handle stmt) {
    nb::object expr = get(stmt, names().expr);
    if (tarn::truthy(expr) && contains_await_in(self, stmt, expr))
        return delegate(self, METHOD(split_expression_in_expr_stmt), stmt,
                        "result of _split_expression_in_expr_stmt");
    return single(stmt);
}

}  // namespace suspend_split
