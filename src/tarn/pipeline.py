"""The stand-in pass pipeline: parse, the pre-analysis passes, type inference,
the post-analysis passes, in the host's order."""

import importlib

from tarn.passes.base import PassContext, PassStage

# Module path and class of every pass, in pipeline order within each stage.
PASSES = [
    ("tarn.passes.suspend_split", "SuspendSplitPass"),
    ("tarn.passes.cpp_mapping", "CppMappingPass"),
    ("tarn.passes.arg_usage", "ArgUsagePass"),
]


def load_passes():
    return [getattr(importlib.import_module(module), name)() for module, name in PASSES]


def compile_module(source, module_name="__main__"):
    """Run the whole stand-in pipeline over ``source``; returns the IR module."""
    from tarn.frontend import parse_module
    from tarn.inference import infer_types

    module = parse_module(source, module_name)
    context = PassContext(module_name)
    passes = load_passes()
    for pass_ in passes:
        if pass_.stage is PassStage.PRE_ANALYSIS:
            module = pass_.run(module, context)
    module = infer_types(module)
    for pass_ in passes:
        if pass_.stage is PassStage.POST_ANALYSIS:
            module = pass_.run(module, context)
    return module
