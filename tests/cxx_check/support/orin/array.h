#pragma once
#include "../check.h"
#include "variant.h"

namespace orin {
namespace detail {
template <class T> struct array {};
}
template <class T> using array = detail::array<cxx_check::element_t<T>>;
using variants = array<variant>;
}  // namespace orin
