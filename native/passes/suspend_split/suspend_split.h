// Private header of the await-lowering pass: interned names, host class
// handles, the helpers the .cpp files share, and the C++ functions behind the
// methods of SuspendSplitPass (one per method, named without the underscore).
#pragma once

#include "common/identity_set.h"
#include "common/tarn_common.h"

#include <utility>
#include <vector>

namespace suspend_split {
namespace nb = nanobind;

// Attribute and method names used on the hot paths.
#define SUSPEND_SPLIT_NAMES(X)                                                  \
    X(parent) X(source_line) X(body) X(statements) X(is_async)                 \
    X(invalidate_symbol_cache) X(get_child_nodes) X(get_target_expr)           \
    X(config) X(_current_function) X(_temp_var_counters)                       \
    X(_in_try_block_depth) X(_fallback_counter) X(_function_facts)             \
    X(_detached_parts)                                                         \
    X(_raise_passing_try_depth)                                                \
    X(lookup_symbol) X(asname) X(_module_binds_iter_next)                      \
    X(value) X(left) X(right) X(operand) X(func) X(args) X(values) X(op)       \
    X(comparators) X(test) X(orelse) X(elements) X(keys) X(id) X(attr)         \
    X(slice) X(lower) X(upper) X(step) X(target_exprs) X(annotation)           \
    X(is_tuple_unpacking) X(expr) X(then_body) X(else_body)                    \
    X(extension_params)                                                        \
    X(_transform_async_functions) X(_has_await_in_statements)                  \
    X(_transform_function_body) X(_generate_temp_var)                          \
    X(_transform_statement) X(_transform_assignment) X(_transform_return)      \
    X(_transform_expr_stmt) X(_is_simple_expr) X(_may_raise_exception)         \
    X(_extract_await_expressions) X(_extract_await_stmt)                       \
    X(_split_expression_in_return) X(_split_expression_in_expr_stmt)           \
    X(_split_expression_in_assignment) X(_transform_tuple_unpacking_with_await) \
    X(_needs_short_circuit_transform) X(_split_with_short_circuit)             \
    X(_split_boolop_with_short_circuit) X(_split_conditional_with_short_circuit) \
    X(_create_conditional_assignment) X(_create_branch_assignment)             \
    X(_create_short_circuit_if) X(_clone_name) X(_create_name_ref)             \
    X(_create_simple_assignment) X(_create_assignment_with_await)              \
    X(_create_temp_assignment)                                                 \
    X(var) X(iter_expr) X(iter) X(ifs) X(generators) X(elt) X(key) X(handlers) \
    X(finalbody) X(start) X(end) X(ops) X(params) X(name) X(names) X(target)   \
    X(set_extension_param) X(promote_to_state_var)                             \
    X(_transform_while_body) X(_transform_for_range_body) X(_transform_if_body) \
    X(_transform_if_with_await_in_test) X(_transform_while_with_await_in_test) \
    X(_transform_try_except) X(_transform_if_in_try) X(_transform_while_in_try) \
    X(_transform_for_range_in_try) X(_transform_for_each)                      \
    X(_extract_var_names_from_target) X(_var_used_in_expr)                     \
    X(_transform_comprehension_assignment) X(_transform_list_comp_to_for_loop) \
    X(_transform_set_comp_to_for_loop) X(_transform_dict_comp_to_for_loop)     \
    X(_build_comprehension_loop_body) X(_build_dict_comp_loop_body)            \
    X(_build_set_comp_loop_body) X(_build_condition_check)                     \
    X(_build_set_condition_check) X(_build_dict_condition_check)               \
    X(_build_element_append) X(_build_element_add) X(_build_dict_element_set)  \
    X(_transform_literal_assignment) X(_transform_list_literal_assignment)     \
    X(_transform_set_literal_assignment) X(_transform_dict_literal_assignment) \
    X(_transform_tuple_literal_assignment)

TARN_DECLARE_NAMES(Names, names, SUSPEND_SPLIT_NAMES)

// Host classes and the await detector, resolved once when the module loads
// and deliberately never released (like the interned names). A class that a
// host may lack (the optional ones below) is null and matches nothing.
struct Host {
    PyObject *BasePass, *IRNode, *IRExpr, *IRFunctionNode, *IRMethodNode;
    PyObject *IRAwait, *IRName, *IRConstant;
    PyObject *IRBinOp, *IRBoolOp, *IRCompare, *IRUnaryOp, *IRConditional;
    PyObject *IRCall, *IRAttribute, *IRSubscript;
    PyObject *IRAssign, *IRStmtBlock, *IRReturn, *IRExprStmt;
    PyObject *IRIf, *IRWhile, *IRForRange, *IRForEach, *IRTryExcept, *IRBreak;
    PyObject *IRListComp, *IRSetComp, *IRDictComp;
    PyObject *IRList, *IRDict, *IRSet, *IRTuple;
    // Optional: looked up in tarn.ir.expressions, null when absent.
    PyObject *IRStarred, *IRSlice, *IRNamedExpr, *IRYield, *IRYieldFrom, *IRLambda;
    // Optional: looked up in tarn.ir.statements, null when absent.
    PyObject *IRAsyncForEach, *IRContinue, *IRGlobal, *IRNonlocal, *IRImportFrom;
    // Optional: looked up in tarn.ir.declarations, null when absent.
    PyObject *IRClassNode;
    PyObject *contains_await;
};

Host &host();

// ---- small helpers over the object protocol --------------------------------

inline bool is_a(nb::handle obj, PyObject *cls) {
    return cls && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls));
}

