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
// between two guards and for raising the error itself.
constexpr std::uintptr_t kStackReserve = 512 * 1024;

// The lowest stack address a guarded walk may reach on this thread, or 0 when
// the platform does not tell (then only the recursion limit applies). The
// interpreter's limit alone does not protect the C stack: a host may raise it
// far beyond what the stack of its thread holds.
inline std::uintptr_t stack_floor() {
    static thread_local std::uintptr_t floor = 1;  // 1: not yet asked
    if (floor != 1) return floor;
    floor = 0;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 2 * kStackReserve)
            floor = reinterpret_cast<std::uintptr_t>(low) + kStackReserve;
        pthread_attr_destroy(&attr);
    }
#endif
    return floor;
}

}  // namespace detail

class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        char here = 0;
        std::uintptr_t floor = detail::stack_floor();
        if (floor && reinterpret_cast<std::uintptr_t>(&here) < floor) {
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
