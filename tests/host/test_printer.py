"""Printing IR, mostly IR built bare the way passes build it: empty nodes
filled field by field, without parent or source line."""

import operator
import textwrap

import pytest
from hypothesis import given, strategies as st

from tarn import ir
from tarn.frontend import parse_module
from tarn.printer import IRPrintError, to_source


def build(cls, **fields):
    node = cls()
    for field, value in fields.items():
        setattr(node, field, value)
    return node


def name(id):
    return ir.IRName(id=id)


def const(value):
    return ir.IRConstant(value=value)


def block(*statements):
    return build(ir.IRStmtBlock, statements=list(statements))


def call(func, *args):
    return build(ir.IRCall, func=name(func) if isinstance(func, str) else func, args=list(args))


def assign(target, value, **fields):
    return build(ir.IRAssign, target_exprs=[target], value=value, **fields)


def expr_stmt(expr):
    return build(ir.IRExprStmt, expr=expr)


def param(pname, kind="positional", default=None):
    return build(ir.IRParameter, name=pname, kind=kind, default=default)


def iterator_loop():
    """The iterator loop that await lowering makes of a for-each loop."""
    append = build(ir.IRAttribute, value=name("x"), attr="append")
    stop = build(ir.IRIf, test=build(ir.IRUnaryOp, op="not", operand=name("v")),
                 then_body=block(ir.IRBreak()))
    body = block(assign(name("v"), call("next", name("it"), const(None))), stop,
                 expr_stmt(call(append, name("v"))))
    return [assign(name("it"), call("iter", name("items"))),
            build(ir.IRWhile, test=const(True), body=body)]


@pytest.mark.parametrize("node, expected", [
    (iterator_loop(), """
        it = iter(items)
        while True:
            v = next(it, None)
            if not v:
                break
            x.append(v)
        """),
    (assign(name("k"), build(ir.IRSubscript, value=name("t"), slice=const(0))), "k = t[0]"),
    (assign(build(ir.IRSubscript, value=name("d"), slice=name("k")), name("v")), "d[k] = v"),
    (build(ir.IRAssign, target_exprs=[name("a")], value=name("v"), is_tuple_unpacking=True),
     "a, = v"),
    (build(ir.IRAssign, target_exprs=[name("a"), build(ir.IRStarred, value=name("b"))],
           value=name("v"), is_tuple_unpacking=True), "a, *b = v"),
    (build(ir.IRAssign, target_exprs=[name("a"), name("b")], value=name("v")), "a = b = v"),
    (assign(name("x"), build(ir.IRList), annotation="list[int]"), "x: list[int] = []"),
    (assign(name("s"), build(ir.IRSet)), "s = {*()}"),
    (assign(name("s"), build(ir.IRSet, elements=[const(1)])), "s = {1}"),
    (assign(name("d"), build(ir.IRDict)), "d = {}"),
    (build(ir.IRReturn), "return"),
    (build(ir.IRReturn, expr=const(None)), "return None"),
    (expr_stmt(build(ir.IRAwait, value=call("f"))), "await f()"),
    (build(ir.IRForRange, var=name("i"), end=name("n"), step=const(2), body=block()),
     "for i in range(0, n, 2):\n    pass"),
    (build(ir.IRForEach, var=build(ir.IRTuple, elements=[name("k"), name("v")]),
           iter_expr=name("pairs"), body=block(ir.IRPass())), "for k, v in pairs:\n    pass"),
    (build(ir.IRIf, test=name("a"), then_body=block(ir.IRPass()),
           else_body=block(build(ir.IRIf, test=name("b"), then_body=block(ir.IRBreak())))),
     "if a:\n    pass\nelif b:\n    break"),
    (build(ir.IRFunctionNode, name="f", is_async=True, body=block(),
           params=[param("a"), param("b", default=const(1)), param("c", "kwonly")]),
     "async def f(a, b=1, *, c):\n    pass"),
    (build(ir.IRTryExcept, body=block(ir.IRPass()), handlers=[
        build(ir.IRExceptHandler, type=name("E"), name="e", body=block())]),
     "try:\n    pass\nexcept E as e:\n    pass"),
])
def test_prints_bare_nodes(node, expected):
    assert to_source(node) == textwrap.dedent(expected).strip() + "\n"


