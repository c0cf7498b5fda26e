"""Compile every C++ text that the typed passes leave on a module, each in the
position it is meant for, against stub declarations of the support libraries
(support/ beside this file).

One translation unit per module, compiled with ``-std=c++17 -fsyntax-only``
by the compiler that builds the modules (``$CXX``, else ``c++``). Each text
stands on a line of its own:

- "cpp_type" of a name, an assignment, a parameter, a closure and every
  expression but a call or an await as the type of a variable; of a call, an
  await or a return statement as a type that may also be void;
- a name marked "is_stack_lambda_ref", and every functor name of the
  module's "stack_lambda_vars", as the type of a variable that must be one of
  the functor classes declared for the module's closures (for a marked name,
  the class of the very closure it names);
- "optimized_cpp_type" as a parameter, "cpp_return_type" and
  "cpp_return_value_type" as return types;
- "captured_cpp_types", "async_state_vars" and "iter_member_type" as member
  types, the "loop_var_" + name + "_cpp_type" companions as variables;
- every functor name as the name of a class, and so the names of the
  module's classes and type parameters;
- every header the module registered as an include;
- that a type takes the values stored in it: per captured variable and each
  reference to it inside the closure, the captured type a value of the
  reference's type; per assignment to a name, the assignment's type a value
  of the assigned value's type.

A compiler error is charged to the line it names, or to the line of the
unit that the instantiation it happened in started from. A template that
failed once for some arguments is not reported again for them, so the
failing lines are left out and the unit compiled again until it compiles.

The stubs hold one header per support header the passes name. A new value
type is one line in a header of its own (``namespace halv { struct none {}; }``
in support/halv/none.h); every header under support/orin and support/halv is
included.

Run as a script over files or directories of Python sources, it prints the
failing texts by kind (``--list`` prints each):

    PYTHONPATH=src python3 tests/cxx_check/cxx_helpers.py [--list] PATH...
"""

import collections
import dataclasses
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SUPPORT = pathlib.Path(__file__).resolve().with_name("support")
UNIT = "unit.cpp"
MAX_ROUNDS = 30
COMPILE_TIMEOUT = 120

# Position: the C++ line that puts a text where it is meant to stand; {n}
# numbers the line, which keeps the names of the declarations apart.
POSITIONS = {
    "include": "#include {text}",
    "class": "struct {text} {{}};",
    "functor": "struct {text} : cxx_check::functor {{}};",
    "variable": "{text} v{n};",
    "value_or_void": "static_assert(cxx_check::value_or_void<{text}>());",
    "functor_ref": '{text} v{n}; static_assert(cxx_check::is_functor<{text}>, "not a closure\'s functor class");',
    "member": "struct m{n} {{ {text} member; }};",
    "parameter": "void p{n}({text} param) {{}}",
    "return": "{text} r{n}() {{ throw 0; }}",
    "accepts": 'static_assert(std::is_convertible_v<{second}, {first}>, "the type does not take the value");',
    "same": 'static_assert(std::is_same_v<{second}, {first}>, "not the functor class of the closure named");',
}
PAIRS = {"accepts": "{} <- {}", "same": "{} == {}"}
# Declarations first: the other lines name them.
ORDER = ("include", "class", "functor")
TYPE_TEXT = re.compile(r"[A-Za-z_][\w:<>,&* ]*")
INCLUDE_TEXT = re.compile(r"<[\w./+-]+>")


@dataclasses.dataclass(frozen=True)
class Text:
    kind: str  # what the text is: "name", "parameter", "capture", ...
    position: str  # a key of POSITIONS
    text: object  # the text; for "accepts" (holder's type, value's type),
    # for "same" (the closure's functor name, the reference's type)
    where: str  # the node that carries it

    def shown(self):
        if self.position in PAIRS:
            return PAIRS[self.position].format(*self.text)
        return str(self.text)


@dataclasses.dataclass
class Failure:
    position: str
    text: object
    occurrences: list
    messages: list


@dataclasses.dataclass
class Result:
    label: str
    texts: list  # every Text of the module
    failures: list = dataclasses.field(default_factory=list)
    unit_errors: list = dataclasses.field(default_factory=list)  # not charged to a line

    def describe(self, limit=3):
        lines = []
        for failure in self.failures:
            first = failure.occurrences[0]
            kinds = ", ".join(dict.fromkeys(text.kind for text in failure.occurrences))
            more = f" (+{len(failure.occurrences) - 1} more)" if len(failure.occurrences) > 1 else ""
            lines.append(f"{kinds}: {first.shown()!r} as {failure.position}, at {first.where}{more}")
            lines.extend(f"    {message}" for message in failure.messages[:limit])
        lines.extend(f"unit: {error}" for error in self.unit_errors)
        return f"{self.label}:\n" + "\n".join(lines)


