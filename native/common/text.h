// The UTF-8 view of a Python text, for comparisons against C++ literals.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string_view>

namespace tarn {
namespace nb = nanobind;

// Valid while `text` lives; `text` must be a str.
inline std::string_view utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string_view(data, static_cast<size_t>(size));
}

}  // namespace tarn
