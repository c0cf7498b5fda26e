"""Runs compiled functions and checks the typed passes' decisions against what
the code does when it runs:

- a parameter typed ``const T&`` must not be changed by the function's own code
  (its contents, the identities of what it holds and its attributes, to a
  bounded depth, or the parameter's own binding): such C++ does not compile;
  nor may the contents of one passed by value (``T``): the caller would not
  see the change;
- a closure that the type mapping keeps on the stack (a lambda or nested
  function whose "storage_mode" is "stack") must not be called after the frame
  that made it has returned: its C++ functor would be gone.

``check(source, calls)`` compiles ``source`` with the whole stand-in pipeline,
runs each ``(function, arguments)`` call of the plain Python program under a
profile hook, then calls every closure of the function that got out (through
the result, the arguments or the module's globals), and returns what it saw.
The function's own code is its body and everything nested in it (lambdas,
comprehensions, nested functions) and every built-in or library function it
calls; a change made while another function of the program runs belongs to
that function. The program runs with every closure wrapped in a guard that
counts its calls, and those after the defining frame returned.

``generated_program(choose)`` writes a random function over five typed
parameters; ``python tests/execution/execution_helpers.py --report [N]`` prints
the figures over the table of tests/execution/test_table.py and N generated
functions.
"""

import argparse
import ast
import dataclasses
import dis
import inspect
import itertools
import os
import random
import sys

from tarn.ir import IRClassNode, IRFunctionNode, IRLambda
from tarn.pipeline import compile_module

DEPTH = 4  # how deep an argument is fingerprinted
CLOSURE_DEPTH = 3  # depth of the statements of a generated closure's body
MAX_ITEMS = 1000  # items drawn from a generator the function returns
MAX_EXERCISED = 50  # closures called after the function returned, per call
GUARD = "__tarn_guard__"
SCOPED = inspect.CO_GENERATOR | inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR
INLINE_FRAMES = {"<listcomp>", "<setcomp>", "<dictcomp>"}  # loops of the function in C++
YIELD_VALUE = dis.opmap["YIELD_VALUE"]
CONTENTS, REBOUND = "its contents or attributes changed", "rebound"
LATER = " (by a closure it made, called after it returned)"


@dataclasses.dataclass
class Param:
    function: str
    name: str
    cpp_type: str
    changes: set = dataclasses.field(default_factory=set)  # how the function's own code changed it

    @property
    def changed(self):
        return "; ".join(sorted(self.changes))

    @property
    def const_ref(self):
        return self.cpp_type.startswith("const ") and self.cpp_type.endswith("&")

    @property
    def by_value(self):
        return bool(self.cpp_type) and not self.cpp_type.endswith("&")

    @property
    def fault(self):
        if self.const_ref:
            return bool(self.changes)
        return self.by_value and bool(self.changes - {REBOUND})

    @property
    def mutable_ref(self):
        return self.cpp_type.endswith("&") and not self.cpp_type.endswith("&&") and not self.const_ref


@dataclasses.dataclass
class Closure:
    function: str
    kind: str  # "lambda" or "def"
    line: int
    key: object  # column of a lambda, name of a def
    storage: str
    calls: int = 0
    late: int = 0  # calls after the defining frame returned

    def __str__(self):
        what = f"lambda at column {self.key}" if self.kind == "lambda" else f"def {self.key}"
        return f"{self.function}: {what} (line {self.line}, {self.storage})"


@dataclasses.dataclass
class Result:
    params: list
    closures: list
    errors: list  # exceptions that the runs raised, as text

    def param(self, function, name):
        return next(p for p in self.params if p.function == function and p.name == name)

    @property
    def faults(self):
        found = [f"{p.function}({p.name}: {p.cpp_type}) changed by its own code: {p.changed}"
                 for p in self.params if p.fault]
        found += [f"{c} called after its frame returned" for c in self.closures
                  if c.storage == "stack" and c.late]
        return found


# -- what the pipeline decided ------------------------------------------------


