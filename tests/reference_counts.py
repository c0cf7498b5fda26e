"""Repeated calls of an entry point must give back every reference they take.

A lost reference to a shared object (a host class, an interned name, None) shows
as a reference count that grows with the calls; one to an object that a call
makes (its result, a node it builds) keeps that object alive, which shows as
memory blocks that stay allocated. Where the interpreter counts all references
(a debug build), their total must come back as well.
"""

import sys
from array import array
from gc import collect
from sys import _clear_type_cache, getallocatedblocks, getrefcount

# Leaks of these show in their reference counts whatever the call.
ALWAYS_WATCHED = (None, True, False, (), "")


def assert_calls_keep_no_references(call, watched=(), runs=40):
    """``call()`` calls one entry point and returns ``(result, inputs)``; the
    inputs may be new or the same on every call. After a warm-up, ``runs``
    further calls must leave the reference counts of ``watched``, of one
    result and of its inputs as they were, and keep no new objects alive."""
    for _ in range(3):
        call()
    result, inputs = call()
    objects = [*ALWAYS_WATCHED, *watched, result, *inputs]
    before, after = array("q", bytes(8 * len(objects))), array("q", bytes(8 * len(objects)))
    total = _total_refcount()
    blocks = _measure(objects, before)
    for _ in range(runs):
        call()
    kept = _measure(objects, after) - blocks
    grown = [(obj, now - then) for obj, then, now in zip(objects, before, after) if now != then]
    assert not grown, "reference counts changed: " + ", ".join(f"{_name(o)} by {d:+}" for o, d in grown)
    assert kept < runs // 2, f"{kept} memory blocks stayed allocated after {runs} calls"
    if total is not None:
        assert _total_refcount() - total < runs // 2


def _measure(objects, counts):
    """Fills ``counts`` and gives the number of allocated blocks, with nothing
    allocated or looked up in between that differs from one call to the next.

    The interpreter's attribute cache keeps the names it last looked up alive
    (names built at run time among them) and, once cleared, holds None in
    every entry that no lookup has filled since: so it is cleared first, and
    no attribute is looked up until the counts are taken.
    """
    collect()
    _clear_type_cache()
    for i, obj in enumerate(objects):
        counts[i] = getrefcount(obj)
    return getallocatedblocks()


def _total_refcount():
    gettotalrefcount = getattr(sys, "gettotalrefcount", None)
    return gettotalrefcount() if gettotalrefcount else None


def _name(obj):
    text = repr(obj)
    return text if len(text) < 60 else text[:57] + "..."
