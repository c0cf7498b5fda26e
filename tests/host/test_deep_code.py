"""Deep code parses and prints at the interpreter's default recursion limit,
as ast itself parses it, and the stand-in leaves the limit and the collector
as it found them."""

import gc
import sys

import pytest

from tarn.bulk import run_bulk
from tarn.frontend import parse_module
from tarn.printer import to_source

DEFAULT_LIMIT = 1000

DEEP = {
    "150-branch elif chain": "if a == 0:\n    pass\n"
    + "".join(f"elif a == {i}:\n    pass\n" for i in range(1, 150)),
    "2000-term sum": "x = " + " + ".join(["1"] * 2000) + "\n",
    "2000-link attribute chain": "x = a" + ".b" * 2000 + "\n",
    "200 nested lists": "x = " + "[" * 200 + "]" * 200 + "\n",
    "190 nested calls": "x = " + "f(" * 190 + ")" * 190 + "\n",
    "99 nested if blocks": "".join("    " * i + f"if a{i}:\n" for i in range(99)) + "    " * 99 + "pass\n",
}


@pytest.fixture
def default_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(DEFAULT_LIMIT)
    yield
    sys.setrecursionlimit(old)


@pytest.mark.parametrize("source", DEEP.values(), ids=DEEP.keys())
def test_deep_code_parses_and_prints(default_limit, source):
    # Each source is written as the printer writes it (ast.dump itself would
    # run out of recursion on some of them).
    assert to_source(parse_module(source)) == source
    assert sys.getrecursionlimit() == DEFAULT_LIMIT and gc.isenabled()


def _endless():
    return _endless()


@pytest.mark.parametrize("depth", [10, 10**9])
def test_a_job_that_stays_too_deep_raises_and_restores_the_limit(default_limit, depth):
    with pytest.raises(RecursionError):
        run_bulk(_endless, lambda: depth)
    assert sys.getrecursionlimit() == DEFAULT_LIMIT and gc.isenabled()


def test_the_collector_stays_off_when_it_was_off():
    gc.disable()
    try:
        assert run_bulk(lambda: gc.isenabled(), lambda: 1) is False
        assert not gc.isenabled()
    finally:
        gc.enable()
