"""The four native modules load at their paths and their pass classes plug into
the pass framework."""

import importlib

import pytest

from tarn.passes.base import BasePass, PassStage

PASSES = [
    ("tarn.passes.suspend_split", "SuspendSplitPass", "await_expression_transform", PassStage.PRE_ANALYSIS),
    ("tarn.passes.cpp_mapping", "CppMappingPass", "cpp_mapping", PassStage.POST_ANALYSIS),
    ("tarn.passes.arg_usage", "ArgUsagePass", "arg_usage_v2", PassStage.POST_ANALYSIS),
]


@pytest.mark.parametrize("module, cls_name, name, stage", PASSES)
def test_pass_class_plugs_into_framework(module, cls_name, name, stage):
    cls = getattr(importlib.import_module(module), cls_name)
    assert issubclass(cls, BasePass)
    assert cls.name == name and cls.stage is stage
    assert cls.__module__ == module and cls.__qualname__ == cls_name


@pytest.mark.parametrize("module, cls_name", [p[:2] for p in PASSES])
def test_pass_config(module, cls_name):
    cls = getattr(importlib.import_module(module), cls_name)
    given = {"k": 1}
    assert cls().config == {}
    assert cls(None).config == {}
    empty = {}
    assert cls(empty).config == {} and cls(empty).config is not empty
    assert cls(given).config is given
    assert cls(config=given).config is given
    with pytest.raises(TypeError, match="config"):
        cls(["not", "a", "mapping"])


def test_guard_refine_imports():
    module = importlib.import_module("tarn.analysis.guard_refine")
    assert module.__name__ == "tarn.analysis.guard_refine"


MATCH_AND_TRY_STAR = '''\
async def f(command, fetch):
    match command:
        case [x, *rest] if await fetch(x):
            y = await fetch(x) + await fetch(rest)
        case _:
            pass
    try:
        z = await fetch(1) + await fetch(2)
    except* ValueError as group:
        z = await fetch(group) + 1
    async def inner():
        return await fetch(0) + await fetch(0)
    return z
'''


def test_the_await_lowering_leaves_match_and_except_star_alone():
    from tarn.frontend import parse_module
    from tarn.printer import to_source

    lowering = pytest.importorskip("tarn.passes.suspend_split")
    module = lowering.SuspendSplitPass().run(parse_module(MATCH_AND_TRY_STAR), None)
    printed = to_source(module)
    assert printed.startswith(to_source(parse_module(MATCH_AND_TRY_STAR)).split("    async def inner")[0])
    # the function nested under them is still reached and lowered
    assert "__await_temp_0 = await fetch(0)" in printed
