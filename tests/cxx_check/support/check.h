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

// What a template of the support libraries takes as an argument: an element
// (of a container, tuple or optional), the value of a result or future, or
// what an iterator refers to.
enum class takes { element, result, holder };

template <class T, takes what>
struct argument {
    static_assert(what != takes::element || complete<T>::value,
                  "an element type must be a complete object type (not void or a reference)");
    static_assert(what != takes::result || std::is_void_v<T> || complete<T>::value,
                  "a result type must be void or a complete object type (not a reference)");
    static_assert(what != takes::holder || complete<std::remove_reference_t<T>>::value,
                  "an iterator holds a complete object type or a reference to one");
    using type = T;
};
template <class T>
using element_t = typename argument<T, takes::element>::type;
template <class T>
using result_t = typename argument<T, takes::result>::type;
template <class T>
using holder_t = typename argument<T, takes::holder>::type;

// A template of the support libraries, told apart by its tag.
template <class Tag, class... Args>
struct stub {};

// The type of an expression that may have no value (a call, an await).
template <class T>
constexpr bool value_or_void() {
    static_assert(std::is_void_v<T> || complete<T>::value,
                  "an expression type must be void or a complete object type");
    return true;
}

}  // namespace cxx_check
