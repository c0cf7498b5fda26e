"""Shared-pointer promotion: which names a function's closures capture by
shared reference, and the marks on the assignments to them."""

import pytest

from tarn import ir
from tarn.passes.cpp_mapping import CppMappingPass
from mapping_helpers import INT, STR, assignment_to, attach, function, generic, lambdas, mapped, nodes, typed

SHARED = {"x": INT}  # an int does not share its storage: captured by shared reference


class MarkLog(CppMappingPass):
    def __init__(self):
        super().__init__()
        self.marked = []

    def _mark_assignment_nodes_for_shared_ptr(self, func_node, shared_ptr_vars):
        self.marked.append((func_node.name, set(shared_ptr_vars)))
        return super()._mark_assignment_nodes_for_shared_ptr(func_node, shared_ptr_vars)


def capture(closure, **types):
    closure.extension_params["captured_var_types"] = types


def marks(assign):
    return assign.extension_params.get("needs_shared_ptr"), assign.extension_params.get("shared_ptr_vars")


def test_lambda_capture_promotes_assignments():
    module = typed("def outer():\n    x = 0\n    f = lambda: x\n    x = 2\n    return f\n")
    capture(lambdas(module)[0], x=INT)
    pass_ = MarkLog()
    pass_.run(module, None)
    first, second = nodes(module, ir.IRAssign, lambda a: a.target_exprs[0].id == "x")
    assert marks(first) == marks(second) == (True, {"x"})
    assert marks(assignment_to(module, "f")) == (None, None)
    assert pass_.marked == [("outer", {"x"})]


@pytest.mark.parametrize(
    "source, types",
    [
        ("def outer():\n    x = 0\n    return x\n", None),
        ("def outer():\n    x = [0]\n    f = lambda: x\n    return f\n", {"x": generic("list", INT)}),
        ("def outer():\n    x = 0\n    f = lambda: x\n    return f\n", None),
    ],
    ids=["no-closure", "value-capture", "no-captures"],
)
def test_no_promotion_no_marking(source, types):
    module = typed(source)
    if types:
        capture(lambdas(module)[0], **types)
    pass_ = MarkLog()
    pass_.run(module, None)
    assert pass_.marked == []
    assert all("needs_shared_ptr" not in a.extension_params for a in nodes(module, ir.IRAssign))


def test_chained_assignment_collects_both_names():
    module = typed("def outer():\n    x = y = 0\n    f = lambda: x + y\n    return f\n")
    capture(lambdas(module)[0], x=INT, y=INT)
    CppMappingPass().run(module, None)
    (chained,) = nodes(module, ir.IRAssign, lambda a: len(a.target_exprs) == 2)
    assert marks(chained) == (True, {"x", "y"})


def marked_nodes(module):
    """(class, line, names) of every node marked for shared-pointer storage."""
    return [
        (type(node).__name__, node.source_line, set(node.extension_params["shared_ptr_vars"]))
        for node in module.walk() if node.extension_params.get("needs_shared_ptr")
    ]


@pytest.mark.parametrize(
    "source, closure, types, marked, function_vars",
    [
        # Parameters, loop variables and augmented-assignment targets are
        # declarations too: each is marked, and its name is entered in the
        # function's own "shared_ptr_vars".
        ("def counter(start):\n    def inc():\n        nonlocal start\n        start += 1\n"
         "        return start\n    return inc\n", "inc", {"start": INT},
         [("IRParameter", 1, {"start"}), ("IRAugAssign", 4, {"start"})], {"start"}),
        ("def outer(items):\n    for v in items:\n        f = lambda: v\n    return f\n", None, {"v": INT},
         [("IRForEach", 2, {"v"})], {"v"}),
        ("def outer(pairs):\n    for a, (b, *c) in pairs:\n        f = lambda: b + c\n    return f\n", None,
         {"b": INT, "c": INT}, [("IRForEach", 2, {"b", "c"})], {"b", "c"}),
        ("def outer():\n    for i in range(3):\n        f = lambda: i\n    return f\n", None, {"i": INT},
         [("IRForRange", 2, {"i"})], {"i"}),
        ("def outer():\n    w = 1\n    w += 1\n    f = lambda: w\n    return f\n", None, {"w": INT},
         [("IRAssign", 2, {"w"}), ("IRAugAssign", 3, {"w"})], {"w"}),
        ("def outer(path):\n    with open(path) as h:\n        f = lambda: h\n    return f\n", None,
         {"h": STR}, [("IRWithItem", 2, {"h"})], {"h"}),
        # A shared list that the closure rebinds is captured by shared reference.
        ("def outer():\n    acc = []\n    def add(x):\n        nonlocal acc\n        acc = acc + [x]\n"
         "    add(1)\n    return acc\n", "add", {"acc": generic("list", INT)},
         [("IRAssign", 2, {"acc"}), ("IRAssign", 5, {"acc"})], None),
        # Unmarked: a name no closure captures by shared reference.
        ("def outer(p):\n    for v in [1]:\n        pass\n    f = lambda: p\n    return f\n", None,
         {"p": generic("list", INT)}, [], None),
    ],
)
def test_every_declaration_of_a_shared_variable_is_marked(source, closure, types, marked, function_vars):
    module = typed(source)
    capture(function(module, closure) if closure else lambdas(module)[0], **types)
    CppMappingPass().run(module, None)
    assert marked_nodes(module) == marked
    outer = nodes(module, ir.IRFunctionNode)[0]
    assert outer.extension_params.get("shared_ptr_vars") == function_vars


