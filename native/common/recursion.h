// A recursion guard for walks over host trees: a tree deeper than the
// interpreter's recursion limit ends in RecursionError, never a crashed host.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace tarn {
namespace nb = nanobind;

class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace tarn
