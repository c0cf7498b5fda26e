// Private header of tarn.passes.arg_usage: the interned names, the host classes
// and the functions that the parameter usage pass and its usage record share
// across their source files.
#pragma once

#include "common/tarn_common.h"

namespace arg_usage {
namespace nb = nanobind;

// Attribute, method and key names used on the walk.
#define ARG_USAGE_NAMES(X)                                                             \
    /* pass fields and methods */                                                      \
    X(config) X(current_function_params) X(parameter_usage) X(current_module)           \
    X(_mutable_container_params)                                                       \
    X(visit_module) X(visit_node) X(visit_function) X(visit_statement_block)           \
    X(visit_statement) X(visit_return) X(visit_assign) X(visit_aug_assign)             \
    X(visit_control_flow) X(visit_expression) X(visit_name) X(visit_call)              \
    X(visit_method_call) X(visit_attribute) X(_extract_param_name)                     \
    X(_is_mutating_method_from_config)                                                 \
    /* usage record fields and methods */                                              \
    X(param_name) X(is_read) X(is_modified) X(is_mutated) X(read_count)                \
    X(modification_count) X(get_cpp_parameter_type) X(_get_pass_by_from_config)       \
    X(_apply_pass_by_strategy) X(_is_definitely_simple_type)                           \
    X(_is_definitely_complex_type)                                                     \
    /* host members */                                                                 \
    X(get_child_nodes) X(params) X(name) X(body) X(statements) X(extension_params)     \
    X(get) X(items) X(get_extension_param) X(lookup_symbol) X(template_params)         \
    X(pass_by) X(get_target_exprs) X(expr) X(value) X(target) X(test) X(var)           \
    X(then_body) X(else_body) X(iter_expr) X(start) X(end) X(step) X(func) X(args)     \
    X(keywords) X(attr) X(id) X(context_expr) X(optional_vars) X(targets) X(TYPE_PARAM)           \
    X(symbol_kinds)                                                                    \
    /* keys and texts */                                                               \
    X(cpp_type) X(optimized_cpp_type) X(usage_stats) X(inferred_type) X(methods)       \
    X(mutating) X(is_mutating) X(BUILTIN_CONFIG) X(ParameterUsageInfo)

TARN_DECLARE_NAMES(Names, names, ARG_USAGE_NAMES)

// Host classes and objects, resolved once when the module is loaded and
// deliberately never released (like the interned names). The optional classes
// are null when the host does not define them.
struct Host {
    PyObject *IRNode, *IRExpr, *IRFunctionNode, *IRStmtBlock;
    PyObject *IRAssign, *IRAugAssign, *IRExprStmt, *IRReturn;
    PyObject *IRForEach, *IRForRange, *IRIf, *IRWhile;
    PyObject *IRName, *IRCall, *IRAttribute, *IRSubscript;
    PyObject *IRAsyncForEach, *IRWithItem, *IRNamedExpr, *IRDelete;  // optional
    PyObject *BasePass, *POST_ANALYSIS, *SymbolKind, *Mapping;
    PyObject *symbol_kinds_kwnames;  // ("symbol_kinds",)
    PyObject *auto_text, *one;       // "auto", 1
};

// Resolves the host classes; called once from the module initialiser.
void load_host();
const Host &host();

inline bool is_a(nb::handle obj, PyObject *cls) {
    return cls && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls));
}

// ---- ParameterUsageInfo (usage_record.cpp) --------------------------------
void record_init(nb::handle self, nb::handle param_name);
nb::object get_cpp_parameter_type(nb::handle self, nb::handle base_cpp_type,
                                  nb::handle param_node, nb::handle ir_module);
nb::object get_pass_by_from_config(nb::handle self, nb::handle param_node,
                                   nb::handle ir_module);
nb::object apply_pass_by_strategy(nb::handle self, nb::handle cpp_type, nb::handle strategy);
bool is_definitely_simple_type(nb::handle self, nb::handle cpp_type);
bool is_definitely_complex_type(nb::handle self, nb::handle cpp_type);

// ---- ArgUsagePass: driver and statements (visitors.cpp) -------------------
void pass_init(nb::handle self, nb::handle config);
nb::object run(nb::handle self, nb::handle ir_module, nb::handle context);
void visit_module(nb::handle self, nb::handle module);
void visit_node(nb::handle self, nb::handle node);
void visit_function(nb::handle self, nb::handle func_node);
void visit_statement_block(nb::handle self, nb::handle stmt_block);
void visit_statement(nb::handle self, nb::handle stmt);
void visit_return(nb::handle self, nb::handle return_stmt);
void visit_assign(nb::handle self, nb::handle assign);
void visit_aug_assign(nb::handle self, nb::handle aug_assign);
void visit_control_flow(nb::handle self, nb::handle stmt);

// ---- ArgUsagePass: expressions (expressions.cpp) --------------------------
void visit_expression(nb::handle self, nb::handle expr);
void visit_name(nb::handle self, nb::handle name);
void visit_call(nb::handle self, nb::handle call);
void visit_method_call(nb::handle self, nb::handle call);
void visit_attribute(nb::handle self, nb::handle attr);
nb::object extract_param_name(nb::handle self, nb::handle target);

// ---- ArgUsagePass: mutating-method rule (mutating_rule.cpp) ---------------
nb::object is_mutating_method_from_config(nb::handle self, nb::handle method_name);

// ---- Usage events and store targets (expressions.cpp) ---------------------
enum class Event {
    NameRead,             // the parameter's value is read
    Reassignment,         // the name is bound to a new value
    ReadAndReassignment,  // `p op= v` on an immutable value
    MethodCall,           // a method is called on the parameter's plain name
    Mutation,             // the object is changed in place
    ReadAndMutation,      // `p[i] op= v`, `p.x op= v`, `p op= v` on a mutable container
};

// Applies `event` to the record `self.parameter_usage[name]`.
void apply_event(nb::handle self, nb::handle name, Event event);

// True when `name` is in `self.current_function_params`.
bool is_param(nb::handle self, nb::handle name);

// True when `name` is a parameter whose inferred type is a mutable container.
bool is_mutable_container_param(nb::handle self, nb::handle name);

// For an attribute or subscript chain (`p.a[i].b`) rooted at a parameter's
// plain name, that name; otherwise a null object.
nb::object chain_root_param(nb::handle self, nb::handle node);

// The events of a plain store into `target`: a parameter name bound (also
// inside tuple, list and starred targets) is reassigned, and a parameter
// reached through an attribute or subscript chain is mutated.
void bind_target(nb::handle self, nb::handle target);

// A tuple copy of a sequence, so that a loop over it holds its own references
// whatever the callees do to the original list.
inline nb::object snapshot(nb::handle sequence) {
    PyObject *items = PySequence_Tuple(sequence.ptr());
    if (!items) throw nb::python_error();
    return nb::steal(items);
}

// Calls `self.<method>(arg)` and drops the result.
inline void call_self(nb::handle self, PyObject *method, nb::handle arg) {
    tarn::call_method(self, method, arg);
}

}  // namespace arg_usage
