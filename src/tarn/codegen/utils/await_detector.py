"""Finds await expressions in a subtree."""

from tarn.ir.base import IRNode
from tarn.ir.expressions.await_expr import IRAwait


def contains_await(node):
    """True when ``node`` is an IRAwait or one stands anywhere below it.

    Follows children only (never ``parent`` or extension parameters) and is
    asked afresh on every call, so it sees rewrites made a moment before.
    Each node is looked at once, so a cycle through the children ends.
    """
    stack = [node]
    seen = set()
    while stack:
        current = stack.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        if isinstance(current, IRAwait):
            return True
        if isinstance(current, IRNode):
            stack.extend(current.get_child_nodes())
        elif isinstance(current, list):
            stack.extend(current)
    return False
