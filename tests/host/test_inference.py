"""The stand-in type inference, driven from source."""

import textwrap

import pytest

from tarn import ir
from tarn.frontend import parse_module
from tarn.inference import infer_types
from tarn.types.symbol_meta import TypeInfo, TypeKind

PRELUDE = """\
from typing import Any, Optional, TypeVar
T = TypeVar("T")
class Point:
    def norm(self) -> float:
        return 1.0
def later(n: int) -> list[str]:
    return []
async def fetch() -> int:
    return 1
"""


def infer(source):
    return infer_types(parse_module(source))


def typed(node):
    return node.get_extension_param("inferred_type")


def probe(body, params="items: list[int], d: dict[str, float], s: str, o: Optional[int], t: T"):
    """The inferred type of ``x`` read at the end of an async function ``body``."""
    body = textwrap.indent(textwrap.dedent(body), "    ")
    source = PRELUDE + f"async def f({params}):\n{body}\n    use(x)\n"
    module = infer(source)
    call = next(n for n in module.walk() if isinstance(n, ir.IRCall) and n.get_func_name() == "use")
    return typed(call.args[0])


@pytest.mark.parametrize(
    "body, expected",
    [
        ("x = 1", "int"),
        ("x = 1.5", "float"),
        ("x = True", "bool"),
        ("x = 'a'", "str"),
        ("x = b'a'", "bytes"),
        ("x = None", "None"),
        ("y = 1\nx = y", "int"),
        ("x = [1, 2]", "list[int]"),
        ("x = [1, 'a']", "list[Any]"),
        ("x = []", "list[Any]"),
        ("x: list[int] = []", "list[int]"),
        ("x = {1, 2}", "set[int]"),
        ("x = {'a': 1.0}", "dict[str, float]"),
        ("x = (1, 'a')", "tuple[int, str]"),
        ("x = [v * 2 for v in items]", "list[int]"),
        ("x = {k: len(k) for k in d}", "dict[str, int]"),
        ("x = 1 + 2", "int"),
        ("x = 1 / 2", "float"),
        ("x = 1 + 2.0", "float"),
        ("x = s + s", "str"),
        ("x = not items", "bool"),
        ("x = -True", "int"),
        ("x = 1 < 2", "bool"),
        ("x = f'{s}'", "str"),
        ("x = 1 if s else None", "Optional[int]"),
        ("x = items[0]", "int"),
        ("x = items[1:]", "list[int]"),
        ("x = d['k']", "float"),
        ("x = (1, 'a')[1]", "str"),
        ("x = later(1)", "list[str]"),
        ("x = Point()", "Point"),
        ("x = Point().norm", None),
        ("x = len(s)", "int"),
        ("x = await fetch()", "int"),
        ("x = fetch()", "Coroutine[Any, Any, int]"),
        ("x = o", "Optional[int]"),
        ("x = t", "T"),
        ("def g() -> str:\n    return ''\nx = g()", "str"),
        ("g = lambda: 1\nx = g()", "int"),
        ("x, y = 1, 'a'", "int"),
        ("y, x = 1, 'a'", "str"),
        ("first, *x = items", "list[int]"),
        ("for x in items:\n    pass", "int"),
        ("for x in d:\n    pass", "str"),
        ("for x in range(3):\n    pass", "int"),
        ("if (x := 2):\n    pass", "int"),
        ("x = 1\nx = unknown()", None),
        ("x = unknown()", None),
    ],
)
def test_variable_types(body, expected):
    found = probe(body)
    assert (str(found) if found else None) == expected


@pytest.mark.parametrize(
    "params, expected",
    [
        ("x", "Any"),
        ("x: 'list[str]'", "list[str]"),
        ("*x: int", "tuple[int, ...]"),
        ("**x: int", "dict[str, int]"),
    ],
)
def test_parameter_types(params, expected):
    assert str(probe("pass", params)) == expected


