#pragma once
// The member type of a kept iterator; the passes register no header for it.
#include "../../check.h"

namespace halv {
namespace detail {
template <class T> struct iter_t {};
}
template <class T> using iter_t = detail::iter_t<cxx_check::holder_t<T>>;
}  // namespace halv
