// tarn.analysis.guard_refine: registration of the wrapper-type records, the
// registry class and get_wrapper_registry, with their parameters and defaults.
// The classes are plain Python classes (base object) whose methods are C++.
#include "guard_refine.h"

namespace nb = nanobind;
namespace gr = tarn::guard_refine;

namespace {

constexpr const char *module_name = "tarn.analysis.guard_refine";

nb::handle object_type() { return reinterpret_cast<PyObject *>(&PyBaseObject_Type); }

template <size_t N>
nb::tuple field_names(const std::array<PyObject *, N> &fields) {
    nb::list names;
    for (PyObject *field : fields) names.append(nb::handle(field));
    return nb::tuple(names);
}

nb::object wrapper_type_config_class() {
    namespace c = gr::wrapper_type_config;
    nb::handle new_list = gr::constants().new_list;
    return tarn::ClassBuilder(module_name, "WrapperTypeConfig")
        .attr("__doc__", nb::str("One wrapper type: its key, C++ type, headers, truth-test "
                                 "template and unwrap strategies in priority order."))
        .attr("__match_args__", field_names(c::fields()))
        .method("__init__", &c::init, nb::arg("type_name").none(), nb::arg("is_wrapper").none(),
                nb::arg("inner_type").none(), nb::arg("cpp_type").none(),
                nb::arg("includes").none().sig("<factory>") = new_list,
                nb::arg("unwrap_strategies").none().sig("<factory>") = new_list,
                nb::arg("truthiness_check") = nb::none(),
                nb::arg("source").none() = "builtin")
        .method("__eq__", &c::eq, nb::arg("other").none())
        .method("__repr__", &c::repr)
        .method("get_unwrap_strategy", &c::get_unwrap_strategy,
                nb::arg("context").none() = "always")
        .build(object_type());
}

nb::object guard_refine_info_class() {
    namespace g = gr::guard_refine_info;
    return tarn::ClassBuilder(module_name, "GuardRefineInfo")
        .attr("__doc__", nb::str("A variable whose type was narrowed within a scope, and how."))
        .attr("__match_args__", field_names(g::fields()))
        .method("__init__", &g::init, nb::arg("var_name").none(), nb::arg("original_type").none(),
                nb::arg("narrowed_type").none(), nb::arg("narrowing_kind").none())
        .method("__eq__", &g::eq, nb::arg("other").none())
        .method("__repr__", &g::repr)
        .build(object_type());
}

nb::object wrapper_type_registry_class() {
    namespace r = gr::wrapper_type_registry;
    auto type_info = nb::arg("type_info").none();
    return tarn::ClassBuilder(module_name, "WrapperTypeRegistry")
        .attr("__doc__", nb::str("The wrapper types known to the compiler, keyed by base name."))
        .method("__init__", &r::init)
        .method("_load_builtin_configs", &r::load_builtin_configs)
        .method("is_wrapper_type", &r::is_wrapper_type, type_info)
        .method("get_wrapper_config", &r::get_wrapper_config, type_info)
        .method("get_inner_type", &r::get_inner_type, type_info)
        .method("get_unwrap_strategy", &r::get_unwrap_strategy, type_info,
                nb::arg("context").none() = "value_context")
        .method("get_truthiness_check", &r::get_truthiness_check, type_info)
        .method("register_wrapper_type", &r::register_wrapper_type, nb::arg("config").none())
        .method("_get_base_name", &r::get_base_name, type_info)
        .build(object_type());
}

}  // namespace

NB_MODULE(guard_refine, m) {
    m.attr("WrapperTypeConfig") = wrapper_type_config_class();
    m.attr("GuardRefineInfo") = guard_refine_info_class();
    m.attr("WrapperTypeRegistry") = wrapper_type_registry_class();
    m.def("get_wrapper_registry", &gr::get_wrapper_registry,
          "The process-wide WrapperTypeRegistry, built on first use.");
    m.attr("_global_registry") = nb::none();
}
