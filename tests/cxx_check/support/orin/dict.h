#pragma once
#include "../check.h"

namespace orin {
struct dict_tag;
template <class K, class V> using dict = cxx_check::stub<dict_tag, cxx_check::element_t<K>, cxx_check::element_t<V>>;
}  // namespace orin
