"""Helpers for the repeated-run leak checks: a lost reference per run shows as
memory blocks that stay allocated."""

import gc
import sys


def blocks_after(runs, make):
    for _ in range(runs):
        make()
    gc.collect()
    return sys.getallocatedblocks()


def fails(action):
    """Runs ``action``, which must fail with an ordinary Python error."""
    try:
        action()
    except (TypeError, RecursionError, AttributeError):
        return
    raise AssertionError("expected an error")


def run_shallow(pass_class, module, headroom=150):
    """Runs the pass under a recursion limit just above the current depth, so a
    run that must fail on depth fails quickly."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(_depth() + headroom)
    try:
        pass_class().run(module, None)
    finally:
        sys.setrecursionlimit(limit)


def _depth():
    frame, depth = sys._getframe(), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    return depth
