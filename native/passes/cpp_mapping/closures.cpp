// Closure analysis: lambdas (usage mode, captures, functor name, parameter
// types, own C++ type) and functions nested in functions (captures, functor
// name, stack or heap storage, registry entry, return type entries).
#include "passes/cpp_mapping/run_state.h"

namespace cpp_mapping {
namespace {

void require_closure_header(nb::handle ir_module) {
    tarn::call_method(ir_module, names().require_include, nb::handle(texts().lambda_h));
}

// Hands the checked object straight back, so the check can sit inside one arm of a conditional
// expression where the self method is called.
nb::object expect_text_result(nb::object result, const char *what) {
    tarn::expect(result, tarn::Builtin::Str, what);
    return result;
}

// The C++ type and the capture strategy of every captured variable, stored on
// the closure as "captured_cpp_types" and then "capture_strategies".
void analyze_captures(const Steps &s, nb::handle closure) {
    const Names &n = names();
    nb::object captured = ext_get(closure, n.captured_var_types);
    nb::dict strategies;
    nb::dict cpp_types;
    // An absent or empty capture map skips the loop but not the two stores at the end, so a
    // closure without captures still gets two empty dicts.
    if (tarn::truthy(captured)) {
        nb::object items = snapshot(tarn::call_method(captured, n.items));
        for (nb::handle item : nb::borrow<nb::tuple>(items)) {
            nb::object pair = snapshot(item);
            // PyTuple_GET_ITEM does no bounds check, so the length must be settled before the two
            // reads below. Both handles are borrowed from `pair` and hold only while it lives,
            // that is, for this iteration.
            if (PyTuple_GET_SIZE(pair.ptr()) != 2)
                throw nb::value_error("captured_var_types.items() must give (name, type) pairs");
            nb::handle var_name = PyTuple_GET_ITEM(pair.ptr(), 0);
            nb::handle var_type = PyTuple_GET_ITEM(pair.ptr(), 1);
            nb::object cpp = cpp_type_of(var_type, closure);
            // With no C++ type to be had, the variable falls back to the variant text, so the
            // strategy decider and both dicts get an entry for it all the same.
            if (!tarn::truthy(cpp)) cpp = nb::borrow(texts().variant);
            cpp_types[var_name] = cpp;
            // For a captured variable `acc` the key is "closure_usage_acc". Its value lets the
            // decider tell a rebound variable, which needs a shared reference, from one that is
            // only read.
            nb::object usage_key = concat(nb::str("closure_usage_"), text_of(var_name));
            nb::object usage = ext_get(closure, usage_key);
            // With run state the decider is called directly; without it the call goes by name
            // through `self`, and since that method may return anything, its result is checked to
            // be text.
            nb::object strategy =
                s.run ? determine_capture_strategy_with_dataflow(s, cpp, var_type, usage, var_name,
                                                                 closure)
                      : expect_text_result(
                            call_self(s.self, n._determine_capture_strategy_with_dataflow, cpp,
                                      var_type, usage, var_name, closure),
                            "_determine_capture_strategy_with_dataflow() result");
            strategies[var_name] = strategy;
        }
    }
    ext_set(closure, n.captured_cpp_types, cpp_types);
    ext_set(closure, n.capture_strategies, strategies);
}

// Each parameter's position, and its type from the lambda's function type.
void type_lambda_params(nb::handle lambda) {
    const Names &n = names();
    nb::object func_type = ext_get(lambda, n.inferred_type);
    nb::object arg_types;
    // Stays 0 when the lambda has no function type or the type has no arguments, so the loop below
    // then records positions only.
    Py_ssize_t known = 0;
    if (tarn::truthy(func_type)) {
        nb::object args = tarn::probe_raw(func_type, n.args);
        if (args.is_valid() && tarn::truthy(args)) {
            known = PyObject_Size(args.ptr());
            if (known < 0) throw nb::python_error();
            arg_types = args;
        }
    }
    nb::object params = snapshot(tarn::get(lambda, n.params));
    Py_ssize_t index = 0;
    for (nb::handle param : nb::borrow<nb::tuple>(params)) {
        ext_set(param, n.lambda_arg_index, nb::int_(index));
        // With three parameters and two argument types, parameters 0 and 1 get a type, while
        // parameter 2 gets only its index.
        if (index < known) {
            nb::object param_type = item_at(arg_types, index);
            ext_set(param, n.inferred_type, param_type);
            nb::object cpp = cpp_type_of(param_type, lambda);
            // An empty mapping result is not stored, so a C++ type the parameter already has is
            // left alone.
            if (tarn::truthy(cpp)) ext_set(param, n.cpp_type, cpp);
        }
        ++index;
    }
}

// Climbs the parent links from `node.parent` to the nearest function or method.
nb::object enclosing_function(nb::handle node) {
    const Host &h = host();
    // Starting at the parent keeps a function from being found as its own encloser.
    nb::object current = tarn::get(node, names().parent);
    tarn::Visited visited;  // parent links that form a cycle end the climb
    while (tarn::truthy(current) && visited.first_visit(current)) {
        if (is_a(current, h.IRFunctionNode) || is_a(current, h.IRMethodNode)) return current;
        current = tarn::get(current, names().parent);
    }
    // An invalid object, not None, means that nothing was found; the callers test it with
    // is_valid().
    return nb::object();
}

// The return entries of a nested function, from its inferred type alone.
void type_nested_return(nb::handle func, nb::handle ir_module) {
    const Host &h = host();
    const Names &n = names();
    const Texts &t = texts();
    nb::object func_type = ext_get(func, n.inferred_type);
    if (!tarn::truthy(func_type)) return;
    nb::object returned = member(func_type, n.return_type);
    if (!tarn::truthy(returned)) return;
    nb::object kind = member(returned, n.kind);
    if (equals(kind, h.FUNCTION)) {
        ext_set(func, n.cpp_return_type, t.variant);
        return;
    }
    // A function that returns none is given the void text here without asking cpp_type_of.
    nb::object return_cpp =
        equals(kind, h.NONE) ? nb::borrow(t.void_) : cpp_type_of(returned, func);
    if (!tarn::truthy(return_cpp)) return;
    // Wrapping comes after the mapping, so an async function that returns none has its void text
    // wrapped too.
    if (tarn::truthy(tarn::get(func, n.is_async)))
        return_cpp = wrap_async_return(func, ir_module, return_cpp);
    ext_set(func, n.cpp_return_type, return_cpp);
}

void register_stack_closure(nb::handle func, nb::handle ir_module, nb::handle functor) {
    const Names &n = names();
    nb::object registry = ext_get(ir_module, n.stack_lambda_vars);
    if (!tarn::truthy(registry)) registry = nb::dict();
    nb::object name = tarn::get(func, n.name);
    if (PyObject_SetItem(registry.ptr(), name.ptr(), functor.ptr()) != 0) throw nb::python_error();
    // A registry created just above is not yet attached to the module, so it has to be written
    // back.
    ext_replace(ir_module, n.stack_lambda_vars, registry);
}

}  // namespace

void analyze_lambda_capture_strategy(const Steps &s, nb::handle node, nb::handle ir_module) {
    const Names &n = names();
    const Texts &t = texts();
    if (!is_a(node, host().IRLambda)) return;
    nb::object mode =
        s.run ? determine_lambda_usage_mode(s, node)
              : expect_text_result(call_self(s.self, n._determine_lambda_usage_mode, node),
                                   "_determine_lambda_usage_mode() result");
    tarn::set(node, n.usage_mode, mode);
    analyze_captures(s, node);
    nb::object functor = lambda_functor_name(node, ir_module);
    type_lambda_params(node);
    bool on_stack = equals(ext_get(node, n.storage_mode), t.stack);
    // The storage mode is only read here, so it must be on the node beforehand; without it the
    // lambda is typed as the variant.
    ext_set(node, n.cpp_type, on_stack ? nb::handle(functor) : nb::handle(t.variant));
    require_closure_header(ir_module);
    if (s.run) s.run->forget(node);  // taken for its nonlocal test, if at all
}

nb::object determine_lambda_usage_mode(const Steps &, nb::handle node) {
    const Names &n = names();
    const Texts &t = texts();
    // The caller stores its result in this same attribute, so a lambda once marked this way keeps
    // the mode when analysed again.
    if (equals(tarn::probe(node, n.usage_mode), t.cpp_lambda)) return nb::borrow(t.cpp_lambda);
    if (tarn::truthy(ext_get(node, n.async_then_callback))) return nb::borrow(t.cpp_lambda);
    nb::object parent = tarn::get(node, n.parent);
    // Called where it stands: `(lambda: x)()`.
    if (is_a(parent, host().IRCall) && equals(tarn::get(parent, n.func), node))
        return nb::borrow(t.cpp_lambda);
    return nb::borrow(t.extension);
}

void analyze_nested_function_capture_strategy(const Steps &s, nb::handle node,
                                              nb::handle ir_module) {
    const Names &n = names();
    const Texts &t = texts();
    if (!is_a(node, host().IRFunctionNode)) return;
    bool nested = s.run ? is_nested_function(s, node)
                        : tarn::truthy(call_self(s.self, n._is_nested_function, node));
    if (!nested) return;
    analyze_captures(s, node);

    if (!tarn::truthy(ext_get(node, n.functor_name)))
        ext_set_fresh(node, n.functor_name, nested_functor_name(node, ir_module));
    nb::object storage_mode =
        s.run ? determine_nested_function_storage_mode(s, node, ir_module)
              : expect_text_result(call_self(s.self, n._determine_nested_function_storage_mode,
                                             node, ir_module),
                                   "_determine_nested_function_storage_mode() result");
    ext_set(node, n.storage_mode, storage_mode);
    nb::object functor = ext_get(node, n.functor_name);
    // Only a stack closure has its own functor as its C++ type and an entry in the module's
    // registry; with any other storage mode it is typed as the variant and not registered.
    if (equals(storage_mode, t.stack)) {
        ext_set(node, n.cpp_type, functor);
        register_stack_closure(node, ir_module, functor);
    } else {
        ext_set(node, n.cpp_type, t.variant);
    }
    type_nested_return(node, ir_module);
    require_closure_header(ir_module);
}

bool is_nested_function(const Steps &, nb::handle func_node) {
    // The climb passes over parents that are not functions, so a function defined in an `if` block
    // of another function, or inside a method, counts as nested.
    return enclosing_function(func_node).is_valid();
}

nb::object get_containing_function(const Steps &, nb::handle node) {
    nb::object found = enclosing_function(node);
    return found.is_valid() ? found : nb::none();
}

}  // namespace cpp_mapping
