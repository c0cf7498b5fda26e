// tarn.passes.cpp_mapping: the C++ type mapping pass CppMappingPass, the
// default set CONVERTIBLE_NODE_TYPES and get_expression_value_category.
// Registration only; the work is in the other files. Every argument admits
// None: the functions check their arguments themselves.
#include "passes/cpp_mapping/run_state.h"

namespace nb = nanobind;
using namespace cpp_mapping;

namespace {

// Some kinds stand in two spellings, such as "binop" and "bin_op", so that a node reporting either
// one matches. The order has no effect, since the entries end up in a set.
const char *const DEFAULT_NODE_TYPES[] = {
    "property", "parameter", "function", "method", "call", "name", "constant",
    "attribute", "subscript", "binop", "bin_op", "unaryop", "unary_op", "compare",
    "conditional", "list", "dict", "tuple", "set", "list_comp", "set_comp",
    "dict_comp", "lambda", "await", "assign", "return",
};

// Builds a new mutable set on each call. The init function calls it once, so all Python code that
// reads CONVERTIBLE_NODE_TYPES shares one object.
nb::object default_node_types() {
    nb::object kinds = nb::steal(PySet_New(nullptr));
    if (!kinds.is_valid()) throw nb::python_error();
    for (const char *kind : DEFAULT_NODE_TYPES)
        if (PySet_Add(kinds.ptr(), nb::str(kind).ptr()) != 0) throw nb::python_error();
    return kinds;
}

// A method that calls `step` through the object: only a run calls the steps
// directly, when it finds none of them replaced.
template <auto step, typename Result, typename... Args>
struct Through {
    // The null run inside Steps::through() makes the step iterate the host's walk() and call other
    // steps by name on `self`, so a subclass's replacement is honoured when Python calls a single
    // step.
    static Result call(nb::handle self, Args... args) {
        return step(Steps::through(self), args...);
    }
};

// The unnamed parameter is there only for deduction: it yields the result and the argument types
// after the leading Steps. For process_iter_call_type(const Steps &, handle, handle) the outcome
// is a plain function call(handle self, handle, handle) returning void.
template <auto step, typename Result, typename... Args>
constexpr auto through(Result (*)(const Steps &, Args...)) {
    return &Through<step, Result, Args...>::call;
}

// The step is needed twice, as a template value and as an argument to deduce from; the macro lets
// a registration name it once.
#define THROUGH(step) through<&step>(&step)

}  // namespace

NB_MODULE(cpp_mapping, m) {
    // Must come first: the next line takes a reference to the bound Host, and the class below
    // needs its POST_ANALYSIS and BasePass. If it throws, the import fails.
    load_host();
    const Host &h = host();
    const char *module = "tarn.passes.cpp_mapping";
    auto arg = [](const char *name) { return nb::arg(name).none(); };

    m.attr("CONVERTIBLE_NODE_TYPES") = default_node_types();
    // Steps that take a Steps are registered with THROUGH, the others by their own address. The
    // argument names stand for the parameters after `self`, in order. The method names are also
    // used elsewhere: mark_shared_ptr_variables() calls `_collect_shared_ptr_variables` through
    // the object, and STEP_NAMES in run_state.cpp lists the ones whose replacement rules out a
    // direct run. A new step that other steps call through the object belongs in that list too.
    nb::object pass_class =
        tarn::ClassBuilder(module, "CppMappingPass")
            .attr("name", nb::str("cpp_mapping"))
            .attr("stage", h.POST_ANALYSIS)
            .method("__init__", &pass_init, arg("config") = nb::none())
            .method("run", &run, arg("ir_module"), arg("context"))
            .method("_postorder_convert", &postorder_convert, arg("node"), arg("ir_module"))
            .method("_process_iter_call_type", THROUGH(process_iter_call_type), arg("node"),
                    arg("ir_module"))
            .method("_should_convert_node", THROUGH(should_convert_node), arg("node"))
            .method("_convert_node_type", THROUGH(convert_node_type), arg("node"), arg("ir_module"))
            .method("_convert_loop_var_types", THROUGH(convert_loop_var_types), arg("node"),
                    arg("ir_module"))
            .method("_analyze_lambda_capture_strategy", THROUGH(analyze_lambda_capture_strategy),
                    arg("node"), arg("ir_module"))
            .method("_fix_assignment_target_type", THROUGH(fix_assignment_target_type), arg("node"),
                    arg("ir_module"))
            .method("_mark_shared_ptr_variables", THROUGH(mark_shared_ptr_variables), arg("func_node"),
                    arg("ir_module"))
            .method("_collect_shared_ptr_variables", THROUGH(collect_shared_ptr_variables),
                    arg("func_node"))
            .method("_is_nested_function_of", THROUGH(is_nested_function_of), arg("nested_func"),
                    arg("outer_func"))
            .method("_mark_assignment_nodes_for_shared_ptr", THROUGH(mark_assignment_nodes_for_shared_ptr),
                    arg("func_node"), arg("shared_ptr_vars"))
            .method("_fix_stack_lambda_references", THROUGH(fix_stack_lambda_references), arg("node"),
                    arg("ir_module"))
            .method("_determine_capture_strategy", &determine_capture_strategy, arg("cpp_type"),
                    arg("type_info"))
            .method("_determine_capture_strategy_with_dataflow",
                    THROUGH(determine_capture_strategy_with_dataflow), arg("cpp_type"), arg("type_info"),
                    arg("closure_usage"), arg("var_name") = nb::str(""),
                    arg("node") = nb::none())
            .method("_determine_capture_strategy_with_traits",
                    &determine_capture_strategy_with_traits, arg("cpp_type"), arg("type_info"),
                    arg("node") = nb::none())
            .method("_determine_lambda_usage_mode", THROUGH(determine_lambda_usage_mode), arg("node"))
            .method("_analyze_nested_function_capture_strategy",
                    THROUGH(analyze_nested_function_capture_strategy), arg("node"), arg("ir_module"))
            .method("_is_nested_function", THROUGH(is_nested_function), arg("func_node"))
            .method("_determine_nested_function_storage_mode",
                    THROUGH(determine_nested_function_storage_mode), arg("node"), arg("ir_module"))
            .method("_get_containing_function", THROUGH(get_containing_function), arg("node"))
            .method("_convert_async_state_vars", THROUGH(convert_async_state_vars), arg("func_node"))
            .build(h.BasePass);
    // Needs the finished class, so it follows build(). Until it has run, steps_are_original()
    // answers false and no run can be direct.
    keep_original_steps(m, pass_class);
    m.attr("CppMappingPass") = pass_class;
    // Takes no pass object, hence no THROUGH. process_iter_call_type() calls the same function
    // from C++ and compares the answer with the shared lvalue text by pointer, so it has to return
    // that very object, not an equal copy.
    m.def("get_expression_value_category", &get_expression_value_category, arg("expr"));
}
