"""What each native pass costs against its floor, and what the whole pipeline
costs against the interpreter's own parser and unparser.

For every workload at two sizes: each pass's time over a module prepared by
the pipeline up to that pass, as a ratio to its floor (the fewest host calls
the pass is obliged to make, issued from Python: see floors/), and its growth
per node from the smaller size to the larger. Beside the times, the host calls
of each kind that the floor and the pass make, counted in a run of their own
with a profile hook: a kind where the pass makes more is its excess (marked
"+N"), one where the floor makes more means the floor is wrong ("FLOOR>PASS").
Then `python -m tarn` split into its stages, as a ratio to `ast.parse` +
`ast.unparse` of the same text. The aims are printed beside the figures, with
whether each is met; nothing here asserts a time. On a shared machine single
runs vary by a third: use several rounds (--repeat 9 or more).

    PYTHONPATH=src python bench/run.py [--workloads synthetic asyncio] [--repeat 5]
"""

import argparse
import ast
import gc
import importlib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from floors.counting import compare, count_host_calls  # noqa: E402
from workload import WORKLOADS  # noqa: E402

from tarn.frontend import parse_module  # noqa: E402
from tarn.pipeline import compile_module  # noqa: E402
from tarn.printer import to_source  # noqa: E402

SIZES = {"synthetic": (25, 100), "asyncio": (1, 4)}
AIM_FLOOR = 1.10
AIM_GROWTH = 1.25
AIM_PIPELINE = 10.0
PASSES = [  # label, module, class, pass name in the pipeline
    ("suspend_split", "tarn.passes.suspend_split", "SuspendSplitPass", "await_expression_transform"),
    ("cpp_mapping", "tarn.passes.cpp_mapping", "CppMappingPass", "cpp_mapping"),
    ("arg_usage", "tarn.passes.arg_usage", "ArgUsagePass", "arg_usage_v2"),
]


