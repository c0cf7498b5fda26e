// Private header of tarn.passes.arg_usage: the interned names, the host classes
// and the functions that the parameter usage pass and its usage record share
// across their source files.
#pragma once

#include "common/pass_scope.h"
#include "common/tarn_common.h"

#include <utility>
#include <vector>

namespace arg_usage {
namespace nb = nanobind;

// Attribute, method and key names used on the walk.
#define ARG_USAGE_NAMES(X)                                                             \
    /* pass fields and methods */                                                      \
    X(config) X(current_function_params) X(parameter_usage) X(current_module)           \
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
    X(keywords) X(attr) X(id) X(context_expr) X(optional_vars) X(targets) X(TYPE_PARAM)  \
    X(symbol_kinds) X(slice) X(orelse) X(values) X(generators) X(iter) X(kind)         \
    X(elements) X(keys) X(elt) X(key) X(arg) X(ir_node) X(is_tuple_unpacking)          \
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
    // Optional: null when the host does not define them.
    PyObject *IRAsyncForEach, *IRWithItem, *IRNamedExpr, *IRDelete, *IRConditional;
    PyObject *IRBoolOp, *IRStarred, *IRComprehension;
    PyObject *IRList, *IRTuple, *IRSet, *IRDict;
    PyObject *IRListComp, *IRSetComp, *IRDictComp, *IRGeneratorExp;
    PyObject *IRConstant, *IRAlias;
    PyObject *BasePass, *POST_ANALYSIS, *SymbolKind, *Mapping;
    PyObject *symbol_kinds_kwnames;  // ("symbol_kinds",)
    PyObject *auto_text, *one;       // "auto", 1
    PyObject *builtin_table_name;    // "tarn.builtin.builtin_table"
    PyObject *own_module_name;       // "tarn.passes.arg_usage"
};

// Resolves the host classes; called once from the module initialiser.
void load_host();
const Host &host();

inline bool is_a(nb::handle obj, PyObject *cls) {
    return cls && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls));
}

// The usage figures of one parameter, as a record holds them.
struct Usage {
    bool is_read = false;
    bool is_modified = false;
    bool is_mutated = false;
    Py_ssize_t read_count = 0;
    Py_ssize_t modification_count = 0;
};

// ---- ParameterUsageInfo (usage_record.cpp) --------------------------------
void record_init(nb::handle self, nb::handle param_name);
nb::object get_cpp_parameter_type(nb::handle self, nb::handle base_cpp_type,
                                  nb::handle param_node, nb::handle ir_module);
nb::object get_pass_by_from_config(nb::handle self, nb::handle param_node,
                                   nb::handle ir_module);
nb::object apply_pass_by_strategy(nb::handle self, nb::handle cpp_type, nb::handle strategy);
bool is_definitely_simple_type(nb::handle self, nb::handle cpp_type);
bool is_definitely_complex_type(nb::handle self, nb::handle cpp_type);

// What get_cpp_parameter_type answers for a record with the figures `usage`,
// each of the record's methods being the module's own.
nb::object parameter_type(const Usage &usage, nb::handle base_cpp_type, nb::handle param_node,
                          nb::handle ir_module);

// A new mapping of the five figures, in the order "usage_stats" gives them.
nb::object usage_stats(const Usage &usage);

// ---- Direct runs (direct.cpp) ---------------------------------------------
//
// The pass's methods call each other through the object, so that a subclass
// or a test may replace one, and keep the usage of each parameter in records
// on the pass's fields. A run whose pass object and record class replace none
// of those methods (checked once, when the run starts) calls the C++
// functions directly instead and counts in C++; when it ends, the fields hold
// what they would hold then: the last analysed function's names and records.

// The parameters of the last function analysed, as the fields show them.
struct LastFunction {
    nb::object param_names;  // the set of current_function_params, once built
    bool counted = false;    // `names` and `usage` hold that function's records
    std::vector<nb::object> names;
    std::vector<Usage> usage;
};

