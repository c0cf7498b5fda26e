// tarn.passes.arg_usage: the parameter usage pass ArgUsagePass and its usage
// record ParameterUsageInfo. Registration only; the work is in the other files.
// Every argument admits None: the functions check their arguments themselves,
// so that a wrong one raises the TypeError that names it.
#include "passes/arg_usage/arg_usage.h"

namespace nb = nanobind;
using namespace arg_usage;

// load_host() has to come first: host() dereferences a pointer that is null until then, and the
// second class below takes both its stage and its base class from the Host.
NB_MODULE(arg_usage, m) {
    load_host();
    const Host &h = host();
    const char *module = "tarn.passes.arg_usage";

    // The underscored names are part of the contract: ThroughObject calls these methods by name on
    // the record, which is how a subclass gets its own version used. A name changed here must
    // change in names() as well. param_node and ir_module may be left out of
    // get_cpp_parameter_type; the rule then skips the configured strategy and decides from usage
    // and type text alone.
    nb::object record_class =
        tarn::ClassBuilder(module, "ParameterUsageInfo")
            .method("__init__", &record_init, nb::arg("param_name").none())
            .method("get_cpp_parameter_type", &get_cpp_parameter_type, nb::arg("base_cpp_type").none(),
                    nb::arg("param_node").none() = nb::none(), nb::arg("ir_module").none() = nb::none())
            .method("_get_pass_by_from_config", &get_pass_by_from_config, nb::arg("param_node").none(),
                    nb::arg("ir_module").none())
            .method("_apply_pass_by_strategy", &apply_pass_by_strategy, nb::arg("cpp_type").none(),
                    nb::arg("strategy").none())
            .method("_is_definitely_simple_type", &is_definitely_simple_type, nb::arg("cpp_type").none())
            .method("_is_definitely_complex_type", &is_definitely_complex_type,
                    nb::arg("cpp_type").none())
            .build(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    m.attr("ParameterUsageInfo") = record_class;

    // The visitors reach one another through call_self and these names rather than by direct C++
    // calls: visit_expression hands a call node to visit_call, which hands a method call to
    // visit_method_call. Each visitor must therefore stay registered under the name its callers
    // use. The same goes for _extract_param_name and _is_mutating_method_from_config, which the
    // expression code calls on self.
    nb::object pass_class =
        tarn::ClassBuilder(module, "ArgUsagePass")
            .attr("name", nb::str("arg_usage_v2"))
            .attr("stage", h.POST_ANALYSIS)
            .method("__init__", &pass_init, nb::arg("config").none() = nb::none())
            .method("run", &run, nb::arg("ir_module").none(), nb::arg("context").none())
            .method("visit_module", &visit_module, nb::arg("module").none())
            .method("visit_node", &visit_node, nb::arg("node").none())
            .method("visit_function", &visit_function, nb::arg("func_node").none())
            .method("visit_statement_block", &visit_statement_block, nb::arg("stmt_block").none())
            .method("visit_statement", &visit_statement, nb::arg("stmt").none())
            .method("visit_return", &visit_return, nb::arg("return_stmt").none())
            .method("visit_assign", &visit_assign, nb::arg("assign").none())
            .method("visit_aug_assign", &visit_aug_assign, nb::arg("aug_assign").none())
            .method("visit_control_flow", &visit_control_flow, nb::arg("stmt").none())
            .method("visit_expression", &visit_expression, nb::arg("expr").none())
            .method("visit_name", &visit_name, nb::arg("name").none())
            .method("visit_call", &visit_call, nb::arg("call").none())
            .method("visit_method_call", &visit_method_call, nb::arg("call").none())
            .method("visit_attribute", &visit_attribute, nb::arg("attr").none())
            .method("_extract_param_name", &extract_param_name, nb::arg("target").none())
            .method("_is_mutating_method_from_config", &is_mutating_method_from_config,
                    nb::arg("method_name").none())
            .build(h.BasePass);
    m.attr("ArgUsagePass") = pass_class;
    // Takes both finished classes, so it has to follow the two build() calls.
    remember_originals(m, pass_class, record_class);
}
