#pragma once
#include "../check.h"

namespace orin {
namespace detail {
template <class... T> struct tuple {};
}
template <class... T> using tuple = detail::tuple<cxx_check::element_t<T>...>;
}  // namespace orin
