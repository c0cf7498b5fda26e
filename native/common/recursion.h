// A recursion guard for walks over host trees: a tree deeper than the
// interpreter's recursion limit, or than the C stack can hold, ends in
// RecursionError, never a crashed host.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tarn {
namespace nb = nanobind;

namespace detail {

// Stack kept free below the deepest guarded frame: room for the host's calls
// between two guards and for raising the error itself. A quarter of the
// thread's stack, and no more than 512 KiB: a small thread stack is guarded
// too, with a reserve it can afford.
constexpr std::uintptr_t kMaxStackReserve = 512 * 1024;

inline std::uintptr_t stack_reserve(std::uintptr_t size) {
    return size / 4 < kMaxStackReserve ? size / 4 : kMaxStackReserve;
}

// The thread's stack as the platform reports it: its lowest address and the
// lowest address a guarded walk may reach, or {0, 0} when the platform does
// not tell (then only the recursion limit applies). The interpreter's limit alone
// does not protect the C stack: a host may raise it far beyond what the stack
// of its thread holds.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t floor = 0;
};

inline const StackBounds &stack_bounds() {
    static thread_local bool asked = false;
    static thread_local StackBounds bounds;
    if (asked) return bounds;
    asked = true;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 0) {
            bounds.low = reinterpret_cast<std::uintptr_t>(low);
            bounds.floor = bounds.low + stack_reserve(size);
        }
        pthread_attr_destroy(&attr);
    }
#endif
    return bounds;
}

// Whether the frame at `here` lies in the reserve. A frame outside the
// thread's own stack (a host that runs us on a stack of its making) is left
// to the recursion limit.
inline bool in_reserve(std::uintptr_t here) {
    const StackBounds &bounds = stack_bounds();
    return here >= bounds.low && here < bounds.floor;
}

}  // namespace detail

class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        char here = 0;
        if (detail::in_reserve(reinterpret_cast<std::uintptr_t>(&here))) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw nb::python_error();
        }
        if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace tarn
