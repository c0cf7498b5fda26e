"""Differential runs of async programs: a source against the source printed from
its transformed IR, both run under asyncio with the same recording fakes.

A program defines an async entry point (``async def main(io)`` by default) and
talks to the outside only through ``io``: ``await io.fetch(1)`` calls an
awaitable fake, ``io.note(x)`` a plain one. Every call is logged when it is
made, and every awaitable fake again when it is awaited, so the order of plain
calls, calls of awaitables and awaits is all visible in the log::

    assert_same_behaviour(
        source, transform,
        fakes={"fetch": async_fake(1, 2), "note": sync_fake()},
    )

A run is bounded twice, so that a program which never ends fails instead of
hanging the test: by the number of fake calls (``max_events``) and by the
number of lines of the program's own code that it runs (``max_lines``), which
also stops a loop that spins without calling a fake.
"""

import asyncio
import copy
import dataclasses
import difflib
import sys

from tarn.frontend import parse_module
from tarn.ir import IRModule
from tarn.passes.base import PassContext
from tarn.printer import to_source


@dataclasses.dataclass(frozen=True)
class Fake:
    """What one fake does: return ``results`` in turn, raising those that are
    exceptions, and once they are used up return "<name>#<call number>"."""

    results: tuple = ()
    is_async: bool = True
    pause: bool = True  # suspend once (``await asyncio.sleep(0)``) before returning
    effect: object = None  # called with the call's arguments just before it returns


def async_fake(*results, pause=True, effect=None):
    return Fake(results, is_async=True, pause=pause, effect=effect)


def sync_fake(*results, effect=None):
    return Fake(results, is_async=False, pause=False, effect=effect)


def append_mark(*objects):
    """An effect: appends "+" to every text item of the dicts and lists and to
    every text attribute of the other objects it is given, so a program that
    reads them before and after an await of the fake sees different values."""
    for obj in objects:
        if isinstance(obj, (dict, list)):
            for key in list(obj.keys() if isinstance(obj, dict) else range(len(obj))):
                if isinstance(obj[key], str):
                    obj[key] += "+"
        else:
            for key, value in list(vars(obj).items()):
                if isinstance(value, str):
                    setattr(obj, key, value + "+")


@dataclasses.dataclass
class Event:
    kind: str  # "call" when a fake is called, "await" when its awaitable starts
    name: str
    args: tuple
    kwargs: dict

    def __str__(self):
        parts = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"{self.kind} {self.name}({', '.join(parts)})"


@dataclasses.dataclass
class Outcome:
    value: object = None
    error: tuple = None  # (exception type name, message) when the entry point raised
    log: list = dataclasses.field(default_factory=list)

    def differences(self, other):
        """The aspects in which ``other`` behaved differently, as words."""
        found = []
        if (type(self.value).__name__, self.value) != (type(other.value).__name__, other.value):
            found.append("return value")
        if self.error != other.error:
            found.append("exception")
        if self.log != other.log:
            found.append("call log")
        return found

    def describe(self):
        if self.error:
            head = f"raised {self.error[0]}: {self.error[1]}"
        else:
            head = f"returned {self.value!r}"
        return "\n".join([head, *_numbered(self.log)])


class RunawayProgram(BaseException):
    """The program made more fake calls or ran more lines than allowed,
    probably in an endless loop.

    A BaseException, so the program's own ``except Exception`` cannot swallow it.
    """


MAX_EVENTS = 10_000
MAX_LINES = 100_000


def run_program(source, fakes=None, entry="main", args=(), max_events=MAX_EVENTS,
                filename="<program>", max_lines=MAX_LINES):
    """Run ``entry(io, *args)`` of ``source`` under asyncio; the Outcome it had."""
    recorder = _Recorder(fakes or {}, max_events)
    namespace = {"__name__": "__program__"}
    with _LineBudget(filename, max_lines):
        exec(compile(source, filename, "exec"), namespace)
    function = namespace[entry]

    async def drive():
        return await function(_Io(recorder), *args)

    try:
        with _LineBudget(filename, max_lines):
            value = asyncio.run(drive())
        return Outcome(value=value, log=recorder.log)
    except (Exception, asyncio.CancelledError, RunawayProgram) as error:
        return Outcome(error=(type(error).__name__, str(error)), log=recorder.log)
    finally:
        recorder.close()


def transformed_source(source, transform):
    """The printed source of ``transform(parse_module(source))``."""
    module = transform(parse_module(source))
    if not isinstance(module, IRModule):
        raise TypeError(f"the transform returned {type(module).__name__}, not an IRModule")
    return to_source(module)