def typed_facts(source):
    """Per function that the parameter usage pass analyses (module functions
    and methods): its parameters with their C++ types, and the closures under
    it with their storage. Plain records; the IR is let go."""
    module = compile_module(source)
    params, closures = [], []
    stack = [(node, "") for node in reversed(module.get_child_nodes())]
    while stack:
        node, prefix = stack.pop()
        if isinstance(node, IRFunctionNode):
            qualname = prefix + node.name
            params += [Param(qualname, p.name, p.get_extension_param("optimized_cpp_type") or "")
                       for p in node.params]
            closures += _closures_under(node, qualname)
            continue
        inner = prefix + node.name + "." if isinstance(node, IRClassNode) else prefix
        stack.extend((child, inner) for child in reversed(node.get_child_nodes()))
    return params, closures


def _closures_under(func, qualname):
    found = []
    for node in func.walk():
        if isinstance(node, IRLambda):
            found.append(Closure(qualname, "lambda", node.source_line, node.get_extension_param("col_offset"),
                                 node.get_extension_param("storage_mode") or ""))
        elif isinstance(node, IRFunctionNode) and node is not func:
            found.append(Closure(qualname, "def", node.source_line, node.name,
                                 node.get_extension_param("storage_mode") or ""))
    return found


# -- the program, with its stack closures guarded ----------------------------


class _Guarding(ast.NodeTransformer):
    """Wraps each closure whose (kind, line, key) is in ``guarded`` in a call
    of the guard with the closure's index: a lambda where it stands, a nested
    def by rebinding its name right after the definition."""

    def __init__(self, source, guarded):
        self.lines = source.splitlines()
        self.guarded = guarded

    def column(self, node):  # the frontend counts characters, ast bytes
        return len(self.lines[node.lineno - 1].encode()[:node.col_offset].decode())

    def guard(self, value, index):
        return ast.Call(ast.Name(GUARD, ast.Load()), [ast.Constant(index), value], [])

    def visit_Lambda(self, node):
        self.generic_visit(node)
        index = self.guarded.get(("lambda", node.lineno, self.column(node)))
        return node if index is None else ast.copy_location(self.guard(node, index), node)

    def visit_FunctionDef(self, node):
        self.generic_visit(node)
        index = self.guarded.get(("def", node.lineno, node.name))
        if index is None:
            return node
        rebind = ast.Assign([ast.Name(node.name, ast.Store())], self.guard(ast.Name(node.name, ast.Load()), index))
        return [node, ast.copy_location(rebind, node)]

    visit_AsyncFunctionDef = visit_FunctionDef


def _program(source, closures, name):
    """The module namespace of the program, run with every closure guarded
    (heap closures too, so that a test can see that one got out)."""
    guarded = {(c.kind, c.line, c.key): i for i, c in enumerate(closures)}
    tree = ast.fix_missing_locations(_Guarding(source, guarded).visit(ast.parse(source)))
    code = compile(tree, f"<{name}>", "exec")
    namespace = {"__name__": name, GUARD: _guard_maker(closures)}
    exec(code, namespace)
    return namespace, code


def _guard_maker(closures):
    def guard(index, fn):
        # The frame of the function or lambda that makes the closure: not that
        # of a comprehension (a loop of the function in C++) or a class body.
        frame = sys._getframe(1)
        while frame.f_back is not None and (frame.f_code.co_name in INLINE_FRAMES
                                            or not frame.f_code.co_flags & inspect.CO_OPTIMIZED):
            frame = frame.f_back

        def guarded(*args, **kwargs):
            closures[index].calls += 1
            if not _running(frame):
                closures[index].late += 1
            return fn(*args, **kwargs)

        guarded.__tarn_guarded__ = fn
        return guarded

    return guard


def _running(frame):
    """Whether ``frame`` has not returned yet: it is on the stack, or it is a
    generator's or coroutine's frame that stands suspended."""
    current = sys._getframe(2)
    while current is not None:
        if current is frame:
            return True
        current = current.f_back
    return bool(frame.f_code.co_flags & SCOPED) and frame.f_code.co_code[frame.f_lasti] == YIELD_VALUE


