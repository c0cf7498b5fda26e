"""What closures share: the capture-strategy deciders, the safe module name and
the functor names of lambdas and nested functions."""

import pathlib

import pytest

import tarn.types.type_system as type_system
from tarn import ir
from tarn.passes.cpp_mapping import CppMappingPass
from tarn.types.symbol_meta import TypeInfo, TypeKind
from mapping_helpers import ANY, INT, STR, attach, function, generic, lambdas, mapped, typed

LIST = generic("list", INT)


@pytest.mark.parametrize(
    "type_info, strategy",
    [(None, "shared_ref"), (INT, "shared_ref"), (STR, "shared_ref"), (LIST, "value"),
     (ANY, "value"), (generic("Coroutine", ANY, ANY, INT), "value")],
)
def test_dataflow_strategy(type_info, strategy):
    decide = CppMappingPass()._determine_capture_strategy_with_dataflow
    assert decide("int64_t", type_info, None) == strategy
    # The text, a usage that says no rebinding, and the name do not change it.
    assert decide(None, type_info, {"reads": 3}, "x", ir.IRLambda()) == strategy
    assert decide("orin::variant", type_info, "anything", var_name="y", node=None) == strategy


REBINDS = "def outer():\n    acc = []\n    def add(x):\n        nonlocal acc\n        acc = acc + [x]\n    add(1)\n"
DEEP_REBINDS = "def outer():\n    acc = []\n    def add(x):\n        def inner():\n            nonlocal acc\n            acc = [x]\n    add(1)\n"


def closure_named(source, name):
    module = typed(source)
    return function(module, name) if name else lambdas(module)[0]


@pytest.mark.parametrize(
    "type_info, usage, source, closure, strategy",
    [
        # A shared handle is copied into the closure, unless the variable is
        # rebound: "closure_usage_<name>" says "rebound", or the closure
        # declares it nonlocal.
        (LIST, "rebound", None, None, "shared_ref"),
        (LIST, type("Usage", (str,), {})("rebound"), None, None, "shared_ref"),
        (LIST, "read", None, None, "value"),
        (LIST, "Rebound", None, None, "value"),
        (LIST, ["rebound"], None, None, "value"),
        (LIST, "read", REBINDS, "add", "shared_ref"),
        (LIST, None, DEEP_REBINDS, "add", "shared_ref"),
        (LIST, None, "def outer():\n    acc = []\n    def add(x):\n        nonlocal other\n    add(1)\n",
         "add", "value"),
        (LIST, None, "def outer():\n    acc = []\n    f = lambda: acc\n", "", "value"),
        (INT, "read", None, None, "shared_ref"),
    ],
)
def test_dataflow_strategy_of_a_rebound_variable(type_info, usage, source, closure, strategy):
    node = closure_named(source, closure) if source else None
    decide = CppMappingPass()._determine_capture_strategy_with_dataflow
    assert decide("orin::array<int64_t>", type_info, usage, "acc", node) == strategy


def test_dataflow_takes_text_subclasses():
    class Text(str):
        pass

    decide = CppMappingPass()._determine_capture_strategy_with_dataflow
    assert decide(Text("orin::array<int64_t>"), LIST, None, Text("items")) == "value"


def test_dataflow_asks_the_traits_each_time(monkeypatch):
    seen = []

    class Traits:
        is_shared_ref = True

    def traits(type_info, node):
        seen.append((type_info, node))
        return Traits()

    monkeypatch.setattr(type_system, "infer_type_traits", traits)
    node = ir.IRLambda()
    assert CppMappingPass()._determine_capture_strategy_with_dataflow("int", INT, None, "n", node) == "value"
    assert seen == [(INT, node)]


def test_dataflow_traits_errors_propagate(monkeypatch):
    def failing(type_info, node):
        raise LookupError("traits")

    monkeypatch.setattr(type_system, "infer_type_traits", failing)
    with pytest.raises(LookupError, match="traits"):
        CppMappingPass()._determine_capture_strategy_with_dataflow("int", INT, None)


@pytest.mark.parametrize(
    "method, args",
    [
        ("_determine_capture_strategy_with_dataflow", (3, INT, None)),
        ("_determine_capture_strategy_with_dataflow", ("int", INT, None, None)),
        ("_determine_capture_strategy_with_dataflow", ("int", INT, None, 1)),
        ("_determine_capture_strategy", (b"int", INT)),
        ("_determine_capture_strategy_with_traits", (["int"], INT)),
    ],
)
def test_decider_argument_checks(method, args):
    with pytest.raises(TypeError, match="cpp_type|var_name"):
        getattr(CppMappingPass(), method)(*args)


@pytest.mark.parametrize(
    "cpp_type, pass_by, strategy",
    [
        ("int", "value", "value"),
        ("int", "const_ref", "const_ref"),
        ("int", "rvalue_ref", "const_ref"),
        ("int", "auto", "const_ref"),
        ("std::shared_ptr<X>", "const_ref", "const_ref"),
        ("orin::variant", None, "const_ref"),
        ("std::shared_ptr<X>", None, "value"),
        ("std::unique_ptr<X>", "", "value"),
        ("std::vector<int>", None, "const_ref"),
        (None, None, "const_ref"),
    ],
)
def test_cpp_type_strategy(cpp_type, pass_by, strategy):
    type_info = TypeInfo("X", TypeKind.CLASS, pass_by=pass_by)
    assert CppMappingPass()._determine_capture_strategy(cpp_type, type_info) == strategy


