"""Runs a Python child that finds modules where this process does: installed,
in the source tree of a development run, or among the test helpers."""

import os
import subprocess
import sys


def run_python(*args, timeout=60, extra_path=(), **kw):
    """``python *args`` with this process's sys.path (after ``extra_path``) as
    its PYTHONPATH; answers the CompletedProcess, output as text."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*map(str, extra_path), *filter(None, sys.path)]))
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout,
                          env=env, **kw)
