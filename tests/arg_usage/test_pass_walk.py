"""The pass as a whole: construction and run, which functions it analyses,
what it writes onto parameters, and that its methods call each other through
the object."""

import pytest

import tarn.passes.arg_usage as arg_usage
from tarn import ir
from tarn.passes.arg_usage import ArgUsagePass, ParameterUsageInfo
from tarn.passes.base import BasePass, PassStage
from usage_helpers import analyse, chosen, figures, function, functions, param, typed_module


def test_class_and_fields():
    assert issubclass(ArgUsagePass, BasePass)
    assert ArgUsagePass.name == "arg_usage_v2" and ArgUsagePass.stage is PassStage.POST_ANALYSIS
    pass_ = ArgUsagePass()
    assert list(vars(pass_)) == [
        "config", "current_function_params", "parameter_usage", "current_module",
    ]
    assert pass_.current_function_params == set() and pass_.parameter_usage == {}
    assert pass_.current_module is None


@pytest.mark.parametrize("config", [["a"], "text", 3])
def test_config_must_be_a_mapping(config):
    with pytest.raises(TypeError, match="config"):
        ArgUsagePass(config)


def test_module_without_functions():
    module = typed_module("x = 1\nprint(x)\n")
    before = [dict(node.extension_params) for node in module.walk()]
    assert ArgUsagePass().run(module, None) is module
    assert [node.extension_params for node in module.walk()] == before


def test_results_on_typed_parameters_only():
    module = analyse(
        """
        def f(a: int, b, c: Point, *rest: int, key: str = "", **options: int):
            return a
        """
    )
    f = function(module, "f")
    f.params[0].extension_params.pop("optimized_cpp_type")
    written = {p.name: set(p.extension_params) - {"cpp_type", "inferred_type"} for p in f.params}
    assert written == {
        "a": {"usage_stats"},
        "b": set(),
        "c": {"optimized_cpp_type", "usage_stats"},
        "rest": {"optimized_cpp_type", "usage_stats"},
        "key": {"optimized_cpp_type", "usage_stats"},
        "options": {"optimized_cpp_type", "usage_stats"},
    }
    assert chosen(module, "f", "key") == "const halv::str&"


def test_empty_base_type_is_left_untouched():
    module = typed_module("def f(a: int, b: int):\n    return a\n")
    a, b = function(module, "f").params
    a.extension_params["cpp_type"] = ""
    ArgUsagePass().run(module, None)
    assert set(a.extension_params) == {"cpp_type", "inferred_type"}
    assert b.extension_params["optimized_cpp_type"] == "int"


def test_function_without_body_or_parameters():
    module = typed_module("def f(a: Point):\n    pass\n\ndef g():\n    return 1\n")
    function(module, "f").body = None
    ArgUsagePass().run(module, None)
    assert figures(module, "f", "a") == (False, False, False, 0, 0)
    assert chosen(module, "f", "a") == "const Point&"


def test_results_overwrite_earlier_values():
    module = typed_module("def f(a: int):\n    a = 1\n")
    a = param(module, "f", "a")
    a.extension_params.update(optimized_cpp_type="stale", usage_stats={"stale": True})
    ArgUsagePass().run(module, None)
    assert a.extension_params["optimized_cpp_type"] == "int"
    assert a.extension_params["usage_stats"]["is_modified"] is True


def test_runs_are_repeatable_and_state_is_of_the_last_function():
    module = typed_module("def f(a: list[int]):\n    a.append(1)\n\ndef g(b: int, c: int):\n    return b\n")
    pass_ = ArgUsagePass()
    pass_.run(module, None)
    first = [dict(p.extension_params) for f in functions(module) for p in f.params]
    pass_.run(module, None)
    assert [dict(p.extension_params) for f in functions(module) for p in f.params] == first
    assert pass_.current_module is module
    assert pass_.current_function_params == {"b", "c"}
    assert list(pass_.parameter_usage) == ["b", "c"]
    assert isinstance(pass_.parameter_usage["b"], ParameterUsageInfo)
    assert pass_.parameter_usage["b"].read_count == 1