THREE_LEVELS = """\
def outer():
    v = 0
    w = 0
    def middle():
        v = 1
        w = 1
        def inner():
            v = 2
            w = 2
            g = lambda: w
            return g
        return inner
    return middle
"""


def test_three_levels():
    module = typed(THREE_LEVELS)
    capture(function(module, "inner"), v=INT)
    capture(lambdas(module)[0], w=INT)
    CppMappingPass().run(module, None)
    pass_ = CppMappingPass()
    collected = {name: pass_._collect_shared_ptr_variables(function(module, name))
                 for name in ("outer", "middle", "inner")}
    assert collected == {"outer": {"w"}, "middle": {"v", "w"}, "inner": {"w"}}
    by_line = {a.source_line: marks(a)[1] for a in nodes(module, ir.IRAssign)}
    assert by_line[2] is None and by_line[3] == {"w"}  # outer's v is not promoted for outer
    assert by_line[5] == {"v"} and by_line[6] == {"w"}
    assert by_line[8] == {"v"} and by_line[9] == {"w"}


def test_own_captures_do_not_promote_for_itself():
    module = typed("def outer():\n    def inner():\n        z = 1\n        return z\n    return inner\n")
    capture(function(module, "inner"), z=INT)
    CppMappingPass().run(module, None)
    pass_ = CppMappingPass()
    assert pass_._collect_shared_ptr_variables(function(module, "inner")) == set()
    assert pass_._collect_shared_ptr_variables(function(module, "outer")) == {"z"}


def test_strategies_read_from_closures_whatever_wrote_them():
    module = typed("def outer():\n    a = 1\n    f = lambda: a\n    return f\n")
    lam = lambdas(module)[0]
    for strategies in (None, {}, {"a": "value"}, {"a": "shared_ref", "b": "shared_ref"}):
        lam.extension_params["capture_strategies"] = strategies
        expected = {"a", "b"} if strategies and "b" in strategies else set()
        assert CppMappingPass()._collect_shared_ptr_variables(function(module, "outer")) == expected


def test_marks_accumulate_in_one_set():
    module = typed("def f():\n    a = b = 1\n")
    func = function(module, "f")
    (assign,) = nodes(module, ir.IRAssign)
    pass_ = CppMappingPass()
    pass_._mark_assignment_nodes_for_shared_ptr(func, {"a"})
    stored = assign.extension_params["shared_ptr_vars"]
    pass_._mark_assignment_nodes_for_shared_ptr(func_node=func, shared_ptr_vars={"b", "zz"})
    assert assign.extension_params["shared_ptr_vars"] is stored and stored == {"a", "b"}


@pytest.mark.parametrize("value", [["a"], frozenset({"a"}), None, "a"])
def test_names_must_be_a_set(value):
    module = typed("def f():\n    a = 1\n")
    with pytest.raises(TypeError, match="shared_ptr_vars"):
        CppMappingPass()._mark_assignment_nodes_for_shared_ptr(function(module, "f"), value)


def test_collection_result_must_be_a_set():
    class Listing(CppMappingPass):
        def _collect_shared_ptr_variables(self, func_node):
            return ["a"]

    with pytest.raises(TypeError, match="_collect_shared_ptr_variables"):
        Listing().run(typed("def f():\n    a = 1\n"), None)


def test_stored_marks_without_add_fail():
    module = typed("def f():\n    a = 1\n")
    (assign,) = nodes(module, ir.IRAssign)
    assign.extension_params["shared_ptr_vars"] = ("a",)
    with pytest.raises(AttributeError, match="add"):
        CppMappingPass()._mark_assignment_nodes_for_shared_ptr(function(module, "f"), {"a"})


def test_direct_nesting():
    module = typed(THREE_LEVELS)
    outer, middle, inner = (function(module, n) for n in ("outer", "middle", "inner"))
    pass_ = CppMappingPass()
    assert pass_._is_nested_function_of(middle, outer) is True
    assert pass_._is_nested_function_of(inner, middle) is True
    assert pass_._is_nested_function_of(inner, outer) is False
    assert pass_._is_nested_function_of(outer, outer) is False
    # Lambdas and blocks on the way are climbed past.
    lam = lambdas(module)[0]
    deep = ir.IRFunctionNode()
    attach(lam, body=deep)
    assert pass_._is_nested_function_of(deep, inner) is True