def binop(left, op, right):
    return build(ir.IRBinOp, left=left, op=op, right=right)


@pytest.mark.parametrize("node, expected", [
    (binop(binop(name("a"), "-", name("b")), "*", name("c")), "(a - b) * c"),
    (binop(name("a"), "-", binop(name("b"), "-", name("c"))), "a - (b - c)"),
    (build(ir.IRUnaryOp, op="not", operand=build(ir.IRBoolOp, op="and", values=[name("a"), name("b")])),
     "not (a and b)"),
    (build(ir.IRAttribute, value=build(ir.IRAwait, value=call("f")), attr="x"), "(await f()).x"),
    (build(ir.IRAwait, value=binop(name("a"), "+", name("b"))), "await (a + b)"),
    (build(ir.IRCompare, left=name("a"), ops=["is not", "not in"], comparators=[name("b"), name("c")]),
     "a is not b not in c"),
    (build(ir.IRConditional, test=name("t"), body=const(1), orelse=const(None)), "1 if t else None"),
    (build(ir.IRFString, values=[const("n="), build(ir.IRFormattedValue, value=name("n"), conversion="r")]),
     "f'n={n!r}'"),
])
def test_prints_expressions_with_needed_parentheses(node, expected):
    assert to_source(node) == expected


@pytest.mark.parametrize("node, message", [
    (build(ir.IRBinOp, left=name("a"), op="+"), "IRBinOp.right is missing"),
    (build(ir.IRBinOp, left=name("a"), op="<>", right=name("b")), "unknown operator '<>'"),
    (build(ir.IRAssign, target_exprs=[name("a")]), "IRAssign.value is missing"),
    (build(ir.IRAssign, value=name("v")), "IRAssign.target_exprs is empty"),
    (build(ir.IRAssign, target_exprs=[name("a"), name("b")], value=name("v"), annotation="int"),
     "exactly one plain target"),
    (assign(name("a"), name("v"), annotation="int)"), "is no expression"),
    (expr_stmt(build(ir.IRCall)), "IRCall.func is missing"),
    (expr_stmt(build(ir.IRAssign)), "IRExprStmt.expr holds IRAssign, not an expression"),
    (expr_stmt(ir.IRName()), "IRName.id must be a non-empty text"),
    (build(ir.IRWhile, test=const(True)), "IRWhile.body is missing"),
    (build(ir.IRIf, then_body=block()), "IRIf.test is missing"),
    (build(ir.IRIf, test=name("a"), then_body=block(name("x"))), "holds IRName, not a statement"),
    (build(ir.IRForRange, var=name("i"), body=block()), "IRForRange.end is missing"),
    (build(ir.IRFunctionNode, body=block()), "IRFunctionNode.name must be a non-empty text"),
    (build(ir.IRFunctionNode, name="f", body=block(), params=[param("a", default=const(1)), param("b")]),
     "IRParameter.default is missing after a default"),
    (build(ir.IRFunctionNode, name="f", body=block(), params=[param("a", "kwonly"), param("b")]),
     "IRParameter.kind 'positional' is out of place"),
    (build(ir.IRTryExcept, body=block()), "a try needs handlers or a finally block"),
    (build(ir.IRTryStar, body=block(), handlers=[build(ir.IRExceptHandler, body=block())]),
     "an except* handler needs an exception type"),
    (build(ir.IRReturn, expr=const([1])), "IRConstant.value holds list"),
    (assign(name("a"), build(ir.IRCompare, left=name("a"), ops=["<"])), "pair up"),
])
def test_refuses_incomplete_nodes_with_a_clear_message(node, message):
    with pytest.raises(IRPrintError) as caught:
        to_source(node)
    assert message in str(caught.value)