def test_functions_reached_from_the_top_level_are_analysed():
    module = analyse(
        """
        class Shape:
            def area(self, scale: int):
                scale += 1
                def inner(depth: int):
                    return depth
                class Local:
                    def method(self, width: int):
                        return width
                return lambda size: size

        if DEBUG:
            def debug(level: int):
                return level
        else:
            def debug(level: float):
                level = 0.0
        """
    )
    assert figures(module, "area", "scale") == (True, True, False, 1, 1)
    levels = [function for function in functions(module) if function.name == "debug"]
    assert [p.extension_params["optimized_cpp_type"] for f in levels for p in f.params] == ["int", "double"]
    for nested, name in [("inner", "depth"), ("method", "width")]:
        assert "usage_stats" not in param(module, nested, name).extension_params


def test_functions_below_other_nodes_are_found():
    class Holder(ir.IRNode):
        _child_fields = ("items",)

    module = typed_module("def f(a: int):\n    return a\n")
    holder = Holder()
    holder.items = [module.nodes.pop()]
    module.nodes.append(holder)
    ArgUsagePass().run(module, None)
    assert chosen(module, "f", "a") == "int"


def test_methods_are_called_through_the_object():
    calls = []

    class Tracing(ArgUsagePass):
        def visit_name(self, name):
            calls.append(name.id)
            super().visit_name(name)

        def _is_mutating_method_from_config(self, method_name):
            return method_name == "grow"

    module = analyse("def f(p: Point):\n    p.grow(p.size)\n    p.append(1)\n", Tracing())
    assert calls == ["p", "p", "p"]
    assert figures(module, "f", "p") == (True, False, True, 5, 1)


def test_records_are_made_by_the_module_class(monkeypatch):
    class Marked(ParameterUsageInfo):
        def get_cpp_parameter_type(self, base_cpp_type, param_node=None, ir_module=None):
            return "marked " + base_cpp_type

    monkeypatch.setattr(arg_usage, "ParameterUsageInfo", Marked)
    module = analyse("def f(a: int):\n    return a\n")
    assert chosen(module, "f", "a") == "marked int"


def test_absent_expressions_are_passed_over():
    module = typed_module("def f(p: Point):\n    pass\n")
    func = function(module, "f")
    statements = []
    for cls, member in [(ir.IRExprStmt, "expr"), (ir.IRReturn, "expr"), (ir.IRAugAssign, "value"),
                        (ir.IRIf, "test"), (ir.IRWhile, "test")]:
        stmt = cls()
        setattr(stmt, member, None)
        statements.append(stmt)
    call = ir.IRCall()
    call.args = [None, ir.IRName(id="p")]
    keyword = ir.IRKeyword()
    call.keywords = [keyword, None]
    stmt = ir.IRExprStmt()
    stmt.expr = call
    statements.append(stmt)
    func.body.statements = statements
    ArgUsagePass().run(module, None)
    assert figures(module, "f", "p") == (True, False, False, 1, 0)


@pytest.mark.parametrize(
    "damage, error",
    [
        (lambda f: setattr(f, "params", None), TypeError),
        (lambda f: delattr(f, "params"), AttributeError),
        (lambda f: setattr(f.params[0], "name", None), TypeError),
        (lambda f: f.body.statements.append(None), AttributeError),
        (lambda f: f.body.statements.append(object()), AttributeError),
        (lambda f: setattr(f.body.statements[0].target, "id", 7), TypeError),
        (lambda f: setattr(f.body.statements[1].expr, "id", ["p"]), TypeError),
        (lambda f: f.params[0].extension_params.update(cpp_type=5), TypeError),
    ],
    ids=["params-none", "no-params", "name-none", "none-statement", "foreign-statement",
         "int-id", "unhashable-id", "cpp-type-not-text"],
)
def test_malformed_nodes_raise(damage, error):
    module = typed_module("def f(p: int):\n    p += 1\n    p\n")
    damage(function(module, "f"))
    with pytest.raises(error):
        ArgUsagePass().run(module, None)


def test_host_errors_propagate_and_earlier_results_stay():
    module = typed_module("def f(a: int, b: int):\n    return a\n")
    a, b = function(module, "f").params

    class Store(dict):
        def get(self, key, default=None):
            if key == "cpp_type":
                raise LookupError("store is gone")
            return super().get(key, default)

    b.extension_params = Store(b.extension_params)
    with pytest.raises(LookupError, match="store is gone"):
        ArgUsagePass().run(module, None)
    assert a.extension_params["optimized_cpp_type"] == "int"
