"""The stand-in derives IRMethodNode from IRFunctionNode; the platform keeps
them apart. A child interpreter whose IRMethodNode is a class of its own
(defined before any module is imported) must get the answers the passes owe a
method there: the await lowering and the closure analysis treat it as a
function, the parameter usage pass and the type mapping's own function rules
only take IRFunctionNode."""

import functools
import json
import textwrap

import pytest

from child_process import run_python

CHILD = textwrap.dedent('''
    import json, sys

    if sys.argv[1] == "separate":
        import tarn.ir, tarn.ir.declarations, tarn.ir.declarations.function, tarn.ir.declarations.method
        Shared = tarn.ir.declarations.function.IRFunctionNode  # what the stand-in's own code tests

        class IRFunctionNode(Shared):
            node_type = "function"

        class IRMethodNode(Shared):
            node_type = "method"

        for place in (tarn.ir, tarn.ir.declarations, tarn.ir.declarations.function):
            place.IRFunctionNode = IRFunctionNode
        for place in (tarn.ir, tarn.ir.declarations, tarn.ir.declarations.method):
            place.IRMethodNode = IRMethodNode
        assert not issubclass(IRMethodNode, IRFunctionNode)
    assert not [name for name in sys.modules if name.startswith(("tarn.passes.", "tarn.analysis."))
                and name != "tarn.passes.base"]

    from tarn import ir
    from tarn.frontend import parse_module
    from tarn.inference import infer_types
    from tarn.passes.arg_usage import ArgUsagePass
    from tarn.passes.cpp_mapping import CppMappingPass
    from tarn.passes.suspend_split import SuspendSplitPass
    from tarn.printer import to_source
    from tarn.types.symbol_meta import TypeInfo, TypeKind

    SOURCE = """\\
    class Client:
        async def fetch(self, io, key):
            total = await io.get(key) + await io.get(key + 1)
            async def inner(n):
                return await io.get(n) * 2
            return [await inner(v) for v in range(total)]

        def helper(self, items: list[int], n: int) -> int:
            def add(x: int) -> int:
                return x + n
            f = lambda y: y + n
            items.append(n)
            return add(f(n))
    """

    def named(module, name):
        return next(node for node in module.walk() if getattr(node, "name", None) == name)

    module = parse_module(SOURCE)
    assert isinstance(named(module, "fetch"), ir.IRMethodNode)
    SuspendSplitPass().run(module, None)
    lowered = to_source(module)

    module = infer_types(parse_module(SOURCE))
    add, helper = named(module, "add"), named(module, "helper")
    lam = next(node for node in module.walk() if isinstance(node, ir.IRLambda))
    # What the host's capture analysis leaves on closures before the mapping.
    for closure in (add, lam):
        closure.extension_params["captured_var_types"] = {"n": TypeInfo("int", TypeKind.PRIMITIVE)}
    lam.extension_params["storage_mode"] = "stack"
    mapping = CppMappingPass()
    mapping.run(module, None)
    ArgUsagePass().run(module, None)
    keys = ("captured_cpp_types", "capture_strategies", "functor_name", "storage_mode", "cpp_type")
    print(json.dumps({
        "lowered": lowered,
        "closures": {
            "add": {key: add.get_extension_param(key) for key in keys},
            "lambda": {key: lam.get_extension_param(key) for key in keys},
            "nested": mapping._is_nested_function(add),
            "container": mapping._get_containing_function(add).name,
            "stack closures": module.get_extension_param("stack_lambda_vars"),
        },
        "method return type": helper.get_extension_param("cpp_return_type"),
        "parameter types": {f"{function.name}.{param.name}": param.get_extension_param("optimized_cpp_type")
                            for function in (helper, add) for param in function.params},
    }))
''')


@functools.lru_cache(maxsize=None)
def answers(world):
    run = run_python("-c", CHILD, world, timeout=120, check=False)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.mark.parametrize("aspect", ["lowered", "closures"])
def test_a_method_is_a_function_to_the_lowering_and_the_closure_analysis(aspect):
    assert answers("separate")[aspect] == answers("subclass")[aspect]


def test_the_lowering_reaches_methods_and_what_they_hold():
    lowered = answers("separate")["lowered"]
    assert lowered.count("__await_temp_0 = await io.get(") == 2  # in fetch and in inner


@pytest.mark.parametrize("world, return_type, parameter_types", [
    # a method that is an IRFunctionNode is analysed, its nested function is not
    ("subclass", "int64_t", {"helper.self": "const Client&", "helper.items": "orin::array<int64_t>&",
                             "helper.n": "int64_t", "add.x": None}),
    # one that is not gets no function rules; the function inside it is analysed
    ("separate", None, {"helper.self": None, "helper.items": None, "helper.n": None, "add.x": "int64_t"}),
])
def test_only_function_nodes_get_the_function_rules(world, return_type, parameter_types):
    assert answers(world)["method return type"] == return_type
    assert answers(world)["parameter types"] == parameter_types