def _code_ids(code):
    """The ids of ``code`` and of every code object nested in it."""
    ids, stack = set(), [code]
    while stack:
        item = stack.pop()
        ids.add(id(item))
        stack.extend(c for c in item.co_consts if inspect.iscode(c))
    return ids


# -- fingerprints --------------------------------------------------------------

ATOMS = (int, str, bytes, bool, type(None), range)


def fingerprint(obj, depth=DEPTH):
    """What ``obj`` holds, to ``depth``: values of atoms, identities and items
    of containers, identities and attributes of other objects. Runs no code of
    the program (no ``__eq__``, ``__iter__`` or ``__hash__`` of its own)."""
    kind = type(obj)
    if kind in ATOMS:
        return obj if kind is not bool else ("bool", obj)
    if kind in (float, complex):
        return (kind.__name__, repr(obj))
    if depth == 0:
        return (kind.__name__, id(obj))
    depth -= 1
    if isinstance(obj, tuple):
        return ("tuple",) + tuple(fingerprint(item, depth) for item in tuple.__iter__(obj))
    if isinstance(obj, list):
        return ("list", id(obj)) + tuple(fingerprint(item, depth) for item in list.copy(obj))
    if isinstance(obj, dict):
        return ("dict", id(obj)) + tuple((fingerprint(k, depth), fingerprint(v, depth))
                                         for k, v in dict.items(obj))
    if isinstance(obj, (set, frozenset)):
        items = frozenset(fingerprint(item, depth) for item in frozenset(obj))
        return (kind.__name__, id(obj) if isinstance(obj, set) else 0, items)
    if isinstance(obj, bytearray):
        return ("bytearray", id(obj), bytes(obj))
    if inspect.isroutine(obj) or inspect.isclass(obj) or inspect.ismodule(obj):
        return (kind.__name__, id(obj))
    try:
        attrs = object.__getattribute__(obj, "__dict__")
    except AttributeError:
        return (kind.__name__, id(obj))
    return (kind.__name__, id(obj), fingerprint(attrs, depth))


# -- running one call ------------------------------------------------------------


class _Watch:
    """Profile hook: who runs (the function's own code, a callee of the
    program, or the harness), and a fingerprint of every argument taken
    whenever that changes; a change while the function's own code ran is its
    own. The arguments are what the first frame of ``entry_code`` holds in its
    parameters when it starts (or ``arguments``, for a run without one); at
    that frame's return the watch sees whether a parameter was rebound."""

    def __init__(self, own, program, entry_code=None, params=(), arguments=None):
        self.entry_code, self.own, self.program, self.params = entry_code, own, program, params
        self.arguments = arguments or {}
        self.frames = []  # (frame, "own" | "callee" | None)
        self.entry = None
        self.changed = set()  # (parameter name, how)
        self.baseline = self.prints()

    def prints(self):
        return {name: fingerprint(value) for name, value in self.arguments.items()}

    def owner(self):
        return self.frames[-1][1] if self.frames else None

    def switch(self, ending):
        now = self.prints()
        if ending == "own":
            for name, value in now.items():
                if value != self.baseline[name]:
                    self.changed.add((name, CONTENTS))
        self.baseline = now

    def __call__(self, frame, event, arg):
        if event == "call":
            before = self.owner()
            code = id(frame.f_code)
            owner = "own" if code in self.own else "callee" if code in self.program else before
            if self.entry is None and frame.f_code is self.entry_code:
                self.entry = frame
                local = frame.f_locals
                self.arguments = {name: local[name] for name in self.params}
                self.baseline = self.prints()
            self.frames.append((frame, owner))
            if owner != before:
                self.switch(before)
        elif event == "return" and self.frames and self.frames[-1][0] is frame:
            _, owner = self.frames.pop()
            if frame is self.entry:
                local = frame.f_locals
                for name, value in self.arguments.items():
                    if name not in local or local[name] is not value:
                        self.changed.add((name, REBOUND))
            if owner != self.owner():
                self.switch(owner)


