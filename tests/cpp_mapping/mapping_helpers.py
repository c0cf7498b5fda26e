"""Helpers for the C++ type mapping tests: typed modules from source, a run of
the pass, finders for the nodes a test looks at, and a module that records
the calls the pass makes on it."""

import textwrap

from tarn import ir
from tarn.frontend import parse_module
from tarn.inference import infer_types
from tarn.passes.cpp_mapping import CppMappingPass
from tarn.types.symbol_meta import TypeInfo, TypeKind

ANY = TypeInfo.any()
INT = TypeInfo("int", TypeKind.PRIMITIVE)
STR = TypeInfo("str", TypeKind.PRIMITIVE)
NONE = TypeInfo("None", TypeKind.NONE)
T = TypeInfo("T", TypeKind.TYPE_PARAM)


def generic(name, *args):
    return TypeInfo(name, TypeKind.GENERIC, args)


def function_type(*params, returns=None, name="f"):
    return TypeInfo(name, TypeKind.FUNCTION, params, return_type=returns)


def typed(source, module_name="app"):
    """The IR of ``source`` with the stand-in inference's types on it."""
    return infer_types(parse_module(textwrap.dedent(source), module_name))


def mapped(source, module_name="app", config=None, before_run=None):
    """``source`` typed and run through a new pass; ``before_run(module)`` may
    set what an earlier stage of the host would leave."""
    module = typed(source, module_name)
    if before_run:
        before_run(module)
    assert CppMappingPass(config).run(module, None) is module
    return module


def nodes(root, cls, pred=lambda node: True):
    return [node for node in root.walk() if isinstance(node, cls) and pred(node)]


def function(root, name):
    (found,) = nodes(root, ir.IRFunctionNode, lambda f: f.name == name)
    return found


def names(root, id):
    return nodes(root, ir.IRName, lambda n: n.id == id)


def lambdas(root):
    return nodes(root, ir.IRLambda)


def assignment_to(root, id):
    (found,) = nodes(
        root, ir.IRAssign, lambda a: any(getattr(t, "id", None) == id for t in a.target_exprs)
    )
    return found


def ext(node, key):
    return node.extension_params.get(key)


class RecordingModule(ir.IRModule):
    """An IR module that records include registrations and extension stores."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def require_include(self, header):
        self.calls.append(("require_include", header))
        super().require_include(header)

    def require_includes(self, headers):
        self.calls.append(("require_includes", list(headers or ())))
        for header in headers or ():
            ir.IRModule.require_include(self, header)

    def set_extension_param(self, key, value, replace_existing=False):
        self.calls.append(("set", key, replace_existing))
        super().set_extension_param(key, value, replace_existing)


def name_node(id, type_info=None, cpp_type=None):
    node = ir.IRName(id=id)
    if type_info is not None:
        node.extension_params["inferred_type"] = type_info
    if cpp_type is not None:
        node.extension_params["cpp_type"] = cpp_type
    return node


def attach(parent, **children):
    """Set the children of ``parent`` and their parent links."""
    for field, child in children.items():
        setattr(parent, field, child)
        for item in child if isinstance(child, list) else [child]:
            if isinstance(item, ir.IRNode):
                item.parent = parent
    return parent
