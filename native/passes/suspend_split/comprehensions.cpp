// Comprehension lowering: an assignment of a list, set or dict comprehension
// that awaits becomes an empty container in a temporary, the loops that fill
// it (one per for-clause, nested in source order: iterator loops for lists
// and dicts, for-each loops for sets, which the next rewrite of the body
// lowers, with each if-clause an `if` inside the one before), and the
// assignment itself, now of the finished container: the target is bound
// once, after every await, as Python binds it.
#include "suspend_split.h"

#include <cstring>
#include <vector>

namespace suspend_split {

// The given parent is provisional: `init_assignment` points the container at the new assignment
// when it takes it in. Each call makes fresh lists, so two lowered comprehensions never fill the
// same one.
nb::object empty_container(const char *class_name, nb::handle parent) {
    const Names &n = names();
    // Resolved on every call, so a host may replace the literal classes.
    nb::object cls = tarn::import_class("tarn.ir.expressions.literals", class_name);
    nb::object container = make(cls.ptr());
    set(container, n.parent, parent);
    // The name's text is compared, not its pointer. "IRDict" gives 0 and gets the paired `keys`
    // and `values` lists; any other name, such as "IRList" or "IRSet", gets a single `elements`
    // list.
    if (std::strcmp(class_name, "IRDict") == 0) {
        set(container, n.keys, nb::list());
        set(container, n.values, nb::list());
    } else {
        set(container, n.elements, nb::list());
    }
    return container;
}

// Builds `target = container` and links both ways: the assignment holds its parts and each part
// names the assignment as its parent. The container is moved in, not copied, so its earlier parent
// is overwritten.
nb::object init_assignment(nb::handle self, nb::handle target, nb::handle container,
                           nb::handle parent, nb::handle line) {
    const Names &n = names();
    nb::object init_assign = make(host().IRAssign);
    // The target is cloned because `build_into` hands the same node on to the loop builders.
    // Setting the parent on the original would tie that shared node to this assignment.
    nb::object cloned_target = self_call(self, METHOD(clone_name), target);
    set(init_assign, n.target_exprs, list_of(cloned_target));
    set(init_assign, n.value, container);
    set(init_assign, n.parent, parent);
    set(cloned_target, n.parent, init_assign);
    set(container, n.parent, init_assign);
    // A line of None sets nothing, so a comprehension without a line leaves the node as `make`
    // built it.
    set_line(init_assign, line);
    return init_assign;
}

// Reuses the original statement: its value, until now the comprehension, is replaced in place by a
// read of the temporary. It has to run after the builders have taken the comprehension's parts,
// and the statement must go last, so that the real target is bound only once the loops are done.
void finish_with(nb::handle stmt, nb::handle temp_var, nb::list &new_stmts) {
    // A name node of its own, since a node records one parent and the temporary's other uses stand
    // in other statements.
    nb::object reference = make_name(temp_var);
    set(reference, names().parent, stmt);
    set(stmt, names().value, reference);
    new_stmts.append(stmt);
}

namespace {

// The dispatchers below test for List and Set and treat whatever is left as Dict, so a further
// kind would take the dict path unless each of them gets its own branch.
enum class Kind { List, Set, Dict };

// The element part: `elt` for lists and sets, `key` and `value` for dicts.
struct Element {
    // Decides which of the parts below may be read: `second` is a null handle for List and Set,
    // and only the Dict branches touch it.
    Kind kind;
    // Handles own nothing. Whoever builds an Element must keep the expressions alive until the
    // builders return, as the locals of `build_into` do.
    nb::handle first, second;
};

// The loop builder of the element's kind: self.<builder>(generators,
// <element parts>, result_target, parent, line).
nb::object call_loop_builder(nb::handle self, const Element &element, nb::handle generators,
                             nb::handle result_target, nb::handle parent, nb::handle line) {
    // Nested clauses come back through this call too, so the builder methods take the element
    // parts as separate arguments and the Element is rebuilt at each level.
    if (element.kind == Kind::List)
        return self_call(self, METHOD(build_comprehension_loop_body), generators, element.first,
                         result_target, parent, line);
    if (element.kind == Kind::Set)
        return self_call(self, METHOD(build_set_comp_loop_body), generators, element.first,
                         result_target, parent, line);
    // The dict builder takes one argument more than the other two, the value expression right
    // after the key.
    return self_call(self, METHOD(build_dict_comp_loop_body), generators, element.first,
                     element.second, result_target, parent, line);
}

// The condition builder of the element's kind.
nb::object call_condition_builder(nb::handle self, const Element &element, nb::handle conditions,
                                  nb::handle remaining_generators, nb::handle result_target,
                                  nb::handle parent, nb::handle line) {
    // Here the conditions and the clauses still to come precede the element parts, unlike in the
    // loop builders, where the generators stand alone in front.
    if (element.kind == Kind::List)
        return self_call(self, METHOD(build_condition_check), conditions, remaining_generators,
                         element.first, result_target, parent, line);
    if (element.kind == Kind::Set)
        return self_call(self, METHOD(build_set_condition_check), conditions,
                         remaining_generators, element.first, result_target, parent, line);
    return self_call(self, METHOD(build_dict_condition_check), conditions, remaining_generators,
                     element.first, element.second, result_target, parent, line);
}

// The element builder of the element's kind.
nb::object call_element_builder(nb::handle self, const Element &element,
                                nb::handle result_target, nb::handle parent, nb::handle line) {
    // No generators are passed: at this depth every clause and condition is already in place, and
    // only the statements that store one element are left to build.
    if (element.kind == Kind::List)
        return self_call(self, METHOD(build_element_append), element.first, result_target,
                         parent, line);
    if (element.kind == Kind::Set)
        return self_call(self, METHOD(build_element_add), element.first, result_target, parent,
                         line);
    return self_call(self, METHOD(build_dict_element_set), element.first, element.second,
                     result_target, parent, line);
}

// One asynchronous clause is enough to refuse the whole comprehension, even if it is the second of
// two. An await inside an iterable does not count here; `clause_iterable` deals with that.
bool has_async_clause(nb::handle comp) {
    nb::list generators = to_list(get(comp, names().generators));
    for (nb::handle gen : generators)
        if (tarn::truthy(tarn::probe(gen, names().is_async))) return true;
    return false;
}

// `[<init_assign>] + <loops>` for one comprehension kind.
nb::object build_into(nb::handle self, const char *class_name, Kind kind, nb::handle target,
                      nb::handle comp, nb::handle parent) {
    const Names &n = names();
    nb::list new_stmts;
    nb::object container = empty_container(class_name, parent);
    // The empty container is assigned ahead of the loops, so the element statements have something
    // to fill and an empty iterable still yields an empty container.
    new_stmts.append(init_assignment(self, target, container, parent, get(comp, n.source_line)));
    nb::object generators = get(comp, n.generators);
    // Together with `second`, this local owns the expression that the Element below only points
    // at, so both must stay in scope across the builder call.
    nb::object first = get(comp, kind == Kind::Dict ? n.key : n.elt);
    nb::object second = kind == Kind::Dict ? get(comp, n.value) : nb::object();
    nb::object loops = call_loop_builder(self, Element{kind, first, second}, generators, target,
                                         parent, get(comp, n.source_line));
    check_result(loops, "result of the comprehension loop builder");
    extend(new_stmts, loops);
    return new_stmts;
}

}  // namespace

// Lowers `x = [await f(i) for i in xs]` to `t = []`, the loops that fill `t`, and `x = t`. Where
// the statement cannot be lowered it comes back alone in a list, still in its own form. The
// refusals come before any statement is built, and the clause variables are renamed last among
// them, because that step changes the comprehension itself.
nb::object transform_comprehension_assignment(nb::handle self, nb::handle stmt) {
    const Host &h = host();
    const Names &n = names();
    nb::object comp_expr = get(stmt, n.value);
    nb::object target = tarn::call_method(stmt, n.get_target_expr);
    // Without a single target expression to work with, the statement is left as it stands.
    if (target.is_none()) return list_of(stmt);
    Kind kind;
    if (is_a(comp_expr, h.IRListComp))
        kind = Kind::List;
    else if (is_a(comp_expr, h.IRSetComp))
        kind = Kind::Set;
    else if (is_a(comp_expr, h.IRDictComp))
        kind = Kind::Dict;
    else
        return list_of(stmt);
    // `async for` clauses iterate asynchronously, which the loops cannot
    // express, and where the program binds `iter` or `next` the loops would
    // call its functions. The loops bind the clause variables in the
    // function's scope, where Python keeps them private.
    if (has_async_clause(comp_expr) || function_facts(self).shadows_iter_next)
        return list_of(stmt);
    // A clause variable that other code of the function uses, or that is
    // named like the builtins the loops call, is renamed to a temporary.
    if ((binds_iter_or_next(comp_expr) || !comprehension_names_are_private(self, comp_expr)) &&
        !rename_clause_variables(self, comp_expr))
        return list_of(stmt);

    // Allocated only after the early returns, so a statement that is left alone takes no result
    // temporary.
    nb::object temp_var = new_temp_var(self);
    nb::object temp_name = make_name(temp_var);
    nb::object parent = get(stmt, n.parent);
    nb::object new_stmts =
        kind == Kind::List ? self_call(self, METHOD(transform_list_comp_to_for_loop), temp_name,
                                       comp_expr, parent)
        : kind == Kind::Set ? self_call(self, METHOD(transform_set_comp_to_for_loop), temp_name,
                                        comp_expr, parent)
                            : self_call(self, METHOD(transform_dict_comp_to_for_loop), temp_name,
                                        comp_expr, parent);
    check_result(new_stmts, "result of the comprehension builder");
    // None is handed back as it is, because the borrow below casts to a list without checking the
    // type.
    if (new_stmts.is_none()) return new_stmts;
    // This is the builder's own list, not a copy, so `finish_with` appends the last assignment
    // directly to what the builder returned.
    nb::list result = nb::borrow<nb::list>(new_stmts);
    finish_with(stmt, temp_var, result);
    return result;
}

// The three transforms return the initial assignment and the loops, but not the final binding,
// which the caller appends with `finish_with`. The target must be something `clone_name` accepts;
// the caller passes the temporary's name, not the statement's real target.
nb::object transform_list_comp_to_for_loop(nb::handle self, nb::handle target,
                                           nb::handle list_comp, nb::handle parent) {
    return build_into(self, "IRList", Kind::List, target, list_comp, parent);
}

nb::object transform_dict_comp_to_for_loop(nb::handle self, nb::handle target,
                                           nb::handle dict_comp, nb::handle parent) {
    return build_into(self, "IRDict", Kind::Dict, target, dict_comp, parent);
}

nb::object transform_set_comp_to_for_loop(nb::handle self, nb::handle target,
                                          nb::handle set_comp, nb::handle parent) {
    return build_into(self, "IRSet", Kind::Set, target, set_comp, parent);
}

// ---- the loops and their condition chains ----------------------------------------

namespace {

// A new list without the first item: `[a, b, c]` gives `[b, c]` and `[a]` gives `[]`. The
// comprehension's own list is not changed. The size macro does not check its argument, so callers
// verify that they hold a list first.
nb::list rest_of(nb::handle items) {
    PyObject *rest = PyList_GetSlice(items.ptr(), 1, PyList_GET_SIZE(items.ptr()));
    if (!rest) throw nb::python_error();
    return nb::steal<nb::list>(rest);
}

// Returns the list the block holds, not a copy, because callers add statements to the block by
// appending to it. A block whose `statements` is not a list is rejected rather than written to.
nb::list statements_of(nb::handle block) {
    nb::object statements = get(block, names().statements);
    tarn::expect(statements, tarn::Builtin::List, "statements");
    return nb::borrow<nb::list>(statements);
}

// What follows a clause's conditions, or a clause that has none: the next
// clause's loop, or the element statements, appended to `block`.
void fill_inner(nb::handle self, const Element &element, nb::handle remaining_generators,
                nb::handle result_target, nb::handle block, nb::handle line) {
    nb::list stmts = statements_of(block);
    nb::object inner;
    // Clauses still to come win over the element, so the element statements are built once, inside
    // the innermost loop.
    if (PyList_GET_SIZE(remaining_generators.ptr()) > 0) {
        inner = call_loop_builder(self, element, remaining_generators, result_target, block, line);
        check_result(inner, "result of the comprehension loop builder");
    } else {
        inner = call_element_builder(self, element, result_target, block, line);
        check_result(inner, "result of the element builder");
    }
    extend(stmts, inner);
}

// A clause's conditions into `block`: their statements, then their `if`.
void place_conditions(nb::handle self, const Element &element, nb::handle conditions,
                      nb::handle remaining_generators, nb::handle result_target,
                      nb::handle block, nb::handle line) {
    // The block is passed as the parent because both halves of the pair, the statements and the
    // `if`, end up directly inside it.
    nb::object pair = call_condition_builder(self, element, conditions, remaining_generators,
                                             result_target, block, line);
    auto [cond_assign_stmts, if_stmt] = unpack_pair(pair, "result of the condition check");
    nb::list stmts = statements_of(block);
    // The statements go in first: they assign the temporary that the `if` tests when the condition
    // awaits.
    extend(stmts, cond_assign_stmts);
    // The `if` is None when the builder was given no conditions.
    if (!if_stmt.is_none()) stmts.append(if_stmt);
}

// Handles the first condition and leaves the rest to a nested call, returning the pair (statements
// to run first, `if`). For `if a if await b` the outer call returns `([], if a)`, and the then
// block of that `if` receives `t = await b` and `if t`. So `b` is awaited only when `a` holds, as
// in Python.
nb::object condition_check(nb::handle self, const Element &element, nb::handle conditions,
                           nb::handle remaining_generators, nb::handle result_target,
                           nb::handle parent, nb::handle source_line) {
    tarn::expect(conditions, tarn::Builtin::List, "conditions");
    tarn::expect(remaining_generators, tarn::Builtin::List, "remaining_generators");
    // None and plain ints pass through, other numbers are converted to int, and anything else
    // raises a TypeError before a node is built.
    nb::object line = line_arg(source_line);
    // With no conditions there is no `if` to hold the inner code, so neither the remaining clauses
    // nor the element are built here. The loop builders call `fill_inner` instead when a clause
    // has no conditions.
    if (PyList_GET_SIZE(conditions.ptr()) == 0) return nb::make_tuple(nb::list(), nb::none());
    // Each further condition nests another native call, so a long chain is bounded by the guard
    // instead of by the C stack.
    tarn::RecursionGuard guard(" while lowering comprehension conditions");
    const Host &h = host();
    const Names &n = names();
    // The list macro returns a borrowed reference. Taking an owned one keeps the condition alive
    // while the builder methods run.
    nb::object condition = nb::borrow(PyList_GET_ITEM(conditions.ptr(), 0));
    nb::list remaining_conditions = rest_of(conditions);

    nb::object cond_assign_stmts;
    nb::object test;
    // An awaiting condition is computed into a temporary by its own statements, leaving the `if` a
    // plain name to test. Any other condition node is moved into the `if` unchanged.
    if (contains_await(self, condition)) {
        nb::object temp_var = new_temp_var(self);
        nb::object temp_name = make_name(temp_var);
        set(temp_name, n.parent, parent);
        cond_assign_stmts =
            self_call(self, METHOD(create_assignment_with_await), temp_name, condition, parent);
        // A second name node for the same temporary: the first is the assignment's target, this
        // one is read by the test.
        test = make_name(temp_var);
    } else {
        cond_assign_stmts = nb::list();
        test = condition;
    }
    // The test keeps the block that holds the `if` as its parent.
    set(test, n.parent, parent);

    nb::object if_stmt = make(h.IRIf);
    set(if_stmt, n.test, test);
    set(if_stmt, n.parent, parent);
    set_line(if_stmt, line);
    // The block is linked to its `if` before it is filled, so the inner builders receive a parent
    // that already has its place in the new tree.
    nb::object then_body = make(h.IRStmtBlock);
    set(then_body, n.parent, if_stmt);
    set(if_stmt, n.then_body, then_body);

    // All of a clause's conditions are nested before its next clause starts: `for x in xs if a if
    // b for y in ys` puts the loop over `ys` inside both `if`s.
    if (remaining_conditions.size() > 0)
        place_conditions(self, element, remaining_conditions, remaining_generators, result_target,
                         then_body, line);
    else
        fill_inner(self, element, remaining_generators, result_target, then_body, line);
    return nb::make_tuple(cond_assign_stmts, if_stmt);
}

// One clause of a list or dict comprehension as an iterator loop; the
// clauses after it nest inside.
// The element's statements where no clause is left.
nb::object innermost(nb::handle self, const Element &element, nb::handle result_target,
                     nb::handle parent, nb::handle line) {
    // Reached only when a loop builder is called with an empty generator list. In ordinary nesting
    // `fill_inner` notices that no clause is left and calls the element builder itself.
    nb::object result = call_element_builder(self, element, result_target, parent, line);
    check_result(result, "result of the element builder");
    return result;
}

// A clause's iterable, and the statements that compute it first when it
// awaits (then the loop iterates over their temporary).
std::pair<nb::object, nb::object> clause_iterable(nb::handle self, nb::handle gen,
                                                  nb::handle parent) {
    const Names &n = names();
    nb::object iter_expr = get(gen, n.iter);
    // The empty list lets callers add the statements without asking whether there are any.
    if (!contains_await_in(self, gen, iter_expr)) return {iter_expr, nb::list()};
    // The caller puts these statements just before the loop. For an inner clause that is inside
    // the outer loop's body, so `for x in xs for y in await g(x)` awaits `g(x)` once for each `x`.
    nb::object iter_temp_var = new_temp_var(self);
    nb::object stmts =
        self_call(self, METHOD(create_temp_assignment), iter_temp_var, iter_expr, parent);
    nb::object ref = make_name(iter_temp_var);
    set(ref, n.parent, parent);
    return {ref, stmts};
}

// Builds the loop for the first clause, fills its body with the conditions or the next clause, and
// returns the statements in running order. Lists and dicts share it; sets have
// `build_set_comp_loop_body`.
nb::object comprehension_loop(nb::handle self, const Element &element, nb::handle generators,
                              nb::handle result_target, nb::handle parent,
                              nb::handle source_line) {
    tarn::expect(generators, tarn::Builtin::List, "generators");
    nb::object line = line_arg(source_line);
    if (PyList_GET_SIZE(generators.ptr()) == 0)
        return innermost(self, element, result_target, parent, line);
    // One level of native recursion for each nested clause, counted separately from the levels
    // that the conditions add.
    tarn::RecursionGuard guard(" while lowering comprehension clauses");
    const Host &h = host();
    const Names &n = names();
    nb::object gen = nb::borrow(PyList_GET_ITEM(generators.ptr(), 0));
    nb::list remaining_generators = rest_of(generators);
    auto [iter_expr, iter_assign_stmts] = clause_iterable(self, gen, parent);
    nb::object iter_var = new_temp_var(self);
    // Every item goes through a temporary of its own; the clause's target is
    // bound from it after the end test.
    nb::object item_var = new_temp_var(self);
    nb::object target = get(gen, n.target);

    nb::object iter_call = make(h.IRCall);
    // The call goes by the plain name, so it means the builtin only where the function binds no
    // `iter` of its own. `transform_comprehension_assignment` checks for that before any loop is
    // built.
    nb::object iter_callee = make_name(nb::str("iter"));
    set(iter_callee, n.parent, iter_call);
    set(iter_call, n.func, iter_callee);
    set(iter_call, n.args, list_of(iter_expr));
    set(iter_expr, n.parent, iter_call);
    // The loop is built with an empty place for its body first, because the code below needs both
    // its `loop_body` to fill and its `bind_assign` to mark.
    IteratorLoop loop = build_iterator_loop(nb::handle(h.IRCall), iter_var, item_var, iter_call,
                                            target, parent, line, false);

    // Only the key is examined, not the value. In `{x: await f(x) for x in xs}` the name looked
    // for is `x`, the key reads it, and so the assignment that binds `x` is marked.
    if (element.kind == Kind::Dict) {
        // A loop variable that the key reads is marked for promotion; a
        // target other than a name is looked for by its item temporary.
        nb::object var_name = is_a(target, h.IRName) ? get(target, n.id) : item_var;
        // Asked as a caller asks, without `visited`.
        nb::object used = DirectCalls::active(self)
                              ? var_used_in_expr(self, var_name, element.first, nb::none())
                              : call(self, n._var_used_in_expr, var_name, element.first);
        if (tarn::truthy(used)) {
            // The first slot is the receiver and the count of 3 includes it, so this calls
            // `set_extension_param(promote_to_state_var, True)` on the binding assignment. Its
            // result is dropped.
            PyObject *argv[] = {loop.bind_assign.ptr(), n.promote_to_state_var, Py_True};
            PyObject *done = PyObject_VectorcallMethod(n.set_extension_param, argv, 3, nullptr);
            if (!done) throw nb::python_error();
            Py_DECREF(done);
        }
    }

    // None and an empty list both count as no conditions and go straight to `fill_inner`.
    nb::object ifs = get(gen, n.ifs);
    if (tarn::truthy(ifs))
        place_conditions(self, element, ifs, remaining_generators, result_target, loop.loop_body,
                         line);
    else
        fill_inner(self, element, remaining_generators, result_target, loop.loop_body, line);

    // The order matters: the iterable's temporary is assigned before `iter` is called on it, the
    // iterator is assigned before the loop that advances it, and the release statements follow
    // once the loop has ended.
    nb::list result;
    extend(result, iter_assign_stmts);
    result.append(loop.iter_assign);
    result.append(loop.while_stmt);
    extend(result, loop.release);
    return result;
}

}  // namespace

// Follows the same steps as `comprehension_loop`, but puts the clause into a single for-each node
// and so needs no iterator or item temporaries. Later clauses come back here through
// `call_loop_builder`, since the Element carries Kind::Set.
nb::object build_set_comp_loop_body(nb::handle self, nb::handle generators, nb::handle elt,
                                    nb::handle result_target, nb::handle parent,
                                    nb::handle source_line) {
    // Checked up front because the list macros below read the object's memory without looking at
    // its type.
    tarn::expect(generators, tarn::Builtin::List, "generators");
    nb::object line = line_arg(source_line);
    const Element element{Kind::Set, elt, nb::handle()};
    if (PyList_GET_SIZE(generators.ptr()) == 0)
        return innermost(self, element, result_target, parent, line);
    tarn::RecursionGuard guard(" while lowering comprehension clauses");
    const Host &h = host();
    const Names &n = names();
    nb::object gen = nb::borrow(PyList_GET_ITEM(generators.ptr(), 0));
    nb::list remaining_generators = rest_of(generators);
    auto [iter_expr, iter_assign_stmts] = clause_iterable(self, gen, parent);
    // The clause's own target, of whatever shape, is the loop's.
    nb::object target = get(gen, n.target);
    nb::object for_each = make(h.IRForEach);
    set(for_each, n.var, target);
    set(for_each, n.iter_expr, iter_expr);
    set(for_each, n.parent, parent);
    set_line(for_each, line);
    set(target, n.parent, for_each);
    set(iter_expr, n.parent, for_each);
    // Attached to the loop while still empty; the conditions, the next clause or the element
    // statements are then appended to its list in place.
    nb::object loop_body = make(h.IRStmtBlock);
    set(loop_body, n.parent, for_each);
    set(for_each, n.body, loop_body);

    nb::object ifs = get(gen, n.ifs);
    if (tarn::truthy(ifs))
        place_conditions(self, element, ifs, remaining_generators, result_target, loop_body, line);
    else
        fill_inner(self, element, remaining_generators, result_target, loop_body, line);

    nb::list result;
    // An awaited iterable is computed ahead of the loop, which then reads only the temporary.
    extend(result, iter_assign_stmts);
    result.append(for_each);
    return result;
}

// Both the first clause and the nested ones enter here: `comprehension_loop` calls `fill_inner`,
// which reaches this method again through `call_loop_builder` with the clauses that are left.
nb::object build_comprehension_loop_body(nb::handle self, nb::handle generators, nb::handle elt,
                                         nb::handle result_target, nb::handle parent,
                                         nb::handle source_line) {
    return comprehension_loop(self, {Kind::List, elt, nb::handle()}, generators, result_target,
                              parent, source_line);
}

// The key and value travel together through every level down to `build_dict_element_set`, which
// receives them in this same order.
nb::object build_dict_comp_loop_body(nb::handle self, nb::handle generators, nb::handle key,
                                     nb::handle value, nb::handle result_target,
                                     nb::handle parent, nb::handle source_line) {
    return comprehension_loop(self, {Kind::Dict, key, value}, generators, result_target, parent,
                              source_line);
}

// Entered once for each condition: `condition_check` passes the remaining ones to
// `place_conditions`, which calls this method again.
nb::object build_condition_check(nb::handle self, nb::handle conditions,
                                 nb::handle remaining_generators, nb::handle elt,
                                 nb::handle result_target, nb::handle parent,
                                 nb::handle source_line) {
    return condition_check(self, {Kind::List, elt, nb::handle()}, conditions,
                           remaining_generators, result_target, parent, source_line);
}

// Sets share `condition_check` with the other kinds although their loops differ. The kind in the
// Element sends the clauses after the conditions back to the set loop builder.
nb::object build_set_condition_check(nb::handle self, nb::handle conditions,
                                     nb::handle remaining_generators, nb::handle elt,
                                     nb::handle result_target, nb::handle parent,
                                     nb::handle source_line) {
    return condition_check(self, {Kind::Set, elt, nb::handle()}, conditions,
                           remaining_generators, result_target, parent, source_line);
}

// The value is only carried along here; the conditions decide whether the key and value are
// evaluated at all, because both are stored inside the innermost `if`.
nb::object build_dict_condition_check(nb::handle self, nb::handle conditions,
                                      nb::handle remaining_generators, nb::handle key,
                                      nb::handle value, nb::handle result_target,
                                      nb::handle parent, nb::handle source_line) {
    return condition_check(self, {Kind::Dict, key, value}, conditions, remaining_generators,
                           result_target, parent, source_line);
}

}  // namespace suspend_split
