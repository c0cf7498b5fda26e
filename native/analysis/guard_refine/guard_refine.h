// What the files of tarn.analysis.guard_refine share: the interned names, the
// few lookups every method needs, and the C++ side of each Python method
// (module.cpp binds them, with their parameter names and defaults).
#pragma once

#include "common/tarn_common.h"

#include <array>

namespace tarn::guard_refine {
namespace nb = nanobind;

// Attribute names, configuration keys and the fixed texts compared against.
#define GUARD_REFINE_NAMES(X)                                                        \
    X(type_name) X(is_wrapper) X(inner_type) X(cpp_type) X(includes)                 \
    X(unwrap_strategies) X(truthiness_check) X(source)                               \
    X(var_name) X(original_type) X(narrowed_type) X(narrowing_kind)                  \
    X(name) X(kind) X(args) X(condition) X(always) X(builtin) X(T) X(wrapper_info)   \
    X(BUILTIN_CONFIG) X(TypeKind) X(GENERIC) X(WrapperTypeConfig)                    \
    X(WrapperTypeRegistry) X(_global_registry) X(_wrapper_configs)                   \
    X(_load_builtin_configs) X(_get_base_name) X(is_wrapper_type)                    \
    X(get_wrapper_config) X(get_unwrap_strategy) X(get) X(items)

TARN_DECLARE_NAMES(Names, names, GUARD_REFINE_NAMES)

// Dotted module names, and the marker standing for "no list given" in the
// record constructor (None cannot serve: a caller may store None on purpose).
// Created once and deliberately never freed, like the interned names.
struct Constants {
    PyObject *own_module;
    PyObject *builtin_table;
    PyObject *symbol_meta;
    PyObject *new_list;
    Constants();
};
Constants &constants();

// sys.modules[name], importing it when it is not there yet.
nb::object import_module(PyObject *name);

// mapping.get(key, fallback), without a method call for an exact dict.
nb::object mapping_get(nb::handle mapping, PyObject *key, nb::handle fallback);

// a == b by Python's rules; an error raised by __eq__ propagates.
bool equals(nb::handle a, nb::handle b);

namespace wrapper_type_config {
constexpr size_t field_count = 8;
std::array<PyObject *, field_count> fields();

void init(nb::handle self, nb::handle type_name, nb::handle is_wrapper, nb::handle inner_type,
          nb::handle cpp_type, nb::handle includes, nb::handle unwrap_strategies,
          nb::handle truthiness_check, nb::handle source);
nb::object eq(nb::handle self, nb::handle other);
nb::object repr(nb::handle self);
nb::object get_unwrap_strategy(nb::handle self, nb::handle context);
}  // namespace wrapper_type_config

namespace guard_refine_info {
constexpr size_t field_count = 4;
std::array<PyObject *, field_count> fields();

void init(nb::handle self, nb::handle var_name, nb::handle original_type,
          nb::handle narrowed_type, nb::handle narrowing_kind);
nb::object eq(nb::handle self, nb::handle other);
nb::object repr(nb::handle self);
}  // namespace guard_refine_info

namespace wrapper_type_registry {
void init(nb::handle self);
void load_builtin_configs(nb::handle self);
bool is_wrapper_type(nb::handle self, nb::handle type_info);
nb::object get_wrapper_config(nb::handle self, nb::handle type_info);
nb::object get_inner_type(nb::handle self, nb::handle type_info);
nb::object get_unwrap_strategy(nb::handle self, nb::handle type_info, nb::handle context);
nb::object get_truthiness_check(nb::handle self, nb::handle type_info);
void register_wrapper_type(nb::handle self, nb::handle config);
nb::object get_base_name(nb::handle self, nb::handle type_info);
}  // namespace wrapper_type_registry

nb::object get_wrapper_registry();

}  // namespace tarn::guard_refine
