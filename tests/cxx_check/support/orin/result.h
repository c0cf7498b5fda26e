#pragma once
#include "../check.h"

namespace orin {
struct result_tag;
template <class T> using result = cxx_check::stub<result_tag, cxx_check::result_t<T>>;
}  // namespace orin
