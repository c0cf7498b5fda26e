import ast
import asyncio.base_events

import pytest

from tarn import ir
from tarn.frontend import (
    BINARY_OPERATORS,
    BOOLEAN_OPERATORS,
    COMPARISON_OPERATORS,
    UNARY_OPERATORS,
    UNSUPPORTED_CONSTRUCTS,
    UnsupportedSyntaxError,
    parse_module,
)
from tarn.printer import to_source


def first(source, cls):
    """The first node of class ``cls`` in the parsed ``source``."""
    module = parse_module(source)
    return next(node for node in module.walk() if isinstance(node, cls))


def held_nodes(node):
    """Every node held in ``node``'s attributes, directly or in a list."""
    for key, value in vars(node).items():
        if key == "parent":
            continue
        for child in value if isinstance(value, list) else [value]:
            if isinstance(child, ir.IRNode):
                yield child


# -- structure of every node ------------------------------------------------


def node_classes_of(module):
    """Check that every node has a line and its holder as parent; the classes seen."""
    seen = set()
    for node in module.walk():
        seen.add(type(node))
        assert isinstance(node.source_line, int), node
        held = list(held_nodes(node))
        assert all(child.parent is node for child in held), node
        # The IR's own child list reaches everything the node holds.
        assert {id(c) for c in held} == {id(c) for c in node.get_child_nodes()}, node
    return seen


def test_every_node_has_a_line_and_its_holder_as_parent(grammar_source):
    module = parse_module(grammar_source, "pkg.worker")
    assert module.module_full_name == "pkg.worker"
    assert module.parent is None
    seen = node_classes_of(module)
    node_classes = {c for c in vars(ir).values() if isinstance(c, type) and issubclass(c, ir.IRNode)}
    assert node_classes - seen == {ir.IRNode, ir.IRExpr, ir.IRStmt, ir.IRPattern}


def test_a_real_module_is_linked_throughout():
    with open(asyncio.base_events.__file__, encoding="utf-8") as file:
        node_classes_of(parse_module(file.read()))


def test_source_lines_follow_the_source():
    source = (
        "import os as system\n"           # 1
        "@wrap\n"                         # 2
        "def f(a,\n"                      # 3
        "      b=1):\n"                   # 4
        "    with ctx() as c:\n"          # 5
        "        pass\n"                  # 6
        "    try:\n"                      # 7
        "        g(key=1)\n"              # 8
        "    except E:\n"                 # 9
        "        return [x\n"             # 10
        "                for x in y]\n"   # 11
    )
    lines = {
        ir.IRAlias: 1, ir.IRFunctionNode: 3, ir.IRParameter: 3, ir.IRStmtBlock: 5,
        ir.IRWithItem: 5, ir.IRKeyword: 8, ir.IRExceptHandler: 9, ir.IRComprehension: 11,
    }
    for cls, line in lines.items():
        assert first(source, cls).source_line == line, cls
    b = [n for n in parse_module(source).walk() if isinstance(n, ir.IRParameter)][1]
    assert b.source_line == 4


# -- statement shapes -------------------------------------------------------


@pytest.mark.parametrize("loop, cls, bounds", [
    ("for i in range(n): pass", ir.IRForRange, (None, "n", None)),
    ("for i in range(a, b): pass", ir.IRForRange, ("a", "b", None)),
    ("for i in range(a, b, -1): pass", ir.IRForRange, ("a", "b", "-1")),
    ("for i in range(): pass", ir.IRForEach, None),
    ("for i in range(a, b, c, d): pass", ir.IRForEach, None),
    ("for i in range(*a): pass", ir.IRForEach, None),
    ("for i in range(n, step=2): pass", ir.IRForEach, None),
    ("for i, j in range(n): pass", ir.IRForEach, None),
    ("for o.i in range(n): pass", ir.IRForEach, None),
    ("for i in r.range(n): pass", ir.IRForEach, None),
    ("for i in items: pass", ir.IRForEach, None),
    ("async def f():\n    async for i in range(n): pass", ir.IRAsyncForEach, None),
])
def test_range_loops_split_from_other_loops(loop, cls, bounds):
    node = first(loop, (ir.IRForRange, ir.IRForEach, ir.IRAsyncForEach))
    assert type(node) is cls
    if bounds is not None:
        got = tuple(None if b is None else to_source(b) for b in (node.start, node.end, node.step))
        assert got == bounds
        assert isinstance(node.var, ir.IRName) and node.var.id == "i"
    else:
        assert node.iter_expr is not None


