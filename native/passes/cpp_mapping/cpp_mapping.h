// Private header of tarn.passes.cpp_mapping: the interned names and texts, the
// host objects bound at load, the small helpers over extension parameters and
// the functions that the source files of the C++ type mapping pass share.
#pragma once

#include "common/tarn_common.h"

#include <cstring>
#include <string>
#include <string_view>

namespace cpp_mapping {
namespace nb = nanobind;

// Attribute, method and key names, each interned once.
#define CPP_MAPPING_NAMES(X)                                                            \
    /* pass fields and methods */                                                       \
    X(config) X(convertible_node_types) X(CONVERTIBLE_NODE_TYPES)                        \
    X(_postorder_convert) X(_process_iter_call_type) X(_should_convert_node)            \
    X(_convert_node_type) X(_convert_loop_var_types) X(_analyze_lambda_capture_strategy) \
    X(_fix_assignment_target_type) X(_mark_shared_ptr_variables)                        \
    X(_collect_shared_ptr_variables) X(_is_nested_function_of)                          \
    X(_mark_assignment_nodes_for_shared_ptr) X(_fix_stack_lambda_references)            \
    X(_determine_capture_strategy_with_dataflow) X(_determine_lambda_usage_mode)        \
    X(_analyze_nested_function_capture_strategy) X(_is_nested_function)                \
    X(_determine_nested_function_storage_mode) X(_get_containing_function)              \
    X(_convert_async_state_vars)                                                        \
    /* host members */                                                                  \
    X(get_child_nodes) X(node_type) X(get_func_name) X(args) X(walk) X(is_async)        \
    X(get_extension_param) X(set_extension_param) X(extension_params) X(items) X(get)   \
    X(value) X(body) X(orelse) X(left) X(right) X(func) X(id) X(name) X(nodes)          \
    X(get_registry) X(get_cpp_return_type) X(return_type) X(kind) X(require_include)    \
    X(require_includes) X(pass_by) X(any) X(get_target_expr) X(get_target_exprs)        \
    X(type_info) X(parent) X(params) X(usage_mode) X(functor_name) X(source_line)       \
    X(slice) X(elements) X(names) X(var) X(target) X(optional_vars) X(module_path)      \
    X(module_full_name) X(lookup_symbol) X(ir_node) X(expr) X(decorators) X(attr) X(arg)  \
    X(iter_expr) X(iter)                                                                \
    X(is_shared_ref) X(add) X(replace_existing) X(startswith) X(replace)                \
    X(TypeInfo) X(infer_type_traits) X(parse_type)                                      \
    /* extension parameter keys */                                                      \
    X(inferred_type) X(cpp_type) X(cpp_return_type) X(cpp_return_value_type)            \
    X(wrap_return_as_result) X(has_await_expressions) X(iter_arg_value_category)        \
    X(iter_member_type) X(async_state_vars) X(stack_lambda_vars) X(captured_var_types)  \
    X(captured_cpp_types) X(capture_strategies) X(col_offset) X(storage_mode)           \
    X(lambda_arg_index) X(async_then_callback) X(needs_shared_ptr) X(shared_ptr_vars)   \
    X(is_stack_lambda_ref)

TARN_DECLARE_NAMES(Names, names, CPP_MAPPING_NAMES)

// Texts compared with or written into the IR, interned once like the names.
#define CPP_MAPPING_TEXTS(X)                                                            \
    X(variant, "orin::variant") X(variants, "orin::variants")                           \
    X(future_variant, "orin::future<orin::variant>")                                    \
    X(variant_h, "<orin/variant.h>") X(array_h, "<orin/array.h>")                       \
    X(future_h, "<orin/future.h>") X(result_h, "<orin/result.h>")                       \
    X(lambda_h, "<halv/builtins/lambda.h>") X(void_, "void")                            \
    X(call, "call") X(iter, "iter") X(list, "list") X(dict, "dict")                     \
    X(binop, "binop") X(bin_op, "bin_op") X(subscript, "subscript")                     \
    X(conditional, "conditional") X(function, "function") X(future, "future")           \
    X(Future, "Future") X(Coroutine, "Coroutine") X(lvalue, "lvalue") X(rvalue, "rvalue") \
    X(const_ref, "const_ref") X(rvalue_ref, "rvalue_ref") X(value, "value")             \
    X(shared_ref, "shared_ref") X(rebound, "rebound") X(stack, "stack") X(heap, "heap") \
    X(cpp_lambda, "cpp_lambda") X(extension, "extension") X(empty, "")                  \
    X(slash, "/") X(dot, ".") X(dash, "-") X(underscore, "_")                         \
    X(sorted, "sorted") X(min, "min") X(max, "max") X(sort, "sort") X(key, "key")       \
    X(List, "List") X(loop_var_prefix, "loop_var_") X(type_suffix, "_type")

#define TARN_TEXT_FIELD(field, text) PyObject *field = nullptr;
#define TARN_TEXT_INIT(field, text)                        \
    field = PyUnicode_InternFromString(text);              \
    if (!field) throw nanobind::python_error();

struct Texts {
    CPP_MAPPING_TEXTS(TARN_TEXT_FIELD)
    Texts() { CPP_MAPPING_TEXTS(TARN_TEXT_INIT) }
};

inline Texts &texts() {
    static Texts *instance = new Texts();  // never freed, like the names
    return *instance;
}

// Host objects bound when the module is loaded (a missing one makes loading
// fail), deliberately never released. The TypeKind members are read once too.
struct Host {
    PyObject *IRNode, *IRModule, *IRFunctionNode, *IRMethodNode, *IRAssign, *IRReturn;
    PyObject *IRLambda, *IRCall, *IRConditional, *IRName, *IRBinOp, *IRSubscript;
    PyObject *IRList, *IRDict, *IRSet, *IRTuple;
    // Optional: null when the host has no such class.
    PyObject *IRSlice, *IRNonlocal, *IRStarred, *IRParameter, *IRAugAssign, *IRForEach;
    PyObject *IRForRange, *IRAsyncForEach, *IRWithItem, *IRNamedExpr, *IRComprehension;
    PyObject *IRGeneratorExp, *IRKeyword, *IRAttribute, *IRGlobal, *IRClassNode;
    PyObject *IRAwait, *IRYield, *IRYieldFrom;
    PyObject *TypeInfo, *TypeKind, *BasePass, *PassStage, *PassContext;
    PyObject *get_type_includes, *get_cpp_type;
    PyObject *POST_ANALYSIS;
    PyObject *ANY, *CALLABLE, *FUNCTION, *GENERIC, *NONE, *PROTOCOL, *TYPE_PARAM;
    PyObject *replace_kwnames;  // ("replace_existing",)
    PyObject *base_get_extension_param;  // IRNode's own reader
};

void load_host();
const Host &host();

inline bool is_a(nb::handle obj, PyObject *cls) {
    return cls && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls));
}

