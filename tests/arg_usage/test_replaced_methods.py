"""A method replaced on a subclass, on the class itself, on the pass object or on
the record class is called in the next run, and a run that calls every method
through the object leaves the same results and fields as one that replaces
none."""

import asyncio
import glob
import os

import pytest

from tarn import ir
from tarn.passes.arg_usage import ArgUsagePass, ParameterUsageInfo
from tarn.pipeline import compile_module
from usage_helpers import analyse, chosen, figures, function, typed_module

SOURCE = "def f(p: Point, q: Point, n: int):\n    p.grow(n)\n    return q\n"
PLAIN = {"p": "const Point&", "q": "const Point&", "n": "int"}


class Dispatching(ArgUsagePass):
    """Replaces one method with one that does the same, so that every method
    is called through the object."""

    def visit_name(self, name):
        super().visit_name(name)


def grow_mutates(self, method_name):
    return method_name == "grow"


def started_at_ten(self, param_name):
    vars(self).update(param_name=param_name, is_read=False, is_modified=False, is_mutated=False,
                      read_count=10, modification_count=0)


def replace_on_instance(monkeypatch, pass_):
    monkeypatch.setattr(pass_, "_is_mutating_method_from_config", grow_mutates.__get__(pass_),
                        raising=False)


# Each replacement, and the types it makes the pass choose for p, q and n.
REPLACEMENTS = {
    "pass class": (lambda mp, _: mp.setattr(ArgUsagePass, "_is_mutating_method_from_config", grow_mutates),
                   {"p": "Point&"}),
    "pass object": (replace_on_instance, {"p": "Point&"}),
    "pass visitor": (lambda mp, _: mp.setattr(ArgUsagePass, "visit_return", lambda self, stmt: None),
                     {}),
    "record rule": (lambda mp, _: mp.setattr(ParameterUsageInfo, "get_cpp_parameter_type",
                                             lambda self, base, node=None, module=None: "rule"),
                    {"p": "rule", "q": "rule", "n": "rule"}),
    "record test": (lambda mp, _: mp.setattr(ParameterUsageInfo, "_is_definitely_simple_type",
                                             lambda self, cpp_type: True),
                    {"p": "Point", "q": "Point"}),
    "record strategy": (lambda mp, _: mp.setattr(ParameterUsageInfo, "_get_pass_by_from_config",
                                                 lambda self, node, module: "rvalue_ref"),
                        {"p": "Point&&", "q": "Point&&", "n": "int&&"}),
    "record constructor": (lambda mp, _: mp.setattr(ParameterUsageInfo, "__init__", started_at_ten), {}),
}


@pytest.mark.parametrize("replacement", REPLACEMENTS)
def test_a_replacement_is_seen_from_the_next_run(monkeypatch, replacement):
    replace, changed = REPLACEMENTS[replacement]
    pass_ = ArgUsagePass()
    module = analyse(SOURCE, pass_)
    assert {name: chosen(module, "f", name) for name in PLAIN} == PLAIN
    replace(monkeypatch, pass_)
    module = analyse(SOURCE, pass_)
    assert {name: chosen(module, "f", name) for name in PLAIN} == {**PLAIN, **changed}
    reads = figures(module, "f", "q")[3]
    assert reads == {"pass visitor": 0, "record constructor": 11}.get(replacement, 1)
    monkeypatch.undo()
    module = analyse(SOURCE, pass_)
    assert {name: chosen(module, "f", name) for name in PLAIN} == PLAIN


def test_a_visitor_set_on_the_object_is_called():
    seen = []
    pass_ = ArgUsagePass()
    pass_.visit_name = lambda name: seen.append(name.id)
    module = analyse(SOURCE, pass_)
    assert seen == ["n", "p", "q"]
    assert figures(module, "f", "q") == (False, False, False, 0, 0)


def test_fields_that_a_subclass_defines_are_read_through_it():
    reads = []

    class Watched(ArgUsagePass):
        @property
        def current_function_params(self):
            reads.append(True)
            return vars(self)["names"]

        @current_function_params.setter
        def current_function_params(self, names):
            vars(self)["names"] = names

    analyse(SOURCE, Watched())
    assert len(reads) >= 3  # one for each name the body reads


def sources():
    """Typed programs: the examples and a few of the interpreter's asyncio modules."""
    here = os.path.dirname(__file__)
    examples = sorted(glob.glob(os.path.join(here, "..", "..", "examples", "*.py")))
    package = os.path.dirname(asyncio.__file__)
    return examples + [os.path.join(package, name) for name in ("locks.py", "queues.py", "streams.py")]


def outcome(module, pass_):
    """What the run leaves: every parameter's results and the pass's fields."""
    params = [param for node in module.walk() if isinstance(node, ir.IRFunctionNode) for param in node.params]
    return {
        "results": [{key: param.extension_params.get(key) for key in ("optimized_cpp_type", "usage_stats")}
                    for param in params],
        "names": pass_.current_function_params,
        "records": {name: (type(record), vars(record)) for name, record in pass_.parameter_usage.items()},
        "module": pass_.current_module is module,
    }


@pytest.mark.parametrize("path", sources(), ids=os.path.basename)
def test_both_ways_of_calling_the_methods_agree(path):
    with open(path, encoding="utf-8") as file:
        source = file.read()
    runs = []
    for pass_ in (ArgUsagePass(), Dispatching()):
        module = compile_module(source, stop_before="arg_usage_v2")
        pass_.run(module, None)
        runs.append(outcome(module, pass_))
    assert runs[0] == runs[1]
    assert any(result["optimized_cpp_type"] for result in runs[0]["results"])


@pytest.mark.parametrize("failing", ["name", "record"])
def test_a_failed_run_leaves_the_same_fields_either_way(failing):
    source = "def f(a: int):\n    a.append(1)\n\ndef g(p: list[int], q: int):\n    p.append(q)\n    q = p\n    q\n"
    runs = []
    for pass_ in (ArgUsagePass(), Dispatching()):
        module = typed_module(source)
        g = function(module, "g")
        if failing == "name":  # fails while the records are made
            g.params[1].name = None
        else:  # fails in the body, after events were counted
            g.body.statements[-1].expr = ir.IRName(id=["unhashable"])
        with pytest.raises(TypeError):
            pass_.run(module, None)
        runs.append(outcome(module, pass_))
    assert runs[0] == runs[1]
    assert runs[0]["names"] == ({"p", None} if failing == "name" else {"p", "q"})


def test_parameters_given_once_are_read_alike_either_way():
    # A host whose params can be iterated only once: the names are read, the
    # records are not made, so the body's read of b finds none.
    runs = []
    for pass_ in (ArgUsagePass(), Dispatching()):
        module = typed_module("def f(a: int, b: Point):\n    return b\n")
        f = function(module, "f")
        f.params = iter(f.params)
        with pytest.raises(KeyError, match="b"):
            pass_.run(module, None)
        runs.append(outcome(module, pass_))
    assert runs[0] == runs[1]
    assert runs[0]["names"] == {"a", "b"} and runs[0]["records"] == {}