FUNCTIONS = PRELUDE + """\
def plain(a: int, b):
    return a
def nothing():
    pass
def mixed(c: bool):
    if c:
        return 1
    return None
def declared(v: T) -> T:
    return v
async def coro(a: int) -> str:
    return ''
async def bare():
    return 1
"""


@pytest.mark.parametrize(
    "name, params, returned",
    [
        ("plain", "int, Any", "int"),
        ("nothing", "", "None"),
        ("mixed", "bool", "Optional[int]"),
        ("declared", "T", "T"),
        ("coro", "int", "Coroutine[Any, Any, str]"),
        ("bare", "", "Coroutine[Any, Any, int]"),
        ("norm", "Point", "float"),
    ],
)
def test_function_types(name, params, returned):
    module = infer(FUNCTIONS)
    func = next(n for n in module.walk() if isinstance(n, ir.IRFunctionNode) and n.name == name)
    func_type = typed(func)
    assert func_type.kind is TypeKind.FUNCTION and func_type.name == name
    assert ", ".join(map(str, func_type.args)) == params
    assert str(func_type.return_type) == returned
    assert [typed(p) for p in func.params] == list(func_type.args)


def test_calls_may_come_before_the_definition():
    module = infer("def a():\n    return b()\ndef b() -> str:\n    return ''\n")
    assert str(typed(module.nodes[0]).return_type) == "str"


def test_for_each_loops_record_their_variable_types():
    module = infer(
        "def f(pairs: list[tuple[int, str]], names: list[str]):\n"
        "    for k, v in pairs:\n        pass\n"
        "    for n in names:\n        pass\n"
    )
    first, second = module.nodes[0].body.statements
    assert {key: str(value) for key, value in first.extension_params.items()} == {
        "loop_var_k_type": "int",
        "loop_var_v_type": "str",
    }
    assert str(second.get_extension_param("loop_var_n_type")) == "str"


def test_a_loop_over_an_unknown_iterable_records_nothing():
    module = infer("def f():\n    for n in source():\n        pass\n")
    assert module.nodes[0].body.statements[0].extension_params == {}


def test_assignments_carry_their_targets_type():
    module = infer("def f():\n    x: Optional[int] = None\n    a = b = 'c'\n")
    single, chained = module.nodes[0].body.statements
    assert str(typed(single)) == str(typed(single.target_exprs[0])) == "Optional[int]"
    assert str(typed(single.value)) == "None"
    assert typed(chained) is None
    assert [str(typed(t)) for t in chained.target_exprs] == ["str", "str"]


def test_lambda_parameters_are_any_and_typed_in_the_function_type():
    module = infer("def f():\n    g = lambda a, b: 1\n")
    lam = module.nodes[0].body.statements[0].value
    assert str(typed(lam)) == "lambda[[Any, Any], int]"
    assert [typed(p) for p in lam.params] == [TypeInfo.any()] * 2


def test_earlier_inferred_types_are_replaced():
    module = parse_module("x = 1\n")
    constant = module.nodes[0].value
    constant.set_extension_param("inferred_type", TypeInfo.any())
    infer_types(module)
    assert str(typed(constant)) == "int"


def test_inference_returns_the_module_and_survives_every_construct(grammar_source):
    module = parse_module(grammar_source)
    assert infer_types(module) is module
    run = next(n for n in module.walk() if isinstance(n, ir.IRFunctionNode) and n.name == "run")
    assert str(typed(run).return_type).startswith("Coroutine[")


def test_deep_trees_do_not_exhaust_recursion():
    module = parse_module("def f():\n    x = 1\n")
    assign = module.nodes[0].body.statements[0]
    node = assign.value
    for _ in range(20000):
        binop = ir.IRBinOp()
        binop.left, binop.op, binop.right = node, "+", ir.IRConstant(value=1)
        node.parent = binop.right.parent = binop
        node = binop
    assign.value, node.parent = node, assign
    infer_types(module)
    assert str(typed(assign.target_exprs[0])) == "int"
