"""Copies of targets, references to temporaries and the assignment builders."""

import pytest

from await_lowering import expression, statement
from tarn import ir
from tarn.passes.suspend_split import SuspendSplitPass
from tarn.printer import to_source


def texts(stmts):
    return [to_source(s).strip() for s in stmts]


def test_clone_of_a_name_carries_only_id_and_line():
    module, name = expression("total")
    name.set_extension_param("inferred_type", "int")
    for line in (2, None):
        name.source_line = line
        copy = SuspendSplitPass()._clone_name(name)
        assert type(copy) is ir.IRName and copy is not name
        assert (copy.id, copy.source_line, copy.parent, copy.extension_params) == ("total", line, None, {})
    assert name.parent is not None


@pytest.mark.parametrize("source", [
    "self.items", "d[k]", "d[k, 0]", "a.b[c].d", "(a, b)", "[a, *rest]", "d[i:j]",
    "d[f(k)]", "d['key']", "m[-1]",
])
def test_clone_of_a_target_denotes_the_same_storage(source):
    module, target = expression(source)
    target.set_extension_param("cpp_type", "int")
    copy = SuspendSplitPass()._clone_name(target)
    assert to_source(copy) == to_source(target)
    assert copy.parent is None and copy.extension_params == {}
    originals, copies = list(target.walk()), list(copy.walk())
    assert len(originals) == len(copies)
    for old, new in zip(originals, copies):
        assert type(new) is type(old) and new is not old
        assert new.source_line == old.source_line and new.extension_params == {}
    # Every part hangs under its copied holder; nothing points back into the original.
    for node in copies[1:]:
        assert node.parent in copies


def test_clone_of_a_starred_target_and_a_constant():
    module, stmt = statement("a, *rest = pair")
    starred = stmt.target_exprs[1]
    copy = SuspendSplitPass()._clone_name(starred)
    assert isinstance(copy, ir.IRStarred) and copy.value.id == "rest" and copy.value.parent is copy
    constant = ir.IRConstant(value=(1, 2))
    assert SuspendSplitPass()._clone_name(constant).value is constant.value


def test_clone_refuses_what_is_no_node_and_guards_depth():
    with pytest.raises(TypeError, match="IR node, not int"):
        SuspendSplitPass()._clone_name(3)
    node = ir.IRName(id="a")
    for _ in range(100_000):
        outer = ir.IRAttribute()
        outer.value, outer.attr = node, "x"
        node = outer
    with pytest.raises(RecursionError):
        SuspendSplitPass()._clone_name(node)


def test_name_ref_takes_text():
    ref = SuspendSplitPass()._create_name_ref("__await_temp_4")
    assert (ref.id, ref.parent, ref.source_line) == ("__await_temp_4", None, None)
    # A str subclass (a StrEnum member, say) is text.
    assert SuspendSplitPass()._create_name_ref(type("S", (str,), {})("x")).id == "x"
    for bad in (None, 4, b"x"):
        with pytest.raises(TypeError, match="name must be str"):
            SuspendSplitPass()._create_name_ref(name=bad)


def test_simple_assignment_clones_a_name_value_and_moves_any_other():
    p = SuspendSplitPass()
    module, stmt = statement("z = y + 1")
    value = stmt.value
    parent = ir.IRStmtBlock()
    target = ir.IRName(id="x")
    (assign,) = p._create_simple_assignment(target, value, parent)
    assert assign.value is value and value.parent is assign and assign.parent is parent
    assert assign.target_exprs[0] is not target and assign.target_exprs[0].parent is assign
    name = stmt.target_exprs[0]
    (assign,) = p._create_simple_assignment(target, name, parent)
    assert assign.value is not name and assign.value.parent is assign and name.parent is stmt
    with pytest.raises(AttributeError):
        p._create_simple_assignment(target, None, parent)


@pytest.mark.parametrize("value, result", [
    ("await f()", ["x = await f()"]),
    ("await f(await g())", ["__await_temp_0 = await g()", "x = await f(__await_temp_0)"]),
    ("await f() + await g()",
     ["__await_temp_0 = await f()", "__await_temp_1 = await g()", "x = __await_temp_0 + __await_temp_1"]),
    ("y + 1", ["x = y + 1"]),
    ("(await f()).ok", ["x = (await f()).ok"]),
    ("log() + await f()", ["__await_temp_0 = log()", "__await_temp_1 = await f()",
                            "x = __await_temp_0 + __await_temp_1"]),
])
def test_assignment_with_await(value, result):
    module, stmt = statement(f"v = {value}")
    parent = ir.IRStmtBlock()
    stmts = SuspendSplitPass()._create_assignment_with_await(ir.IRName(id="x"), stmt.value, parent)
    assert texts(stmts) == result
    assert all(s.parent is parent for s in stmts)
    assert stmts[-1].value is stmt.value and stmt.value.parent is stmts[-1]
    assert all(s.source_line is None and s.annotation is None for s in stmts)


def test_assignment_with_await_keeps_a_whole_await_and_its_operand_under_it():
    module, stmt = statement("v = await f(await g())")
    outer = stmt.value
    p = SuspendSplitPass()
    temp, assign = p._create_assignment_with_await(ir.IRName(id="x"), outer, None)
    assert assign.value is outer and outer.value.parent is outer
    assert p._fallback_counter == 1


@pytest.mark.parametrize("value, result", [
    ("await load()", ["__await_temp_4 = await load()", "__await_temp_3 = __await_temp_4"]),
    ("load(await key())", ["__await_temp_4 = await key()", "__await_temp_3 = load(__await_temp_4)"]),
    ("items", ["__await_temp_3 = items"]),
])
def test_temp_assignment(value, result):
    module, stmt = statement(f"v = {value}")
    func = module.nodes[0]
    p = SuspendSplitPass()
    p._temp_var_counters[id(func)] = 4
    p._current_function = func
    stmts = p._create_temp_assignment("__await_temp_3", stmt.value, parent="P")
    p._current_function = None
    assert texts(stmts) == result
    final = stmts[-1]
    assert final.parent == "P" and final.target_exprs[0].parent is None
    # Hoisted statements keep the parent extraction gave them.
    assert all(s.parent != "P" for s in stmts[:-1])


def test_temp_assignment_of_none_and_the_default_parent():
    p = SuspendSplitPass()
    (assign,) = p._create_temp_assignment("__await_temp_3", None)
    assert assign.value is None and assign.parent is None
    assert assign.target_exprs[0].id == "__await_temp_3"
    with pytest.raises(TypeError, match="temp_var must be str, not NoneType"):
        p._create_temp_assignment(None, None)


def test_builders_use_clone_name_through_the_object():
    class Marked(SuspendSplitPass):
        def _clone_name(self, name):
            copy = super()._clone_name(name)
            copy.id = copy.id + "_copy"
            return copy

    (assign,) = Marked()._create_simple_assignment(ir.IRName(id="x"), ir.IRName(id="y"), None)
    assert texts([assign]) == ["x_copy = y_copy"]