@pytest.mark.parametrize("source, targets, unpacking", [
    ("a = v", ["a"], False),
    ("a, b = v", ["a", "b"], True),
    ("(a, b) = v", ["a", "b"], True),
    ("[a, b] = v", ["a", "b"], True),
    ("a, = v", ["a"], True),
    ("a, *b = v", ["a", "*b"], True),
    ("a = b = v", ["a", "b"], False),
    ("a, b = c = v", ["(a, b)", "c"], False),
    ("x.y[0] = v", ["x.y[0]"], False),
])
def test_assignment_targets(source, targets, unpacking):
    node = first(source, ir.IRAssign)
    assert [to_source(t) for t in node.target_exprs] == targets
    assert node.is_tuple_unpacking is unpacking
    assert to_source(node.value) == "v" and node.annotation is None


@pytest.mark.parametrize("source, target, annotation, value", [
    ("x: int = v", "x", "int", "v"),
    ("x: int", "x", "int", None),
    ("self.x: 'Ref' = v", "self.x", "'Ref'", "v"),
    ("x: Dict[str,  int] = {}", "x", "Dict[str,  int]", "{}"),
    ("x: 'é' | Dict[\n    str] = {}", "x", "'é' | Dict[\n    str]", "{}"),
    ("\x0cx: Dict[\r\n\x0c str] = {}", "x", "Dict[\r\n\x0c str]", "{}"),
])
def test_annotated_assignment_keeps_annotation_text(source, target, annotation, value):
    node = first(source, ir.IRAssign)
    assert [to_source(t) for t in node.target_exprs] == [target]
    assert node.annotation == annotation
    assert (node.value and to_source(node.value)) == value


def test_functions_in_a_class_body_are_methods():
    source = (
        "class C:\n"
        "    def m(self):\n"
        "        def nested(): pass\n"
        "    async def am(self): pass\n"
        "    if flag:\n"
        "        def conditional(self): pass\n"
        "def f(): pass\n"
    )
    kinds = {
        n.name: (type(n), n.is_async)
        for n in parse_module(source).walk() if isinstance(n, ir.IRFunctionNode)
    }
    assert kinds == {
        "m": (ir.IRMethodNode, False), "nested": (ir.IRFunctionNode, False),
        "am": (ir.IRMethodNode, True), "conditional": (ir.IRFunctionNode, False),
        "f": (ir.IRFunctionNode, False),
    }


def test_parameters_keep_kind_default_and_annotation_text():
    f = first("def f(a, /, b: 'T' = 1, *c: int, d, e=2, **g: Any) -> List[ int ]: pass",
              ir.IRFunctionNode)
    got = [(p.name, p.kind, p.annotation, p.default and to_source(p.default)) for p in f.params]
    assert got == [
        ("a", "posonly", None, None), ("b", "positional", "'T'", "1"),
        ("c", "vararg", "int", None), ("d", "kwonly", None, None),
        ("e", "kwonly", None, "2"), ("g", "kwarg", "Any", None),
    ]
    assert f.return_type == "List[ int ]"


def test_lambda_parameters_are_parameter_nodes():
    node = first("f = lambda x, y=1, *a, k, **kw: x", ir.IRLambda)
    assert [(p.name, p.kind) for p in node.params] == [
        ("x", "positional"), ("y", "positional"), ("a", "vararg"),
        ("k", "kwonly"), ("kw", "kwarg"),
    ]
    assert all(p.parent is node for p in node.params)


