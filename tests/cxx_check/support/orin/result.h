#pragma once
#include "../check.h"

namespace orin {
namespace detail {
template <class T> struct result {};
}
template <class T> using result = detail::result<cxx_check::result_value_t<T>>;
}  // namespace orin