# -- the texts of a module --------------------------------------------------


def _where(node):
    label = getattr(node, "id", None) or getattr(node, "name", None)
    return f"line {node.source_line} {type(node).__name__}" + (f" {label}" if label else "")


def _type_params(type_info, found):
    stack = [type_info]
    while stack:
        info = stack.pop()
        if info is None or not hasattr(info, "kind"):
            continue
        if info.kind.name == "TYPE_PARAM":
            found.add(info.name)
        stack.extend(info.args)
        stack.append(info.return_type)


def _cpp_type_position(node, ir):
    """(kind, position) of a node's "cpp_type"."""
    params = node.extension_params
    if isinstance(node, ir.IRName):
        if params.get("is_stack_lambda_ref"):
            return "stack_lambda_ref", "functor_ref"
        return "name", "variable"
    if isinstance(node, ir.IRLambda):
        return "closure", "variable"
    if isinstance(node, ir.IRFunctionNode):
        return ("closure" if params.get("functor_name") else "function"), "variable"
    if isinstance(node, ir.IRParameter):
        return "parameter_type", "variable"
    if isinstance(node, (ir.IRCall, ir.IRAwait)):
        return "expression", "value_or_void"
    if isinstance(node, ir.IRExpr):
        return "expression", "variable"
    if isinstance(node, ir.IRAssign):
        return "assignment", "variable"
    if isinstance(node, ir.IRReturn):
        return "return", "value_or_void"
    return "other", "variable"


def _named_closure(name_node, ir):
    """The lambda or nested function that a name refers to, or None."""
    declaring = getattr(name_node.lookup_symbol(name_node.id), "ir_node", None)
    if isinstance(declaring, ir.IRFunctionNode):
        return declaring
    if isinstance(declaring, ir.IRName) and isinstance(declaring.parent, ir.IRAssign):
        value = declaring.parent.value
        if isinstance(value, (ir.IRLambda, ir.IRFunctionNode)):
            return value
    return None


def _functor_name(node, ir):
    return node.extension_params.get("functor_name") or (
        getattr(node, "functor_name", None) if isinstance(node, ir.IRLambda) else None)


def _references(closure, name, ir):
    """The names ``name`` in the closure's own body that refer to the captured
    variable (not to a binding inside the closure)."""
    from tarn.ir.symbols import ancestors

    body = closure.body
    for node in body.walk() if body is not None else ():
        if not isinstance(node, ir.IRName) or node.id != name:
            continue
        owner = next((a for a in ancestors(node) if isinstance(a, (ir.IRLambda, ir.IRFunctionNode))), None)
        if owner is not closure:
            continue
        symbol = node.lookup_symbol(name)
        declaring = getattr(symbol, "ir_node", None)
        if declaring is None or any(a is closure for a in ancestors(declaring)):
            continue
        yield node


def collect_texts(module):
    """Every C++ text that the passes left on ``module``, with its position."""
    from tarn import ir
    from tarn.types.cpp_types import cpp_name

    texts = []

    def add(kind, position, text, node):
        texts.append(Text(kind, position, text, _where(node)))

    type_params = set()
    for node in module.walk():
        params = node.extension_params
        _type_params(params.get("inferred_type"), type_params)
        if isinstance(node, ir.IRClassNode):
            # Declared as the type mapping spells the class.
            add("class_name", "class", cpp_name(node.name), node)
        if "cpp_type" in params:
            add(*_cpp_type_position(node, ir), params["cpp_type"], node)
            if isinstance(node, ir.IRAssign) and isinstance(node.get_target_expr(), ir.IRName) and node.value:
                value_type = node.value.get_extension_param("cpp_type")
                if value_type is not None:
                    add("assignment_accepts", "accepts", (params["cpp_type"], value_type), node)
        for key, kind, position in (
            ("optimized_cpp_type", "parameter", "parameter"),
            ("cpp_return_type", "return_type", "return"),
            ("cpp_return_value_type", "return_value_type", "return"),
            ("iter_member_type", "iter_member", "member"),
        ):
            if key in params:
                add(kind, position, params[key], node)
        if isinstance(node, ir.IRName) and params.get("is_stack_lambda_ref"):
            closure = _named_closure(node, ir)
            if closure is not None and _functor_name(closure, ir):
                add("stack_lambda_functor", "same", (_functor_name(closure, ir), params.get("cpp_type")), node)
        functor = _functor_name(node, ir)
        if functor:
            add("functor", "functor", functor, node)
        for key, value in params.items():
            if isinstance(key, str) and key.startswith("loop_var_") and key.endswith("_cpp_type"):
                add("loop_var", "variable", value, node)
        if isinstance(node, ir.IRFunctionNode) and node.is_async:
            for value in (params.get("async_state_vars") or {}).values():
                add("state_var", "member", value, node)
        captured = params.get("captured_cpp_types")
        if isinstance(captured, dict):
            for name, cap in captured.items():
                add("capture", "member", cap, node)
                for ref in _references(node, name, ir):
                    ref_type = ref.get_extension_param("cpp_type")
                    if ref_type is not None:
                        add("capture_accepts", "accepts", (cap, ref_type), ref)
    for value in (module.get_extension_param("stack_lambda_vars") or {}).values():
        add("stack_lambda_vars", "functor_ref", value, module)
    for name in sorted(type_params):
        add("type_param", "class", cpp_name(name), module)
    for header in getattr(module, "includes", ()):
        add("header", "include", header, module)
    return texts


