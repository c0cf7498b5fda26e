"""Cost of each native pass against the floor the host sets.

The floor is a walk over the same module that makes only the host calls no pass
can avoid (``get_child_nodes`` on every node and one attribute read). Each pass
runs on a freshly parsed (and, for the typed passes, inferred) module; parsing is
not timed. Printed: nodes per second, the ratio to the floor, and the time at
1x, 10x and 100x the module size relative to 1x.

    PYTHONPATH=src python bench/run.py [--sizes 1 10 100] [--repeat 5]
"""

import argparse
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from workload import module_source  # noqa: E402

from tarn.frontend import parse_module  # noqa: E402
from tarn.inference import infer_types  # noqa: E402

PASSES = [
    ("suspend_split", "tarn.passes.suspend_split", "SuspendSplitPass", False),
    ("cpp_mapping", "tarn.passes.cpp_mapping", "CppMappingPass", True),
    ("arg_usage", "tarn.passes.arg_usage", "ArgUsagePass", True),
]


def floor_walk(module):
    stack = [module]
    while stack:
        node = stack.pop()
        node.source_line  # noqa: B018 - the one attribute every pass reads
        stack.extend(node.get_child_nodes())


def count_nodes(module):
    return sum(1 for _ in module.walk())


def prepared(source, typed):
    module = parse_module(source)
    return infer_types(module) if typed else module


def best_time(source, typed, action, repeat):
    best = float("inf")
    for _ in range(repeat):
        module = prepared(source, typed)
        start = time.perf_counter()
        action(module)
        best = min(best, time.perf_counter() - start)
    return best


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1, 10, 100])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)

    sources = {size: module_source(size) for size in args.sizes}
    nodes = {size: count_nodes(parse_module(src)) for size, src in sources.items()}
    floors = {size: best_time(src, False, floor_walk, args.repeat) for size, src in sources.items()}

    header = f"{'pass':<14}{'nodes':>9}{'nodes/s':>14}{'x floor':>9}" + "".join(
        f"{f'{s}x':>9}" for s in args.sizes
    )
    print(header)
    print("-" * len(header))
    largest = max(args.sizes)
    print(f"{'floor':<14}{nodes[largest]:>9}{nodes[largest] / floors[largest]:>14,.0f}{1.0:>9.2f}"
          + "".join(f"{floors[s] / floors[args.sizes[0]]:>9.1f}" for s in args.sizes))
    for label, module_path, class_name, typed in PASSES:
        try:
            cls = getattr(importlib.import_module(module_path), class_name)
        except (ImportError, AttributeError):
            continue
        times = {
            size: best_time(src, typed, lambda m, cls=cls: cls().run(m, None), args.repeat)
            for size, src in sources.items()
        }
        rate = nodes[largest] / times[largest]
        ratio = times[largest] / floors[largest]
        growth = "".join(f"{times[s] / times[args.sizes[0]]:>9.1f}" for s in args.sizes)
        print(f"{label:<14}{nodes[largest]:>9}{rate:>14,.0f}{ratio:>9.2f}{growth}")


if __name__ == "__main__":
    main()
