#pragma once
#include "../../check.h"

// The member type of a kept iterator; the passes register no header for it.
namespace halv {
struct iter_tag;
template <class T> using iter_t = cxx_check::stub<iter_tag, cxx_check::holder_t<T>>;
}  // namespace halv
