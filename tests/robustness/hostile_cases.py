"""Hostile hosts for the four native modules.

Each case drives one module with input that a careless or hostile host could
hand it: malformed fields, callbacks that free or replace what is being read,
cycles, trees deeper than any stack, many threads at once, host errors and
KeyboardInterrupt at every callback, a reloaded IR. A case returns when every
run ended in a return or an ordinary exception that the module may raise, and
raises ``Broken`` when a run broke the contract without crashing (a swallowed
or replaced exception, a SystemError, two registries). A crash, a hang or a
leak shows in how the child process ends.

Run as a script this file is the child process of test_hostile.py: it runs the
named cases in order and reports each one on stdout (see ``main``).
"""

import dataclasses
import faulthandler
import gc
import importlib
import json
import pickle
import sys
import textwrap
import threading
import time

DEPTH = 100_000  # deep trees: far beyond what any thread's stack can walk
DEEP_LIMIT = 1_000_000  # the recursion limit a host may raise to reach them
STACKS = {"main": None, "256k": 256 * 1024, "1m": 1024 * 1024}
THREADS = 8
PASSES = {
    "suspend_split": ("tarn.passes.suspend_split", "SuspendSplitPass"),
    "cpp_mapping": ("tarn.passes.cpp_mapping", "CppMappingPass"),
    "arg_usage": ("tarn.passes.arg_usage", "ArgUsagePass"),
}


class Broken(AssertionError):
    """A run broke the contract without crashing the process."""


class Boom(Exception):
    """An ordinary error raised by host code."""


# ---- outcomes of one run --------------------------------------------------


def attempt(action, injected=None, may_swallow=False):
    """Runs ``action``; raises Broken unless it returned or raised an ordinary
    error. With ``injected``, that very exception object must come out (or,
    with ``may_swallow``, nothing at all: the error was caught where a module
    may catch)."""
    try:
        action()
    except BaseException as error:  # noqa: B902 - classifying is the point
        if injected is not None:
            if error is injected:
                return
            raise Broken(f"{describe(injected)} came out as {describe(error)}") from error
        if isinstance(error, (SystemError, MemoryError)) or not isinstance(error, Exception):
            raise Broken(describe(error)) from error
        return
    if injected is not None and not (may_swallow and isinstance(injected, Exception)):
        raise Broken(f"{describe(injected)} was swallowed")


def describe(error):
    return f"{type(error).__name__}: {error}"[:300]


def progress(text):
    """Where a sweep is; the parent reports the last one when the child dies."""
    sys.stdout.write(f"AT {text}\n")
    sys.stdout.flush()


# ---- subjects: fresh input for a module and a run over it -----------------

ASYNC_SOURCE = """\
async def main(io, d, items):
    x = io.log() + await io.f(await io.g(), *io.rest()) + {io.k(): await io.v()}[0]
    a, b = await io.pair()
    d[io.key()] = await io.f() or await io.g()
    y = await io.a() and await io.b() and not await io.c()
    z = [await io.h(v) for v in items if v if await io.ok(v)]
    s = {await io.h(v) for v in items}
    m = {k: await io.h(k) for k in items}
    t = (await io.f(), [1, await io.g()], {await io.v()})
    for k, v in d.items():
        await io.use(k)
    try:
        if io.ok() < await io.f():
            await io.f()
        while io.more():
            await io.g()
        for i in range(io.n(), await io.m()):
            await io.h(i)
    except ValueError:
        pass
    finally:
        await io.close()
    return await io.f() if await io.ready() else (await io.z()).x

class Box:
    async def get(self):
        return self.v + await self.load()
"""

TYPED_SOURCE = """\
def top(items: list[int], d: dict[str, int], p: Point, s: str) -> int:
    total = 0
    for i in items:
        total += d["k"] + i
    it = iter(items)
    f = lambda v: v + total
    def helper(n: int) -> int:
        return n * 2 + total
    x = helper(1)
    items.append(x)
    p.move(x)
    s = s + "!"
    return total + f(x)

async def run(urls: list[str]) -> str:
    async def fetch(u: str) -> str:
        return u
    first = await fetch(urls[0])
    return first if urls else "none"
"""


class Subject:
    """One module as a sweep sees it: fresh input, the objects whose fields
    a sweep may change, and one run of the module over the input."""

    name = ""

    def fresh(self):
        raise NotImplementedError

    def targets(self, state):
        raise NotImplementedError

    def run(self, state):
        raise NotImplementedError


