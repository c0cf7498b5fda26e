"""``python -m tarn FILE``: run the pipeline over a Python file and print the
lowered source and, per function, the C++ parameter and return types."""

import argparse
import sys

from tarn.ir.declarations import IRFunctionNode
from tarn.pipeline import compile_module
from tarn.printer import to_source


def describe_function(func):
    params = []
    for param in func.params:
        cpp = param.get_extension_param("optimized_cpp_type") or param.get_extension_param("cpp_type")
        params.append(f"{cpp or '?'} {param.name}")
    returns = func.get_extension_param("cpp_return_type") or "?"
    return f"{returns} {func.name}({', '.join(params)})"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m tarn", description=__doc__)
    parser.add_argument("file", help="a Python source file")
    args = parser.parse_args(argv)
    with open(args.file, encoding="utf-8") as handle:
        source = handle.read()
    try:
        module = compile_module(source, module_name=args.file)
    except SyntaxError as error:
        print(f"{args.file}: {error}", file=sys.stderr)
        return 1
    print(to_source(module))
    functions = [node for node in module.walk() if isinstance(node, IRFunctionNode)]
    if functions:
        print("# C++ signatures")
        for func in functions:
            print("#", describe_function(func))
    return 0


if __name__ == "__main__":
    sys.exit(main())
