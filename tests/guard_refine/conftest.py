"""Fixtures of the wrapper-type registry tests: a built-in table of the test's
own, and a process-wide registry that starts out unbuilt."""

import pytest

import tarn.analysis.guard_refine as guard_refine
import tarn.builtin.builtin_table as builtin_table


@pytest.fixture
def table(monkeypatch):
    """Installs a BUILTIN_CONFIG for the test; the real one is back afterwards."""

    def install(config):
        monkeypatch.setattr(builtin_table, "BUILTIN_CONFIG", config)
        return config

    return install


@pytest.fixture
def no_global_registry(monkeypatch):
    """The process-wide registry as a freshly loaded module has it; the one of
    the session is back afterwards."""
    monkeypatch.setattr(guard_refine, "_global_registry", None)