class PassSubject(Subject):
    def __init__(self, name):
        self.name = name
        self._blob = None

    def _template(self):
        from tarn.frontend import parse_module

        if self.name == "suspend_split":
            return parse_module(ASYNC_SOURCE)
        from tarn import ir
        from tarn.inference import infer_types
        from tarn.types.symbol_meta import TypeInfo, TypeKind

        module = infer_types(parse_module(TYPED_SOURCE))
        integer = TypeInfo("int", TypeKind.PRIMITIVE)
        for node in module.walk():
            if isinstance(node, ir.IRLambda):
                node.extension_params.update(storage_mode="stack", captured_var_types={"total": integer})
            if isinstance(node, ir.IRFunctionNode) and node.name == "helper":
                node.extension_params["captured_var_types"] = {"total": integer}
            if isinstance(node, ir.IRFunctionNode) and node.name == "run":
                node.extension_params["async_state_vars"] = {"first": TypeInfo("str", TypeKind.PRIMITIVE)}
        if self.name == "arg_usage":
            # The parameter usage pass reads the C++ types the mapping pass leaves.
            from tarn.passes.cpp_mapping import CppMappingPass

            CppMappingPass().run(module, None)
        return module

    def fresh(self):
        if self._blob is None:
            self._blob = pickle.dumps(self._template())
        return pickle.loads(self._blob)

    def targets(self, state):
        return list(state.walk())

    def run(self, state):
        module, cls = PASSES[self.name]
        pass_class = getattr(importlib.import_module(module), cls)
        pass_class().run(state, None)


class RegistrySubject(Subject):
    """Records, a private registry and the lookups of the narrowing analysis."""

    name = "guard_refine"

    def fresh(self):
        from tarn.types.symbol_meta import TypeInfo, TypeKind

        integer = TypeInfo("int", TypeKind.PRIMITIVE)
        optional = TypeInfo("Optional", TypeKind.GENERIC, (integer,))
        box = TypeInfo("Box", TypeKind.GENERIC, (integer, integer))
        plain = TypeInfo("Box", TypeKind.CLASS)
        gr = importlib.import_module("tarn.analysis.guard_refine")
        config = gr.WrapperTypeConfig(
            "Box[T]", True, "T", "box<T>", ["<box.h>"],
            [{"condition": "member_access", "pattern": "{self}->"}, {"pattern": "*{self}"}],
            "{self}.ok()")
        twin = gr.WrapperTypeConfig(
            "Box[T]", True, "T", "box<T>", ["<box.h>"], [{"pattern": "*{self}"}], None)
        info = gr.GuardRefineInfo("num", optional, integer, "optional_unwrap")
        return {"types": [integer, optional, box, plain], "config": config, "twin": twin,
                "info": info, "registry": gr.WrapperTypeRegistry()}

    def targets(self, state):
        return [state["config"], state["twin"], state["info"], state["registry"], *state["types"]]

    def run(self, state):
        registry = state["registry"]
        registry.register_wrapper_type(state["config"])
        for type_info in state["types"]:
            registry.is_wrapper_type(type_info)
            registry.get_inner_type(type_info)
            registry.get_wrapper_config(type_info)
            registry.get_truthiness_check(type_info)
            registry.get_unwrap_strategy(type_info)
            registry.get_unwrap_strategy(type_info, "member_access")
        config = state["config"]
        repr(config)
        config == state["twin"]  # noqa: B015 - the comparison is what runs
        config.get_unwrap_strategy()
        config.get_unwrap_strategy("member_access")
        repr(state["info"])
        state["info"] == state["info"]  # noqa: B015


SUBJECTS = {name: PassSubject(name) for name in PASSES}
SUBJECTS["guard_refine"] = RegistrySubject()


def sweep(subject, changes, around=None):
    """Runs the module once per change; ``changes(subject)`` yields (text,
    apply) pairs, ``apply(subject, state)`` changing a fresh input before its
    run and answering None or what undoes the change after it. ``around``
    wraps each run."""
    count = 0
    for text, apply in changes(subject):
        state = subject.fresh()
        try:
            undo = apply(subject, state)
        except Exception:  # noqa: BLE001 - a change that does not apply is skipped
            continue
        progress(text)
        run = (lambda: subject.run(state)) if around is None else (lambda: around(subject, state))
        try:
            attempt(run)
        except Broken as broken:
            raise Broken(f"{text}: {broken}") from None
        finally:
            if undo is not None:
                undo()
        count += 1
    if not count:
        raise Broken("the sweep ran nothing")


def fields_of(subject):
    """(where, index, field, value) for the fields of the targets: of each
    class and field, the first and the last occurrence stand for the rest."""
    state = subject.fresh()
    seen = {}
    for index, obj in enumerate(subject.targets(state)):
        for field, value in vars(obj).items():
            seen.setdefault((type(obj).__name__, field), []).append((index, value))
    for (owner, field), found in seen.items():
        for i in sorted({0, len(found) - 1}):
            index, value = found[i]
            yield f"{owner}#{index}.{field}", index, field, value


def change(index, field, make):
    """Sets the field to ``make(current value)``."""
    def apply(subject, state):
        fields = vars(subject.targets(state)[index])
        fields[field] = make(fields[field])
    return apply