// ---- small helpers over the object protocol --------------------------------

// `a == b` through the objects' own comparison. Two plain texts (most of
// what the steps compare: kind texts, names, the interned texts above) are
// compared here, as the text type itself compares them; two interned texts
// are equal only when they are one object.
inline bool equals(nb::handle a, nb::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (x == y) return true;
    if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) {
        if (PyUnicode_CHECK_INTERNED(x) && PyUnicode_CHECK_INTERNED(y)) return false;
        Py_ssize_t length = PyUnicode_GET_LENGTH(x);
        if (length != PyUnicode_GET_LENGTH(y) || PyUnicode_KIND(x) != PyUnicode_KIND(y))
            return false;
        return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y),
                           static_cast<size_t>(length) * PyUnicode_KIND(x)) == 0;
    }
    int rv = PyObject_RichCompareBool(x, y, Py_EQ);
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

// `a != b` through the objects' own comparison.
inline bool differs(nb::handle a, nb::handle b) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (!result) throw nb::python_error();
    return tarn::truthy(nb::steal(result));
}

inline bool contains(nb::handle container, nb::handle item) {
    int rv = PySequence_Contains(container.ptr(), item.ptr());
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

inline nb::object concat(nb::handle left, nb::handle right) {
    PyObject *result = PyUnicode_Concat(left.ptr(), right.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

inline nb::object text_of(nb::handle obj) {
    PyObject *result = PyObject_Str(obj.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

inline nb::object call(nb::handle fn, nb::handle a, nb::handle b) {
    PyObject *args[] = {a.ptr(), b.ptr()};
    PyObject *result = PyObject_Vectorcall(fn.ptr(), args, 2, nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `obj.method(a, b)`.
inline nb::object call_method2(nb::handle obj, PyObject *method, nb::handle a, nb::handle b) {
    PyObject *args[] = {obj.ptr(), a.ptr(), b.ptr()};
    PyObject *result = PyObject_VectorcallMethod(method, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `self.<method>(args...)`: every step goes through the object, so a subclass
// or a test may replace one.
template <typename... Args>
nb::object call_self(nb::handle self, PyObject *method, Args... args) {
    PyObject *argv[] = {self.ptr(), nb::handle(args).ptr()...};
    PyObject *result = PyObject_VectorcallMethod(
        method, argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// A tuple copy of an iterable, so that a loop holds its own references.
inline nb::object snapshot(nb::handle iterable) {
    PyObject *items = PySequence_Tuple(iterable.ptr());
    if (!items) throw nb::python_error();
    return nb::steal(items);
}

// `obj[index]`, as the host's own indexing gives it.
inline nb::object item_at(nb::handle obj, Py_ssize_t index) {
    nb::object key = nb::steal(PyLong_FromSsize_t(index));
    if (!key.is_valid()) throw nb::python_error();
    PyObject *item = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!item) throw nb::python_error();
    return nb::steal(item);
}

using tarn::utf8;

// ---- extension parameters ---------------------------------------------------

// Reads of extension parameters. The platform lets the passes read the
// `extension_params` mapping itself, which saves a Python call of
// get_extension_param per read; a node whose class replaces the host's
// get_extension_param, or whose store is not a plain dict, is read through
// its method, so that what the host's own reader answers still holds.
nb::object ext_get(nb::handle node, nb::handle key, nb::handle fallback);

inline nb::object ext_get(nb::handle node, nb::handle key) { return ext_get(node, key, Py_None); }

// A plain store: the host's default decides about a key already present.
inline void ext_set(nb::handle node, nb::handle key, nb::handle value) {
    call_method2(node, names().set_extension_param, key, value);
}

// A store with replace_existing=True.
inline void ext_replace(nb::handle node, nb::handle key, nb::handle value) {
    PyObject *args[] = {node.ptr(), key.ptr(), value.ptr(), Py_True};
    PyObject *result = PyObject_VectorcallMethod(names().set_extension_param, args,
                                                 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 host().replace_kwnames);
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

// The store of a value made because the one found was false: when the key
// is present all the same (an empty or None value left by an earlier stage),
// the store replaces it, so the new value is not silently dropped.
void ext_set_fresh(nb::handle node, PyObject *key, nb::handle value);

// A member of an outside result (a TypeInfo): absent reads as None.
inline nb::object member(nb::handle obj, PyObject *name) { return tarn::probe(obj, name); }

// ---- shared between the steps ----------------------------------------------

// get_cpp_type(type_info, node) through the function bound at load.
nb::object cpp_type_of(nb::handle type_info, nb::handle node);

// The async result wrapping of a function's return type text (stores
// "cpp_return_value_type", registers the result header, stores
// "wrap_return_as_result" unless the function awaits); gives the wrapped text.
nb::object wrap_async_return(nb::handle func, nb::handle ir_module, nb::handle return_cpp_type);

// The functor names of closures.
nb::object lambda_functor_name(nb::handle lambda, nb::handle ir_module);
nb::object nested_functor_name(nb::handle func, nb::handle ir_module);

// ---- the methods, one C++ function each --------------------------------------

// Each step takes its caller (run_state.h), through which it calls the other
// steps; module.cpp binds the methods, which call the steps through the object.
struct Steps;

// walk.cpp
void pass_init(nb::handle self, nb::handle config);
nb::object run(nb::handle self, nb::handle ir_module, nb::handle context);
void postorder_convert(nb::handle self, nb::handle node, nb::handle ir_module);

// iter_typing.cpp
nb::object get_expression_value_category(nb::handle expr);
void process_iter_call_type(const Steps &s, nb::handle node, nb::handle ir_module);
void convert_loop_var_types(const Steps &s, nb::handle node, nb::handle ir_module);

// conversion.cpp
bool should_convert_node(const Steps &s, nb::handle node);
void convert_node_type(const Steps &s, nb::handle node, nb::handle ir_module);

// targets.cpp
void fix_assignment_target_type(const Steps &s, nb::handle node, nb::handle ir_module);
void convert_async_state_vars(const Steps &s, nb::handle func_node);
void fix_stack_lambda_references(const Steps &s, nb::handle node, nb::handle ir_module);

// capture.cpp
nb::object determine_capture_strategy(nb::handle self, nb::handle cpp_type, nb::handle type_info);
nb::object determine_capture_strategy_with_dataflow(const Steps &s, nb::handle cpp_type,
                                                    nb::handle type_info, nb::handle closure_usage,
                                                    nb::handle var_name, nb::handle node);
nb::object determine_capture_strategy_with_traits(nb::handle self, nb::handle cpp_type,
                                                  nb::handle type_info, nb::handle node);

// closures.cpp
void analyze_lambda_capture_strategy(const Steps &s, nb::handle node, nb::handle ir_module);
nb::object determine_lambda_usage_mode(const Steps &s, nb::handle node);
void analyze_nested_function_capture_strategy(const Steps &s, nb::handle node,
                                              nb::handle ir_module);
bool is_nested_function(const Steps &s, nb::handle func_node);
nb::object get_containing_function(const Steps &s, nb::handle node);

// storage.cpp
nb::object determine_nested_function_storage_mode(const Steps &s, nb::handle node,
                                                  nb::handle ir_module);

// shared_ptr.cpp
void mark_shared_ptr_variables(const Steps &s, nb::handle func_node, nb::handle ir_module);
nb::object collect_shared_ptr_variables(const Steps &s, nb::handle func_node);
bool is_nested_function_of(const Steps &s, nb::handle nested_func, nb::handle outer_func);
void mark_assignment_nodes_for_shared_ptr(const Steps &s, nb::handle func_node,
                                          nb::handle shared_ptr_vars);

}  // namespace cpp_mapping