def texts_of_source(source, module_name="app", module_path=None):
    """The texts of ``source`` after the whole stand-in pipeline."""
    from tarn.pipeline import compile_module

    module = compile_module(source, module_name=module_name, module_path=module_path or module_name + ".py")
    return collect_texts(module)


# -- the translation unit ---------------------------------------------------


def _malformed(position, text):
    """Why ``text`` cannot stand in its position as it is, or None."""
    parts = text if position in PAIRS else (text,)
    for part in parts:
        if not isinstance(part, str):
            return f"not a text: {part!r}"
        pattern = INCLUDE_TEXT if position == "include" else TYPE_TEXT
        if not pattern.fullmatch(part):
            return "not a C++ type text"
        depth = 0
        for char in part if position != "include" else "":
            depth += {"<": 1, ">": -1}.get(char, 0)
            if depth < 0:
                break
        if depth:
            return "unbalanced angle brackets"
    return None


def _render(entries):
    """The unit's source, and the entry on each numbered line."""
    stubs = sorted(p.relative_to(SUPPORT).as_posix()
                   for sub in ("orin", "halv") for p in (SUPPORT / sub).rglob("*.h"))
    lines = ["// generated by the C++ syntax check", "#include <cstdint>", "#include <optional>",
             "#include <type_traits>", '#include "check.h"']
    lines += [f"#include <{stub}>" for stub in stubs]
    by_line = {}

    def put(entry, line):
        lines.append(line)
        by_line[len(lines)] = entry

    for entry in entries:
        if entry[0] == "include":
            put(entry, POSITIONS["include"].format(text=entry[1]))
    lines.append("namespace tarn_module {")
    for n, (position, text) in enumerate(entries):
        if position in PAIRS:
            put((position, text), POSITIONS[position].format(first=text[0], second=text[1]))
        elif position != "include":
            put((position, text), POSITIONS[position].format(text=text, n=n))
    lines.append("}  // namespace tarn_module")
    return "\n".join(lines) + "\n", by_line


_LOCATION = re.compile(r"^(?P<file>[^:\s][^:]*?):(?P<line>\d+):(?:\d+:)?\s*(?P<rest>.*)$")
_CONTEXT_START = re.compile(r"^[^:\s][^:]*: (In |At global scope)")


def _charge(output):
    """Charge each error of the compiler's output to a line of the unit:
    {line: [messages]}, and the errors that name none."""
    charged = collections.defaultdict(list)
    context = []  # unit lines that the current instantiation started from (gcc)
    pending = []  # errors waiting for a note that names the unit (clang)
    for raw in output.splitlines():
        if raw.startswith("In file included from") or raw.lstrip().startswith("from "):
            continue
        if _CONTEXT_START.match(raw):
            context = []
            continue
        match = _LOCATION.match(raw)
        if not match:
            continue
        in_unit = os.path.basename(match["file"]) == UNIT
        rest = match["rest"]
        if rest.startswith(("error:", "fatal error:")):
            message = rest.split(":", 1)[1].strip()
            if in_unit:
                charged[int(match["line"])].append(message)
                context = []
            elif context:
                charged[context[-1]].append(message)
            else:
                pending.append(message)
        elif in_unit:
            if pending:
                charged[int(match["line"])].extend(pending)
                pending = []
            elif "required from" in rest:
                context.append(int(match["line"]))
    return charged, pending


def compiler():
    """The compiler command, or None when there is none."""
    command = shlex.split(os.environ.get("CXX") or "c++")
    if not command or shutil.which(command[0]) is None:
        return None
    return command


def _flags(command):
    version = subprocess.run([*command, "--version"], capture_output=True, text=True, timeout=60).stdout
    if "clang" in version:
        return ["-fno-caret-diagnostics", "-fno-color-diagnostics", "-ferror-limit=0"]
    return ["-fno-diagnostics-show-caret", "-fdiagnostics-color=never", "-fmax-errors=0"]


_flag_cache = {}


def _entry(text):
    """The line a text goes on: its position and the text (shown, when it is
    no value a line can be keyed by)."""
    try:
        hash(text.text)
    except TypeError:
        return text.position, repr(text.text)
    return text.position, text.text