def _watched(run, watch):
    """Runs ``run()`` under ``watch``; gives (result, error text)."""
    previous = sys.getprofile()
    sys.setprofile(watch)
    result, error = None, ""
    try:
        result = run()
    except Exception as exc:  # the program's own failure, reported with the result
        error = f"{type(exc).__name__}: {exc}"
    finally:
        sys.setprofile(previous)
    return result, error


def _drive(result):
    if inspect.isgenerator(result) or inspect.iscoroutine(result):
        items = []
        step = result.send if inspect.iscoroutine(result) else lambda _: next(result)
        try:
            for _ in range(MAX_ITEMS):
                items.append(step(None))
        except StopIteration as stop:
            return items, stop.value
        result.close()
        return items
    return result


def _exercise(roots, own):
    """Calls, once each, the closures of the checked function found in
    ``roots`` (a bounded walk through containers and attributes), as a
    caller that kept them would; what they do is no longer checked."""
    seen, found, stack = set(), [], [(root, DEPTH) for root in roots]
    while stack and len(found) < MAX_EXERCISED:
        obj, depth = stack.pop()
        if id(obj) in seen or type(obj) in ATOMS:
            continue
        seen.add(id(obj))
        if inspect.isfunction(obj):
            inner = getattr(obj, "__tarn_guarded__", obj)
            if id(inner.__code__) in own:
                found.append((obj, inner))
            continue
        if depth == 0 or inspect.isclass(obj) or inspect.ismodule(obj):
            continue
        if isinstance(obj, (list, tuple, set, frozenset)):
            stack.extend((item, depth - 1) for item in list(obj))
        elif isinstance(obj, dict):
            stack.extend((item, depth - 1) for item in list(dict.values(obj)))
        else:
            attrs = getattr(obj, "__dict__", None)
            if isinstance(attrs, dict):
                stack.extend((item, depth - 1) for item in list(attrs.values()))
    for obj, inner in found:
        required = inner.__code__.co_argcount - len(inner.__defaults__ or ())
        try:
            _drive(obj(*[0] * required))
        except Exception:
            pass  # only the call itself matters, which the guard has seen


def check(source, calls, overrides=None, name="tarn_exec"):
    """Compiles ``source``, runs each ``(function qualname, arguments
    expression)`` of ``calls`` and gives a ``Result``. ``overrides`` maps
    ``(function, parameter)`` to a C++ type and ``(function, def name)`` or
    ``(function, "lambda")`` to a storage mode, in place of the pipeline's
    decisions (for self-tests)."""
    params, closures = typed_facts(source)
    for key, value in (overrides or {}).items():
        for param in params:
            if (param.function, param.name) == key:
                param.cpp_type = value
        for closure in closures:
            if key in ((closure.function, closure.key), (closure.function, closure.kind)):
                closure.storage = value
    errors = []
    namespace, code = _program(source, closures, name)
    program = _code_ids(code)
    for qualname, arguments in calls:
        fn = namespace
        for part in qualname.split("."):
            fn = fn[part] if isinstance(fn, dict) else vars(fn)[part]
        fn = getattr(fn, "__func__", fn)
        own = _code_ids(fn.__code__)
        args = eval(arguments, namespace)
        watch = _Watch(own, program, fn.__code__, list(inspect.signature(fn).parameters))
        # A generator or coroutine that the function gives is run to its end.
        result, error = _watched(lambda: _drive(fn(*args)), watch)
        if error:
            errors.append(f"{qualname}{arguments}: {error}")
        # Its closures are its own code too, when they run after it returned.
        kept = [value for key, value in namespace.items() if not key.startswith("__")]
        later = _Watch(own, program, arguments=watch.arguments)
        _watched(lambda: _exercise([result, args, kept], own), later)
        changed = watch.changed | {(name, how + LATER) for name, how in later.changed}
        for param in params:
            if param.function == qualname:
                param.changes |= {how for name, how in changed if name == param.name}
    called = {qualname for qualname, _ in calls}
    return Result([p for p in params if p.function in called], closures, errors)


# -- generated functions ----------------------------------------------------------

