#pragma once
#include "../check.h"

namespace orin {
struct future_tag;
template <class T> using future = cxx_check::stub<future_tag, cxx_check::result_t<T>>;
}  // namespace orin
