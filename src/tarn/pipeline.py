"""The stand-in pass pipeline: parse, the pre-analysis passes, type inference
and the closure facts, the post-analysis passes, in the host's order."""

import importlib
import time

from tarn.bulk import collector_paused
from tarn.passes.base import PassContext, PassStage

# Module path and class of every pass, in pipeline order within each stage.
PASSES = [
    ("tarn.passes.suspend_split", "SuspendSplitPass"),
    ("tarn.passes.cpp_mapping", "CppMappingPass"),
    ("tarn.passes.arg_usage", "ArgUsagePass"),
]


def load_passes():
    return [getattr(importlib.import_module(module), name)() for module, name in PASSES]


def compile_module(source, module_name="__main__", module_path=None, stop_before=None, timings=None):
    """Run the whole stand-in pipeline over ``source``; returns the IR module.

    ``module_path`` is the file the source comes from, if any: errors name
    it, and the module carries it. The stages are "frontend", each pass by
    its ``name``, "inference" and "closure_facts". With ``stop_before``, the
    module is returned as it stands before that stage; with ``timings``, a
    dict, each stage run adds its seconds there.
    """
    from tarn.closure_facts import write_closure_facts
    from tarn.frontend import parse_module
    from tarn.inference import infer_types

    passes = load_passes()
    context = PassContext(module_name)
    filename = module_path or "<unknown>"
    stages = [("frontend", lambda _: parse_module(source, module_name, filename, module_path))]
    stages += [(p.name, _runner(p, context)) for p in passes if p.stage is PassStage.PRE_ANALYSIS]
    stages += [("inference", infer_types), ("closure_facts", write_closure_facts)]
    stages += [(p.name, _runner(p, context)) for p in passes if p.stage is PassStage.POST_ANALYSIS]
    if stop_before is not None and stop_before not in (name for name, _ in stages):
        raise ValueError(f"no stage named {stop_before!r}: {', '.join(name for name, _ in stages)}")
    module = None
    # One run builds a large tree that lives to the end: collecting while it
    # grows only rescans it.
    with collector_paused():
        for name, stage in stages:
            if name == stop_before:
                break
            start = time.perf_counter()
            module = stage(module)
            if timings is not None:
                timings[name] = timings.get(name, 0.0) + time.perf_counter() - start
    return module


def _runner(pass_, context):
    return lambda module: pass_.run(module, context)
