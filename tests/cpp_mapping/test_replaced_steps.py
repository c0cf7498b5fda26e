"""A run reaches every step as the pass object defines it: a step that a
subclass, the instance or a patch of the class replaces is called, and a run
through replaced steps leaves exactly what a run of the plain pass leaves."""

import asyncio
import glob
import os
import textwrap

import pytest

from replaced_methods import recording
from tarn import ir
from tarn.passes.cpp_mapping import CppMappingPass
from tarn.pipeline import compile_module

# The steps that the walk and the steps call through the object.
STEPS = [
    "_postorder_convert", "_process_iter_call_type", "_should_convert_node",
    "_convert_node_type", "_convert_loop_var_types", "_analyze_lambda_capture_strategy",
    "_fix_assignment_target_type", "_mark_shared_ptr_variables", "_collect_shared_ptr_variables",
    "_is_nested_function_of", "_mark_assignment_nodes_for_shared_ptr",
    "_fix_stack_lambda_references", "_determine_capture_strategy_with_dataflow",
    "_determine_lambda_usage_mode", "_analyze_nested_function_capture_strategy",
    "_is_nested_function", "_determine_nested_function_storage_mode",
    "_get_containing_function", "_convert_async_state_vars",
]

# Reaches every step: an iter call, a loop variable, a lambda and a nested
# function that capture an int (by shared reference), an async function.
SOURCE = textwrap.dedent("""\
    async def outer(items: list[int]) -> int:
        total = 0
        def add(n: int) -> int:
            return n + total
        f = lambda v: v + total
        for i in items:
            total = total + add(i)
        it = iter(items)
        return f(total)
    """)


def prepared(source=SOURCE):
    return compile_module(source, module_name="app", stop_before="cpp_mapping")


def outputs(module):
    """Everything the pass leaves, node by node in walk order."""
    left = [(type(node).__name__, dict(node.extension_params),
             getattr(node, "usage_mode", None), getattr(node, "functor_name", None))
            for node in module.walk()]
    return left, list(module.includes)


def plain_outputs(source=SOURCE):
    module = prepared(source)
    CppMappingPass().run(module, None)
    return outputs(module)


def subclassed(step, calls, monkeypatch):
    return type("Replacing", (CppMappingPass,), {step: recording(CppMappingPass, step, calls)})()


def on_instance(step, calls, monkeypatch):
    pass_ = CppMappingPass()
    replaced = recording(CppMappingPass, step, calls)
    vars(pass_)[step] = lambda *args, **kwargs: replaced(pass_, *args, **kwargs)
    return pass_


def class_patched(step, calls, monkeypatch):
    monkeypatch.setattr(CppMappingPass, step, recording(CppMappingPass, step, calls))
    return CppMappingPass()


@pytest.mark.parametrize("replace", [subclassed, on_instance, class_patched])
@pytest.mark.parametrize("step", STEPS)
def test_replaced_step_is_called_and_changes_nothing(step, replace, monkeypatch):
    expected = plain_outputs()
    calls = []
    module = prepared()
    replace(step, calls, monkeypatch).run(module, None)
    assert calls, f"{step} was not called"
    assert outputs(module) == expected


def test_attribute_hook_is_asked_for_every_step():
    asked = []

    class Hooked(CppMappingPass):
        def __getattribute__(self, name):
            asked.append(name)
            return super().__getattribute__(name)

    module = prepared()
    Hooked().run(module, None)
    assert set(STEPS) <= set(asked)
    assert outputs(module) == plain_outputs()


def asyncio_source():
    paths = sorted(glob.glob(os.path.join(os.path.dirname(asyncio.__file__), "*.py")))
    return "".join(open(path, encoding="utf-8").read() + "\n" for path in paths)


def test_large_program_same_through_replaced_steps():
    # Many functions, closures and names of one text in many scopes: what a
    # run asks once about a node must be what each step would have asked.
    source = asyncio_source()

    class Replacing(CppMappingPass):
        def _is_nested_function(self, func_node):
            return super()._is_nested_function(func_node)

    module = prepared(source)
    Replacing().run(module, None)
    assert outputs(module) == plain_outputs(source)


def test_run_from_a_host_callback_keeps_both_runs_apart():
    inner_source = "def g(k: list[str]) -> str:\n    h = lambda: k\n    return k[0]\n"
    inner = prepared(inner_source)

    class Calling(ir.IRModule):
        def get_registry(self):
            if inner.extension_params.get("stack_lambda_vars") is None and not inner.includes:
                CppMappingPass().run(inner, None)
            return super().get_registry()

    outer = prepared()
    outer.__class__ = Calling
    CppMappingPass().run(outer, None)
    outer.__class__ = ir.IRModule
    assert outputs(outer) == plain_outputs()
    assert outputs(inner) == plain_outputs(inner_source)
