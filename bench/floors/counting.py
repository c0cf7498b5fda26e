"""Counts the host calls that an action makes, by kind, with a profile hook.

A host call is the start of a function of the host (the `tarn` package's
Python code) made directly by the action: by a pass's native code or by a
floor's loop, not by another host function (the detector's own
`get_child_nodes`, say, belongs to its call of `contains_await`). The kind
is the function's name ("get_child_nodes", "contains_await", ...); a call
of a host class is counted as its constructor, "IRName()" and so on. A
generator such as `walk` counts once, when it starts, not at every item.
"""

import collections
import contextlib
import dis
import os
import sys

import tarn

HOST_ROOT = os.path.dirname(tarn.__file__) + os.sep
GENERATOR = 0x20  # inspect.CO_GENERATOR

_first_resume = {}  # code object -> offset at which a generator starts


def _starts(frame):
    """Is this 'call' event the start of the frame (not a generator resumed)?"""
    code = frame.f_code
    if not code.co_flags & GENERATOR:
        return True
    offset = _first_resume.get(code)
    if offset is None:
        offset = next(i.offset for i in dis.get_instructions(code) if i.opname == "RESUME")
        _first_resume[code] = offset
    return frame.f_lasti == offset


def _constructed(frame):
    """The host class whose instance this `__init__` frame sets up, or None."""
    if frame.f_code.co_name != "__init__":
        return None
    cls = type(frame.f_locals.get("self"))
    return cls if cls.__module__.startswith("tarn.") else None


def _is_host(frame):
    if frame.f_code.co_filename.startswith(HOST_ROOT):
        return True
    # The __init__ that dataclasses generate has no file of its own.
    return frame.f_code.co_filename == "<string>" and _constructed(frame) is not None


def kind_of(frame):
    cls = _constructed(frame)
    return f"{cls.__name__}()" if cls is not None else frame.f_code.co_name


def direct_host_call(frame):
    """The kind of host call that this 'call' event starts, or None when it
    is no host call made directly by the action."""
    if not _is_host(frame):
        return None
    caller = frame.f_back
    if caller is not None and _is_host(caller):
        return None
    return kind_of(frame) if _starts(frame) else None


def count_host_calls(action, detail=None):
    """Run ``action()`` and give a Counter of the host calls it made, by kind.

    ``detail(frame)``, when given, adds a finer key for each call: the
    Counter then also holds (kind, detail) pairs."""
    counts = collections.Counter()

    def profile(frame, event, arg):
        kind = direct_host_call(frame) if event == "call" else None
        if kind is None:
            return
        counts[kind] += 1
        if detail is not None:
            counts[kind, detail(frame)] += 1

    with profiling(profile):
        action()
    return counts


@contextlib.contextmanager
def profiling(hook):
    """``hook`` as the profile function for the while."""
    previous = sys.getprofile()
    sys.setprofile(hook)
    try:
        yield
    finally:
        sys.setprofile(previous)


def compare(floor, measured):
    """Per kind: (kind, floor's count, pass's count, mark), kinds sorted;
    the mark is "FLOOR>PASS" where the floor makes more calls (the floor is
    wrong), "+N" where the pass makes N more (its excess), else ""."""
    rows = []
    for kind in sorted(k for k in set(floor) | set(measured) if isinstance(k, str)):
        made, done = floor[kind], measured[kind]
        mark = "FLOOR>PASS" if made > done else (f"+{done - made}" if done > made else "")
        rows.append((kind, made, done, mark))
    return rows
