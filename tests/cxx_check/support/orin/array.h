#pragma once
#include "../check.h"

#include "variant.h"

namespace orin {
struct array_tag;
template <class T> using array = cxx_check::stub<array_tag, cxx_check::element_t<T>>;
using variants = array<variant>;
}  // namespace orin