def deleter(index, field):
    def apply(subject, state):
        del vars(subject.targets(state)[index])[field]
    return apply


class Sequence:
    """A read-only sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        return self._items[index]


def wrong_type_changes(subject):
    for where, index, field, value in fields_of(subject):
        for wrong in (7, None):
            if wrong is not value:
                yield f"{where} = {wrong!r}", change(index, field, lambda _, w=wrong: w)
        if isinstance(value, (list, tuple)):
            yield f"{where} = 'text'", change(index, field, lambda _: "text")
            yield f"{where} = [7]", change(index, field, lambda _: [7])
        if isinstance(value, dict):
            yield f"{where} = {{7: 7}}", change(index, field, lambda _: {7: 7})


def sequence_changes(subject):
    for where, index, field, value in fields_of(subject):
        if not isinstance(value, (list, tuple)):
            continue
        for kind in (tuple, Sequence, iter):
            yield f"{where} as {kind.__name__}", change(index, field, kind)


def missing_changes(subject):
    for where, index, field, _value in fields_of(subject):
        yield f"del {where}", deleter(index, field)


def method_changes(subject):
    """Methods shadowed by an instance attribute: not callable, or answering
    None, or a tuple where the host answers a list. One object of each class
    stands for its class."""
    state = subject.fresh()
    seen = set()
    for index, obj in enumerate(subject.targets(state)):
        cls = type(obj)
        if cls in seen:
            continue
        seen.add(cls)
        for name in dir(cls):
            if name.startswith("__") or not callable(getattr(cls, name, None)):
                continue
            where = f"{cls.__name__}#{index}.{name}"
            yield f"{where} = None", shadow(index, name, None)
            yield f"{where}() -> None", shadow(index, name, lambda bound: lambda *a, **k: None)
            yield f"{where}() -> tuple", shadow(index, name, as_tuple)


def as_tuple(bound):
    def method(*args, **kwargs):
        result = bound(*args, **kwargs)
        return tuple(result) if isinstance(result, list) else result
    return method


def shadow(index, name, make):
    def apply(subject, state):
        target = subject.targets(state)[index]
        bound = getattr(target, name)
        vars(target)[name] = make(bound) if callable(make) else make
    return apply


def constructor_changes(subject):
    """Host classes whose new nodes hold a field of another kind (a tuple
    for a list, None) or lack it, or that store every list given to them as
    a tuple: the nodes a module builds are host data too."""
    from tarn import ir

    classes = sorted({cls for cls in vars(ir).values()
                      if isinstance(cls, type) and issubclass(cls, ir.IRNode)},
                     key=lambda cls: cls.__name__)
    for cls in classes:
        yield f"{cls.__name__} stores lists as tuples", tuples_stored(cls)
        fields = vars(cls())
        for field, value in fields.items():
            where = f"new {cls.__name__}.{field}"
            if isinstance(value, list):
                yield f"{where} as tuple", constructed(cls, field, tuple)
            if value is not None:
                yield f"{where} = None", constructed(cls, field, lambda _: None)
            yield f"{where} missing", constructed(cls, field, None)


def constructed(cls, field, make):
    """Makes ``cls()`` answer nodes whose ``field`` is ``make(value)``, or
    missing for None; answers what undoes it."""
    def apply(subject, state):
        original = cls.__dict__.get("__init__")
        base_init = cls.__init__

        def __init__(self, *args, **kwargs):  # noqa: N807
            base_init(self, *args, **kwargs)
            fields = vars(self)
            if type(self) is cls and field in fields:
                if make is None:
                    del fields[field]
                else:
                    fields[field] = make(fields[field])

        cls.__init__ = __init__

        def undo():
            if original is None:
                del cls.__init__
            else:
                cls.__init__ = original
        return undo
    return apply


def tuples_stored(cls):
    def apply(subject, state):
        def __setattr__(self, name, value):  # noqa: N807
            object.__setattr__(self, name, tuple(value) if type(value) is list else value)

        cls.__setattr__ = __setattr__

        def undo():
            del cls.__setattr__
        return undo
    return apply


# ---- callbacks that free or replace what the module is reading ------------


class _Sabotage:
    active = False
    plan = None  # (container, how, id of the armed element)


_SABOTAGE = _Sabotage()
_SABOTEURS = {}


def _saboteur_class(cls):
    sub = _SABOTEURS.get(cls)
    if sub is None:
        def __getattribute__(self, name):  # noqa: N807
            plan = _SABOTAGE.plan
            if _SABOTAGE.active and plan is not None and plan[2] == id(self):
                _SABOTAGE.plan = None
                _fire(self, plan[0], plan[1])
            return object.__getattribute__(self, name)
        sub = type(cls.__name__, (cls,), {"__getattribute__": __getattribute__})
        _SABOTEURS[cls] = sub
    return sub


class SaboteurDict(dict):
    """A mapping whose first read empties or refills the container holding it."""

    def _read(self):
        plan = _SABOTAGE.plan
        if _SABOTAGE.active and plan is not None and plan[2] == id(self):
            _SABOTAGE.plan = None
            _fire(self, plan[0], plan[1])

    def get(self, key, default=None):
        self._read()
        return super().get(key, default)

    def __getitem__(self, key):
        self._read()
        return super().__getitem__(key)

    def __contains__(self, key):
        self._read()
        return super().__contains__(key)

    def items(self):
        self._read()
        return super().items()


def _fire(element, container, how):
    """Empties or refills the container that holds ``element``, which is then
    freed as soon as the read that fired returns."""
    # Children point back at the element; cut those links so that nothing
    # but the container keeps it.
    fields = {} if isinstance(element, dict) else object.__getattribute__(element, "__dict__")
    for value in list(fields.values()):
        for child in value if isinstance(value, list) else [value]:
            child_fields = getattr(child, "__dict__", None)
            if child_fields is not None and child_fields.get("parent") is element:
                child_fields["parent"] = None
    if how == "clear":
        container.clear()
    elif isinstance(container, dict):
        for key in list(container):
            container[key] = _replacement(element)
    else:
        container[:] = [_replacement(element) for _ in container]


def _replacement(element):
    from tarn import ir
    from tarn.types.symbol_meta import TypeInfo, TypeKind

    if isinstance(element, ir.IRNode):
        return ir.IRName(id="replaced")
    if isinstance(element, TypeInfo):
        return TypeInfo("float", TypeKind.PRIMITIVE)
    return {"condition": "replaced"}


def containers_of(subject, state):
    """(container, key) for every list item and dict value one level below
    the targets' fields and their extension parameters whose element can
    carry a saboteur."""
    for obj in subject.targets(state):
        for field, value in vars(obj).items():
            containers = [value]
            if isinstance(value, dict):
                containers += list(value.values())
            for container in containers:
                if isinstance(container, list):
                    keys = range(len(container))
                elif isinstance(container, dict):
                    keys = list(container)
                else:
                    continue
                for key in keys:
                    element = container[key]
                    if type(element) is dict or (
                            hasattr(element, "__dict__") and not isinstance(element, type)):
                        yield container, key


def sabotage_changes(how):
    def changes(subject):
        total = sum(1 for _ in containers_of(subject, subject.fresh()))
        for position in range(total):
            yield f"{how} at element {position}", arm(position, how)
    return changes


def arm(position, how):
    def apply(subject, state):
        for number, (container, key) in enumerate(containers_of(subject, state)):
            if number == position:
                break
        element = container[key]
        if type(element) is dict:
            element = container[key] = SaboteurDict(element)
        else:
            if dataclasses.is_dataclass(element):
                # A private copy, which emptying the container frees.
                element = container[key] = dataclasses.replace(element)
            object.__setattr__(element, "__class__", _saboteur_class(type(element)))
        _SABOTAGE.plan = (container, how, id(element))
    return apply


def sabotaged_run(subject, state):
    _SABOTAGE.active = True
    try:
        subject.run(state)
    finally:
        _SABOTAGE.active = False
        _SABOTAGE.plan = None


# ---- host errors and KeyboardInterrupt at every callback -------------------


class _Trace:
    active = False
    count = 0
    fire_at = None
    error = None
    log = None


_TRACE = _Trace()
_TRACED = {}


def _hook(owner, name):
    t = _TRACE
    if not t.active:
        return
    t.count += 1
    if t.log is not None:
        t.log.append(f"{owner}.{name}")
    if t.count == t.fire_at:
        t.active = False
        raise t.error


def _traced_class(cls):
    sub = _TRACED.get(cls)
    if sub is None:
        owner = cls.__name__

        def __getattribute__(self, name):  # noqa: N807
            _hook(owner, name)
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):  # noqa: N807
            _hook(owner, "=" + name)
            object.__setattr__(self, name, value)

        ns = {"__getattribute__": __getattribute__}
        if not getattr(cls, "__dataclass_params__", None) or not cls.__dataclass_params__.frozen:
            ns["__setattr__"] = __setattr__
        sub = type(cls.__name__, (cls,), ns)
        _TRACED[cls] = sub
    return sub


class TracedDict(dict):
    """A host mapping whose reads are callbacks."""

    def get(self, key, default=None):
        _hook("dict", "get")
        return super().get(key, default)

    def items(self):
        _hook("dict", "items")
        return super().items()

    def __getitem__(self, key):
        _hook("dict", "[]")
        return super().__getitem__(key)

    def __contains__(self, key):
        _hook("dict", "in")
        return super().__contains__(key)

    def __iter__(self):
        _hook("dict", "iter")
        return super().__iter__()


def _traced_function(owner, name, function):
    def traced(*args, **kwargs):
        _hook(owner, name)
        return function(*args, **kwargs)
    traced.__name__ = name
    return traced


def install_traced_host():
    """Host functions and the built-in table as callbacks; must run before
    any native module binds them."""
    import tarn.builtin.builtin_table as table
    import tarn.codegen.utils.await_detector as detector
    import tarn.types.type_system as type_system

    detector.contains_await = _traced_function("detector", "contains_await", detector.contains_await)
    for name in ("get_cpp_type", "get_type_includes", "parse_type", "infer_type_traits"):
        setattr(type_system, name, _traced_function("type_system", name, getattr(type_system, name)))
    table.BUILTIN_CONFIG = TracedDict(
        (key, TracedDict((k, TracedDict(v) if isinstance(v, dict) else v) for k, v in entry.items()))
        for key, entry in table.BUILTIN_CONFIG.items())


def trace_everything(subject, state):
    """Every target, and every TypeInfo its fields hold, becomes traced; every
    extension parameter store a traced mapping."""
    from tarn.types.symbol_meta import TypeInfo

    seen = set()

    def trace_type(type_info):
        pending = [type_info]
        while pending:
            item = pending.pop()
            if not isinstance(item, TypeInfo) or id(item) in seen:
                continue
            seen.add(id(item))
            pending.extend(item.args)
            pending.append(item.return_type)
            object.__setattr__(item, "__class__", _traced_class(type(item)))

    for obj in subject.targets(state):
        for field, value in list(vars(obj).items()):
            if field == "extension_params" and type(value) is dict:
                vars(obj)[field] = value = TracedDict(value)
            items = (list(value.values()) if isinstance(value, dict)
                     else value if isinstance(value, (list, tuple)) else [value])
            for item in items:
                for inner in item.values() if isinstance(item, dict) else [item]:
                    trace_type(inner)
        if not isinstance(obj, TypeInfo):
            object.__setattr__(obj, "__class__", _traced_class(type(obj)))
        else:
            trace_type(obj)


def injection_sweep(subject, make_error, may_swallow):
    """Raises an error at each host callback of one run in turn: at the first
    call of each distinct callback and at a stride through the rest."""
    state = subject.fresh()
    trace_everything(subject, state)
    _TRACE.log, _TRACE.count, _TRACE.fire_at, _TRACE.active = [], 0, None, True
    try:
        subject.run(state)
    finally:
        _TRACE.active = False
    log, _TRACE.log = _TRACE.log, None
    if len(log) < 20:
        raise Broken(f"only {len(log)} host callbacks were seen")
    first = {}
    for position, key in enumerate(log, 1):
        first.setdefault(key, position)
    points = sorted(set(first.values()) | set(range(1, len(log) + 1, max(1, len(log) // 100))))
    for point in points:
        state = subject.fresh()
        trace_everything(subject, state)
        error = make_error()
        progress(f"{type(error).__name__} at callback {point} ({log[point - 1]})")
        _TRACE.count, _TRACE.fire_at, _TRACE.error, _TRACE.active = 0, point, error, True
        try:
            attempt(lambda: subject.run(state), injected=error, may_swallow=may_swallow)
        except Broken as broken:
            raise Broken(f"at callback {point} ({log[point - 1]}): {broken}") from None
        finally:
            _TRACE.active, _TRACE.error = False, None


# ---- cycles ---------------------------------------------------------------


def cycle_case(module_name, shape):
    """A tree that leads back into itself, run once: any ordinary outcome
    passes, a hang does not."""
    subject = SUBJECTS[module_name]
    from tarn import ir

    state = subject.fresh()
    nodes = subject.targets(state)
    if shape == "operand":
        for node in nodes:
            if isinstance(node, ir.IRBinOp):
                node.left = node  # an expression that is its own operand
                break
    elif shape == "body":
        for node in nodes:
            if isinstance(node, ir.IRFunctionNode):
                node.body.statements.append(node)  # a function inside its own body
                break
    elif shape == "parent":
        names = [node for node in nodes if isinstance(node, ir.IRName)]
        names[0].parent = names[0]
        for node in nodes:
            if isinstance(node, ir.IRFunctionNode):
                node.parent = node.body  # the function's own block encloses it
    else:
        raise ValueError(shape)
    attempt(lambda: subject.run(state))


def record_cycle_case():
    gr = importlib.import_module("tarn.analysis.guard_refine")
    a = gr.WrapperTypeConfig("A[T]", True, "T", "a")
    b = gr.WrapperTypeConfig("A[T]", True, "T", "a")
    a.includes.append(a)
    b.includes.append(b)
    a.unwrap_strategies.append({"condition": a})
    text = repr(a)
    if "..." not in text:
        raise Broken(f"a record inside itself printed as {text[:80]!r}")
    attempt(lambda: a == b)  # endless by nature: RecursionError
    attempt(lambda: a.get_unwrap_strategy("x"))


# ---- deep trees on every stack ----------------------------------------------


def deep_tree(shape):
    """An async function whose body is ``DEPTH`` levels deep, an await at the
    bottom, typed names on the way."""
    from tarn import ir
    from tarn.types.symbol_meta import TypeInfo, TypeKind

    integer = TypeInfo("int", TypeKind.PRIMITIVE)

    def name(id_):
        node = ir.IRName(id=id_)
        node.extension_params["inferred_type"] = integer
        return node

    call = ir.IRCall()
    call.func, call.args = name("f"), []
    leaf = ir.IRAwait()
    leaf.value = call
    if shape == "expression":
        expr = leaf
        for _ in range(DEPTH):
            outer = ir.IRBinOp()
            outer.op, outer.left, outer.right = "+", name("p"), expr
            outer.extension_params["inferred_type"] = integer
            expr.parent, expr = outer, outer
        stmt = ir.IRReturn()
        stmt.expr, expr.parent = expr, stmt
        statements = [stmt]
    else:
        stmt = ir.IRExprStmt()
        stmt.expr = leaf
        statements = [stmt]
        for _ in range(DEPTH):
            block = ir.IRStmtBlock()
            block.statements = statements
            outer = ir.IRIf()
            outer.test, outer.then_body, outer.else_body = name("p"), block, None
            for inner in statements:
                inner.parent = block
            block.parent = outer
            statements = [outer]
    func = ir.IRFunctionNode()
    func.name, func.is_async = "deep", True
    param = ir.IRParameter()
    param.name = "p"
    param.extension_params.update(cpp_type="int", inferred_type=integer)
    func.params = [param]
    func.body = ir.IRStmtBlock()
    func.body.statements = statements
    for inner in statements:
        inner.parent = func.body
    module = ir.IRModule()
    module.nodes = [func]
    return module


def deep_records(count):
    gr = importlib.import_module("tarn.analysis.guard_refine")
    record = gr.WrapperTypeConfig("R[T]", True, "T", "r")
    for _ in range(count):
        record = gr.WrapperTypeConfig("R[T]", True, "T", "r", [record])
    return record


def on_stack(stack, limit, action):
    """Runs ``action`` on a thread with the given stack size (the main thread
    for None) under the given recursion limit; answers its exception."""
    old_limit = sys.getrecursionlimit()
    outcome = []

    def body():
        try:
            action()
        except BaseException as error:  # noqa: B902 - handed to the caller
            outcome.append(error)

    sys.setrecursionlimit(limit)
    try:
        if stack is None:
            body()
        else:
            old_size = threading.stack_size(stack)
            try:
                thread = threading.Thread(target=body)
                thread.start()
                thread.join()
            finally:
                threading.stack_size(old_size)
    finally:
        sys.setrecursionlimit(old_limit)
    return outcome[0] if outcome else None


def expect_recursion_error(stack, limit, action):
    error = on_stack(stack, limit, action)
    if not isinstance(error, RecursionError):
        raise Broken(f"expected RecursionError, got {describe(error) if error else 'a return'}")


def deep_case(module_name, shape, stack):
    if module_name == "guard_refine":
        record = deep_records(DEPTH)
        other = deep_records(DEPTH)
        action = (lambda: repr(record)) if shape == "repr" else (lambda: record == other)
        for limit in (20_000, DEEP_LIMIT):
            expect_recursion_error(STACKS[stack], limit, action)
        return
    module = deep_tree(shape)
    subject = SUBJECTS[module_name]
    expect_recursion_error(STACKS[stack], DEEP_LIMIT, lambda: subject.run(module))


# ---- many threads at once ---------------------------------------------------


def in_threads(action, count=THREADS):
    """Runs ``action(i)`` on ``count`` threads released together; answers the
    results and raises the first exception."""
    barrier = threading.Barrier(count)
    results, errors = [None] * count, []

    def body(i):
        try:
            barrier.wait()
            results[i] = action(i)
        except BaseException as error:  # noqa: B902 - handed to the caller
            errors.append(error)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(old_interval)
    if errors:
        raise errors[0]
    return results


def first_use_case(module_name):
    """The first import and the first run of a module, from many threads."""
    if module_name == "guard_refine":
        def action(i):
            gr = importlib.import_module("tarn.analysis.guard_refine")
            RegistrySubject().run(RegistrySubject().fresh())
            return gr.get_wrapper_registry()
    else:
        subject = SUBJECTS[module_name]
        subject.fresh()  # the input is ready before the module is imported

        def action(i):
            subject.run(subject.fresh())
    attempt(lambda: in_threads(action))


class SwitchingTable(dict):
    """A built-in table whose reading lets other threads run."""

    def items(self):
        time.sleep(0.01)
        return super().items()


def one_registry_case():
    import tarn.builtin.builtin_table as table

    table.BUILTIN_CONFIG = SwitchingTable(table.BUILTIN_CONFIG)
    gr = importlib.import_module("tarn.analysis.guard_refine")
    registries = in_threads(lambda i: gr.get_wrapper_registry())
    distinct = {id(r) for r in registries}
    if len(distinct) != 1 or gr._global_registry is not registries[0]:
        raise Broken(f"{len(distinct)} registries from {THREADS} first calls")


def shared_pass_case(module_name):
    """One pass object run by many threads at once, each on its own module."""
    subject = SUBJECTS[module_name]
    module, cls = PASSES[module_name]
    shared = getattr(importlib.import_module(module), cls)()
    inputs = [subject.fresh() for _ in range(THREADS * 5)]

    def action(i):
        for state in inputs[i::THREADS]:
            attempt(lambda: shared.run(state, None))
    in_threads(action)


# ---- a reloaded host ------------------------------------------------------------


def reload_case(module_name):
    """After the host reloads its IR modules (and the code built on them),
    the passes work on nodes of the new classes."""
    import tarn.ir

    subject = SUBJECTS[module_name]
    subject.run(subject.fresh())  # the pass is loaded and bound before the reload
    old_class = tarn.ir.IRFunctionNode
    for name in reload_order():
        importlib.reload(sys.modules[name])
    if tarn.ir.IRFunctionNode is old_class:
        raise Broken("the IR was not reloaded")
    subject._blob = None
    state = subject.fresh()
    subject.run(state)
    if module_name == "suspend_split":
        from tarn.printer import to_source

        if "__await_temp_" not in to_source(state):
            raise Broken("awaits left unsplit after the reload")
        return
    key = "cpp_return_type" if module_name == "cpp_mapping" else "optimized_cpp_type"
    found = [node for node in state.walk() if key in node.extension_params]
    if not found:
        raise Broken(f"no {key} written after the reload")


def reload_order():
    """The host's plain-Python modules that are loaded, each after the ones
    its top-level imports name, as a fresh import would run them."""
    import ast

    loaded = {name: module for name, module in sys.modules.items()
              if name.startswith("tarn.") and name != "tarn.passes.base"
              and getattr(module, "__file__", "").endswith(".py")}
    needs = {}
    for name, module in loaded.items():
        with open(module.__file__, encoding="utf-8") as source:
            tree = ast.parse(source.read())
        imported = set()
        for node in tree.body:
            if isinstance(node, ast.ImportFrom) and node.module and not node.level:
                imported.add(node.module)
                imported.update(f"{node.module}.{alias.name}" for alias in node.names)
            elif isinstance(node, ast.Import):
                imported.update(alias.name for alias in node.names)
        needs[name] = sorted(imported & loaded.keys() - {name})
    order, done = [], set()

    def visit(name, path=()):
        if name in done or name in path:
            return
        for other in needs[name]:
            visit(other, path + (name,))
        done.add(name)
        order.append(name)

    for name in sorted(loaded):
        visit(name)
    return order


# ---- malformed host tables and mappings (the registry) ---------------------------


def malformed_table_case():
    """Built-in tables whose entries, wrapper information or items are not
    what the registry reads."""
    import tarn.builtin.builtin_table as table

    class Items(dict):
        def __init__(self, items):
            super().__init__()
            self._items = items

        def items(self):
            return self._items

    good = {"is_wrapper": True, "unwrap_strategies": [{"pattern": "x"}]}
    tables = [
        {"A[T]": None}, {"A[T]": 7}, {"A[T]": []}, {"A[T]": "text"},
        {"A[T]": {"wrapper_info": 7}}, {"A[T]": {"wrapper_info": "text"}},
        {"A[T]": {"wrapper_info": [1]}}, {"A[T]": {"wrapper_info": {"is_wrapper": NoBool()}}},
        {7: {"wrapper_info": good}}, {None: {"wrapper_info": good}},
        {"A[T]": {"wrapper_info": dict(good, unwrap_strategies=7)}},
        Items([("A[T]",)]), Items([("A[T]", {}, 3)]), Items([7]), Items(None), Items(iter([("A", {})])),
        Items([("A[T]", {"wrapper_info": good})] * 3), None, 7, [("A[T]", {"wrapper_info": good})],
    ]
    gr = importlib.import_module("tarn.analysis.guard_refine")
    saved = table.BUILTIN_CONFIG
    try:
        for number, candidate in enumerate(tables):
            progress(f"table {number}")
            table.BUILTIN_CONFIG = candidate
            attempt(gr.WrapperTypeRegistry)
    finally:
        table.BUILTIN_CONFIG = saved
    registry = gr.WrapperTypeRegistry()
    from tarn.types.symbol_meta import TypeInfo, TypeKind

    optional = TypeInfo("Optional", TypeKind.GENERIC, (TypeInfo("int", TypeKind.PRIMITIVE),))
    for number, configs in enumerate([None, 7, [], (), "text", {"Optional[T]": 7},
                                      {"Optional[T]": None}, Items([])]):
        progress(f"configs {number}")
        registry._wrapper_configs = configs
        for call in (registry.is_wrapper_type, registry.get_inner_type, registry.get_wrapper_config,
                     registry.get_truthiness_check, registry.get_unwrap_strategy):
            attempt(lambda: call(optional))
        attempt(lambda: registry.register_wrapper_type(gr.WrapperTypeConfig("X", True, "T", "x")))
        attempt(lambda: registry.register_wrapper_type(7))


class NoBool:
    def __bool__(self):
        raise Boom("no truth value")


# ---- the table of cases ------------------------------------------------------------

MODULES = ("suspend_split", "cpp_mapping", "arg_usage", "guard_refine")


def _cases():
    cases = {}
    for module in MODULES:
        subject = SUBJECTS[module]
        for kind, changes in (("wrong-types", wrong_type_changes),
                              ("sequences-for-lists", sequence_changes),
                              ("missing-members", missing_changes),
                              ("methods-shadowed", method_changes),
                              ("new-nodes-malformed", constructor_changes)):
            cases[f"{kind}[{module}]"] = lambda s=subject, c=changes: sweep(s, c)
        for how in ("clear", "replace"):
            cases[f"{how}-while-read[{module}]"] = lambda s=subject, h=how: sweep(
                s, sabotage_changes(h), around=sabotaged_run)
        cases[f"keyboard-interrupt-at-callbacks[{module}]"] = lambda s=subject: injection_sweep(
            s, lambda: KeyboardInterrupt("from the host"), may_swallow=False)
        cases[f"host-error-at-callbacks[{module}]"] = lambda s=subject: injection_sweep(
            s, lambda: Boom("from the host"), may_swallow=True)
        cases[f"first-use-from-threads[{module}]"] = lambda m=module: first_use_case(m)
        shapes = ("repr", "eq") if module == "guard_refine" else ("expression", "statements")
        for shape in shapes:
            for stack in STACKS:
                cases[f"deep-{shape}-{stack}-stack[{module}]"] = (
                    lambda m=module, sh=shape, st=stack: deep_case(m, sh, st))
        if module == "guard_refine":
            continue
        for shape in ("operand", "body", "parent"):
            cases[f"cycle-{shape}[{module}]"] = lambda m=module, sh=shape: cycle_case(m, sh)
        cases[f"shared-pass-object[{module}]"] = lambda m=module: shared_pass_case(m)
        cases[f"reloaded-ir[{module}]"] = lambda m=module: reload_case(m)
    cases["cycle-record[guard_refine]"] = record_cycle_case
    cases["one-registry-from-threads[guard_refine]"] = one_registry_case
    cases["malformed-table[guard_refine]"] = malformed_table_case
    return cases


CASES = _cases()

# Cases that change the process (imports, host tables, reloads) run in a
# child of their own; the callback sweeps share one whose host is traced.
ALONE = {name for name in CASES if name.startswith(("first-use", "one-registry", "reloaded-ir"))}
TRACED = {name for name in CASES if "-at-callbacks[" in name}


def group_of(name):
    if name in ALONE:
        return "alone"
    return "traced" if name in TRACED else "plain"


# ---- the child process ------------------------------------------------------------


def _live_ir_nodes():
    gc.collect()
    base = sys.modules.get("tarn.ir.base")
    if base is None:
        return 0
    return sum(1 for obj in gc.get_objects() if isinstance(obj, base.IRNode))


def run_case(name):
    before = _live_ir_nodes()
    try:
        CASES[name]()
    except Broken as broken:
        return "broken", str(broken)
    except BaseException as error:  # noqa: B902 - every way out is an outcome
        return "error", describe(error)
    after = _live_ir_nodes()
    if after > before:
        return "leak", f"{after - before} IR nodes outlived the case"
    return "clean", ""


def main(argv):
    """``hostile_cases.py GROUP SECONDS NAME...``: runs the named cases in
    order, each under a watchdog of SECONDS that ends the process on a hang,
    writing ``START name`` before and ``END name outcome seconds detail`` after each."""
    group, seconds, names = argv[0], float(argv[1]), argv[2:]
    if group == "traced":
        install_traced_host()
    for name in names:
        sys.stdout.write(f"START {name}\n")
        sys.stdout.flush()
        # A cycle takes no time when it is walked once or refused.
        budget = seconds / 4 if name.startswith("cycle-") else seconds
        faulthandler.dump_traceback_later(budget, exit=True)
        started = time.perf_counter()
        outcome, detail = run_case(name)
        elapsed = time.perf_counter() - started
        faulthandler.cancel_dump_traceback_later()
        sys.stdout.write(f"END {name} {outcome} {elapsed:.2f} {json.dumps(detail)}\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