PRELUDE = '''\
import copy

KEPT = []
SAVED = None


class Box:
    def __init__(self, items):
        self.items = items
        self.n = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return False


def keep(fn):
    KEPT.append(fn)
'''
SIGNATURE = "def f(rows: list[list[int]], d: dict[str, list[int]], xs: list[int], s: set[int], box: Box):"
ARGUMENTS = "([[3], [1, 2]], {'a': [1], 'b': [2, 3]}, [3, 1, 2], {1, 2, 3}, Box([4, 5]))"
PARAMS = {"rows": "rows", "d": "dict", "xs": "list", "s": "set", "box": "box"}

# Values of one kind that may share the argument ``{}`` names, by its kind.
ALIASES = {
    "list": ["{}", "[{}][0]", "({},)[0]", "{{'k': {}}}['k']", "{{'k': {}}}.get('k')", "{{'k': {}}}.pop('k')",
             "{{}}.setdefault('k', {})", "next(iter([{}]))", "({} or [])", "({} if len({}) >= 0 else [])"],
    "rows": ["{}", "[{}][0]", "{{'k': {}}}['k']", "next(iter([{}]))"],
    "dict": ["{}", "[{}][0]", "({},)[0]"],
    "set": ["{}", "[{}][0]", "{{'k': {}}}['k']"],
    "box": ["{}", "[{}][0]", "next(iter([{}]))"],
}
# Values of kind "list" drawn out of a value of another kind.
ELEMENTS = {
    "rows": ["{}[0]", "{}[-1]", "next(iter({}))", "min({})", "max({})", "sorted({})[0]", "list({})[0]",
             "tuple({})[0]", "[*{}][0]", "copy.copy({})[0]", "[x for x in {}][0]",
             "list(reversed({}))[-1]", "next(filter(None, {}), [])", "[*enumerate({})][0][1]",
             "next(zip({}, {}))[0]", "min({}, key=lambda r: len(r))"],
    "dict": ["{}['a']", "{}.get('a')", "{{**{}}}['a']", "dict({})['a']", "[*{}.values()][0]",
             "next(iter({}.values()))", "{}.setdefault('a', [])", "list({}.items())[0][1]"],
    "box": ["{}.items", "getattr({}, 'items')", "vars({})['items']"],
}
# Fresh values of a kind, made from a value of that kind (``{}``) or from nothing.
FRESH = {
    "list": ["[]", "[1, 2]", "list({})", "{}[:]", "{}.copy()", "sorted({})", "copy.copy({})", "[x for x in {}]"],
    "rows": ["[[0]]", "[*{}]", "list({})", "{}[:]", "copy.deepcopy({})", "sorted({})"],
    "dict": ["{{'a': [1], 'b': [2]}}", "{{**{}}}", "dict({})", "copy.deepcopy({})"],
    "set": ["{{1}}", "{{*{}}}", "{}.copy()", "set({})"],
    "box": ["Box([1])", "copy.deepcopy({})"],
}
# Iterables of kind "list" items over a value of kind "rows" or "dict".
ITERABLES = {
    "rows": ["{}", "(x for x in {})", "[x for x in {}]", "reversed({})", "sorted({})", "filter(None, {})",
             "iter({})", "list({})", "tuple({})", "[*{}]", "[{}[0], {}[-1]]"],
    "dict": ["{}.values()", "[*{}.values()]", "list({}.values())"],
}
# Statements that change a value of a kind in place; none changes the length
# of a list of lists or the keys of a dict, so no loop over them runs away.
MUTATIONS = {
    "list": ["{}.append(0)", "{}.insert(0, 7)", "{}.extend([1])", "{} += [2]", "{}.sort()", "{}.reverse()",
             "{}[len({}):] = [3]", "{}.__setitem__(slice(0, 0), [4])", "{}.__iadd__([5])",
             "del {}[:1]", "{}.clear()", "m = {}.append\nm(6)", "getattr({}, 'append')(8)"],
    "rows": ["{}.sort()", "{}.reverse()", "{}[0] = [9]", "{}[:1] = [[8]]", "{}.__setitem__(0, [7])"],
    "dict": ["{}['a'] = [5]", "{}.update(b=[6])", "{}.__setitem__('a', [7])", "{} |= {{'b': [8]}}",
             "{}.__ior__({{'a': []}})"],
    "set": ["{}.add(5)", "{}.discard(1)", "{}.update({{6}})", "{}.difference_update({{1}})",
            "{}.intersection_update({{1, 2, 5}})", "{}.symmetric_difference_update({{9}})", "{} |= {{7}}",
            "{}.__ior__({{8}})", "{}.__iand__({{1, 2, 5, 7}})", "{}.__ixor__({{4}})", "{}.__isub__({{2}})"],
    "box": ["{}.n = 1", "setattr({}, 'n', 2)", "{}.n += 1", "vars({})['n'] = 3", "{}.items = [0]"],
}
# Expressions that change a value in place (for lambdas).
MUTATING_CALLS = {
    "list": ["{}.append(0)", "{}.__iadd__([1])", "{}.extend([2])", "{}.__setitem__(slice(0, 0), [3])"],
    "rows": ["{}.sort()", "{}.__setitem__(0, [4])"],
    "dict": ["{}.update(a=[5])", "{}.__setitem__('b', [6])"],
    "set": ["{}.add(7)", "{}.difference_update({{1}})", "{}.__ior__({{8}})"],
    "box": ["setattr({}, 'n', 9)"],
}
READS = {
    "list": ["len({})", "{}.count(0)", "sum({})", "{}.__len__()", "{}[:]", "sorted({})", "min({}, default=0)",
             "{}.copy()", "[x + 1 for x in {}]", "{}.__getitem__(slice(None))"],
    "rows": ["len({})", "sum(len(r) for r in {})", "sorted({})", "{}.index({}[0])", "min({})"],
    "dict": ["len({})", "{}.get('a')", "sorted({})", "'a' in {}", "{}.copy()", "list({}.items())"],
    "set": ["len({})", "{} | {{1}}", "{}.union({{2}})", "{}.issubset({})", "{}.__contains__(1)", "sorted({})"],
    "box": ["{}.n", "getattr({}, 'n')", "len({}.items)", "vars({}).get('n')"],
}


