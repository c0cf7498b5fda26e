"""Running a whole-tree job of the stand-in (building, typing, printing):
with the cyclic collector held off, and with room for the recursion of deep
trees.

Such a job allocates objects per node and frees nearly none, so the
collector's passes over the growing heap are pure cost: they made up two
thirds of the frontend's time on real modules. A recursive job
that runs out of recursion is run once more with the limit raised for the
tree's depth, and the limit is put back afterwards, so anything ``ast``
parses at the default limit can be built and printed. Python-to-Python calls
take no C stack, so a raised limit cannot overflow it.
"""

import contextlib
import gc
import sys

# Frames of the recursive jobs per level of a tree, with room to spare, and
# the most the limit is raised to.
FRAMES_PER_LEVEL = 16
LIMIT_CEILING = 200_000


@contextlib.contextmanager
def collector_paused():
    """Hold the cyclic collector off for the block; put it back as it was."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def run_bulk(job, depth_of):
    """``job()``, the collector held off; on RecursionError once more with
    the recursion limit raised for a tree of depth ``depth_of()``."""
    with collector_paused():
        try:
            return job()
        except RecursionError:
            limit = sys.getrecursionlimit()
            wanted = min(limit + FRAMES_PER_LEVEL * depth_of(), LIMIT_CEILING)
            if wanted <= limit:
                raise
        sys.setrecursionlimit(wanted)
        try:
            return job()
        finally:
            sys.setrecursionlimit(limit)


def tree_depth(root, children):
    """The number of levels below and including ``root``; each node counted once."""
    deepest = 0
    stack = [(root, 1)]
    seen = set()
    while stack:
        node, depth = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        deepest = max(deepest, depth)
        stack.extend((child, depth + 1) for child in children(node))
    return deepest
