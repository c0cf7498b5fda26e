#pragma once
#include "../check.h"

namespace orin {
namespace detail {
template <class K, class V> struct dict {};
}
template <class K, class V> using dict = detail::dict<cxx_check::element_t<K>, cxx_check::element_t<V>>;
}  // namespace orin