def _fill(template, value):
    return template.format(*[value] * template.count("{}"))


class _Writer:
    """Writes one generated function; ``choose(options)`` picks one option."""

    def __init__(self, choose):
        self.choose = choose
        self.count = itertools.count()
        self.generator = False

    def fresh(self, stem="v"):
        return f"{stem}{next(self.count)}"

    def pick(self, env, kind):
        return self.choose(sorted(n for n, k in env.items() if k == kind))

    def value(self, env, kind):
        """An expression of ``kind``: an alias of a name, something drawn out of
        another value, or a fresh value."""
        how = self.choose(["alias", "alias", "element", "fresh"] if kind == "list" else ["alias", "alias", "fresh"])
        if how == "element":
            source = self.choose(sorted(ELEMENTS))
            return _fill(self.choose(ELEMENTS[source]), self.pick(env, source))
        if how == "fresh":
            return _fill(self.choose(FRESH[kind]), self.pick(env, kind))
        return _fill(self.choose(ALIASES[kind]), self.pick(env, kind))

    def block(self, env, size, depth):
        lines = []
        for _ in range(size):
            lines += self.statement(env, depth)
        return lines or ["pass"]

    def statement(self, env, depth):
        kinds = ["bind", "bind", "mutate", "mutate", "read", "unpack"]
        if depth < CLOSURE_DEPTH:  # no closures in closures, and loops two deep at most
            kinds += ["closure", "closure", "lambda", "rebind"]
        if depth < 2:
            kinds += ["for", "for", "with", "while"]
        kind = self.choose(kinds)
        return getattr(self, "write_" + kind)(env, depth)

    def write_bind(self, env, depth):
        kind = self.choose(sorted(FRESH))
        name, value = self.fresh(), self.value(env, kind)
        env[name] = kind
        return [f"{name} = {value}"]

    def write_rebind(self, env, depth):
        """Binds a name of the function (a parameter, say) to a new value."""
        name = self.pick(env, "list")
        return [f"{name} = {_fill(self.choose(FRESH['list']), name)}"]

    def write_unpack(self, env, depth):
        a, b, c = self.fresh(), self.fresh(), self.fresh()
        first, second = self.value(env, "list"), self.value(env, "list")
        form = self.choose(["flat", "nested", "starred"])
        env[a] = "list"
        if form == "flat":
            return [f"{a}, {b} = {first}, []"]
        if form == "starred":
            return [f"{a}, *{b} = {first}, {second}"]
        env[b] = "list"
        return [f"({a}, {b}), {c} = ({first}, {second}), 0"]

    def write_mutate(self, env, depth):
        kind = self.choose(sorted(MUTATIONS))
        name = self.pick(env, kind)
        target = name if self.choose([True, True, False]) else self.value(env, kind)
        template = self.choose(MUTATIONS[kind])
        if template.startswith("{} ") and "=" in template.split()[1]:
            # ``x += ...`` in a closure would make a captured ``x`` its own
            target = f"[{name}][0]" if depth >= CLOSURE_DEPTH else name
        lines = _fill(template, target).split("\n")
        if not _parses(lines):  # only a name, an attribute or an item can be assigned
            lines = _fill(template, name).split("\n")
        return lines

    def write_read(self, env, depth):
        kind = self.choose(sorted(READS))
        return [f"out.append({_fill(self.choose(READS[kind]), self.value(env, kind))})"]

    def write_for(self, env, depth):
        inner = dict(env)
        name = self.fresh()
        inner[name] = "list"
        source = self.choose(sorted(ITERABLES))
        iterable = _fill(self.choose(ITERABLES[source]), self.pick(env, source))
        head = self.choose(["plain", "plain", "enumerate", "zip", "items"])
        if head == "enumerate":
            line = f"for i, {name} in enumerate({iterable}):"
        elif head == "zip":
            line = f"for {name}, w in zip({iterable}, [1, 2, 3]):"
        elif head == "items":
            line = f"for k, {name} in {self.pick(env, 'dict')}.items():"
        else:
            line = f"for {name} in {iterable}:"
        return [line] + _indent(self.block(inner, self.choose([1, 2]), depth + 1))

    def write_with(self, env, depth):
        inner = dict(env)
        name = self.fresh()
        inner[name] = "box"
        line = f"with {self.value(env, 'box')} as {name}:"
        return [line] + _indent(self.block(inner, self.choose([1, 2]), depth + 1))

    def write_while(self, env, depth):
        counter = self.fresh("i")
        body = [f"{counter} += 1"] + self.block(dict(env), 1, depth + 1)
        return [f"{counter} = 0", f"while {counter} < 2:"] + _indent(body)

    def body_of_closure(self, env):
        return self.block(dict(env), self.choose([1, 2]), CLOSURE_DEPTH)

    def escape(self, name):
        """Lines that let the closure ``name`` out, or call it where it stands."""
        form = self.choose(["call", "call", "call", "append", "keep", "kept", "attribute", "subscript",
                            "global", "alias", "yield", "wrapped", "sorted"])
        if form == "call":
            return [f"out.append({name}())"]
        if form == "sorted":
            return [f"out.append(sorted([3, 1], key=lambda v: ({name}(), v)[1]))"]
        if form == "yield":
            self.generator = True
            return [f"yield {name}"]
        if form == "wrapped":
            outer = self.fresh("outer")
            return [f"def {outer}():", f"    return {name}()", f"out.append({outer})"]
        return {
            "append": [f"out.append({name})"],
            "keep": [f"keep({name})"],
            "kept": [f"KEPT.append({name})"],
            "attribute": [f"box.cb = {name}"],
            "subscript": [f"out[:0] = [None]", f"out[0] = {name}"],
            "global": ["global SAVED", f"SAVED = {name}"],
            "alias": [f"h{name} = {name}", f"out.append(h{name})"],
        }[form]

    def write_closure(self, env, depth):
        name = self.fresh("inner")
        lines = [f"def {name}():"] + _indent(self.body_of_closure(env) + ["return 0"])
        if self.choose([False, False, True]):  # made in a nested scope, got out through nonlocal
            setter, cell = self.fresh("setter"), self.fresh("cell")
            lines = [f"{cell} = None", f"def {setter}():", f"    nonlocal {cell}"]
            lines += _indent([f"def {name}():"] + _indent(self.body_of_closure(env) + ["return 0"]))
            lines += [f"    {cell} = {name}", f"{setter}()"]
            return lines + [f"out.append({cell})"]
        return lines + self.escape(name)

    def write_lambda(self, env, depth):
        name = self.fresh("lam")
        kind = self.choose(sorted(MUTATING_CALLS))
        call = _fill(self.choose(MUTATING_CALLS[kind] + READS[kind]), self.pick(env, kind))
        return [f"{name} = lambda: {call}"] + self.escape(name)


