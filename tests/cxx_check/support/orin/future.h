#pragma once
#include "../check.h"

namespace orin {
namespace detail {
template <class T> struct future {};
}
template <class T> using future = detail::future<cxx_check::result_value_t<T>>;
}  // namespace orin
