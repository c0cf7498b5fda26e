"""The whole stand-in pipeline: with the type mapping in place, the parameter
usage pass finds base C++ types on parameters, and `python -m tarn` prints C++
parameter and return types, closures and shared-pointer marks."""

import pathlib

import pytest

from tarn.ir import IRFunctionNode
from tarn.pipeline import compile_module
from child_process import run_python

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "fetch_all.py"

SIGNATURES = [
    "# orin::result<halv::str> fetch(const halv::str& url)",
    "# orin::result<int64_t> load_size(const halv::str& url)",
    "# int64_t total(const orin::array<int64_t>& sizes, int64_t scale)",
    "# void remember(orin::array<halv::str>& seen, const halv::str& url)",
    "# orin::result<int64_t> main(const orin::array<halv::str>& urls)",
]


# Lists changed through a local name and a closure that rebinds the list it
# captures: the parameters are references, the list a shared reference.
TALLY = ROOT / "examples" / "tally.py"
TALLY_REPORT = [
    "# void add_words(orin::array<halv::str>& words, const halv::str& line)",
    "# int64_t pad_rows(orin::array<orin::array<int64_t>>& table, int64_t width)",
    "# orin::variant make_recorder(int64_t start)",
    "# int64_t record(int64_t value)",
    "# int64_t main(const orin::array<halv::str>& words)",
    "# closures",
    "# __nested_func_tally_make_recorder_record_22 heap seen=shared_ref start=shared_ref",
    "# shared pointers",
    "# line 19: start",
    "# line 20: seen",
    "# line 24: seen",
]


@pytest.mark.parametrize("example, report", [(EXAMPLE, SIGNATURES), (TALLY, TALLY_REPORT)],
                         ids=["fetch_all", "tally"])
def test_command_prints_cpp_signatures(example, report):
    # The child finds tarn where this process does: installed, or through
    # the PYTHONPATH of a development run.
    result = run_python("-m", "tarn", str(example), cwd=ROOT, check=True, timeout=120)
    lines = result.stdout.splitlines()
    start = lines.index("# C++ signatures")
    assert lines[start + 1 :] == report


def test_captured_parameter_is_marked_where_it_is_declared():
    module = compile_module(TALLY.read_text(), module_name="tally", module_path=str(TALLY))
    functions = {f.name: f for f in module.walk() if isinstance(f, IRFunctionNode)}
    (start,) = functions["make_recorder"].params
    assert start.extension_params["needs_shared_ptr"] is True
    assert start.extension_params["shared_ptr_vars"] == {"start"}
    assert functions["make_recorder"].extension_params["shared_ptr_vars"] == {"start"}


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
        "<halv/none.h>",
    ]
    loop = [n for n in module.walk() if "loop_var_size_type" in n.extension_params]
    assert loop and loop[0].extension_params["loop_var_size_cpp_type"] == "int64_t"
