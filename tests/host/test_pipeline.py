"""The stand-in pipeline's stages, and stopping before one of them."""

import pytest

from tarn.pipeline import compile_module

SOURCE = "async def f(x: int) -> int:\n    return await g(x) + 1\n"


def test_stops_before_the_named_stage():
    timings = {}
    compile_module(SOURCE, stop_before="inference", timings=timings)
    assert list(timings) == ["frontend", "await_expression_transform"]
    assert compile_module(SOURCE, stop_before="frontend") is None


def test_an_unknown_stage_is_refused_rather_than_run_past():
    with pytest.raises(ValueError, match="no stage named 'arg_usage'"):
        compile_module(SOURCE, stop_before="arg_usage")