def _parses(lines):
    try:
        ast.parse("\n".join(lines))
    except SyntaxError:
        return False
    return True


def _indent(lines):
    return ["    " + line for line in lines]


def generated_program(choose):
    """(source, calls) of one generated function ``f`` and its sample call."""
    writer = _Writer(choose)
    env = dict(PARAMS)
    body = ["out = []"] + writer.block(env, choose([1, 2, 3, 4, 5]), 0)
    body.append("yield out" if writer.generator else "return out")
    # A global statement must come before every use of the name.
    declared = [line for line in body if line.strip() == "global SAVED"][:1]
    body = [line.strip() for line in declared] + [line for line in body if line.strip() != "global SAVED"]
    source = PRELUDE + "\n\n" + SIGNATURE + "\n" + "\n".join(_indent(body)) + "\n"
    return source, [("f", ARGUMENTS)]


# -- figures ---------------------------------------------------------------------


def figures(results):
    params = [p for r in results for p in r.params]
    closures = [c for r in results for c in r.closures]
    return {
        "parameters checked": len(params),
        "typed const&": sum(p.const_ref for p in params),
        "const& changed by own code (faults)": sum(p.const_ref and p.fault for p in params),
        "typed T&": sum(p.mutable_ref for p in params),
        "T& never changed (imprecise)": sum(p.mutable_ref and not p.changed for p in params),
        "by value, contents changed by own code (faults)": sum(p.by_value and p.fault for p in params),
        "closures checked": len(closures),
        "on the stack": sum(c.storage == "stack" for c in closures),
        "stack closures called after their frame (faults)": sum(c.storage == "stack" and c.late > 0
                                                               for c in closures),
        "heap closures never called after their frame": sum(c.storage != "stack" and not c.late
                                                            for c in closures),
        "runs that raised": sum(len(r.errors) for r in results),
    }