struct DirectRun : tarn::PassScope<DirectRun> {
    DirectRun(nb::handle pass, nb::handle module);
    ~DirectRun() { leave(); }
    DirectRun(const DirectRun &) = delete;
    DirectRun &operator=(const DirectRun &) = delete;

    // Writes the last function's names and records into the pass's fields.
    void publish();

    nb::handle module;        // current_module, handed to the type rule
    nb::object record_class;  // the module's own, which its records are made of
    LastFunction last;
};

// The direct run of `self` under way on this thread, or null.
DirectRun *direct_run(nb::handle self);

// True when neither the pass object nor the record class replaces a method
// that the analysis calls, or a field it keeps.
bool runs_directly(nb::handle self);

// Keeps the methods the classes were built with, to compare against; called
// once from the module initialiser.
void remember_originals(nb::module_ &module, nb::handle pass_class, nb::handle record_class);

// Calls the pass's own method `method` with `arg`: `direct` itself in a
// direct run, else through the object.
inline void call_own(nb::handle self, void (*direct)(nb::handle, nb::handle), PyObject *method,
                     nb::handle arg) {
    if (direct_run(self)) return direct(self, arg);
    tarn::call_method(self, method, arg);
}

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
    ReadAndMutation,      // `p[i] op= v`, `p.x op= v`, `p op= v` on a value that may change in place
};

// Applies `event` to the record `self.parameter_usage[name]`.
void apply_event(nb::handle self, nb::handle name, Event event);

// True when `name` is in `self.current_function_params`.
bool is_param(nb::handle self, nb::handle name);

// `self._extract_param_name(target)`.
nb::object param_name_of(nb::handle self, nb::handle target);

// `self._is_mutating_method_from_config(method)`, as a truth value.
bool is_mutating(nb::handle self, nb::handle method);

// The events of a plain store of `source`'s value (null when there is none,
// as for `del`) into `target`: a name bound (also inside tuple, list and
// starred targets) is reassigned when it is a parameter and becomes an alias
// of what `source` holds (the elements of a target tuple of what the
// elements of a source display hold, pair by pair); an attribute or
// subscript target mutates what its chain is rooted at, and the indexes and
// bases inside it are read.
void bind_target(nb::handle self, nb::handle target, nb::handle source);

// The same for the targets of an unpacking assignment (`a, b = v`), the
// elements of one tuple target.
void bind_unpacking(nb::handle self, nb::handle targets, nb::handle source);

// The same for a loop target, bound to each element of `iterable` in turn.
// With `events` false only the aliases are recorded, as for the variables of
// a comprehension, which rebind no name of the function.
void bind_loop_target(nb::handle self, nb::handle target, nb::handle iterable, bool events);

// True for an attribute or subscript node.
bool is_chain_link(nb::handle node);

// A store through an attribute or subscript chain: the operands in it are
// read, and what its root holds is changed (`event` for a parameter there).
void store_through_chain(nb::handle self, nb::handle target, Event event);

// ---- Aliases (aliases.cpp) -------------------------------------------------
//
// Within one function, a name bound from an expression rooted at another
// name may hold the same object, a part of it, or a new container of its
// parts. The walk records those bindings and the mutations made through
// names; when the body is done, a mutation through a name counts for every
// parameter whose object that name may reach, through any chain of bindings.
// This over-approximates on purpose: a reference where a constant reference
// would do is safe, a missed mutation is not.
//
// How a value reaches a name's object is told by a level. Level 0: the value
// may be the object or a part of it (`p`, `p.a`, `p[i]`, `p.get(k)`), and
// changing the value changes the object. Level k + 1: the value is a new
// container (a display, a copy) whose elements stand at level k (`[p]`,
// `list(p)`, `[x for x in p]`); changing it changes no object of the name,
// but an element taken out of it stands at level k. Taking an element out
// of a level-0 value gives level 0 again.

