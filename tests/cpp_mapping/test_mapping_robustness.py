"""Deep trees end in RecursionError, malformed IR and failing host members in
ordinary Python errors that reach the caller unchanged, and runs that succeed
or fail leave no references behind."""

import gc
import sys

import pytest

import tarn.passes.cpp_mapping as cpp_mapping
from tarn import ir
from tarn.passes.cpp_mapping import CppMappingPass
from tarn.types.symbol_meta import TypeInfo, TypeKind
from child_process import run_python
from mapping_helpers import ANY, INT, attach, function, generic, lambdas, name_node, typed

DEPTH = 20 * sys.getrecursionlimit()

EVERYTHING = """\
import asyncio

def top(items: list[int], d: dict[str, int]) -> int:
    total = 0
    for i in items:
        total += d["k"] + i
    it = iter(items)
    f = lambda v: v + total
    def helper(n: int) -> int:
        return n * 2
    x = helper(1)
    return total + f(x)

async def run(urls: list[str]) -> str:
    async def fetch(u: str) -> str:
        return u
    first = await fetch(urls[0])
    return first if urls else "none"
"""


def everything():
    module = typed(EVERYTHING)
    for lam in lambdas(module):
        lam.extension_params.update(storage_mode="stack", captured_var_types={"total": INT})
    function(module, "run").extension_params["async_state_vars"] = {"first": TypeInfo("str", TypeKind.PRIMITIVE)}
    function(module, "helper").extension_params["captured_var_types"] = {"total": INT}
    return module


def test_everything_runs():
    module = everything()
    CppMappingPass().run(module, None)
    assert function(module, "run").extension_params["async_state_vars"] == {"first": "halv::str"}
    assert module.extension_params["stack_lambda_vars"].keys() == {"f", "helper", "fetch"}


def deep_binop():
    expr = name_node("p", INT)
    for _ in range(DEPTH):
        expr = attach(ir.IRBinOp(), left=expr, op="+", right=name_node("p", INT))
    stmt = attach(ir.IRExprStmt(), expr=expr)
    return attach(ir.IRModule(), nodes=[stmt])


def test_deep_tree_ends_in_recursion_error():
    module = deep_binop()
    with pytest.raises(RecursionError):
        CppMappingPass().run(module, None)
    # The interpreter is still sound: a normal run works afterwards.
    CppMappingPass().run(typed("x = 1\n"), None)


def test_deep_list_type_ends_in_recursion_error():
    type_info = ANY
    for _ in range(DEPTH):
        type_info = generic("list", type_info)
    node = name_node("x", type_info)
    with pytest.raises(RecursionError):
        CppMappingPass()._convert_node_type(node, ir.IRModule())


def test_cyclic_list_type_ends_in_recursion_error():
    class Cyclic:
        name = "list"
        kind = TypeKind.GENERIC

        @property
        def args(self):
            return (self,)

    with pytest.raises(RecursionError):
        CppMappingPass()._convert_node_type(name_node("x", Cyclic()), ir.IRModule())


def test_deep_parent_chains_are_climbed_without_recursion():
    outer = ir.IRFunctionNode()
    chain = [outer]
    for _ in range(DEPTH):
        block = ir.IRStmtBlock()
        block.parent = chain[-1]
        chain.append(block)
    inner = ir.IRFunctionNode()
    inner.parent = chain[-1]
    pass_ = CppMappingPass()
    assert pass_._get_containing_function(inner) is outer
    assert pass_._is_nested_function_of(inner, outer) is True
    assert pass_._is_nested_function(inner) is True


class BadChildren(ir.IRNode):
    def __init__(self, children):
        super().__init__()
        self._children = children

    def get_child_nodes(self):
        return self._children


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: BadChildren(5), TypeError),
        (lambda: BadChildren([1]), AttributeError),
        (lambda: attach(ir.IRSubscript(), value=None), AttributeError),
        (lambda: _call_with_args(5), TypeError),
        (lambda: attach(ir.IRLambda(), params=None), TypeError),
        (lambda: _lambda_with(captured_var_types=["x"]), AttributeError),
        (lambda: _conditional_missing_branch(), AttributeError),
    ],
)
def test_malformed_ir_raises_python_errors(make, error):
    node = make()
    module = attach(ir.IRModule(), nodes=[node])
    with pytest.raises(error):
        CppMappingPass().run(module, None)


