// What the C++ syntax check asks of the types that tarn writes, and the
// requirements that the stub support headers beside it place on their
// template arguments.
#pragma once

#include <type_traits>

namespace cxx_check {

// Every functor class that the check declares for a closure derives from this.
struct functor {};

template <class T>
constexpr bool is_functor = std::is_base_of_v<functor, T>;

template <class T, bool = std::is_object_v<T>>
struct complete : std::false_type {};
template <class T>
struct complete<T, true> : std::bool_constant<(sizeof(T) > 0)> {};

// An element of a container, tuple or optional: a complete object type, so
// neither void nor a reference nor a function type.
template <class T>
struct element {
    static_assert(complete<T>::value,
                  "an element type must be a complete object type (not void or a reference)");
    using type = T;
};
template <class T>
using element_t = typename element<T>::type;

// The value of a result or future: void, or an element.
template <class T>
struct result_value {
    static_assert(std::is_void_v<T> || complete<T>::value,
                  "a result type must be void or a complete object type (not a reference)");
    using type = T;
};
template <class T>
using result_value_t = typename result_value<T>::type;

// What an iterator refers to: an element, or a reference to one.
template <class T>
struct holder {
    static_assert(complete<std::remove_reference_t<T>>::value,
                  "an iterator holds a complete object type or a reference to one");
    using type = T;
};
template <class T>
using holder_t = typename holder<T>::type;

// The type of an expression that may have no value (a call, an await).
template <class T>
constexpr bool value_or_void() {
    static_assert(std::is_void_v<T> || complete<T>::value,
                  "an expression type must be void or a complete object type");
    return true;
}

}  // namespace cxx_check