def _print_figures(results):
    for label, value in figures(results).items():
        print(f"  {label:50} {value:6}")


def main(argv):
    parser = argparse.ArgumentParser(description="Figures of the execution check.")
    parser.add_argument("--report", type=int, nargs="?", const=200, default=200, metavar="N",
                        help="how many functions to generate (default 200)")
    count = parser.parse_args(argv).report
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from test_table import ROWS, run_row

    table, self_tests = [], 0
    for row in ROWS:
        result = run_row(row)
        if row.overrides:  # the checker's self-tests fault on purpose
            self_tests += bool(result.faults) == (row.expect == "fault")
            continue
        table.append(result)
        for fault in result.faults:
            print(f"FAULT {row.id}: {fault}")
    print(f"table: {len(table)} rows, {sum(bool(r.faults) for r in table)} with faults; "
          f"checker self-tests {self_tests} of {sum(bool(row.overrides) for row in ROWS)} as expected")
    _print_figures(table)
    rng = random.Random(0)
    generated = [check(*generated_program(lambda options: options[rng.randrange(len(options))]),
                       name=f"tarn_generated_{i}") for i in range(count)]
    print(f"{count} generated functions, {sum(bool(r.faults) for r in generated)} with faults")
    _print_figures(generated)


if __name__ == "__main__":
    main(sys.argv[1:])