inline nb::handle as_handle(nb::handle h) { return h; }
inline nb::handle as_handle(bool b) { return b ? Py_True : Py_False; }

// self.<name>(args...), looked up on the object so a subclass or a test can
// replace any method.
template <typename... Args>
nb::object call(nb::handle self, PyObject *name, const Args &...args) {
    PyObject *argv[] = {self.ptr(), as_handle(args).ptr()...};
    PyObject *result = PyObject_VectorcallMethod(name, argv, sizeof...(Args) + 1, nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// ---- the methods calling one another ------------------------------------------

// While `run` works for a pass object whose class and instance leave every
// method as the module built it, the methods call one another as C++
// functions. Otherwise (a subclass or the object itself replaces one), and
// outside `run`, they call through the object, so that a replacement is seen.
// Decided once per run: what the methods are cannot change without the
// program's own code running, and the host's IR code has no hold of the pass.
class DirectCalls {
public:
    explicit DirectCalls(nb::handle self);
    ~DirectCalls() { current_ = previous_; }
    DirectCalls(const DirectCalls &) = delete;
    DirectCalls &operator=(const DirectCalls &) = delete;

    // Does `self` call its own methods as C++ functions just now?
    static bool active(nb::handle self) {
        return current_ && current_->direct_ && current_->self_ == self.ptr();
    }

    // The nodes that the detector has found free of awaits in this run, while
    // `self` calls its own methods as C++ functions (else null).
    static tarn::IdentitySet *await_free(nb::handle self) {
        return active(self) ? &current_->await_free_ : nullptr;
    }

    // The loops that the for-each lowering built, in the rewrite of a body
    // under way, from loops whose bodies were found to hold an await. A
    // rewrite keeps every await of a statement within the statements it hands
    // back for it, so each such loop holds one when the body is checked again.
    // Kept only while `self` calls its own methods as C++ functions.
    static void add_lowered_loop(nb::handle self, nb::handle loop) {
        if (active(self)) current_->lowered_loops_.push_back(nb::borrow(loop));
    }
    static bool is_lowered_loop(nb::handle self, nb::handle stmt) {
        if (!active(self)) return false;
        for (const nb::object &loop : current_->lowered_loops_)
            if (loop.is(stmt)) return true;
        return false;
    }
    static void forget_lowered_loops(nb::handle self) {
        if (active(self)) current_->lowered_loops_.clear();
    }

private:
    PyObject *self_;
    bool direct_;
    DirectCalls *previous_;
    tarn::IdentitySet await_free_;
    std::vector<nb::object> lowered_loops_;
    static inline thread_local DirectCalls *current_ = nullptr;
};

// Remembers the methods of the class as the module built it (at load), for
// as long as `module` lives.
void remember_methods(nb::handle module, nb::handle cls);

// A method of the pass: its name, for a call through the object, and the C++
// function behind it.
template <typename Fn>
struct Method {
    PyObject *name;
    Fn fn;
};
#define METHOD(fn) (::suspend_split::Method<decltype(&fn)>{::suspend_split::names()._##fn, &fn})

// self.<method>(args...), as C++ or through the object (see DirectCalls).
template <typename Fn, typename... Args>
nb::object self_call(nb::handle self, const Method<Fn> &method, const Args &...args) {
    if (DirectCalls::active(self)) return method.fn(self, as_handle(args)...);
    return call(self, method.name, args...);
}

// self.<method>(stmt) for a rewrite that can be told `known`, a part of `stmt`
// just found to hold an await that nothing has changed since, so that the
// detector is not asked about it again: `with_known(self, stmt, known)` where
// the methods call one another as C++ functions, else the method through the
// object, which is told nothing.
template <typename Fn, typename WithKnown>
nb::object self_call_knowing(nb::handle self, const Method<Fn> &method, WithKnown with_known,
                             nb::handle stmt, nb::handle known) {
    if (DirectCalls::active(self)) return with_known(self, stmt, known);
    return call(self, method.name, stmt);
}

// contains_await(node), taken by truth value.
inline bool ask_detector(nb::handle node) {
    PyObject *result = PyObject_CallOneArg(host().contains_await, node.ptr());
    if (!result) throw nb::python_error();
    nb::object owned = nb::steal(result);
    return tarn::truthy(owned);
}

// contains_await(node) asked for `self`. An await holds one by definition.
// A node that the detector found free of awaits stays so for the rest of the
// run: no rewrite moves an await into a subtree that holds none (awaits only
// move into nodes the rewrites build), so the answer is kept and the detector
// is not asked about that node again. Only where the methods are the pass's
// own, which keep to that rule.
inline bool contains_await(nb::handle self, nb::handle node) {
    tarn::IdentitySet *await_free = DirectCalls::await_free(self);
    if (!await_free || !is_a(node, host().IRNode)) return ask_detector(node);
    if (is_a(node, host().IRAwait)) return true;
    if (await_free->contains(node)) return false;
    if (ask_detector(node)) return true;
    await_free->first_visit(node);
    return false;
}

// Records that `part`, just read from an attribute of `holder`, is free of
// awaits when `holder` is known to be: a part of a subtree is in it.
inline void inherit_await_free(nb::handle self, nb::handle holder, nb::handle part) {
    tarn::IdentitySet *await_free = DirectCalls::await_free(self);
    if (await_free && is_a(part, host().IRNode) && await_free->contains(holder))
        await_free->first_visit(part);
}

// contains_await(part) for `part`, just read from an attribute of `holder`.
inline bool contains_await_in(nb::handle self, nb::handle holder, nb::handle part) {
    inherit_await_free(self, holder, part);
    return contains_await(self, part);
}

inline nb::object get(nb::handle obj, PyObject *name) { return tarn::get(obj, name); }
inline void set(nb::handle obj, PyObject *name, nb::handle value) { tarn::set(obj, name, value); }

// A new node of a host class, constructed with no argument.
inline nb::object make(PyObject *cls) { return tarn::construct(cls); }

// A new IRName built bare and given its `id` afterwards.
inline nb::object make_name(nb::handle id) {
    nb::object name = make(host().IRName);
    set(name, names().id, id);
    return name;
}

inline nb::list list_of(nb::handle item) {
    nb::list result;
    result.append(item);
    return result;
}

// A new list holding the items of any sequence, in order.
inline nb::list to_list(nb::handle seq) {
    PyObject *result = PySequence_List(seq.ptr());
    if (!result) throw nb::python_error();
    return nb::steal<nb::list>(result);
}

// Appends every item of `items` (any iterable) to `target`.
inline void extend(nb::list &target, nb::handle items) {
    nb::object iterator = nb::steal(PyObject_GetIter(items.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        nb::object owned = nb::steal(item);
        target.append(owned);
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// Splits a pair returned by a method into its two parts.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair, const char *what);

// self._extract_await_expressions(expr): (the new expression, the temporaries).
std::pair<nb::object, nb::object> extract(nb::handle self, nb::handle expr);

// A statement list handed back by a rewrite must be a list or None.
void check_result(nb::handle result, const char *what);

// Is `number` greater than 0?
bool is_positive(nb::handle number);

// Would a raise at the statement being rewritten run code of the function
// afterwards: a handler, a finally block or the code after a try statement?
// Counted by the try depth, less the try statements that such a raise passes
// without running any of their code (the field `_raise_passing_try_depth`,
// absent until a try statement is rewritten: a raise from a finally block,
// or from a handler or else block when there is no finally block).
bool raise_is_seen(nb::handle self);

// A dispatcher result spliced into `into`: the statements of a list in order,
// any other value as one statement. None is refused, naming `stmt`: it would
// become a statement of the block.
void splice(nb::list &into, nb::handle result, nb::handle stmt);

// The block rewrite: every statement of holder.<attr> through
// `_transform_statement`, the new list assigned once at the end. An absent
// block, or one without statements, stays untouched.
void rewrite_block(nb::handle self, nb::handle holder, PyObject *attr);

// A new IRConstant(value=value).
nb::object make_constant(nb::handle value);

// `if not <operand>:` holding `then_body`; the caller sets its parent and line.
nb::object if_not(nb::handle operand, nb::handle then_body);

// A `source_line` argument: None or an int; another number is converted to an
// int, anything else is refused with TypeError.
nb::object line_arg(nb::handle source_line);

// node.source_line = line, unless line is None.
void set_line(nb::handle node, nb::handle line);

// The `else_body` of a loop, or None where the host's loop has none.
nb::object loop_else(nb::handle loop);

// Does the block hold a break or continue outside any loop of its own? Moved
// into a new loop, such a statement would bind to that loop instead.
bool has_loose_jump(nb::handle block);

// Are the names that the clause targets of `comp` bind used nowhere else in
// the current function? A lowered comprehension binds them in the function's
// scope, where Python keeps them private to the comprehension.
bool comprehension_names_are_private(nb::handle self, nb::handle comp);

// A function, a method or a lambda: a scope of its own.
bool is_function_or_lambda(nb::handle node);

// Do the clause targets of `comp` bind `iter` or `next`?
bool binds_iter_or_next(nb::handle comp);

// Renames the variables that the clauses of `comp` bind to fresh temporaries,
// wherever the comprehension sees them, so that its loops bind nothing of the
// program's. False, with nothing renamed, when a function or lambda inside it
// has a parameter of such a name.
bool rename_clause_variables(nb::handle self, nb::handle comp);

// The iterator loop of the for-each and comprehension lowerings:
//     iter_var = <iter_value>
//     while True:
//         item_var = next(iter_var, iter_var)
//         if item_var is iter_var:
//             break                      (exit_body: the else block goes here)
//         <target> = item_var            (bind_assign; unpacks a tuple target)
//     iter_var = None                    (release: after the loop)
//     item_var = None
// The iterator itself is the sentinel, so falsy items do not end the loop.
// The release lets go of the iterator and the last item where Python's own
// loop does, on leaving the loop normally or by break.
struct IteratorLoop {
    nb::object iter_assign, while_stmt, loop_body, exit_body, bind_assign;
    nb::list loop_stmts, release;
};

// `parent` holds iter_assign, while_stmt and the release; `target` is moved into
// bind_assign. `line` goes onto every new statement: always when
// `line_always`, otherwise only when it is not None.
IteratorLoop build_iterator_loop(nb::handle call_cls, nb::handle iter_var, nb::handle item_var,
                                 nb::handle iter_value, nb::handle target, nb::handle parent,
                                 nb::handle line, bool line_always);

// The comprehension and literal lowerings build into a temporary:
// a new empty IRList, IRSet or IRDict (`class_name`, resolved on each call)...
nb::object empty_container(const char *class_name, nb::handle parent);
// ...assigned to a copy of `target` by a new assignment under `parent`...
nb::object init_assignment(nb::handle self, nb::handle target, nb::handle container,
                           nb::handle parent, nb::handle line);
// ...and `stmt`, the source assignment, ends the statements as
// `<its target> = temp_var`, keeping its annotation and line.
void finish_with(nb::handle stmt, nb::handle temp_var, nb::list &new_stmts);

// ---- facts about the current function (facts.cpp) ---------------------------

// Gathered once per function by one walk over it, as the program wrote it.
struct FunctionFacts {
    nb::object taken;          // set: the `__await_temp_<n>` names it already uses
    nb::object declared;       // set: the names it declares global or nonlocal
    nb::object closure_names;  // set: the names its nested functions and lambdas mention
    bool shadows_iter_next;    // `iter` or `next` seen from it is bound by the program
};

// The facts of `_current_function` (all empty when there is none).
FunctionFacts function_facts(nb::handle self);
// Drops the kept facts, so a function met again is walked afresh.
void forget_function_facts(nb::handle self);
// Keeps `node`, a part of the current function as the program wrote it that a
// rewrite is taking out of the function's tree for a while, for the walk that
// gathers the facts, when that walk has not run yet: a name used only there
// must count as used.
void keep_for_facts(nb::handle self, nb::handle node);
// Asks, before any rewrite, whether the module binds `iter` or `next` (a star
// import counts as binding both); None (for no module) makes every function
// ask for itself.
void learn_module_scope(nb::handle self, nb::handle ir_module);
// Is `text` a name of the form the temporaries take?
bool is_temp_name(nb::handle text);
bool in_set(nb::handle set_obj, nb::handle item);

// ---- predicates shared by extraction and the splitters ---------------------

// Would extraction reach and move an await somewhere in `node`?
bool moves_await(nb::handle node);
// Does evaluating `node` possibly do something an await could observe or
// reorder (a call, an attribute access, a subscript, an await, a yield, :=)?
bool has_side_effects(nb::handle node);
// While one lives (the outermost of nested ones), answers of
// `has_side_effects` that a node is free of side effects are kept.
class PureNodesScope {
public:
    PureNodesScope();
    ~PureNodesScope();
    PureNodesScope(const PureNodesScope &) = delete;
    PureNodesScope &operator=(const PureNodesScope &) = delete;

private:
    bool owner_;
};
// Can the assignment target `node` be read again without side effects?
bool is_rereadable_target(nb::handle node);
// Does an operand of the and/or chain after the first read a name of `target`?
// The chain's lowering stores the first operand in the target before those run.
bool reads_target_after_first(nb::handle target, nb::handle boolop);

// ---- the methods of SuspendSplitPass ----------------------------------------

// driver.cpp
void init(nb::handle self, nb::handle config);
nb::object run(nb::handle self, nb::handle ir_module, nb::handle context);
nb::object transform_async_functions(nb::handle self, nb::handle node);
nb::object has_await_in_statements(nb::handle self, nb::handle statements);
nb::object transform_function_body(nb::handle self, nb::handle func_node);
nb::object generate_temp_var(nb::handle self, nb::handle func_node);

// dispatch.cpp
nb::object transform_statement(nb::handle self, nb::handle stmt);
nb::object transform_assignment(nb::handle self, nb::handle stmt);
// _transform_assignment, told that `known_value` (or a null handle) holds an
// await: the assignment's value, when it is that node, is not asked about.
nb::object rewrite_assignment(nb::handle self, nb::handle stmt, nb::handle known_value);
nb::object transform_return(nb::handle self, nb::handle stmt);
nb::object transform_expr_stmt(nb::handle self, nb::handle stmt);

// predicates.cpp
nb::object is_simple_expr(nb::handle self, nb::handle expr);
nb::object may_raise_exception(nb::handle self, nb::handle expr);

// extraction.cpp
nb::object extract_await_expressions(nb::handle self, nb::handle expr);
nb::object extract_await_stmt(nb::handle self, nb::handle expr, nb::handle temp_stmts);

// splitters.cpp: statement splitters
nb::object split_expression_in_return(nb::handle self, nb::handle stmt);
nb::object split_expression_in_expr_stmt(nb::handle self, nb::handle stmt);
nb::object split_expression_in_assignment(nb::handle self, nb::handle stmt);
// _split_expression_in_assignment, told as `rewrite_assignment` is.
nb::object split_assignment(nb::handle self, nb::handle stmt, nb::handle known_value);
nb::object transform_tuple_unpacking_with_await(nb::handle self, nb::handle stmt);

// splitters.cpp: short-circuit lowering
nb::object needs_short_circuit_transform(nb::handle self, nb::handle expr);
nb::object split_with_short_circuit(nb::handle self, nb::handle target, nb::handle expr,
                                    nb::handle parent);
nb::object split_boolop_with_short_circuit(nb::handle self, nb::handle target,
                                           nb::handle boolop, nb::handle parent);
nb::object split_conditional_with_short_circuit(nb::handle self, nb::handle target,
                                                nb::handle cond_expr, nb::handle parent);
nb::object create_conditional_assignment(nb::handle self, nb::handle target, nb::handle value,
                                         nb::handle is_and, nb::handle parent);
nb::object create_branch_assignment(nb::handle self, nb::handle target, nb::handle value,
                                    nb::handle parent);
nb::object create_short_circuit_if(nb::handle self, nb::handle target, nb::handle first_value,
                                   nb::handle second_value, nb::handle is_and,
                                   nb::handle parent);

// builders.cpp
nb::object clone_name(nb::handle self, nb::handle name);
nb::object create_name_ref(nb::handle self, nb::handle name);
nb::object create_simple_assignment(nb::handle self, nb::handle target, nb::handle value,
                                    nb::handle parent);
nb::object create_assignment_with_await(nb::handle self, nb::handle target, nb::handle value,
                                        nb::handle parent);
nb::object create_temp_assignment(nb::handle self, nb::handle temp_var, nb::handle value,
                                  nb::handle parent);

// control_flow.cpp: blocks and awaits in if and while tests
nb::object transform_while_body(nb::handle self, nb::handle stmt);
nb::object transform_for_range_body(nb::handle self, nb::handle stmt);
nb::object transform_if_body(nb::handle self, nb::handle stmt);
nb::object transform_if_with_await_in_test(nb::handle self, nb::handle stmt);
nb::object transform_while_with_await_in_test(nb::handle self, nb::handle stmt);
// The two above, told that `known_test` (or a null handle) holds an await: the
// test, when it is that node and is moved whole, is not asked about again.
nb::object rewrite_if_with_await_in_test(nb::handle self, nb::handle stmt,
                                         nb::handle known_test);
nb::object rewrite_while_with_await_in_test(nb::handle self, nb::handle stmt,
                                            nb::handle known_test);

// try_blocks.cpp: try statements and control flow inside them
nb::object transform_try_except(nb::handle self, nb::handle stmt);
nb::object transform_if_in_try(nb::handle self, nb::handle stmt);
nb::object transform_while_in_try(nb::handle self, nb::handle stmt);
nb::object transform_for_range_in_try(nb::handle self, nb::handle stmt);

// for_each.cpp
nb::object transform_for_each(nb::handle self, nb::handle stmt);

// names.cpp
nb::object extract_var_names_from_target(nb::handle self, nb::handle target);
nb::object var_used_in_expr(nb::handle self, nb::handle var_name, nb::handle expr,
                            nb::handle visited);

// comprehensions.cpp: the entry and the empty containers
nb::object transform_comprehension_assignment(nb::handle self, nb::handle stmt);
nb::object transform_list_comp_to_for_loop(nb::handle self, nb::handle target,
                                           nb::handle list_comp, nb::handle parent);
nb::object transform_dict_comp_to_for_loop(nb::handle self, nb::handle target,
                                           nb::handle dict_comp, nb::handle parent);
nb::object transform_set_comp_to_for_loop(nb::handle self, nb::handle target,
                                          nb::handle set_comp, nb::handle parent);

// comprehensions.cpp: the loops of each kind, condition chains
nb::object build_set_comp_loop_body(nb::handle self, nb::handle generators, nb::handle elt,
                                    nb::handle result_target, nb::handle parent,
                                    nb::handle source_line);
nb::object build_comprehension_loop_body(nb::handle self, nb::handle generators, nb::handle elt,
                                         nb::handle result_target, nb::handle parent,
                                         nb::handle source_line);
nb::object build_dict_comp_loop_body(nb::handle self, nb::handle generators, nb::handle key,
                                     nb::handle value, nb::handle result_target,
                                     nb::handle parent, nb::handle source_line);
nb::object build_condition_check(nb::handle self, nb::handle conditions,
                                 nb::handle remaining_generators, nb::handle elt,
                                 nb::handle result_target, nb::handle parent,
                                 nb::handle source_line);
nb::object build_set_condition_check(nb::handle self, nb::handle conditions,
                                     nb::handle remaining_generators, nb::handle elt,
                                     nb::handle result_target, nb::handle parent,
                                     nb::handle source_line);
nb::object build_dict_condition_check(nb::handle self, nb::handle conditions,
                                      nb::handle remaining_generators, nb::handle key,
                                      nb::handle value, nb::handle result_target,
                                      nb::handle parent, nb::handle source_line);

// literals.cpp: element statements
nb::object build_element_append(nb::handle self, nb::handle elt, nb::handle result_target,
                                nb::handle parent, nb::handle source_line);
nb::object build_element_add(nb::handle self, nb::handle elt, nb::handle result_target,
                             nb::handle parent, nb::handle source_line);
nb::object build_dict_element_set(nb::handle self, nb::handle key, nb::handle value,
                                  nb::handle result_target, nb::handle parent,
                                  nb::handle source_line);

// literals.cpp: the displays
nb::object transform_literal_assignment(nb::handle self, nb::handle stmt);
nb::object transform_list_literal_assignment(nb::handle self, nb::handle target,
                                             nb::handle list_literal, nb::handle parent,
                                             nb::handle annotation);
nb::object transform_set_literal_assignment(nb::handle self, nb::handle target,
                                            nb::handle set_literal, nb::handle parent,
                                            nb::handle annotation);
nb::object transform_dict_literal_assignment(nb::handle self, nb::handle target,
                                             nb::handle dict_literal, nb::handle parent,
                                             nb::handle annotation);
nb::object transform_tuple_literal_assignment(nb::handle self, nb::handle target,
                                              nb::handle tuple_literal, nb::handle parent,
                                              nb::handle annotation);

// self._generate_temp_var(): the next temporary name.
inline nb::object new_temp_var(nb::handle self) {
    if (DirectCalls::active(self)) return generate_temp_var(self, nb::none());
    return call(self, names()._generate_temp_var);
}

}  // namespace suspend_split
