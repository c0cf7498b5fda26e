"""The per-scope binding tables answer every lookup as a fresh scan would,
before and after a rewrite that invalidates them."""

import asyncio
import glob
import os

import pytest

from tarn import ir
from tarn.frontend import parse_module
from tarn.ir import symbols
from tarn.types.symbol_meta import SymbolKind

ASYNCIO_DIR = os.path.dirname(asyncio.__file__)
TESTS_DIR = os.path.dirname(os.path.dirname(__file__))
SOURCES = sorted(glob.glob(os.path.join(ASYNCIO_DIR, "**", "*.py"), recursive=True)) + sorted(
    glob.glob(os.path.join(TESTS_DIR, "**", "*.py"), recursive=True)
)
TYPE_PARAMS = [SymbolKind.TYPE_PARAM]


def scanning_lookup(node, name, symbol_kinds=None):
    """The lookup as it was before the tables: every scope scanned afresh."""
    kinds = None if symbol_kinds is None else set(symbol_kinds)
    inside_function = module_only = False
    scope = node
    while scope is not None:
        if isinstance(scope, symbols.SCOPES) and symbols._scope_visible(scope, inside_function, module_only):
            for bound, kind, ir_node, assign in symbols.scope_bindings(scope):
                if bound != name:
                    continue
                if kind == "global":
                    module_only = True
                    break
                if kind == "nonlocal":
                    break
                if kinds is None or kind in kinds:
                    return name, kind, ir_node, symbols._template_params(name, kind, assign)
        inside_function = inside_function or isinstance(scope, symbols.FUNCTION_SCOPES)
        scope = scope.parent
    return None


def answer(symbol):
    if symbol is None:
        return None
    return symbol.name, symbol.kind, symbol.ir_node, symbol.template_params


def assert_same_answers(module):
    names = [node for node in module.walk() if isinstance(node, ir.IRName)]
    for node in names:
        assert answer(node.lookup_symbol(node.id)) == scanning_lookup(node, node.id), node
    for node in names[::7]:  # a sample with the kind filter, which searches further out
        got = node.lookup_symbol(node.id, symbol_kinds=TYPE_PARAMS)
        assert answer(got) == scanning_lookup(node, node.id, TYPE_PARAMS), node
    return len(names)


def _read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: os.path.relpath(p, os.path.dirname(ASYNCIO_DIR)))
def test_cached_lookup_answers_as_a_scan(path):
    module = parse_module(_read(path))
    assert_same_answers(module)


def test_tables_are_rebuilt_after_the_await_lowering_invalidates_them():
    lowering = pytest.importorskip("tarn.passes.suspend_split")
    module = parse_module(_read(os.path.join(ASYNCIO_DIR, "tasks.py")))
    assert_same_answers(module)  # every table is built now
    lowering.SuspendSplitPass().run(module, None)
    temporaries = [n for n in module.walk() if isinstance(n, ir.IRName) and n.id.startswith("__await_temp_")]
    assert temporaries, "the lowering should have introduced temporaries"
    assert all(t.lookup_symbol(t.id) is not None for t in temporaries)
    assert_same_answers(module)


def test_invalidation_drops_the_tables_of_every_module():
    first = parse_module("x = 1\n")
    second = parse_module("def f():\n    return y\n")
    use = next(n for n in second.walk() if isinstance(n, ir.IRName))
    assert first.lookup_symbol("x") and use.lookup_symbol("y") is None
    extra = parse_module("y = 2\n").nodes[0]
    second.nodes.insert(0, extra)
    extra.parent = second
    first.nodes.clear()
    symbols.invalidate_symbol_cache()
    assert first.lookup_symbol("x") is None
    assert use.lookup_symbol("y").ir_node is extra.target_exprs[0]


def test_a_function_drops_its_own_tables_and_those_inside_it():
    module = parse_module("def f(a):\n    g = lambda b: [c for c in b]\n    return a\n")
    scopes = [n for n in module.walk() if isinstance(n, symbols.SCOPES)]
    tables = [symbols.binding_table(scope) for scope in scopes]
    module.nodes[0].invalidate_symbol_cache()
    kept = [symbols.binding_table(scope) is table for scope, table in zip(scopes, tables)]
    assert kept == [True, False, False, False]  # the module's table stands


def test_a_template_parameter_reads_its_passing_strategy_at_each_lookup():
    module = parse_module('from typing import TypeVar\nT = TypeVar("T")\n')
    assert module.lookup_symbol("T").template_params[0].pass_by == "auto"
    module.nodes[1].set_extension_param("pass_by", "value")
    assert module.lookup_symbol("T").template_params[0].pass_by == "value"
