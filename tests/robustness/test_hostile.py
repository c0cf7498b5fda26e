"""The four native modules against a hostile host, each case in a child
process (see hostile_cases.py). A case passes only when its child reports a
clean outcome: every run returned or raised an ordinary error that the
module may raise. A signal, a SystemError, a swallowed or replaced
KeyboardInterrupt, a hang, a leaked IR node or a leak report fails it.

Cases share a child where they leave the process as they found it; a child
that dies is replaced and the remaining cases go on in the new one."""

import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import hostile_cases
from child_process import run_python

HERE = Path(__file__).resolve().parent
# A hang ends at the case's watchdog. The slowest case takes about 3 s alone on
# one core; the watchdog leaves room for a loaded two-core machine, and a
# sanitized interpreter runs far slower.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
CASE_SECONDS = 60.0 * (6 if SANITIZED else 1)
# The cores this process may run on, which a container or taskset can make
# fewer than the machine's.
WORKERS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 2)
BATCH = 6  # cases per child, so that children can run side by side


def params():
    return [pytest.param(name, id=name) for name in hostile_cases.CASES]


def run_child(group, names):
    """Runs ``names`` in one child; answers {name: (outcome, detail)} for the
    cases it finished, and the first unfinished case with how the child ended."""
    # -X faulthandler: a crash prints every thread's stack.
    command = ["-X", "dev", "-X", "faulthandler", "-u", str(HERE / "hostile_cases.py"), group,
               str(CASE_SECONDS), *names]
    try:
        done = run_python(*command, extra_path=[HERE], timeout=CASE_SECONDS * len(names) + 60,
                          stdin=subprocess.DEVNULL)
        stdout, stderr, code = done.stdout, done.stderr, done.returncode
    except subprocess.TimeoutExpired as expired:
        stdout = (expired.stdout or b"").decode() if isinstance(expired.stdout, bytes) else (expired.stdout or "")
        stderr, code = "Timeout (child)", None
    results, started, last_at = {}, None, ""
    for line in stdout.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "START":
            started, last_at = rest, ""
        elif kind == "AT":
            last_at = rest
        elif kind == "END":
            name, outcome, _seconds, detail = rest.split(" ", 3)
            results[name] = (outcome, detail)
            started = None
    if "nanobind: leaked" in stderr or "LeakSanitizer" in stderr:
        return results, None, ("leak report", stderr[-2000:])
    if started is None:
        return results, None, None
    return results, started, (ending(code, stderr), f"at {last_at!r}\n{stderr[-3000:]}")


def ending(code, stderr):
    if "Sanitizer" in stderr or "runtime error:" in stderr:
        return "sanitizer report"
    if "Timeout (" in stderr:
        return "hang"
    if code is not None and code < 0:
        return f"signal {signal.Signals(-code).name}"
    if "Fatal Python error" in stderr:
        return "fatal error"
    return f"exit {code}"


def run_group(group, names):
    """Runs the cases in children, a new child after each one that died."""
    results, pending = {}, list(names)
    while pending:
        finished, died, how = run_child(group, pending)
        results.update(finished)
        if how is not None and died is None:
            # A leak report at exit: find its cases one child each.
            if len(pending) == 1:
                results[pending[0]] = how
                return results
            for name in pending:
                results.update(run_group(group, [name]))
            return results
        if died is None:
            return results
        results[died] = how
        pending = [name for name in pending if name not in results]
    return results


@pytest.fixture(scope="module")
def outcomes(request):
    wanted = [item.callspec.params["case"] for item in request.session.items
              if item.module is sys.modules[__name__] and hasattr(item, "callspec")]
    groups = {}
    for name in wanted:
        groups.setdefault(hostile_cases.group_of(name), []).append(name)
    jobs = []
    for group, names in groups.items():
        size = 1 if group == "alone" else BATCH
        jobs += [(group, names[i:i + size]) for i in range(0, len(names), size)]
    results = {}
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        for found in pool.map(lambda job: run_group(*job), jobs):
            results.update(found)
    return results


# The first test waits for every child; each child has a limit of its own.
@pytest.mark.timeout(1800 if SANITIZED else 600)
@pytest.mark.parametrize("case", params())
def test_hostile_host(outcomes, case):
    outcome, detail = outcomes.get(case, ("not run", ""))
    assert outcome == "clean", f"{outcome}: {detail}"