def test_lambda_keeps_its_column_in_characters():
    assert first("a = ['é', lambda: 1]", ir.IRLambda).col_offset == 10


def test_match_cases_keep_subject_patterns_guards_and_bodies():
    node = first(
        "match p:\n    case Point(x=0, y=[a, *rest]) | {'k': b, **more} if a:\n        f(a)\n"
        "    case None | 'v' as c:\n        pass\n    case _:\n        pass\n", ir.IRMatch)
    assert to_source(node.subject) == "p" and [type(c) for c in node.cases] == [ir.IRMatchCase] * 3
    first_case, second, last = node.cases
    alternatives = first_case.pattern.patterns
    assert [type(p) for p in alternatives] == [ir.IRMatchClass, ir.IRMatchMapping]
    cls_pattern, mapping = alternatives
    assert (to_source(cls_pattern.cls), cls_pattern.kwd_attrs) == ("Point", ["x", "y"])
    assert [type(p) for p in cls_pattern.kwd_patterns[1].patterns] == [ir.IRMatchAs, ir.IRMatchStar]
    assert (cls_pattern.kwd_patterns[1].patterns[1].name, mapping.rest) == ("rest", "more")
    assert to_source(first_case.guard) == "a" and first_case.body.statements[0].source_line == 3
    assert (second.pattern.name, type(second.pattern.pattern)) == ("c", ir.IRMatchOr)
    assert second.pattern.pattern.patterns[0].value is None
    assert (last.pattern.pattern, last.pattern.name) == (None, None)
    assert all(case.parent is node for case in node.cases)


def test_except_star_is_a_try_statement_of_its_own():
    node = first("try:\n    a()\nexcept* E as group:\n    b()\nelse:\n    c()\n", ir.IRTryStar)
    assert not isinstance(node, ir.IRTryExcept) and node.finalbody is None
    assert [(to_source(h.type), h.name) for h in node.handlers] == [("E", "group")]
    assert node.orelse.statements[0].expr.func.id == "c"


def test_elif_is_an_if_alone_in_the_else_block():
    node = first("if a:\n    x()\nelif b:\n    y()\nelse:\n    z()\n", ir.IRIf)
    inner = node.else_body.statements
    assert len(inner) == 1 and isinstance(inner[0], ir.IRIf)
    assert inner[0].else_body.statements[0].expr.func.id == "z"
    assert first("if a:\n    x()\n", ir.IRIf).else_body is None


@pytest.mark.parametrize("source, cls, absent", [
    ("while a:\n    pass\n", ir.IRWhile, ["else_body"]),
    ("for a in b:\n    pass\n", ir.IRForEach, ["else_body"]),
    ("try:\n    pass\nexcept E:\n    pass\n", ir.IRTryExcept, ["orelse", "finalbody"]),
    ("try:\n    pass\nfinally:\n    pass\n", ir.IRTryExcept, ["orelse"]),
])
def test_absent_optional_blocks_are_none(source, cls, absent):
    node = first(source, cls)
    assert [getattr(node, field) for field in absent] == [None] * len(absent)


def test_try_statement_parts():
    node = first(
        "try:\n    a()\nexcept (E, F) as err:\n    b()\nexcept:\n    c()\n"
        "else:\n    d()\nfinally:\n    e()\n", ir.IRTryExcept)
    assert [(to_source(h.type) if h.type else None, h.name) for h in node.handlers] == [
        ("(E, F)", "err"), (None, None)]
    assert [b.statements[0].expr.func.id for b in (node.body, node.orelse, node.finalbody)] == [
        "a", "d", "e"]


def test_imports():
    module = parse_module("import a.b as c, d\nfrom ..x import y as z, w\nfrom . import v\n")
    plain, relative, bare = module.nodes
    assert [(a.name, a.asname) for a in plain.names] == [("a.b", "c"), ("d", None)]
    assert (relative.module, relative.level) == ("x", 2)
    assert [(a.name, a.asname) for a in relative.names] == [("y", "z"), ("w", None)]
    assert (bare.module, bare.level) == (None, 1)


