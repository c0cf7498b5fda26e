// tarn.passes.suspend_split: the await-lowering pass SuspendSplitPass.
#include "common/tarn_common.h"

namespace nb = nanobind;

namespace {

void init(nb::handle self, nb::handle config) {
    tarn::expect_config(config);
    tarn::init_base(tarn::import_class("tarn.passes.base", "BasePass"), self);
    bool keep = !config.is_none() && tarn::truthy(config);
    nb::setattr(self, "config", keep ? nb::borrow(config) : nb::object(nb::dict()));
    nb::setattr(self, "_temp_var_counters", nb::dict());
    nb::setattr(self, "_current_function", nb::none());
    nb::setattr(self, "_in_try_block_depth", nb::int_(0));
}

nb::object run(nb::handle, nb::handle ir_module, nb::handle) { return nb::borrow(ir_module); }

}  // namespace

NB_MODULE(suspend_split, m) {
    nb::object base = tarn::import_class("tarn.passes.base", "BasePass");
    nb::object stage = tarn::import_object("tarn.passes.base", "PassStage").attr("PRE_ANALYSIS");
    m.attr("SuspendSplitPass") =
        tarn::ClassBuilder("tarn.passes.suspend_split", "SuspendSplitPass")
            .attr("name", nb::str("await_expression_transform"))
            .attr("stage", stage)
            .method("__init__", &init, nb::arg("config") = nb::none())
            .method("run", &run, nb::arg("ir_module"), nb::arg("context"))
            .build(base);
}
