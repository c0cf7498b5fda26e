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

// True for a parameter whose inferred type is known to be immutable: `p += v`
// then only rebinds the name.
bool is_immutable_param(nb::handle param) {
    nb::object type_info =
        tarn::call_method(param, names().get_extension_param, nb::handle(names().inferred_type));
    return is_immutable_type(type_info);
}

// A parameter of the function under analysis whose type is immutable; none is
// known outside visit_function.
bool is_immutable_param_name(nb::handle self, nb::handle name) {
    FunctionFacts *facts = facts_of(self);
    if (!facts) return false;
    int rv = PySet_Contains(facts->immutable.ptr(), name.ptr());
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

// A name node whose own inferred type is immutable.
bool is_immutable_name(nb::handle target) {
    if (!is_a(target, host().IRNode)) return false;
    return is_immutable_type(
        tarn::call_method(target, names().get_extension_param, nb::handle(names().inferred_type)));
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
}

nb::object run(nb::handle self, nb::handle ir_module, nb::handle) {
    load_host();
    tarn::set(self, names().current_module, ir_module);
    call_self(self, names().visit_module, ir_module);
    return nb::borrow(ir_module);
}

void visit_module(nb::handle self, nb::handle module) {
    nb::object children = tarn::call_method(module, names().get_child_nodes);
    for_each_item(children, [&](nb::handle child) { call_self(self, names().visit_node, child); });
}

void visit_node(nb::handle self, nb::handle node) {
    tarn::RecursionGuard guard(WHERE);
    if (is_a(node, host().IRFunctionNode)) {
        call_self(self, names().visit_function, node);
        return;
    }
    nb::object children = tarn::call_method(node, names().get_child_nodes);
    for_each_item(children, [&](nb::handle child) { call_self(self, names().visit_node, child); });
}

void visit_function(nb::handle self, nb::handle func_node) {
    const Names &n = names();
    nb::object params = tarn::get(func_node, n.params);
    nb::set param_names;
    for_each_item(params, [&](nb::handle param) { param_names.add(tarn::get(param, n.name)); });
    tarn::set(self, n.current_function_params, param_names);

    nb::dict usage;
    for_each_item(params, [&](nb::handle param) {
        nb::object name = tarn::get(param, n.name);
        usage[name] = new_record(name);
    });
    tarn::set(self, n.parameter_usage, usage);

    FunctionFacts facts(self, func_node);
    for_each_item(params, [&](nb::handle param) {
        if (is_immutable_param(param))
            if (PySet_Add(facts.immutable.ptr(), tarn::get(param, n.name).ptr()) != 0)
                throw nb::python_error();
    });
    call_self(self, n.visit_statement_block, tarn::get(func_node, n.body));
    resolve_aliases(self, facts);
    for_each_item(params, [&](nb::handle param) { write_results(self, param); });
}

void visit_statement_block(nb::handle self, nb::handle stmt_block) {
    nb::object statements = tarn::probe_raw(stmt_block, names().statements);
    if (!statements.is_valid()) return;
    for_each_item(statements, [&](nb::handle stmt) { call_self(self, names().visit_statement, stmt); });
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
        // `with e as q:` evaluates e and binds q to what entering e gives,
        // most often e itself.
        nb::object context = tarn::probe(stmt, n.context_expr);
        call_self(self, n.visit_expression, context);
        bind_target(self, tarn::probe(stmt, n.optional_vars), context);
        return;
    }
    if (is_a(stmt, h.IRDelete)) {
        // `del p[i]` and `del p.x` change the object in place; `del p` unbinds
        // the name, a rebinding the caller must not see.
        nb::object targets = tarn::get(stmt, n.targets);
        for_each_item(targets, [&](nb::handle target) { bind_target(self, target, nb::handle()); });
        return;
    }
    // Any other statement: its blocks hold statements, its expressions
    // (a raise, an assert, a handler's type, a default value) are walked as such.
    nb::object children = tarn::call_method(stmt, n.get_child_nodes);
    for_each_item(children, [&](nb::handle child) {
        if (is_a(child, h.IRExpr))
            call_self(self, n.visit_expression, child);
        else if (is_a(child, h.IRNode))
            call_self(self, n.visit_statement, child);
    });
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
        nb::object targets = tarn::call_method(assign, n.get_target_exprs);
        if (tarn::truthy(tarn::probe(assign, n.is_tuple_unpacking)))
            bind_unpacking(self, targets, value);
        else
            for_each_item(targets, [&](nb::handle target) { bind_target(self, target, value); });
    }
    call_self(self, n.visit_expression, value);
}

namespace {

// `x[i] op= v` and `x.a op= v` first update the item in place and then store
// the result into `x`. The store counts for what `x` reaches; the in-place
// update also changes what the item itself is a part of when `x` is a new
// container holding it (`[p][0] |= m`). A parameter the store already counted,
// or whose type cannot change in place, is left alone.
void update_in_place(nb::handle self, nb::handle target) {
    Roots stored = roots_of(self, tarn::probe(target, names().value));
    auto counted = [&](nb::handle name) {
        for (const Root &root : stored)
            if (reaches_object(root.how)) {
                int same = PyObject_RichCompareBool(root.name.ptr(), name.ptr(), Py_EQ);
                if (same < 0) throw nb::python_error();
                if (same) return true;
            }
        return false;
    };
    for (const Root &root : roots_of(self, target)) {
        if (!reaches_object(root.how) || counted(root.name)) continue;
        if (is_param(self, root.name)) {
            if (is_immutable_param_name(self, root.name)) continue;
            apply_event(self, root.name, Event::Mutation);
        }
        record_mutation(self, root.name, root.how, Py_None);
    }
}

}  // namespace

void visit_aug_assign(nb::handle self, nb::handle aug_assign) {
    const Names &n = names();
    nb::object target = tarn::probe_raw(aug_assign, n.target);
    if (target.is_valid()) {
        nb::object name = tarn::call_method(self, n._extract_param_name, target);
        if (!name.is_none()) {
            // `p += v` rebinds p when its value is immutable; a list, a dict,
            // a class or an unknown type may be changed in place instead.
            bool param = is_param(self, name);
            bool immutable = param ? is_immutable_param_name(self, name) : is_immutable_name(target);
            if (param)
                apply_event(self, name,
                            immutable ? Event::ReadAndReassignment : Event::ReadAndMutation);
            if (!immutable) record_mutation(self, name, SAME_OBJECT, Py_None);
        } else if (is_chain_link(target)) {
            store_through_chain(self, target, Event::ReadAndMutation);
            update_in_place(self, target);
        }
    }
    call_self(self, n.visit_expression, tarn::probe(aug_assign, n.value));
}

void visit_control_flow(nb::handle self, nb::handle stmt) {
    const Names &n = names();
    call_self(self, n.visit_expression, tarn::probe(stmt, n.test));
    // A loop variable that is a parameter's name rebinds it; a loop variable
    // over a parameter may hold its elements.
    nb::object var = tarn::probe(stmt, n.var);
    if (!var.is_none()) bind_loop_target(self, var, tarn::probe(stmt, n.iter_expr), true);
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
