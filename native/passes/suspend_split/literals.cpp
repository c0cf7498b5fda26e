// Container literal lowering: an assignment of a list, set or dict display
// that awaits becomes an empty container in a temporary, one statement group
// per element or pair in source order, and the assignment of the finished
// container; a tuple computes its awaiting elements first and is built once.
// Also the element statements (append, add, item assignment) that the
// comprehension loops share.
#include "suspend_split.h"

#include <vector>

namespace suspend_split {

namespace {

// Lowers assignments of container displays so that no await stays nested inside the list, set,
// dict or tuple being built. transform_literal_assignment is the way in: it sorts the value by
// kind, hands displays with unpacking to the general splitter, and calls the lowering for that
// kind. List, set and dict lowerings emit an empty container and then call an element builder per
// entry, while the tuple lowering emits one assignment after its temporaries. The results are
// lists of statements in the order they must run, so a temporary has to be appended before the
// statement that reads it. New nodes are linked both ways by hand: the child goes into the
// parent's field and the parent into the child.
enum class Literal { None, List, Dict, Set, Tuple };

// The first match wins. None stands for any other value, and transform_literal_assignment then
// returns the statement as it came.
Literal kind_of(nb::handle literal) {
    const Host &h = host();
    if (is_a(literal, h.IRList)) return Literal::List;
    if (is_a(literal, h.IRDict)) return Literal::Dict;
    if (is_a(literal, h.IRSet)) return Literal::Set;
    if (is_a(literal, h.IRTuple)) return Literal::Tuple;
    return Literal::None;
}

// `*items` or `**mapping` (a dict entry whose key is None): element by
// element, append, add or item assignment would not unpack them.
bool has_unpacking(nb::handle literal, Literal kind) {
    // Must run before a lowering is chosen, because the lowerings do not look for unpacking
    // themselves.
    const Names &n = names();
    if (kind == Literal::Dict) {
        nb::list keys = to_list(get(literal, n.keys));
        for (nb::handle key : keys)
            if (key.is_none()) return true;
        return false;
    }
    // List, set and tuple share this path. Only direct elements count: in `[[*a], await b]` the
    // star belongs to the inner list, which stays whole as one element, so the answer is false.
    nb::list elements = to_list(get(literal, n.elements));
    for (nb::handle element : elements)
        if (is_a(element, host().IRStarred)) return true;
    return false;
}

// Hands back the object it was given, so a self_call can be checked in the middle of a larger
// expression; `what` labels the result for the check.
nb::object checked(nb::object result, const char *what) {
    check_result(result, what);
    return result;
}

using ElementBuilder = Method<decltype(&build_element_append)>;

// The list and set lowerings, which differ in the container and the builder.
nb::object sequence_literal(nb::handle self, const char *class_name,
                            const ElementBuilder &builder, nb::handle target, nb::handle literal,
                            nb::handle parent, nb::handle annotation) {
    tarn::expect_optional(annotation, tarn::Builtin::Str, "annotation");
    const Names &n = names();
    nb::list new_stmts;
    nb::object container = empty_container(class_name, parent);
    nb::object init_assign =
        init_assignment(self, target, container, parent, get(literal, n.source_line));
    set(init_assign, n.annotation, annotation);
    // The empty container has to come first, since each element statement below calls a method on
    // the target. `t = [await f(), g()]` becomes `t = []`, `a = await f()`, `t.append(a)`,
    // `t.append(g())`: g() still runs after the await because one element's group is finished
    // before the next begins.
    new_stmts.append(init_assign);
    nb::list elements = to_list(get(literal, n.elements));
    for (nb::handle element : elements)
        extend(new_stmts, checked(self_call(self, builder, element, target, parent,
                                            get(literal, n.source_line)),
                                  "result of the element builder"));
    return new_stmts;
}

// `t = <element>` for an element computed ahead of the tuple; returns the name.
nb::object element_temp(nb::handle self, nb::list &stmts, nb::handle element, nb::handle parent) {
    const Names &n = names();
    // A fresh temporary per element keeps its value while the awaits of later elements run.
    nb::object temp_name = make_name(new_temp_var(self));
    set(temp_name, n.parent, parent);
    extend(stmts, checked(self_call(self, METHOD(create_assignment_with_await), temp_name,
                                    element, parent),
                          "result of _create_assignment_with_await"));
    return temp_name;
}

}  // namespace

// Returns the statements that replace `stmt`. A list holding just `stmt` means there is nothing to
// lower here: it has no single target expression to work with, or its value is no container
// display.
nb::object transform_literal_assignment(nb::handle self, nb::handle stmt) {
    const Names &n = names();
    nb::object literal = get(stmt, n.value);
    nb::object target = tarn::call_method(stmt, n.get_target_expr);
    if (target.is_none()) return list_of(stmt);
    Literal kind = kind_of(literal);
    if (kind == Literal::None) return list_of(stmt);
    if (has_unpacking(literal, kind))
        return checked(self_call(self, METHOD(split_expression_in_assignment), stmt),
                       "result of _split_expression_in_assignment");
    nb::object parent = get(stmt, n.parent);
    nb::object annotation = get(stmt, n.annotation);
    // A tuple needs no temporary container: it is created complete by one assignment, so its
    // lowering gets the real target and the annotation directly.
    if (kind == Literal::Tuple)
        return checked(self_call(self, METHOD(transform_tuple_literal_assignment), target,
                                 literal, parent, annotation),
                       "result of _transform_tuple_literal_assignment");

    // Built into a temporary: the target is bound once, when the container
    // is complete, so no await sees it empty or half filled.
    auto method = kind == Literal::List  ? METHOD(transform_list_literal_assignment)
                  : kind == Literal::Dict ? METHOD(transform_dict_literal_assignment)
                                          : METHOD(transform_set_literal_assignment);
    // Filling the target itself would also break a display that reads it: in `x = [x, await f()]`
    // an early `x = []` would lose the old x. With the temporary, x is still intact when the first
    // element is read.
    nb::object temp_var = new_temp_var(self);
    nb::object new_stmts =
        checked(self_call(self, method, make_name(temp_var), literal, parent, nb::none()),
                "result of the literal lowering");
    // A None from the lowering is passed on as it is, without the closing assignment.
    if (new_stmts.is_none()) return new_stmts;
    // borrow shares the list and does not copy or convert it, so finish_with works on the very
    // list that is returned.
    nb::list result = nb::borrow<nb::list>(new_stmts);
    finish_with(stmt, temp_var, result);
    return result;
}

// The container and the builder must fit together: IRList goes with append and IRSet with add,
// since the builder fixes the method name in the generated call.
nb::object transform_list_literal_assignment(nb::handle self, nb::handle target,
                                             nb::handle list_literal, nb::handle parent,
                                             nb::handle annotation) {
    return sequence_literal(self, "IRList", METHOD(build_element_append), target, list_literal,
                            parent, annotation);
}

// Equal elements need no care here: `{1, await f(), 1}` yields three add calls, and the set drops
// the repeat at run time just as the display would.
nb::object transform_set_literal_assignment(nb::handle self, nb::handle target,
                                            nb::handle set_literal, nb::handle parent,
                                            nb::handle annotation) {
    return sequence_literal(self, "IRSet", METHOD(build_element_add), target, set_literal,
                            parent, annotation);
}

// Expects no None key, which would mean `**mapping`; transform_literal_assignment filters those
// out first. Pairs are stored in source order, so for a repeated key the last value wins, as in a
// Python dict display.
nb::object transform_dict_literal_assignment(nb::handle self, nb::handle target,
                                             nb::handle dict_literal, nb::handle parent,
                                             nb::handle annotation) {
    tarn::expect_optional(annotation, tarn::Builtin::Str, "annotation");
    const Names &n = names();
    nb::list new_stmts;
    nb::object container = empty_container("IRDict", parent);
    nb::object init_assign =
        init_assignment(self, target, container, parent, get(dict_literal, n.source_line));
    set(init_assign, n.annotation, annotation);
    new_stmts.append(init_assign);
    nb::list keys = to_list(get(dict_literal, n.keys));
    nb::list values = to_list(get(dict_literal, n.values));
    // The shorter list sets the count, so neither index can run past its end: 3 keys and 2 values
    // give 2 pairs.
    size_t pairs = keys.size() < values.size() ? keys.size() : values.size();
    for (size_t i = 0; i < pairs; ++i)
        extend(new_stmts, checked(self_call(self, METHOD(build_dict_element_set), keys[i],
                                            values[i], target, parent,
                                            get(dict_literal, n.source_line)),
                                  "result of _build_dict_element_set"));
    return new_stmts;
}

// Takes two passes, because whether an element must be computed ahead depends on awaits that come
// after it. Without an await no temporary is made and the result is a single assignment.
nb::object transform_tuple_literal_assignment(nb::handle self, nb::handle target,
                                              nb::handle tuple_literal, nb::handle parent,
                                              nb::handle annotation) {
    tarn::expect_optional(annotation, tarn::Builtin::Str, "annotation");
    const Host &h = host();
    const Names &n = names();
    nb::list new_stmts;
    nb::list temp_vars;
    nb::list elements = to_list(get(tuple_literal, n.elements));
    // Python evaluates the elements in order before it builds the tuple: an
    // element that may have side effects and comes before an awaiting one is
    // computed ahead as well, so it still runs first.
    std::vector<bool> awaits;
    // One past the index of the last awaiting element, so 0 means that none awaits.
    size_t last_await = 0;
    for (size_t i = 0; i < elements.size(); ++i) {
        awaits.push_back(contains_await_in(self, tuple_literal, elements[i]));
        if (awaits.back()) last_await = i + 1;
    }
    for (size_t i = 0; i < elements.size(); ++i) {
        nb::handle element = elements[i];
        // For `(a(), await b(), c())` last_await is 2. Element 0 passes 1 < 2 and goes to a
        // temporary if a() may have side effects; element 1 goes there because it awaits; element
        // 2 fails 3 < 2 and stays in the tuple, where it runs after both.
        bool early = i + 1 < last_await && has_side_effects(element);
        if (awaits[i] || early)
            temp_vars.append(element_temp(self, new_stmts, element, parent));
        else
            temp_vars.append(element);
    }
    nb::object new_tuple = make(h.IRTuple);
    set(new_tuple, n.elements, temp_vars);
    // Elements that stayed in place still point to the old tuple, so they are attached to the new
    // one. Entries that are not IR nodes are left alone.
    for (nb::handle entry : temp_vars)
        if (is_a(entry, h.IRNode)) set(entry, n.parent, new_tuple);

    nb::object assign = make(h.IRAssign);
    // The assignment gets its own copy of the target name, because a node has one parent and the
    // caller's name may already sit elsewhere.
    nb::object cloned_target = self_call(self, METHOD(clone_name), target);
    set(assign, n.target_exprs, list_of(cloned_target));
    set(assign, n.value, new_tuple);
    set(assign, n.parent, parent);
    set(assign, n.annotation, annotation);
    set(cloned_target, n.parent, assign);
    set(new_tuple, n.parent, assign);
    set_line(assign, get(tuple_literal, n.source_line));
    new_stmts.append(assign);
    return new_stmts;
}

// ---- element statements ---------------------------------------------------------

namespace {

// `temp = <expr>` and its hoisted awaits, appended to `stmts`; returns a new
// name of the temporary, under `parent`.
nb::object assign_to_temp(nb::handle self, nb::list &stmts, nb::handle expr, nb::handle parent) {
    const Names &n = names();
    nb::object temp_var = new_temp_var(self);
    nb::object temp_name = make_name(temp_var);
    set(temp_name, n.parent, parent);
    nb::object assigns =
        self_call(self, METHOD(create_assignment_with_await), temp_name, expr, parent);
    check_result(assigns, "result of _create_assignment_with_await");
    // The hoisted awaits go into `stmts` before the caller adds the statement that uses the
    // temporary.
    extend(stmts, assigns);
    return temp_name;
}

// `<result_target>.<method>(<elt>)`, the element computed first when it awaits.
nb::object element_call(nb::handle self, nb::handle elt, nb::handle result_target,
                        nb::handle parent, nb::handle source_line, const char *method) {
    const Host &h = host();
    const Names &n = names();
    nb::object line = line_arg(source_line);
    nb::list stmts;
    // An element without an await is not copied: the node itself moves into the call, and its
    // parent is changed below to match.
    nb::object elt_expr =
        contains_await(self, elt) ? assign_to_temp(self, stmts, elt, parent) : nb::borrow(elt);

    nb::object call_node = make(h.IRCall);
    nb::object attribute = make(h.IRAttribute);
    // The same result_target serves every element of a display, so each call needs its own copy of
    // the name to keep one parent per node.
    nb::object receiver = self_call(self, METHOD(clone_name), result_target);
    set(attribute, n.value, receiver);
    set(attribute, n.attr, nb::str(method));
    set(receiver, n.parent, attribute);
    set(attribute, n.parent, call_node);
    set(call_node, n.func, attribute);
    set(call_node, n.args, list_of(elt_expr));
    set(elt_expr, n.parent, call_node);

    // The call is wrapped as a statement because only its effect matters; append and add return
    // None.
    nb::object expr_stmt = make(h.IRExprStmt);
    set(expr_stmt, n.expr, call_node);
    set(call_node, n.parent, expr_stmt);
    set(expr_stmt, n.parent, parent);
    set_line(expr_stmt, line);
    stmts.append(expr_stmt);
    return stmts;
}

}  // namespace

nb::object build_element_append(nb::handle self, nb::handle elt, nb::handle result_target,
                                nb::handle parent, nb::handle source_line) {
    return element_call(self, elt, result_target, parent, source_line, "append");
}

nb::object build_element_add(nb::handle self, nb::handle elt, nb::handle result_target,
                             nb::handle parent, nb::handle source_line) {
    return element_call(self, elt, result_target, parent, source_line, "add");
}

// Keeps the key-before-value order of a dict display although item assignment evaluates the value
// first. Temporaries are made only where that order or an await calls for them; if neither side
// awaits and at most one may have side effects, both stay in place.
nb::object build_dict_element_set(nb::handle self, nb::handle key, nb::handle value,
                                  nb::handle result_target, nb::handle parent,
                                  nb::handle source_line) {
    const Host &h = host();
    const Names &n = names();
    nb::object line = line_arg(source_line);
    nb::list stmts;
    nb::object key_expr = nb::borrow(key);
    nb::object value_expr = nb::borrow(value);
    // An awaiting key is always computed first. A value without an await can then stay inline:
    // `{await k(): v()}` becomes `a = await k()`, `t[a] = v()`, and v() still runs second.
    if (contains_await(self, key)) {
        key_expr = assign_to_temp(self, stmts, key, parent);
        if (contains_await(self, value)) value_expr = assign_to_temp(self, stmts, value, parent);
    } else if (contains_await(self, value)) {
        // Python evaluates the key before the value: a key that may have side
        // effects is computed before the value's awaits run.
        if (has_side_effects(key)) key_expr = assign_to_temp(self, stmts, key, parent);
        // Comes after any temporary for the key: `{k(): await v()}` becomes `a = k()`, `b = await
        // v()`, `t[a] = b` when k() may have side effects.
        value_expr = assign_to_temp(self, stmts, value, parent);
    } else if (has_side_effects(key) && has_side_effects(value)) {
        // `result[key] = value` evaluates the value first.
        key_expr = assign_to_temp(self, stmts, key, parent);
    }

    nb::object subscript = make(h.IRSubscript);
    // A copy again, since the container's name is used once per pair.
    nb::object base = self_call(self, METHOD(clone_name), result_target);
    set(subscript, n.value, base);
    set(base, n.parent, subscript);
    set(subscript, n.slice, key_expr);
    set(key_expr, n.parent, subscript);

    nb::object assign = make(h.IRAssign);
    set(assign, n.target_exprs, list_of(subscript));
    set(subscript, n.parent, assign);
    set(assign, n.value, value_expr);
    set(value_expr, n.parent, assign);
    set(assign, n.parent, parent);
    set_line(assign, line);
    // Goes last, behind the temporaries it reads.
    stmts.append(assign);
    return stmts;
}

}  // namespace suspend_split
