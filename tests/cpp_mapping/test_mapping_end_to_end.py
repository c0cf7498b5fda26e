"""The whole stand-in pipeline: with the type mapping in place, the parameter
usage pass finds base C++ types on parameters, and `python -m tarn` prints C++
parameter and return types."""

import pathlib
import subprocess
import sys

from tarn.ir import IRFunctionNode
from tarn.pipeline import compile_module

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "fetch_all.py"

SIGNATURES = [
    "# orin::result<halv::str> fetch(const halv::str& url)",
    "# orin::result<int64_t> load_size(const halv::str& url)",
    "# int64_t total(const orin::array<int64_t>& sizes, int64_t scale)",
    "# void remember(orin::array<halv::str>& seen, const halv::str& url)",
    "# orin::result<int64_t> main(const orin::array<halv::str>& urls)",
]


def test_command_prints_cpp_signatures():
    # The child finds tarn where this process does: installed, or through
    # the PYTHONPATH of a development run.
    result = subprocess.run(
        [sys.executable, "-m", "tarn", str(EXAMPLE)], capture_output=True, text=True,
        cwd=ROOT, check=True,
    )
    lines = result.stdout.splitlines()
    start = lines.index("# C++ signatures")
    assert lines[start + 1 :] == SIGNATURES


def test_pipeline_leaves_types_and_headers():
    module = compile_module(EXAMPLE.read_text(), module_name="examples/fetch_all.py")
    functions = {f.name: f for f in module.walk() if isinstance(f, IRFunctionNode)}
    main = functions["main"].extension_params
    assert main["cpp_return_value_type"] == "int64_t" and main["has_await_expressions"] is True
    # A body that awaits produces its result itself; one that never awaits has it wrapped.
    assert "wrap_return_as_result" not in main
    assert functions["fetch"].extension_params["wrap_return_as_result"] is True
    assert module.includes == [
        "<halv/str.h>", "<cstdint>", "<orin/variant.h>", "<orin/result.h>", "<orin/array.h>",
    ]
    loop = [n for n in module.walk() if "loop_var_size_type" in n.extension_params]
    assert loop and loop[0].extension_params["loop_var_size_cpp_type"] == "int64_t"
