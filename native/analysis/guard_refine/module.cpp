// tarn.analysis.guard_refine: the wrapper-type registry.
#include "common/tarn_common.h"

namespace nb = nanobind;

NB_MODULE(guard_refine, m) { m.attr("_global_registry") = nb::none(); }
