// Private header of the await-lowering pass: interned names, host class
// handles, the helpers the .cpp files share, and the C++ functions behind the
// methods of SuspendSplitPass (one per method, named without the underscore).
#pragma once

#include "common/tarn_common.h"

#include <utility>

namespace suspend_split {
namespace nb = nanobind;

// Attribute and method names used on the hot paths.
#define SUSPEND_SPLIT_NAMES(X)                                                  \
    X(parent) X(source_line) X(body) X(statements) X(is_async)                 \
    X(invalidate_symbol_cache) X(get_child_nodes) X(get_target_expr)           \
    X(config) X(_current_function) X(_temp_var_counters)                       \
    X(_in_try_block_depth) X(_fallback_counter)                                \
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
    X(_create_temp_assignment)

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
    PyObject *IRIf;
    PyObject *IRListComp, *IRSetComp, *IRDictComp;
    PyObject *IRList, *IRDict, *IRSet, *IRTuple;
    // Optional: looked up in tarn.ir.expressions, null when absent.
    PyObject *IRStarred, *IRSlice, *IRNamedExpr, *IRYield, *IRYieldFrom;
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

// contains_await(node), taken by truth value.
inline bool contains_await(nb::handle node) {
    PyObject *result = PyObject_CallOneArg(host().contains_await, node.ptr());
    if (!result) throw nb::python_error();
    nb::object owned = nb::steal(result);
    return tarn::truthy(owned);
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

// ---- predicates shared by extraction and the splitters ---------------------

// Would extraction reach and move an await somewhere in `node`?
bool moves_await(nb::handle node);
// Does evaluating `node` possibly do something an await could observe or
// reorder (a call, an attribute access, a subscript, an await, a yield, :=)?
bool has_side_effects(nb::handle node);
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

}  // namespace suspend_split