def assert_same_behaviour(source, transform, fakes=None, entry="main", args=(),
                          max_events=MAX_EVENTS, max_lines=MAX_LINES, check_output=None):
    """Run ``source`` and its transformed version; raise AssertionError when the
    return value, the exception or the call log differ, or when either program
    ran away (even both alike). ``check_output``, when given, is called with the
    printed transformed source before the programs run. Returns the Outcome."""
    printed = transformed_source(source, transform)
    try:
        compile(printed, "<transformed>", "exec")
    except SyntaxError as error:
        raise AssertionError(f"the transformed program does not compile: {error}\n{printed}") from None
    if check_output is not None:
        check_output(printed)
    options = dict(fakes=fakes, entry=entry, args=args, max_events=max_events, max_lines=max_lines)
    original = run_program(source, filename="<original>", **options)
    transformed = run_program(printed, filename="<transformed>", **options)
    for which, outcome in (("original", original), ("transformed", transformed)):
        if outcome.error and outcome.error[0] == RunawayProgram.__name__:
            raise AssertionError(_report([f"the {which} program ran away ({outcome.error[1]})"],
                                         source, printed, original, transformed))
    differences = original.differences(transformed)
    if differences:
        raise AssertionError(_report(
            [f"the transformed program behaves differently: {', '.join(differences)}"],
            source, printed, original, transformed))
    return original


def pass_transform(make_pass):
    """A transform that runs a fresh pass from ``make_pass()`` over the module."""
    return lambda module: make_pass().run(module, PassContext())


class _Recorder:
    def __init__(self, fakes, max_events):
        self.fakes = dict(fakes)
        self.max_events = max_events
        self.log = []
        self.counts = {}
        self.coroutines = []

    def record(self, kind, name, args, kwargs):
        if len(self.log) >= self.max_events:
            raise RunawayProgram(f"more than {self.max_events} fake calls")
        self.log.append(Event(kind, name, _snapshot(args), _snapshot(kwargs)))

    def call(self, name, args, kwargs):
        fake = self.fakes[name]
        self.record("call", name, args, kwargs)
        if not fake.is_async:
            return self.result(name, args, kwargs)
        coroutine = self.run_awaited(name, fake, args, kwargs)
        self.coroutines.append(coroutine)
        return coroutine

    async def run_awaited(self, name, fake, args, kwargs):
        self.record("await", name, args, kwargs)
        if fake.pause:
            await asyncio.sleep(0)
        return self.result(name, args, kwargs)

    def result(self, name, args, kwargs):
        if self.fakes[name].effect is not None:
            self.fakes[name].effect(*args, **kwargs)
        number = self.counts.get(name, 0)
        self.counts[name] = number + 1
        results = self.fakes[name].results
        if number >= len(results):
            return f"{name}#{number}"
        if isinstance(results[number], BaseException):
            raise copy.copy(results[number])
        return results[number]

    def close(self):
        # Closing a coroutine that never ran keeps Python from warning about it.
        for coroutine in self.coroutines:
            coroutine.close()


class _LineBudget:
    """Counts the lines run in code compiled from ``filename`` and raises
    RunawayProgram past ``limit``. A tracer that raises is switched off by the
    interpreter, so a program that catches BaseException in a loop escapes it;
    the test's own time limit is left for that.
    """

    def __init__(self, filename, limit):
        self.filename = filename
        self.limit = limit
        self.lines = 0

    def __enter__(self):
        self.previous = sys.gettrace()
        sys.settrace(self.on_call)
        return self

    def __exit__(self, *exc):
        sys.settrace(self.previous)

    def on_call(self, frame, event, arg):
        return self.on_line if frame.f_code.co_filename == self.filename else None

    def on_line(self, frame, event, arg):
        if event == "line":
            self.lines += 1
            if self.lines > self.limit:
                raise RunawayProgram(f"more than {self.limit} lines run in {self.filename}")
        return self.on_line


class _Io:
    """The fakes as attributes: ``io.fetch(...)`` calls the fake named "fetch"."""

    def __init__(self, recorder):
        self._recorder = recorder

    def __getattr__(self, name):
        if name.startswith("_") or name not in self._recorder.fakes:
            raise AttributeError(f"no fake named {name!r}")
        return lambda *args, **kwargs: self._recorder.call(name, args, kwargs)


def _snapshot(value):
    """A copy of logged arguments, so later mutation does not rewrite the log."""
    try:
        return copy.deepcopy(value)
    except Exception:
        return value


def _numbered(log):
    return [f"  {i:3}. {event}" for i, event in enumerate(log, 1)]


def _report(headline, source, printed, original, transformed):
    log_diff = difflib.unified_diff(
        [str(e) for e in original.log], [str(e) for e in transformed.log],
        "original", "transformed", lineterm="",
    )
    return "\n".join([
        *headline,
        "--- original (printed) ---", to_source(parse_module(source)).rstrip(),
        "--- transformed (printed) ---", printed.rstrip(),
        "--- original outcome ---", original.describe(),
        "--- transformed outcome ---", transformed.describe(),
        "--- call log diff ---", *log_diff,
    ])