def test_error_names_the_line_when_known():
    node = build(ir.IRReturn, expr=build(ir.IRBinOp, left=name("a"), op="+"))
    node.expr.source_line = 7
    with pytest.raises(IRPrintError, match=r"IRBinOp.right \(line 7\) is missing"):
        to_source(node)


def test_prints_every_kind_of_input():
    module = parse_module("def f(x):\n    return x + 1\ny = f(2)\n")
    function, statement = module.nodes
    assert to_source(module) == "def f(x):\n    return x + 1\ny = f(2)\n"
    assert to_source(function) == "def f(x):\n    return x + 1\n"
    assert to_source(function.body) == "return x + 1\n"
    assert to_source([statement, statement]) == "y = f(2)\ny = f(2)\n"
    assert to_source(statement.value) == "f(2)"
    assert to_source([]) == ""
    with pytest.raises(IRPrintError, match="IRParameter, not a statement"):
        to_source(function.params[0])


# -- pass-built expressions print as Python that evaluates the same ---------

BINARY = {"+": operator.add, "-": operator.sub, "*": operator.mul, "//": operator.floordiv,
          "%": operator.mod, "&": operator.and_, "|": operator.or_, "^": operator.xor}
UNARY = {"-": operator.neg, "+": operator.pos, "~": operator.invert, "not": operator.not_}
COMPARE = {"<": operator.lt, "<=": operator.le, "==": operator.eq, "!=": operator.ne,
           ">": operator.gt, ">=": operator.ge}


def evaluate(node):
    """What the IR means, computed without printing it."""
    if isinstance(node, ir.IRConstant):
        return node.value
    if isinstance(node, ir.IRBinOp):
        return BINARY[node.op](evaluate(node.left), evaluate(node.right))
    if isinstance(node, ir.IRUnaryOp):
        return UNARY[node.op](evaluate(node.operand))
    if isinstance(node, ir.IRConditional):
        return evaluate(node.body) if evaluate(node.test) else evaluate(node.orelse)
    if isinstance(node, ir.IRBoolOp):
        for operand in node.values:
            value = evaluate(operand)
            if bool(value) == (node.op == "or"):
                return value
        return value
    left = evaluate(node.left)
    for op, comparator in zip(node.ops, node.comparators):
        right = evaluate(comparator)
        if not COMPARE[op](left, right):
            return False
        left = right
    return True


def outcome(compute):
    try:
        return "value", compute()
    except ArithmeticError as error:
        return "error", type(error)


def _compare(left, pairs):
    return build(ir.IRCompare, left=left, ops=[op for op, _ in pairs], comparators=[c for _, c in pairs])


def _extend(children):
    ops = st.sampled_from
    return st.one_of(
        st.builds(binop, children, ops(sorted(BINARY)), children),
        st.builds(lambda op, x: build(ir.IRUnaryOp, op=op, operand=x), ops(sorted(UNARY)), children),
        st.builds(lambda op, xs: build(ir.IRBoolOp, op=op, values=xs),
                  ops(["and", "or"]), st.lists(children, min_size=2, max_size=3)),
        st.builds(_compare, children,
                  st.lists(st.tuples(ops(sorted(COMPARE)), children), min_size=1, max_size=2)),
        st.builds(lambda t, b, o: build(ir.IRConditional, test=t, body=b, orelse=o),
                  children, children, children),
    )


expressions = st.recursive(
    st.builds(const, st.integers(-4, 4) | st.booleans()), _extend, max_leaves=10)


@given(expressions)
def test_printed_expression_evaluates_like_the_ir(node):
    text = to_source(node)
    assert outcome(lambda: eval(text)) == outcome(lambda: evaluate(node)), text
