// Interned attribute and method names for hot paths.
//
// A module lists its names once in an X-macro and gets a struct of interned
// string handles, created on first use and deliberately never freed: interned
// strings live as long as the interpreter, and freeing them at exit would race
// with finalization.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#define TARN_NAME_FIELD(name) PyObject *name = nullptr;
#define TARN_NAME_INIT(name)                                   \
    name = PyUnicode_InternFromString(#name);                  \
    if (!name) throw nanobind::python_error();

// Declares `struct Struct` with one PyObject* per name and `Struct &Fn()`
// returning the process-wide instance.
#define TARN_DECLARE_NAMES(Struct, Fn, LIST)                   \
    struct Struct {                                            \
        LIST(TARN_NAME_FIELD)                                  \
        Struct() { LIST(TARN_NAME_INIT) }                      \
    };                                                         \
    inline Struct &Fn() {                                      \
        static Struct *instance = new Struct();                \
        return *instance;                                      \
    }