// Levels are capped; a capped level is lower than the true one, so it errs
// towards a mutation.
constexpr int MAX_LEVEL = 16;

// The level of a value as a function of the level of the name at its root:
// max(level + shift, floor), capped to [0, MAX_LEVEL]. Every chain of
// element-taking and wrapping has this form.
struct Transform {
    int shift = 0;
    int floor = 0;
};

constexpr Transform SAME_OBJECT{0, 0};   // the value itself
constexpr Transform AN_ELEMENT{-1, 0};   // an element, item or attribute of the value
constexpr Transform WRAPPED{1, 0};       // a new container holding the value
constexpr Transform ITS_ELEMENTS{0, 1};  // a new container of the value's elements
constexpr Transform PAIRS{1, 2};         // a new sequence of tuples holding the value's elements

// `outer` after `inner`: the level of outer(inner(x)).
Transform compose(Transform outer, Transform inner);

// The level that `how` gives a value whose root name stands at `level`.
int apply(Transform how, int level);

// True when a value reached through `how` from a name's object is that
// object or a part of it, so changing the value changes the object.
inline bool reaches_object(Transform how) { return apply(how, 0) == 0; }

// A name at the root of a value, and how the value reaches it.
struct Root {
    nb::object name;
    Transform how;
};
using Roots = std::vector<Root>;

// Each root's value taken through `how` (an element of the value, a
// container of it).
Roots then(Transform how, Roots roots);

// What the analysis of one function has learnt so far. It lives on the
// stack of visit_function; the visitors find it through `facts_of(self)`.
struct FunctionFacts : tarn::PassScope<FunctionFacts> {
    FunctionFacts(nb::handle pass, nb::handle function);
    ~FunctionFacts() { leave(); }
    FunctionFacts(const FunctionFacts &) = delete;
    FunctionFacts &operator=(const FunctionFacts &) = delete;

    struct Binding {
        size_t target, source;  // positions in `names`
        Transform how;          // the target's level from the source's
    };
    struct Mutation {
        nb::object name;
        Transform how;      // the changed value's level from the name's
        nb::object method;  // the method called, or None when it is known to mutate
    };

    nb::object function;
    nb::object immutable;  // set: parameters whose type is known to be immutable
    nb::dict index;        // name -> position in `names`
    std::vector<nb::object> names;
    std::vector<Binding> bindings;
    nb::dict methods;  // name -> list of the methods it was bound to (`f = q.m`), None: unknown
    std::vector<Mutation> mutations;
    nb::list calls;     // names that are called
    nb::dict callee_bindings;  // callee name -> what binds it, as the host answered (builtins.cpp)

    // In a direct run: the parameter names (what current_function_params
    // holds), each name's position in `usage` (the last parameter of a
    // name), and the figures of each parameter in order.
    bool direct = false;
    nb::object param_names;
    nb::dict slots;
    std::vector<nb::object> slot_names;
    std::vector<Usage> usage;
};

// The facts of the function `self` is analysing, or null outside visit_function.
FunctionFacts *facts_of(nb::handle self);

// The names at the root of `expr` and how its value reaches each (`p`,
// `p.a[i]`, `p.get(k)`, `(q := p)`, `p or q`, `a if c else b`, `[p]`,
// `{k: p}`, `[x for x in p]`, `list(p)`, `next(iter(p))`).
Roots roots_of(nb::handle self, nb::handle expr);

// `name` is bound from a value with the roots `roots`.
void record_binding(nb::handle self, nb::handle name, const Roots &roots);

// `name` is bound from `source`: when that is a bound method (`q.m`,
// `getattr(q, "m")`), calling `name` later calls it.
void record_bound_method(nb::handle self, nb::handle name, nb::handle source);

// The object of `name`, or a value reached from it through `how`, is
// changed by calling `method` on it (None: changed whatever the method).
void record_mutation(nb::handle self, nb::handle name, Transform how, nb::handle method);

