#pragma once
#include "../check.h"

namespace orin {
struct tuple_tag;
template <class... T> using tuple = cxx_check::stub<tuple_tag, cxx_check::element_t<T>...>;
}  // namespace orin