def test_cpp_type_strategy_needs_a_type():
    with pytest.raises(AttributeError):
        CppMappingPass()._determine_capture_strategy("int", None)


@pytest.mark.parametrize("cpp_type", ["int", None, "orin::variant"])
def test_traits_strategy_is_value(cpp_type):
    assert CppMappingPass()._determine_capture_strategy_with_traits(cpp_type, None) == "value"


# ---- safe module names and functor names ------------------------------------------


def lambda_in(module_path=None, module_full_name=None, line=3, col_offset=None):
    module = ir.IRModule()
    module.module_path, module.module_full_name = module_path, module_full_name
    lam = ir.IRLambda()
    lam.source_line = line
    if col_offset is not None:
        lam.extension_params["col_offset"] = col_offset
    attach(module, nodes=[lam])
    CppMappingPass()._analyze_lambda_capture_strategy(lam, module)
    return lam


@pytest.mark.parametrize(
    "module_path, module_full_name, safe",
    [
        ("src/pkg/fast-io.tar.py", "ignored", "fast_io_tar"),
        (pathlib.PurePosixPath("src/app.py"), None, "app"),
        ("", "app.core-util", "app_core_util"),
        (None, "a/b.c-d", "a_b_c_d"),
        (None, None, "unknown"),
        (None, "", "unknown"),
        ("pkg/.hidden", None, "_hidden"),
        ("pkg/..x", None, "__x"),
        ("pkg/noext", None, "noext"),
        # Characters that cannot stand in a C++ identifier become "_" as well.
        ("downloads/my script (1).py", None, "my_script__1_"),
        (None, 'x";system("y");//', "x__system__y_____"),
        ("données.py", None, "données"),
    ],
)
def test_safe_module_name(module_path, module_full_name, safe):
    lam = lambda_in(module_path, module_full_name)
    assert lam.functor_name == f"__lambda_{safe}_3_0"


def test_module_full_name_that_is_not_text_fails():
    with pytest.raises(AttributeError):
        lambda_in(module_full_name=5)


@pytest.mark.parametrize(
    "line, col_offset, name",
    [(12, 4, "__lambda_app_12_4"), (3, None, "__lambda_app_3_0"), (3, 0, "__lambda_app_3_0")],
)
def test_lambda_functor_name(line, col_offset, name):
    lam = lambda_in(module_full_name="app", line=line, col_offset=col_offset)
    assert lam.functor_name == lam.extension_params["functor_name"] == name


@pytest.mark.parametrize("line", [None, 0, -2])
def test_lambda_functor_name_without_line(line):
    lam = lambda_in(module_full_name="app", line=line)
    prefix, _, suffix = lam.functor_name.rpartition("_")
    assert prefix == "__lambda_app_unknown" and 0 <= int(suffix) <= 65535
    assert str(int(suffix)) == suffix


def test_identity_suffixes_of_live_lambdas_differ():
    # Addresses are aligned, so their lowest bits carry no information; the
    # suffix takes the bits above them.
    module = ir.IRModule()
    lams = [ir.IRLambda() for _ in range(16)]
    attach(module, nodes=lams)
    for lam in lams:
        CppMappingPass()._analyze_lambda_capture_strategy(lam, module)
    assert len({lam.functor_name for lam in lams}) == 16


def test_kept_lambda_names():
    module = ir.IRModule()
    by_ext, by_attr = ir.IRLambda(), ir.IRLambda()
    by_ext.extension_params["functor_name"] = "Kept"
    by_attr.functor_name = "Attr"
    attach(module, nodes=[by_ext, by_attr])
    for lam in (by_ext, by_attr):
        lam.extension_params["storage_mode"] = "stack"
        CppMappingPass()._analyze_lambda_capture_strategy(lam, module)
    assert by_ext.functor_name is None and by_ext.extension_params["cpp_type"] == "Kept"
    assert "functor_name" not in by_attr.extension_params
    assert by_attr.extension_params["cpp_type"] == "Attr"


NESTED = """\
class C:
    def m(self):
        def helper():
            return 1
        helper()

def load():
    if True:
        def step():
            return 2
        step()
"""


def test_nested_functor_names():
    module = mapped(NESTED)
    assert function(module, "step").extension_params["functor_name"] == "__nested_func_app_load_step_9"
    # A method's kind text is not "function": the climb passes it by.
    assert function(module, "helper").extension_params["functor_name"] == "__nested_func_app_func_helper_3"


def test_nested_functor_name_without_line_and_kept_name():
    module = typed("def load():\n    def step():\n        pass\n    def kept():\n        pass\n")
    function(module, "step").source_line = None
    function(module, "kept").extension_params["functor_name"] = "Mine"
    CppMappingPass().run(module, None)
    step = function(module, "step").extension_params["functor_name"]
    assert step.startswith("__nested_func_app_load_step_") and 0 <= int(step.rpartition("_")[2]) <= 65535
    assert "unknown" not in step
    kept = function(module, "kept")
    assert kept.extension_params["functor_name"] == kept.extension_params["cpp_type"] == "Mine"
    assert not hasattr(kept, "functor_name")