// `name` is called.
void record_call(nb::handle self, nb::handle name);

// Counts the mutations made through aliases against the parameters.
void resolve_aliases(nb::handle self, FunctionFacts &facts);

// True for a type whose values cannot change in place (int, str, tuple, ...,
// and Optional of those).
bool is_immutable_type(nb::handle type_info);

// ---- Calls that hand back what they were given (builtins.cpp) -------------

// Adds to `pending` the parts of `call` whose roots its result has, each
// with the transform from that part's level to the result's level (the
// result reaches through `how`): the receiver of a method call, and the
// arguments that a built-in hands back or whose elements it hands back.
void push_call_parts(nb::handle self, nb::handle call, Transform how,
                     std::vector<std::pair<nb::object, Transform>> &pending);

// When `callee` is a bound method (`q.m`, or the built-in `getattr(q, "m")`),
// its receiver and the method name (None when it is not known); else an
// invalid receiver.
std::pair<nb::object, nb::object> bound_method(nb::handle self, nb::handle callee);

// True when the function under analysis sees `name` (a text) as the built-in
// of that name: the program does not bind it. The host is asked once per
// name and function.
bool is_builtin(nb::handle self, nb::handle name);

// The nodes that a walk over one expression or chain has met, by identity,
// so that one that holds itself is walked once. Most walks meet a handful:
// those are kept in place and searched in order, the rest in a hash set. A
// reference to each is held, so that no address is reused meanwhile.
class SeenNodes {
public:
    SeenNodes() = default;
    SeenNodes(const SeenNodes &) = delete;
    SeenNodes &operator=(const SeenNodes &) = delete;
    ~SeenNodes() {
        for (size_t i = 0; i < count_; ++i) Py_DECREF(few_[i]);
    }

    bool first_visit(nb::handle node) {
        for (size_t i = 0; i < count_; ++i)
            if (few_[i] == node.ptr()) return false;
        if (count_ < FEW) {
            few_[count_++] = nb::borrow(node).release().ptr();
            return true;
        }
        return many_.first_visit(node);
    }

private:
    static constexpr size_t FEW = 16;
    PyObject *few_[FEW];  // new references
    size_t count_ = 0;
    tarn::Visited many_;
};

// ---- Sequences ------------------------------------------------------------

// Calls `visit` with a new reference to each item of a host sequence. A list
// or tuple is read by index with its length read again at every step, as a
// Python for loop reads it; any other iterable through its iterator. Each
// item is held while the visit runs host code that may change the sequence.
template <typename Visit>
void for_each_item(nb::handle sequence, Visit visit) {
    PyObject *seq = sequence.ptr();
    if (PyList_Check(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) visit(nb::borrow(PyList_GET_ITEM(seq, i)));
        return;
    }
    if (PyTuple_Check(seq)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) visit(nb::borrow(PyTuple_GET_ITEM(seq, i)));
        return;
    }
    nb::object iterator = nb::steal(PyObject_GetIter(seq));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(iterator.ptr())) visit(nb::steal(item));
    if (PyErr_Occurred()) throw nb::python_error();
}

// The items of a host sequence (none for None), each held.
inline std::vector<nb::object> items_of(nb::handle sequence) {
    std::vector<nb::object> items;
    if (!sequence.is_none())
        for_each_item(sequence, [&](nb::handle item) { items.push_back(nb::borrow(item)); });
    return items;
}

// `mapping.get(key)`, without a method call for an exact dict.
inline nb::object mapping_get(nb::handle mapping, PyObject *key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key);
        if (!value && PyErr_Occurred()) throw nb::python_error();
        return value ? nb::borrow(value) : nb::none();
    }
    return tarn::call_method(mapping, names().get, nb::handle(key));
}

// The inferred type a node's extension parameters hold, or None.
inline nb::object inferred_type_of(nb::handle node) {
    return mapping_get(tarn::get(node, names().extension_params), names().inferred_type);
}

}  // namespace arg_usage
