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
// what an iterator refers to. A wrong argument fails where the template is
// named, each time it is named, under the name of the rule it breaks.
struct passes {
    template <class T>
    using type = T;
};
template <bool> struct an_element_must_be_a_complete_object_type {};
template <bool> struct a_result_must_be_void_or_a_complete_object_type {};
template <bool> struct an_iterator_must_hold_a_complete_object_type_or_a_reference_to_one {};
template <> struct an_element_must_be_a_complete_object_type<true> : passes {};
template <> struct a_result_must_be_void_or_a_complete_object_type<true> : passes {};
template <> struct an_iterator_must_hold_a_complete_object_type_or_a_reference_to_one<true> : passes {};

template <class T>
using element_t = typename an_element_must_be_a_complete_object_type<complete<T>::value>::template type<T>;
template <class T>
using result_t = typename a_result_must_be_void_or_a_complete_object_type<
    std::is_void_v<T> || complete<T>::value>::template type<T>;
template <class T>
using holder_t = typename an_iterator_must_hold_a_complete_object_type_or_a_reference_to_one<
    complete<std::remove_reference_t<T>>::value>::template type<T>;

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