def check_texts(texts, label, command=None):
    """Compile ``texts`` as one unit; a Result with the failing texts."""
    command = command or compiler()
    if command is None:
        raise RuntimeError("no C++ compiler: set CXX or install c++")
    key = tuple(command)
    if key not in _flag_cache:
        _flag_cache[key] = _flags(command)
    result = Result(label, texts)
    occurrences = collections.defaultdict(list)
    for text in texts:
        occurrences[_entry(text)].append(text)
    active = []
    for entry, found in occurrences.items():
        reason = _malformed(found[0].position, found[0].text)
        if reason:
            result.failures.append(Failure(entry[0], entry[1], found, [reason]))
        else:
            active.append(entry)
    active.sort(key=lambda entry: ORDER.index(entry[0]) if entry[0] in ORDER else len(ORDER))
    with tempfile.TemporaryDirectory(prefix="cxx_check_") as work:
        for _ in range(MAX_ROUNDS):
            source, by_line = _render(active)
            pathlib.Path(work, UNIT).write_text(source)
            run = subprocess.run(
                [*command, "-std=c++17", "-fsyntax-only", "-w", *_flag_cache[key], "-I", str(SUPPORT), UNIT],
                cwd=work, capture_output=True, text=True, timeout=COMPILE_TIMEOUT)
            output = run.stdout + run.stderr
            charged, loose = _charge(output)
            failed = {by_line[line]: messages for line, messages in charged.items() if line in by_line}
            result.unit_errors += loose + [m for line, ms in charged.items() if line not in by_line for m in ms]
            for entry, messages in failed.items():
                result.failures.append(Failure(entry[0], entry[1], occurrences[entry], messages))
            if not failed and run.returncode != 0 and not result.unit_errors:
                result.unit_errors.append(output.strip()[-2000:] or "the compiler failed")
            if not failed or result.unit_errors:
                break
            active = [entry for entry in active if entry not in failed]
        else:
            result.unit_errors.append(f"still failing after {MAX_ROUNDS} rounds")
    return result


def check_source(source, module_name="app", module_path=None, command=None):
    texts = texts_of_source(source, module_name, module_path)
    return check_texts(texts, module_path or module_name, command)


# -- script mode --------------------------------------------------------------


def _check_file(path):
    try:
        source = pathlib.Path(path).read_text(encoding="utf-8")
        return check_source(source, pathlib.Path(path).stem, str(path))
    except Exception as error:  # a module the pipeline cannot take is counted, not fatal
        return f"{path}: {type(error).__name__}: {error}"


def _sources(paths):
    for path in map(pathlib.Path, paths):
        yield from sorted(path.rglob("*.py")) if path.is_dir() else [path]


def main(argv=None):
    import argparse
    from concurrent.futures import ProcessPoolExecutor

    parser = argparse.ArgumentParser(description="Compile the C++ texts the passes write, by kind.")
    parser.add_argument("paths", nargs="+", help="Python files or directories of them")
    parser.add_argument("--list", action="store_true", help="print every failing text")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args(argv)
    if compiler() is None:
        print("no C++ compiler: set CXX or install c++", file=sys.stderr)
        return 2
    try:
        import tarn.pipeline  # noqa: F401
    except ImportError as error:
        print(f"tarn cannot be imported ({error}): install it or set PYTHONPATH=src", file=sys.stderr)
        return 2
    files = list(_sources(args.paths))
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(_check_file, files))
    checked, failing = collections.Counter(), collections.Counter()
    distinct = collections.defaultdict(collections.Counter)
    broken = [r for r in results if isinstance(r, str)]
    results = [r for r in results if not isinstance(r, str)]
    for result in results:
        checked.update(text.kind for text in result.texts)
        for failure in result.failures:
            for text in failure.occurrences:
                failing[text.kind] += 1
                distinct[text.kind][text.shown()] += 1
    print(f"{len(files)} modules, {sum(1 for r in results if r.failures or r.unit_errors)} with failing texts, "
          f"{len(broken)} the pipeline did not take")
    print(f"{'kind':<20}{'checked':>9}{'failing':>9}{'distinct':>9}")
    for kind in sorted(checked):
        print(f"{kind:<20}{checked[kind]:>9}{failing[kind]:>9}{len(distinct.get(kind, ())):>9}")
    unit_errors = sum(len(r.unit_errors) for r in results)
    if unit_errors:
        print(f"errors charged to no text: {unit_errors}")
    if args.list:
        for kind in sorted(distinct):
            print(f"\n# {kind}")
            for text, count in distinct[kind].most_common():
                print(f"{count:>6}  {text}")
        for result in results:
            if result.failures or result.unit_errors:
                print("\n" + result.describe())
    for line in broken:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