def _call_with_args(args):
    call = attach(ir.IRCall(), func=name_node("iter"))
    call.args = args
    return call


def _lambda_with(**entries):
    lam = ir.IRLambda()
    lam.extension_params.update(entries)
    return lam


def _conditional_missing_branch():
    node = attach(ir.IRConditional(), test=name_node("c"), body=name_node("a"))
    del node.orelse
    return node


class HostError(Exception):
    pass


class FailingKind:
    """A type whose spelling fails inside the host's type mapping."""

    name = "x"

    @property
    def kind(self):
        raise HostError("kind")


class FailingModule(ir.IRModule):
    def require_include(self, header):
        raise HostError(header)


class FailingLookup(ir.IRName):
    def lookup_symbol(self, name, symbol_kinds=None):
        raise HostError("lookup")


def failing_type_module():
    return attach(ir.IRModule(), nodes=[name_node("x", FailingKind())])


def failing_include_module():
    module = FailingModule()
    attach(module, nodes=[ir.IRLambda()])
    return module


def failing_lookup_module():
    module = typed("def f():\n    pass\n")
    func = function(module, "f")
    attach(func.body, statements=[attach(ir.IRExprStmt(), expr=FailingLookup(id="x"))])
    return module


@pytest.mark.parametrize("make", [failing_type_module, failing_include_module, failing_lookup_module])
def test_host_errors_propagate_unchanged(make):
    module = make()
    with pytest.raises(HostError):
        CppMappingPass().run(module, None)


def test_interrupts_propagate_from_everywhere():
    class Interrupting(ir.IRName):
        def get_extension_param(self, key, default=None):
            raise KeyboardInterrupt

    module = attach(ir.IRModule(), nodes=[Interrupting(id="x")])
    with pytest.raises(KeyboardInterrupt):
        CppMappingPass().run(module, None)


def refcounts():
    """Reference counts of objects every run touches, the pass's own texts
    among them (taken from what a run stores)."""
    module = typed("d = {'a': 1}\nv = d['a']\nf = lambda: 1\n")
    CppMappingPass().run(module, None)
    (subscript,) = [n for n in module.walk() if isinstance(n, ir.IRSubscript)]
    variant = subscript.extension_params["cpp_type"]
    header = module.includes[-1]
    shared = [TypeKind.ANY, TypeKind.FUNCTION, cpp_mapping.CONVERTIBLE_NODE_TYPES, CppMappingPass,
              variant, header, "cpp_type", "stack_lambda_vars"]
    del module, subscript, variant, header
    gc.collect()
    return [sys.getrefcount(obj) for obj in shared]


def test_repeated_runs_leave_no_references():
    def one_round():
        CppMappingPass().run(everything(), None)
        for make in (failing_type_module, failing_include_module, failing_lookup_module):
            try:
                CppMappingPass().run(make(), None)
            except HostError:
                pass
        try:
            CppMappingPass().run(deep_binop(), None)
        except RecursionError:
            pass

    one_round()  # warm up caches of the host and the interpreter
    before = refcounts()
    for _ in range(5):
        one_round()
    assert refcounts() == before


# ---- cycles end ------------------------------------------------------------------

PARENT_CYCLE = """\
from tarn import ir
from tarn.passes.cpp_mapping import CppMappingPass

# A method whose block is its own parent: every climb from inside comes round.
module, method, block, func = ir.IRModule(), ir.IRMethodNode(), ir.IRStmtBlock(), ir.IRFunctionNode()
method.name, func.name, func.source_line = "m", "g", 3
module.nodes, method.body, block.statements = [method], block, [func]
method.parent, block.parent, func.parent = block, method, block
CppMappingPass().run(module, None)
print(func.extension_params["functor_name"])

# Parent links that cycle without a function on the way.
lam, loop, orphan = ir.IRLambda(), ir.IRStmtBlock(), ir.IRFunctionNode()
lam.parent, loop.parent, orphan.parent = loop, lam, loop
p = CppMappingPass()
print(p._is_nested_function(orphan), p._get_containing_function(orphan),
      p._is_nested_function_of(orphan, method))
"""


def test_cycles_through_parent_links_end():
    # In a child process: a climb that does not end would hang this one.
    result = run_python("-c", PARENT_CYCLE, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["__nested_func_unknown_func_g_3", "False None False", ""]
