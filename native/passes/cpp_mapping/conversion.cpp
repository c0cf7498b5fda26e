// Node type conversion: the filter that decides which nodes get C++ type text,
// the conversion from a node's inferred type to that text with the headers
// it needs, and the return type entries of functions with the async wrapping.
#include "passes/cpp_mapping/run_state.h"

namespace cpp_mapping {
namespace {

const char *const WHERE = " in the list type conversion";

void require_include(nb::handle ir_module, PyObject *header) {
    tarn::call_method(ir_module, names().require_include, nb::handle(header));
}

void require_type_includes(nb::handle ir_module, nb::handle type_info, nb::handle node) {
    nb::object includes = call(host().get_type_includes, type_info, node);
    tarn::call_method(ir_module, names().require_includes, includes);
}

bool has_name(nb::handle type_info, PyObject *text) {
    return equals(member(type_info, names().name), text);
}

bool has_kind(nb::handle type_info, PyObject *kind) {
    return equals(member(type_info, names().kind), kind);
}

// list[Any] -> orin::variants, list[list[Any]] -> orin::array<orin::variants>,
// and so on; none for any other type. Recursive over the nesting, guarded
// so that a type that contains itself ends in RecursionError.
nb::object convert_list_any_to_variants(nb::handle type_info) {
    tarn::RecursionGuard guard(WHERE);
    const Texts &t = texts();
    if (!tarn::truthy(type_info) || !has_name(type_info, t.list)) return nb::none();
    nb::object args = member(type_info, names().args);
    if (!tarn::truthy(args)) return nb::none();
    Py_ssize_t count = PyObject_Size(args.ptr());
    if (count < 0) throw nb::python_error();
    if (count != 1) return nb::none();
    nb::object arg_type = item_at(args, 0);
    if (has_kind(arg_type, host().ANY)) return nb::borrow(t.variants);
    if (!has_name(arg_type, t.list)) return nb::none();
    nb::object inner = convert_list_any_to_variants(arg_type);
    if (!tarn::truthy(inner)) return nb::none();
    return concat(concat(nb::str("orin::array<"), inner), nb::str(">"));
}

// A side of a conditional or an operand of a binary operation is dynamic when
// it is typed Any or already spelled as the variant.
bool is_dynamic(nb::handle side) {
    nb::object type_info = ext_get(side, names().inferred_type);
    nb::object cpp = ext_get(side, names().cpp_type);
    if (tarn::truthy(type_info) && has_kind(type_info, host().ANY)) return true;
    return equals(cpp, texts().variant);
}

void store_variant(nb::handle node, nb::handle ir_module) {
    ext_set(node, names().cpp_type, texts().variant);
    require_include(ir_module, texts().variant_h);
}

// The rules of subscripts, calls, conditionals and binary
// operations. True when one of them stored the node's C++ type text.
bool convert_by_node_kind(nb::handle node, nb::handle type_info, nb::handle ir_module) {
    const Host &h = host();
    const Names &n = names();
    const Texts &t = texts();
    nb::object kind = tarn::get(node, n.node_type);

    if (equals(kind, t.subscript) && is_a(node, h.IRSubscript)) {
        nb::object base = tarn::get(node, n.value);
        nb::object container_type = ext_get(base, n.inferred_type);
        bool is_dict = tarn::truthy(container_type) && has_name(container_type, t.dict);
        nb::object container_cpp = ext_get(base, n.cpp_type);
        bool is_variant = equals(container_cpp, t.variant);
        if (is_dict || is_variant) {
            store_variant(node, ir_module);
            return true;
        }
    }

    if (equals(kind, t.call) && is_a(node, h.IRCall)) {
        nb::object callee = tarn::get(node, n.func);
        if (is_a(callee, h.IRName)) {
            nb::object registry = nb::none();
            nb::object get_registry = tarn::probe_raw(ir_module, n.get_registry);
            if (get_registry.is_valid()) {
                PyObject *found = PyObject_CallNoArgs(get_registry.ptr());
                if (!found) throw nb::python_error();
                registry = nb::steal(found);
            }
            PyObject *args[] = {type_info.ptr(), node.ptr(), registry.ptr()};
            PyObject *spelled = PyObject_Vectorcall(h.get_cpp_type, args, 3, nullptr);
            if (!spelled) throw nb::python_error();
            nb::object call_cpp = nb::steal(spelled);
            if (tarn::truthy(call_cpp)) {
                ext_set(node, n.cpp_type, call_cpp);
                return true;
            }
            // A call of a module function whose return type the registry
            // mapping cannot spell: the first such function that knows it.
            nb::object func_name = tarn::get(callee, n.id);
            nb::object module_nodes = snapshot(tarn::get(ir_module, n.nodes));
            for (nb::handle module_node : nb::borrow<nb::tuple>(module_nodes)) {
                if (!is_a(module_node, h.IRFunctionNode)) continue;
                if (!equals(tarn::get(module_node, n.name), func_name)) continue;
                nb::object returned = tarn::call_method(module_node, n.get_cpp_return_type);
                if (tarn::truthy(returned)) {
                    ext_set(node, n.cpp_type, returned);
                    return true;
                }
            }
        }
    }

    if (equals(kind, t.conditional) && is_a(node, h.IRConditional)) {
        bool body_is_any = is_dynamic(tarn::get(node, n.body));
        bool orelse_is_any = is_dynamic(tarn::get(node, n.orelse));
        if (body_is_any || orelse_is_any) {
            store_variant(node, ir_module);
            return true;
        }
    }

    if ((equals(kind, t.binop) || equals(kind, t.bin_op)) && is_a(node, h.IRBinOp)) {
        bool left_is_any = is_dynamic(tarn::get(node, n.left));
        bool right_is_any = is_dynamic(tarn::get(node, n.right));
        if (left_is_any || right_is_any) {
            store_variant(node, ir_module);
            return true;
        }
    }
    return false;
}

// Whether the type is a future of a type parameter. Any ordinary
// error raised while the type is inspected (a type without `name` or `args`,
// arguments that cannot be indexed) means the rule does not apply.
bool is_future_of_type_param(nb::handle type_info) {
    const Texts &t = texts();
    try {
        nb::object type_name = tarn::get(type_info, names().name);
        if (!equals(type_name, t.future) && !equals(type_name, t.Future)) return false;
        nb::object args = tarn::get(type_info, names().args);
        if (!tarn::truthy(args)) return false;
        nb::object arg0 = item_at(args, 0);
        return equals(member(arg0, names().kind), host().TYPE_PARAM);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

void convert_return_type(nb::handle node, nb::handle type_info, nb::handle ir_module) {
    const Host &h = host();
    const Names &n = names();
    const Texts &t = texts();
    nb::object to_convert;
    nb::object inferred_return =
        tarn::truthy(type_info) ? member(type_info, n.return_type) : nb::none();
    if (tarn::truthy(inferred_return)) {
        to_convert = inferred_return;
    } else {
        nb::object annotation = tarn::get(node, n.return_type);
        if (!tarn::truthy(annotation)) return;
        nb::object parse_type = tarn::import_object("tarn.types.type_system", "parse_type");
        to_convert = call(parse_type, annotation, node);
    }
    if (!tarn::truthy(to_convert)) return;

    bool is_async = tarn::truthy(tarn::get(node, n.is_async));
    if (is_async && has_kind(to_convert, h.GENERIC) && has_name(to_convert, t.Coroutine)) {
        // Coroutine[yield, send, return]: the function returns the third.
        nb::object args = member(to_convert, n.args);
        to_convert = item_at(args, 2);
    }

    nb::object return_cpp = has_kind(to_convert, h.NONE) ? nb::borrow(t.void_)
                                                          : cpp_type_of(to_convert, node);
    if (!tarn::truthy(return_cpp)) return;
    if (is_async) return_cpp = wrap_async_return(node, ir_module, return_cpp);
    ext_set(node, n.cpp_return_type, return_cpp);
    require_type_includes(ir_module, to_convert, node);
}

}  // namespace

nb::object wrap_async_return(nb::handle func, nb::handle ir_module, nb::handle return_cpp_type) {
    const Names &n = names();
    ext_set(func, n.cpp_return_value_type, return_cpp_type);
    nb::object wrapped = concat(concat(nb::str("orin::result<"), return_cpp_type), nb::str(">"));
    require_include(ir_module, texts().result_h);
    nb::object has_await = ext_get(func, nb::handle(n.has_await_expressions), Py_False);
    if (!tarn::truthy(has_await)) ext_set(func, n.wrap_return_as_result, Py_True);
    return wrapped;
}

bool should_convert_node(const Steps &s, nb::handle node) {
    const Host &h = host();
    const Names &n = names();
    const Texts &t = texts();
    if (!is_a(node, h.IRFunctionNode)) {
        nb::object kinds = s.run ? s.run->convertible_node_types
                                 : tarn::get(s.self, n.convertible_node_types);
        if (!contains(kinds, tarn::get(node, n.node_type))) return false;
    }
    if (is_a(node, h.IRLambda)) return false;
    if (tarn::truthy(ext_get(node, n.cpp_type))) return false;
    nb::object kind = tarn::get(node, n.node_type);
    if (equals(kind, t.binop) || equals(kind, t.bin_op) || equals(kind, t.subscript) ||
        equals(kind, t.conditional))
        return true;
    return tarn::truthy(ext_get(node, n.inferred_type));
}

void convert_node_type(const Steps &, nb::handle node, nb::handle ir_module) {
    const Names &n = names();
    const Texts &t = texts();
    nb::object type_info = ext_get(node, n.inferred_type);

    if (tarn::truthy(type_info) && has_name(type_info, t.list)) {
        nb::object variants = convert_list_any_to_variants(type_info);
        if (tarn::truthy(variants)) {
            ext_set(node, n.cpp_type, variants);
            require_include(ir_module, t.variant_h);
            require_include(ir_module, t.array_h);
            return;
        }
    }
    if (convert_by_node_kind(node, type_info, ir_module)) return;
    if (!tarn::truthy(type_info)) return;

    nb::object cpp = cpp_type_of(type_info, node);
    if (tarn::truthy(cpp)) {
        // The future header is registered outside the rule's error guard: a
        // failing registration is the host's error, not a type that does not fit.
        if (is_future_of_type_param(type_info)) {
            cpp = nb::borrow(t.future_variant);
            require_include(ir_module, t.future_h);
        }
        ext_set(node, n.cpp_type, cpp);
        require_type_includes(ir_module, type_info, node);
    }
    if (is_a(node, host().IRFunctionNode)) convert_return_type(node, type_info, ir_module);
}

}  // namespace cpp_mapping
