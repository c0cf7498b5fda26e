// WrapperTypeRegistry: the table of wrapper types, filled from BUILTIN_CONFIG,
// and the process-wide instance behind get_wrapper_registry. The lookups call
// one another through the registry object, so a subclass may replace any one.
#include "guard_refine.h"

namespace tarn::guard_refine {
namespace {

// Whether the type's kind equals TypeKind.GENERIC. The type model is read when
// asked, as a module global of the host would be.
bool is_generic(nb::handle type_info) {
    Names &n = names();
    nb::object kind = get(type_info, n.kind);
    nb::object type_kind = get(import_module(constants().symbol_meta), n.TypeKind);
    return equals(kind, get(type_kind, n.GENERIC));
}

nb::object configs_of(nb::handle self) { return get(self, names()._wrapper_configs); }

void store(nb::handle self, nb::handle key, nb::handle record) {
    if (PyObject_SetItem(configs_of(self).ptr(), key.ptr(), record.ptr()) != 0)
        throw nb::python_error();
}

// Unpacks one (key, value) pair of items(), as a for loop would.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    nb::object pair = nb::borrow(item);
    if (!PyTuple_CheckExact(item.ptr())) {
        PyObject *tuple = PySequence_Tuple(item.ptr());
        if (!tuple) throw nb::python_error();
        pair = nb::steal(tuple);
    }
    Py_ssize_t size = PyTuple_GET_SIZE(pair.ptr());
    if (size != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd", size);
        throw nb::python_error();
    }
    return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)),
            nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

// The record of one BUILTIN_CONFIG entry, or a null object for an entry that
// describes no wrapper. Values go in unchanged; defaults only for missing keys.
nb::object builtin_record(nb::handle record_class, nb::handle key, nb::handle config) {
    Names &n = names();
    nb::object info = mapping_get(config, n.wrapper_info, nb::none());
    if (info.is_none() || !truthy(info)) return nb::object();
    if (!truthy(mapping_get(info, n.is_wrapper, Py_False))) return nb::object();
    nb::object inner_type = mapping_get(info, n.inner_type, n.T);
    nb::object cpp_type = mapping_get(config, n.cpp_type, key);
    nb::object includes = mapping_get(config, n.includes, nb::list());
    nb::object strategies = mapping_get(info, n.unwrap_strategies, nb::list());
    nb::object truthiness_check = mapping_get(info, n.truthiness_check, nb::none());
    return record_class(key, true, inner_type, cpp_type, includes, strategies, truthiness_check,
                        nb::handle(n.builtin));
}

}  // namespace

namespace wrapper_type_registry {

void init(nb::handle self) {
    set(self, names()._wrapper_configs, nb::dict());
    call_method(self, names()._load_builtin_configs);
}

void load_builtin_configs(nb::handle self) {
    Names &n = names();
    // Both are read on every load, as globals of the host's modules: the table
    // need only exist once a registry is built, and a replaced one is seen.
    nb::object table = get(import_module(constants().builtin_table), n.BUILTIN_CONFIG);
    nb::object record_class = get(import_module(constants().own_module), n.WrapperTypeConfig);
    nb::object entries = call_method(table, n.items);
    for (nb::handle item : entries) {
        auto [key, config] = unpack_pair(item);
        nb::object record = builtin_record(record_class, key, config);
        if (record.is_valid()) store(self, key, record);
    }
}

bool is_wrapper_type(nb::handle self, nb::handle type_info) {
    if (type_info.is_none()) return false;
    nb::object base_name = call_method(self, names()._get_base_name, type_info);
    int rv = PySequence_Contains(configs_of(self).ptr(), base_name.ptr());
    if (rv < 0) throw nb::python_error();
    return rv == 1;
}

nb::object get_wrapper_config(nb::handle self, nb::handle type_info) {
    nb::object base_name = call_method(self, names()._get_base_name, type_info);
    return mapping_get(configs_of(self), base_name.ptr(), nb::none());
}

nb::object get_inner_type(nb::handle self, nb::handle type_info) {
    if (!truthy(call_method(self, names().is_wrapper_type, type_info))) return nb::none();
    if (!is_generic(type_info)) return nb::none();
    nb::object args = get(type_info, names().args);
    if (!truthy(args)) return nb::none();
    PyObject *first = PySequence_GetItem(args.ptr(), 0);
    if (!first) throw nb::python_error();
    return nb::steal(first);
}

nb::object get_unwrap_strategy(nb::handle self, nb::handle type_info, nb::handle context) {
    expect(context, Builtin::Str, "context");
    Names &n = names();
    nb::object config = call_method(self, n.get_wrapper_config, type_info);
    if (config.is_none()) return nb::none();
    return call_method(config, n.get_unwrap_strategy, context);
}

nb::object get_truthiness_check(nb::handle self, nb::handle type_info) {
    Names &n = names();
    nb::object config = call_method(self, n.get_wrapper_config, type_info);
    if (config.is_none()) return nb::none();
    return get(config, n.truthiness_check);
}

void register_wrapper_type(nb::handle self, nb::handle config) {
    // The key is the record's own type_name, taken as it is.
    store(self, get(config, names().type_name), config);
}

nb::object get_base_name(nb::handle, nb::handle type_info) {
    if (!is_generic(type_info)) return get(type_info, names().name);
    // One "[T]" whatever the number of arguments: generic keys are spelled so.
    nb::object name = get(type_info, names().name);
    PyObject *text = PyUnicode_FromFormat("%S[T]", name.ptr());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

}  // namespace wrapper_type_registry

nb::object get_wrapper_registry() {
    Names &n = names();
    nb::object module = import_module(constants().own_module);
    nb::object registry = get(module, n._global_registry);
    if (!registry.is_none()) return registry;
    // Stored only once built: a failed build leaves None, and the next call retries.
    registry = construct(get(module, n.WrapperTypeRegistry));
    // Building runs host code, and another thread may have stored its own
    // registry meanwhile: the first one stored is the one for the process.
    nb::object stored = get(module, n._global_registry);
    if (!stored.is_none()) return stored;
    set(module, n._global_registry, registry);
    return registry;
}

}  // namespace tarn::guard_refine
