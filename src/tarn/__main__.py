"""``python -m tarn FILE``: run the pipeline over a Python file and print the
lowered source, per function the C++ parameter and return types, and per
closure its functor name, storage and capture strategies.

A file that cannot be read or compiled is reported in one line that names
it (and the line, for a syntax error), with exit status 1.
"""

import argparse
import os
import sys

from tarn.ir.declarations import IRFunctionNode
from tarn.ir.expressions import IRLambda
from tarn.pipeline import compile_module
from tarn.printer import to_source


def describe_function(func):
    params = []
    for param in func.params:
        cpp = param.get_extension_param("optimized_cpp_type") or param.get_extension_param("cpp_type")
        params.append(f"{cpp or '?'} {param.name}")
    returns = func.get_extension_param("cpp_return_type") or "?"
    return f"{returns} {func.name}({', '.join(params)})"


def describe_closure(node):
    """``functor storage name=strategy ...`` for a lambda or nested function."""
    strategies = node.get_extension_param("capture_strategies") or {}
    captures = " ".join(f"{name}={strategy}" for name, strategy in strategies.items())
    functor = node.get_extension_param("functor_name") or "?"
    storage = node.get_extension_param("storage_mode") or "?"
    return f"{functor} {storage}" + (f" {captures}" if captures else "")


def describe_shared(node):
    names = ", ".join(sorted(node.get_extension_param("shared_ptr_vars") or ()))
    return f"line {node.source_line}: {names}"


def report(module):
    nodes = list(module.walk())
    functions = [n for n in nodes if isinstance(n, IRFunctionNode)]
    closures = [n for n in nodes if isinstance(n, IRLambda) or
                (isinstance(n, IRFunctionNode) and n.get_extension_param("functor_name"))]
    # Every declaring node the mapping marks: assignments, parameters, loops
    # and augmented assignments alike.
    shared = [n for n in nodes if n.get_extension_param("needs_shared_ptr")]
    sections = [
        ("C++ signatures", [describe_function(f) for f in functions]),
        ("closures", [describe_closure(c) for c in closures]),
        ("shared pointers", [describe_shared(a) for a in shared]),
    ]
    lines = []
    for title, entries in sections:
        if entries:
            lines.append(f"# {title}")
            lines.extend(f"# {entry}" for entry in entries)
    return lines


def read_source(path):
    """The text of ``path``, or a one-line complaint naming it."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        return None, f"{path}: {error.strerror or error}"
    try:
        return data.decode("utf-8"), None
    except UnicodeDecodeError as error:
        return None, f"{path}: not UTF-8 text ({error.reason} at byte {error.start})"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m tarn", description=__doc__.splitlines()[0])
    parser.add_argument("file", help="a Python source file")
    args = parser.parse_args(argv)
    source, problem = read_source(args.file)
    if problem:
        print(problem, file=sys.stderr)
        return 1
    module_name = os.path.splitext(os.path.basename(args.file))[0] or "__main__"
    try:
        module = compile_module(source, module_name=module_name, module_path=args.file)
    except SyntaxError as error:
        where = f"{args.file}:{error.lineno}" if error.lineno else args.file
        print(f"{where}: {type(error).__name__}: {error.msg}", file=sys.stderr)
        return 1
    print(to_source(module))
    for line in report(module):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
