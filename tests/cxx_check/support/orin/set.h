#pragma once
#include "../check.h"

namespace orin {
namespace detail {
template <class T> struct set {};
}
template <class T> using set = detail::set<cxx_check::element_t<T>>;
}  // namespace orin