def timed(action, *args):
    """Seconds that ``action(*args)`` takes, with the collector held off as timeit does."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        action(*args)
        return time.perf_counter() - start
    finally:
        gc.enable()


def met(value, aim):
    return "yes" if value <= aim else "no"


def load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (5 min {five:.1f}) on {os.cpu_count()} cores"


def pass_rows(name, repeat):
    small, large = SIZES[name]
    sources = {size: WORKLOADS[name](size) for size in (small, large)}
    nodes = {size: sum(1 for _ in parse_module(src).walk()) for size, src in sources.items()}
    print(f"\n{name}: {small}x = {nodes[small]} nodes, {large}x = {nodes[large]} nodes; "
          f"{repeat} rounds; {load()}")
    measured = []  # (label, stage, pass class, {size: floor's bind})
    for label, module_path, class_name, stage in PASSES:
        try:
            pass_module = importlib.import_module(module_path)
        except ImportError:
            print(f"{label} is not built")
            continue
        floor = importlib.import_module(f"floors.{label}")
        binds = {size: floor.prepare(pass_module, sources[size], stage) for size in sources}
        measured.append((label, stage, getattr(pass_module, class_name), binds))
    # Pass and floor run back to back, round after round, so that a slow
    # moment of the machine slows both: the ratio shown is the median of the
    # rounds' ratios, the times the least of the rounds. Which of the two
    # goes first alternates from round to round, since the second of two
    # runs in a row is often the faster.
    # The growth shown is likewise the median of the rounds' growths.
    spent, floor_spent, ratios, growths = {}, {}, {}, {}
    for round_number in range(repeat):
        for label, stage, cls, binds in measured:
            per_node = {}
            for size, source in sources.items():
                key = (label, size)
                run = cls().run

                def pass_time():
                    return timed(run, compile_module(source, stop_before=stage), None)

                def floor_time():
                    return timed(binds[size](compile_module(source, stop_before=stage)))

                if round_number % 2:
                    floor_took = floor_time()
                    took = pass_time()
                else:
                    took = pass_time()
                    floor_took = floor_time()
                spent[key] = min(spent.get(key, float("inf")), took)
                floor_spent[key] = min(floor_spent.get(key, float("inf")), floor_took)
                ratios.setdefault(key, []).append(took / floor_took)
                per_node[size] = took / nodes[size]
            growths.setdefault(label, []).append(per_node[large] / per_node[small])
    header = (f"{'pass':<15}{'size':>5}{'pass ms':>10}{'floor ms':>10}{'x floor':>9}{'aim':>6}{'met':>5}"
              f"{'growth/node':>13}{'aim':>6}{'met':>5}")
    print(header)
    print("-" * len(header))
    for label, *_ in measured:
        for size in (small, large):
            key = (label, size)
            ratio = statistics.median(ratios[key])
            growth = ""
            if size == large:
                value = statistics.median(growths[label])
                growth = f"{value:>13.2f}{AIM_GROWTH:>6.2f}{met(value, AIM_GROWTH):>5}"
            print(f"{label:<15}{size:>4}x{spent[key] * 1e3:>10.1f}{floor_spent[key] * 1e3:>10.1f}"
                  f"{ratio:>9.2f}{AIM_FLOOR:>6.2f}{met(ratio, AIM_FLOOR):>5}{growth}")
    print(f"finished with {load()}")
    count_rows(measured, sources)


def count_rows(measured, sources):
    """The host calls of each kind, per run, that each floor and its pass make."""
    sizes = list(sources)
    print(f"\nhost calls per run, by kind ({', '.join(f'{s}x' for s in sizes)}): floor / pass")
    for label, stage, cls, binds in measured:
        counted = {}
        for size, source in sources.items():
            run = cls().run
            module = compile_module(source, stop_before=stage)
            measured_calls = count_host_calls(lambda: run(module, None))
            floor_calls = count_host_calls(binds[size](compile_module(source, stop_before=stage)))
            counted[size] = {kind: rest for kind, *rest in compare(floor_calls, measured_calls)}
        print(label)
        kinds = sorted({kind for rows in counted.values() for kind in rows})
        for kind in kinds:
            cells, marks = "", []
            for size in sizes:
                made, done, mark = counted[size].get(kind, (0, 0, ""))
                cells += f"{made:>10} /{done:>8}"
                if mark:
                    marks.append(f"{mark} at {size}x")
            print(f"  {kind:<26}{cells}  {'; '.join(marks)}")


STAGES = ["frontend", "passes", "inference", "closure_facts", "printer"]


def pipeline_rows(name, repeat):
    """The stages as a user runs them. The pipeline holds the collector off
    itself; ast is timed as a user runs it, collector on, and beside that
    with the collector off too."""
    print(f"\npython -m tarn on {name}, by stage (ms), against ast.parse + ast.unparse")
    header = (f"{'size':>5}" + "".join(f"{s:>14}" for s in STAGES)
              + f"{'total':>10}{'ast':>9}{'x ast':>8}{'aim':>6}{'ast, gc off':>13}{'x ast':>8}")
    print(header)
    print("-" * len(header))
    pass_names = {stage for *_, stage in PASSES}
    for size in SIZES[name]:
        source = WORKLOADS[name](size)
        spent = {stage: float("inf") for stage in STAGES}
        baseline = quiet_baseline = float("inf")
        for _ in range(repeat):
            timings = {}
            gc.collect()
            module = compile_module(source, module_path=f"{name}.py", timings=timings)
            start = time.perf_counter()
            to_source(module)
            timings["printer"] = time.perf_counter() - start
            timings["passes"] = sum(t for stage, t in timings.items() if stage in pass_names)
            for stage in STAGES:
                spent[stage] = min(spent[stage], timings[stage])
            gc.collect()
            start = time.perf_counter()
            ast.unparse(ast.parse(source))
            baseline = min(baseline, time.perf_counter() - start)
            quiet_baseline = min(quiet_baseline, timed(lambda: ast.unparse(ast.parse(source))))
        total = sum(spent.values())
        print(f"{size:>4}x" + "".join(f"{spent[s] * 1e3:>14.0f}" for s in STAGES)
              + f"{total * 1e3:>10.0f}{baseline * 1e3:>9.0f}{total / baseline:>8.1f}{AIM_PIPELINE:>6.1f}"
              + f"{quiet_baseline * 1e3:>13.0f}{total / quiet_baseline:>8.1f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", nargs="+", choices=sorted(WORKLOADS), default=["synthetic", "asyncio"])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--skip-pipeline", action="store_true")
    args = parser.parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10000))
    for name in args.workloads:
        pass_rows(name, args.repeat)
        if not args.skip_pipeline:
            pipeline_rows(name, args.repeat)


if __name__ == "__main__":
    main()
