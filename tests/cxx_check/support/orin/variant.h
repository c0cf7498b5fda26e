#pragma once
#include <type_traits>
#include "../check.h"

namespace orin {
// The dynamic value: takes a value of any type, and gives one of any type,
// but a closure's functor class, which the generated code holds as itself.
struct variant {
    variant() = default;
    template <class T, std::enable_if_t<!cxx_check::is_functor<std::decay_t<T>>, int> = 0>
    variant(T&&) {}
    template <class T, std::enable_if_t<!cxx_check::is_functor<T>, int> = 0>
    operator T() const;
};
}  // namespace orin
