// tarn.passes.arg_usage: the parameter usage pass ArgUsagePass.
#include "common/tarn_common.h"

namespace nb = nanobind;

namespace {

void init(nb::handle self, nb::handle config) {
    tarn::expect_config(config);
    tarn::init_base(tarn::import_class("tarn.passes.base", "BasePass"), self);
    bool keep = !config.is_none() && tarn::truthy(config);
    nb::setattr(self, "config", keep ? nb::borrow(config) : nb::object(nb::dict()));
}

nb::object run(nb::handle, nb::handle ir_module, nb::handle) { return nb::borrow(ir_module); }

}  // namespace

NB_MODULE(arg_usage, m) {
    nb::object base = tarn::import_class("tarn.passes.base", "BasePass");
    nb::object stage = tarn::import_object("tarn.passes.base", "PassStage").attr("POST_ANALYSIS");
    m.attr("ArgUsagePass") =
        tarn::ClassBuilder("tarn.passes.arg_usage", "ArgUsagePass")
            .attr("name", nb::str("arg_usage_v2"))
            .attr("stage", stage)
            .method("__init__", &init, nb::arg("config") = nb::none())
            .method("run", &run, nb::arg("ir_module"), nb::arg("context"))
            .build(base);
}
