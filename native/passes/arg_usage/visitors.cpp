// The parameter usage pass: construction, run, the walk from the module to the
// functions it analyses, the analysis of one function (records in, C++
// parameter types and usage figures out) and the statement visitors.
#include "passes/arg_usage/arg_usage.h"

#include <string_view>

namespace arg_usage {
namespace {

const char *const WHERE = " in the parameter usage walk";

nb::object new_record(nb::handle name) {
    nb::object module = nb::steal(PyImport_ImportModule("tarn.passes.arg_usage"));
    if (!module.is_valid()) throw nb::python_error();
    nb::object cls = tarn::get(module, names().ParameterUsageInfo);
    PyObject *record = PyObject_CallOneArg(cls.ptr(), name.ptr());
    if (!record) throw nb::python_error();
    return nb::steal(record);
}

// True for a parameter whose inferred type is a list, dict or set: `p += v`
// changes such an object in place, where the caller sees it.
bool is_mutable_container(nb::handle param) {
    const Names &n = names();
    nb::object type_info =
        tarn::call_method(param, n.get_extension_param, nb::handle(n.inferred_type));
    if (!tarn::truthy(type_info)) return false;
    nb::object type_name = tarn::probe(type_info, n.name);
    if (!PyUnicode_Check(type_name.ptr())) return false;
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(type_name.ptr(), &size);
    if (!data) throw nb::python_error();
    std::string_view text(data, static_cast<size_t>(size));
    return text == "list" || text == "dict" || text == "set";
}

bool is_absent_type(nb::handle base) {
    if (base.is_none()) return true;
    return PyUnicode_Check(base.ptr()) && PyUnicode_GET_LENGTH(base.ptr()) == 0;
}

nb::object usage_stats(nb::handle record) {
    const Names &n = names();
    nb::dict stats;
    for (PyObject *field :
         {n.is_read, n.is_modified, n.is_mutated, n.read_count, n.modification_count})
        stats[nb::handle(field)] = tarn::get(record, field);
    return stats;
}

void set_item(nb::handle mapping, PyObject *key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

void write_results(nb::handle self, nb::handle param) {
    const Names &n = names();
    nb::object name = tarn::get(param, n.name);
    nb::object usage = tarn::get(self, n.parameter_usage);
    nb::object record = tarn::call_method(usage, n.get, name);
    nb::object extension_params = tarn::get(param, n.extension_params);
    nb::object base = tarn::call_method(extension_params, n.get, nb::handle(n.cpp_type));
    if (is_absent_type(base)) return;
    nb::object module = tarn::get(self, n.current_module);
    PyObject *args[] = {record.ptr(), base.ptr(), param.ptr(), module.ptr()};
    PyObject *chosen = PyObject_VectorcallMethod(n.get_cpp_parameter_type, args,
                                                 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!chosen) throw nb::python_error();
    nb::object cpp_type = nb::steal(chosen);
    tarn::expect(cpp_type, tarn::Builtin::Str, "get_cpp_parameter_type() result");
    set_item(extension_params, n.optimized_cpp_type, cpp_type);
    set_item(extension_params, n.usage_stats, usage_stats(record));
}

}  // namespace

void pass_init(nb::handle self, nb::handle config) {
    tarn::expect_config(config);
    tarn::init_base(host().BasePass, self);
    const Names &n = names();
    bool keep = !config.is_none() && tarn::truthy(config);
    tarn::set(self, n.config, keep ? nb::borrow(config) : nb::object(nb::dict()));
    tarn::set(self, n.current_function_params, nb::set());
    tarn::set(self, n.parameter_usage, nb::dict());
    tarn::set(self, n.current_module, Py_None);
    tarn::set(self, n._mutable_container_params, nb::set());
}

nb::object run(nb::handle self, nb::handle ir_module, nb::handle) {
    tarn::set(self, names().current_module, ir_module);
    call_self(self, names().visit_module, ir_module);
    return nb::borrow(ir_module);
}

void visit_module(nb::handle self, nb::handle module) {
    nb::object children = snapshot(tarn::call_method(module, names().get_child_nodes));
    for (nb::handle child : nb::borrow<nb::tuple>(children))
        call_self(self, names().visit_node, child);
}

void visit_node(nb::handle self, nb::handle node) {
    tarn::RecursionGuard guard(WHERE);
    if (is_a(node, host().IRFunctionNode)) {
        call_self(self, names().visit_function, node);
        return;
    }
    nb::object children = snapshot(tarn::call_method(node, names().get_child_nodes));
    for (nb::handle child : nb::borrow<nb::tuple>(children))
        call_self(self, names().visit_node, child);
}

void visit_function(nb::handle self, nb::handle func_node) {
    const Names &n = names();
    nb::object params = snapshot(tarn::get(func_node, n.params));
    nb::set param_names;
    for (nb::handle param : nb::borrow<nb::tuple>(params)) param_names.add(tarn::get(param, n.name));
    tarn::set(self, n.current_function_params, param_names);

    nb::dict usage;
    for (nb::handle param : nb::borrow<nb::tuple>(params)) {
        nb::object name = tarn::get(param, n.name);
        usage[name] = new_record(name);
    }
    tarn::set(self, n.parameter_usage, usage);

    nb::set containers;
    for (nb::handle param : nb::borrow<nb::tuple>(params))
        if (is_mutable_container(param)) containers.add(tarn::get(param, n.name));
    tarn::set(self, n._mutable_container_params, containers);

    call_self(self, n.visit_statement_block, tarn::get(func_node, n.body));
    for (nb::handle param : nb::borrow<nb::tuple>(params)) write_results(self, param);
}

void visit_statement_block(nb::handle self, nb::handle stmt_block) {
    nb::object statements = tarn::probe_raw(stmt_block, names().statements);
    if (!statements.is_valid()) return;
    nb::object items = snapshot(statements);
    for (nb::handle stmt : nb::borrow<nb::tuple>(items))
        call_self(self, names().visit_statement, stmt);
}

void visit_statement(nb::handle self, nb::handle stmt) {
    tarn::RecursionGuard guard(WHERE);
    const Host &h = host();
    const Names &n = names();
    if (is_a(stmt, h.IRAssign)) return call_self(self, n.visit_assign, stmt);
    if (is_a(stmt, h.IRAugAssign)) return call_self(self, n.visit_aug_assign, stmt);
    if (is_a(stmt, h.IRExprStmt)) return call_self(self, n.visit_expression, tarn::probe(stmt, n.expr));
    if (is_a(stmt, h.IRReturn)) return call_self(self, n.visit_return, stmt);
    if (is_a(stmt, h.IRForEach) || is_a(stmt, h.IRForRange) || is_a(stmt, h.IRIf) ||
        is_a(stmt, h.IRWhile) || is_a(stmt, h.IRAsyncForEach))
        return call_self(self, n.visit_control_flow, stmt);
    if (is_a(stmt, h.IRWithItem)) {
        // `with e as p:` evaluates e and rebinds p.
        call_self(self, n.visit_expression, tarn::probe(stmt, n.context_expr));
        bind_target(self, tarn::probe(stmt, n.optional_vars));
        return;
    }
    if (is_a(stmt, h.IRDelete)) {
        // `del p[i]` and `del p.x` change the object in place; `del p` unbinds
        // the name, a rebinding the caller must not see.
        nb::object targets = snapshot(tarn::get(stmt, n.targets));
        for (nb::handle target : nb::borrow<nb::tuple>(targets)) bind_target(self, target);
        return;
    }
    // Any other statement: its blocks hold statements, its expressions
    // (a raise, an assert, a handler's type, a default value) are walked as such.
    nb::object children = snapshot(tarn::call_method(stmt, n.get_child_nodes));
    for (nb::handle child : nb::borrow<nb::tuple>(children)) {
        if (is_a(child, h.IRExpr))
            call_self(self, n.visit_expression, child);
        else if (is_a(child, h.IRNode))
            call_self(self, n.visit_statement, child);
    }
}

void visit_return(nb::handle self, nb::handle return_stmt) {
    nb::object expr = tarn::probe(return_stmt, names().expr);
    if (!expr.is_none()) call_self(self, names().visit_expression, expr);
}

void visit_assign(nb::handle self, nb::handle assign) {
    const Names &n = names();
    nb::object value = tarn::probe(assign, n.value);
    // A declaration without a value (`p: int`) binds nothing.
    if (!value.is_none()) {
        nb::object targets = snapshot(tarn::call_method(assign, n.get_target_exprs));
        for (nb::handle target : nb::borrow<nb::tuple>(targets)) bind_target(self, target);
    }
    call_self(self, n.visit_expression, value);
}

void visit_aug_assign(nb::handle self, nb::handle aug_assign) {
    const Names &n = names();
    nb::object target = tarn::probe_raw(aug_assign, n.target);
    if (target.is_valid()) {
        nb::object name = tarn::call_method(self, n._extract_param_name, target);
        if (!name.is_none() && is_param(self, name)) {
            bool in_place = is_mutable_container_param(self, name);
            apply_event(self, name, in_place ? Event::ReadAndMutation : Event::ReadAndReassignment);
        } else if (is_a(target, host().IRAttribute) || is_a(target, host().IRSubscript)) {
            nb::object root = chain_root_param(self, target);
            if (root.is_valid()) apply_event(self, root, Event::ReadAndMutation);
        }
    }
    call_self(self, n.visit_expression, tarn::probe(aug_assign, n.value));
}

void visit_control_flow(nb::handle self, nb::handle stmt) {
    const Names &n = names();
    call_self(self, n.visit_expression, tarn::probe(stmt, n.test));
    // A loop variable that is a parameter's name rebinds it.
    bind_target(self, tarn::probe(stmt, n.var));
    // The blocks and loop expressions, in this order.
    PyObject *const members[] = {n.body,     n.then_body, n.else_body, n.iter_expr,
                                 n.start,    n.end,       n.step};
    for (PyObject *key : members) {
        nb::object member = tarn::probe(stmt, key);
        if (member.is_none()) continue;
        if (tarn::has(member, n.statements))
            call_self(self, n.visit_statement_block, member);
        else if (is_a(member, host().IRNode))
            call_self(self, n.visit_expression, member);
    }
}

}  // namespace arg_usage
