// tarn.passes.suspend_split: registers the await-lowering pass SuspendSplitPass,
// a subclass of the host's BasePass whose methods are the C++ functions
// declared in suspend_split.h.
#include "suspend_split.h"

namespace nb = nanobind;
namespace ss = suspend_split;

namespace {

// Every parameter takes any object, None included; a default is None.
auto a(const char *name) { return nb::arg(name).none(); }

}  // namespace

// Runs when Python imports the extension and builds the pass class from plain C++ functions. It
// first obtains the host classes and the name table, then looks up the stage value, assembles the
// class on top of BasePass, passes it to remember_methods and finally publishes it on the module.
// The steps depend on each other in that order, and an exception in one of them makes the import
// fail. The module name given here has to match the extension's file name, because Python derives
// the init function it looks for from that name.
NB_MODULE(suspend_split, m) {
    // The same table the passes use for their type tests, such as IRList or IRName. It is needed
    // first here because BasePass, the base of the new class, comes from it.
    const ss::Host &h = ss::host();
    // The result is dropped on purpose: the call is made so that the name table is obtained during
    // import, before a method asks for it. A failure there then shows up as a failed import and
    // not in the middle of a pass.
    ss::names();
    // Storing the value as an object resolves the attribute at once, so tarn.passes.base must be
    // importable at this point and PassStage must have the member PRE_ANALYSIS.
    nb::object stage = tarn::import_object("tarn.passes.base", "PassStage").attr("PRE_ANALYSIS");
    // The strings are the names Python code sees; the C++ functions carry the same names without
    // the leading underscore. Arguments are listed in the order of the C++ parameters after
    // `self`, which is not listed: build_dict_element_set takes self, key, value, result_target,
    // parent and source_line, and its entry names the last five. When a signature changes, its
    // entry here must change too. The labels passed to check_result, such as `result of
    // _build_dict_element_set`, repeat these names as plain text and need the same care on a
    // rename.
    nb::object cls =
        tarn::ClassBuilder("tarn.passes.suspend_split", "SuspendSplitPass")
            .attr("name", nb::str("await_expression_transform"))
            .attr("stage", stage)
            // Driver and temporary names.
            .method("__init__", &ss::init, a("config") = nb::none())
            .method("run", &ss::run, a("ir_module"), a("context"))
            .method("_transform_async_functions", &ss::transform_async_functions, a("node"))
            .method("_has_await_in_statements", &ss::has_await_in_statements, a("statements"))
            .method("_transform_function_body", &ss::transform_function_body, a("func_node"))
            .method("_generate_temp_var", &ss::generate_temp_var, a("func_node") = nb::none())
            // Statement dispatch.
            .method("_transform_statement", &ss::transform_statement, a("stmt"))
            .method("_transform_assignment", &ss::transform_assignment, a("stmt"))
            .method("_transform_return", &ss::transform_return, a("stmt"))
            .method("_transform_expr_stmt", &ss::transform_expr_stmt, a("stmt"))
            // Blocks, awaits in tests, try statements and loops.
            .method("_transform_while_body", &ss::transform_while_body, a("stmt"))
            .method("_transform_for_range_body", &ss::transform_for_range_body, a("stmt"))
            .method("_transform_if_body", &ss::transform_if_body, a("stmt"))
            .method("_transform_if_with_await_in_test", &ss::transform_if_with_await_in_test,
                    a("stmt"))
            .method("_transform_while_with_await_in_test",
                    &ss::transform_while_with_await_in_test, a("stmt"))
            .method("_transform_try_except", &ss::transform_try_except, a("stmt"))
            .method("_transform_if_in_try", &ss::transform_if_in_try, a("stmt"))
            .method("_transform_while_in_try", &ss::transform_while_in_try, a("stmt"))
            .method("_transform_for_range_in_try", &ss::transform_for_range_in_try, a("stmt"))
            .method("_transform_for_each", &ss::transform_for_each, a("stmt"))
            // Target names and name search.
            .method("_extract_var_names_from_target", &ss::extract_var_names_from_target,
                    a("target"))
            .method("_var_used_in_expr", &ss::var_used_in_expr, a("var_name"), a("expr"),
                    a("visited") = nb::none())
            // Predicates.
            .method("_is_simple_expr", &ss::is_simple_expr, a("expr"))
            .method("_may_raise_exception", &ss::may_raise_exception, a("expr"))
            // Await extraction.
            .method("_extract_await_expressions", &ss::extract_await_expressions, a("expr"))
            .method("_extract_await_stmt", &ss::extract_await_stmt, a("expr"), a("temp_stmts"))
            // Statement splitters.
            .method("_split_expression_in_return", &ss::split_expression_in_return, a("stmt"))
            .method("_split_expression_in_expr_stmt", &ss::split_expression_in_expr_stmt,
                    a("stmt"))
            .method("_split_expression_in_assignment", &ss::split_expression_in_assignment,
                    a("stmt"))
            .method("_transform_tuple_unpacking_with_await",
                    &ss::transform_tuple_unpacking_with_await, a("stmt"))
            // Short-circuit lowering.
            .method("_needs_short_circuit_transform", &ss::needs_short_circuit_transform,
                    a("expr"))
            .method("_split_with_short_circuit", &ss::split_with_short_circuit, a("target"),
                    a("expr"), a("parent"))
            .method("_split_boolop_with_short_circuit", &ss::split_boolop_with_short_circuit,
                    a("target"), a("boolop"), a("parent"))
            .method("_split_conditional_with_short_circuit",
                    &ss::split_conditional_with_short_circuit, a("target"), a("cond_expr"),
                    a("parent"))
            .method("_create_conditional_assignment", &ss::create_conditional_assignment,
                    a("target"), a("value"), a("is_and"), a("parent"))
            .method("_create_branch_assignment", &ss::create_branch_assignment, a("target"),
                    a("value"), a("parent"))
            .method("_create_short_circuit_if", &ss::create_short_circuit_if, a("target"),
                    a("first_value"), a("second_value"), a("is_and"), a("parent"))
            // Name and assignment builders.
            .method("_clone_name", &ss::clone_name, a("name"))
            .method("_create_name_ref", &ss::create_name_ref, a("name"))
            .method("_create_simple_assignment", &ss::create_simple_assignment, a("target"),
                    a("value"), a("parent"))
            .method("_create_assignment_with_await", &ss::create_assignment_with_await,
                    a("target"), a("value"), a("parent"))
            .method("_create_temp_assignment", &ss::create_temp_assignment, a("temp_var"),
                    a("value"), a("parent") = nb::none())
            // Comprehensions.
            .method("_transform_comprehension_assignment",
                    &ss::transform_comprehension_assignment, a("stmt"))
            .method("_transform_list_comp_to_for_loop", &ss::transform_list_comp_to_for_loop,
                    a("target"), a("list_comp"), a("parent"))
            .method("_transform_set_comp_to_for_loop", &ss::transform_set_comp_to_for_loop,
                    a("target"), a("set_comp"), a("parent"))
            .method("_transform_dict_comp_to_for_loop", &ss::transform_dict_comp_to_for_loop,
                    a("target"), a("dict_comp"), a("parent"))
            .method("_build_comprehension_loop_body", &ss::build_comprehension_loop_body,
                    a("generators"), a("elt"), a("result_target"), a("parent"),
                    a("source_line"))
            .method("_build_dict_comp_loop_body", &ss::build_dict_comp_loop_body,
                    a("generators"), a("key"), a("value"), a("result_target"), a("parent"),
                    a("source_line"))
            .method("_build_set_comp_loop_body", &ss::build_set_comp_loop_body, a("generators"),
                    a("elt"), a("result_target"), a("parent"), a("source_line"))
            .method("_build_condition_check", &ss::build_condition_check, a("conditions"),
                    a("remaining_generators"), a("elt"), a("result_target"), a("parent"),
                    a("source_line"))
            .method("_build_set_condition_check", &ss::build_set_condition_check,
                    a("conditions"), a("remaining_generators"), a("elt"), a("result_target"),
                    a("parent"), a("source_line"))
            .method("_build_dict_condition_check", &ss::build_dict_condition_check,
                    a("conditions"), a("remaining_generators"), a("key"), a("value"),
                    a("result_target"), a("parent"), a("source_line"))
            // Element statements.
            .method("_build_element_append", &ss::build_element_append, a("elt"),
                    a("result_target"), a("parent"), a("source_line"))
            .method("_build_element_add", &ss::build_element_add, a("elt"), a("result_target"),
                    a("parent"), a("source_line"))
            .method("_build_dict_element_set", &ss::build_dict_element_set, a("key"), a("value"),
                    a("result_target"), a("parent"), a("source_line"))
            // Container literals.
            .method("_transform_literal_assignment", &ss::transform_literal_assignment,
                    a("stmt"))
            .method("_transform_list_literal_assignment", &ss::transform_list_literal_assignment,
                    a("target"), a("list_literal"), a("parent"), a("annotation"))
            .method("_transform_set_literal_assignment", &ss::transform_set_literal_assignment,
                    a("target"), a("set_literal"), a("parent"), a("annotation"))
            .method("_transform_dict_literal_assignment", &ss::transform_dict_literal_assignment,
                    a("target"), a("dict_literal"), a("parent"), a("annotation"))
            .method("_transform_tuple_literal_assignment",
                    &ss::transform_tuple_literal_assignment, a("target"), a("tuple_literal"),
                    a("parent"), a("annotation"))
            .build(nb::handle(h.BasePass));
    // Takes the finished class, so it can only run after build. It also comes before the class is
    // published, so if it throws, the module never offers the class.
    ss::remember_methods(m, cls);
    // Makes the class reachable as an attribute of the module; otherwise importing it by name
    // would fail. The attribute repeats the class name given to ClassBuilder above, and the two
    // should stay equal so that the class can be found under the name it was built with.
    m.attr("SuspendSplitPass") = cls;
}
