#pragma once
#include "../check.h"

namespace orin {
struct set_tag;
template <class T> using set = cxx_check::stub<set_tag, cxx_check::element_t<T>>;
}  // namespace orin