def test_calls_and_dicts_keep_starred_and_double_starred_parts():
    call = first("f(a, *b, c=1, **d)", ir.IRCall)
    assert [type(a) for a in call.args] == [ir.IRName, ir.IRStarred]
    assert [k.arg for k in call.keywords] == ["c", None]
    mapping = first("x = {'a': 1, **m}", ir.IRDict)
    assert mapping.keys[1] is None and mapping.values[1].id == "m"


def test_fstring_fields_keep_conversion_and_nested_spec():
    fstring = first("s = f'a{x!r:>{w}}b{y}'", ir.IRFString)
    text, field, tail, plain = fstring.values
    assert (text.value, tail.value) == ("a", "b")
    assert (field.value.id, field.conversion, plain.conversion) == ("x", "r", "")
    spec = field.format_spec
    assert isinstance(spec, ir.IRFString)
    assert spec.values[0].value == ">" and spec.values[1].value.id == "w"


def test_docstring_is_a_constant_statement():
    f = first('def f():\n    """Doc."""\n', ir.IRFunctionNode)
    doc = f.body.statements[0]
    assert isinstance(doc, ir.IRExprStmt) and doc.expr.value == "Doc."


def test_extended_slice_is_a_tuple_of_slices():
    node = first("a[1:2, ::3, i]", ir.IRSubscript)
    parts = node.slice.elements
    assert [type(p) for p in parts] == [ir.IRSlice, ir.IRSlice, ir.IRName]
    assert (parts[1].lower, parts[1].upper, parts[1].step.value) == (None, None, 3)


# -- operators --------------------------------------------------------------


@pytest.mark.parametrize("table, base", [
    (BINARY_OPERATORS, ast.operator), (UNARY_OPERATORS, ast.unaryop),
    (BOOLEAN_OPERATORS, ast.boolop), (COMPARISON_OPERATORS, ast.cmpop),
])
def test_operator_tables_cover_every_operator(table, base):
    assert set(table) == set(base.__subclasses__())


@pytest.mark.parametrize("source, cls, field, text", [
    ("a // b", ir.IRBinOp, "op", "//"),
    ("a @ b", ir.IRBinOp, "op", "@"),
    ("not a", ir.IRUnaryOp, "op", "not"),
    ("-a", ir.IRUnaryOp, "op", "-"),
    ("a or b or c", ir.IRBoolOp, "op", "or"),
    ("a is not b not in c < d", ir.IRCompare, "ops", ["is not", "not in", "<"]),
])
def test_operators_are_source_texts(source, cls, field, text):
    assert getattr(first(source, cls), field) == text


def test_augmented_assignment_operator_is_the_binary_text():
    node = first("x **= 2", ir.IRAugAssign)
    assert (node.target.id, node.op, node.value.value) == ("x", "**", 2)


# -- refused constructs -----------------------------------------------------


@pytest.mark.parametrize("source, construct, line", [
    ("def f():\n    (x): int = 1\n", "parenthesized annotated name", 2),
])
def test_unsupported_constructs_raise_with_name_and_line(source, construct, line):
    with pytest.raises(UnsupportedSyntaxError) as caught:
        parse_module(source)
    error = caught.value
    assert isinstance(error, SyntaxError)
    assert (error.construct, error.lineno) == (construct, line)
    assert construct in str(error) and f"line {line}" in str(error)


def test_every_ast_node_class_is_handled_or_refused(grammar_source):
    seen = {type(node) for node in ast.walk(ast.parse(grammar_source))}
    classes = ast.stmt.__subclasses__() + ast.expr.__subclasses__()
    unhandled = {c.__name__ for c in classes if c not in seen}
    assert unhandled <= set(UNSUPPORTED_CONSTRUCTS)


def test_invalid_python_raises_a_plain_syntax_error():
    with pytest.raises(SyntaxError) as caught:
        parse_module("def f(:\n")
    assert not isinstance(caught.value, UnsupportedSyntaxError)
