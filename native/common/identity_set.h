// A set of host objects by identity, for walks that must meet each node once
// on trees that are large: the same answers as Visited (visited.h), from one
// open-addressed table of addresses instead of a node-based hash set.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace tarn {
namespace nb = nanobind;

class IdentitySet {
public:
    IdentitySet() : slots_(kInitialSlots, nullptr) {}
    ~IdentitySet() {
        for (PyObject *obj : held_) Py_DECREF(obj);
    }
    IdentitySet(const IdentitySet &) = delete;
    IdentitySet &operator=(const IdentitySet &) = delete;

    // True the first time `obj` is met. A reference to each object is held,
    // so no address is reused by another object while the set lives.
    bool first_visit(nb::handle obj) {
        PyObject *ptr = obj.ptr();
        if (2 * (held_.size() + 1) > slots_.size()) grow();
        size_t slot = find(ptr);
        if (slots_[slot]) return false;
        slots_[slot] = ptr;
        held_.push_back(Py_NewRef(ptr));
        return true;
    }

    bool contains(nb::handle obj) const { return slots_[find(obj.ptr())] != nullptr; }

private:
    static constexpr size_t kInitialSlots = 64;

    // The slot that holds `ptr`, or the empty one where it would go.
    size_t find(PyObject *ptr) const {
        size_t mask = slots_.size() - 1;
        std::uint64_t bits = reinterpret_cast<std::uintptr_t>(ptr) >> 4;
        size_t slot = static_cast<size_t>(bits * 0x9E3779B97F4A7C15ull >> 17) & mask;
        while (slots_[slot] && slots_[slot] != ptr) slot = (slot + 1) & mask;
        return slot;
    }

    void grow() {
        std::vector<PyObject *> old(2 * slots_.size(), nullptr);
        old.swap(slots_);
        for (PyObject *ptr : old)
            if (ptr) slots_[find(ptr)] = ptr;
    }

    std::vector<PyObject *> slots_;  // a power of two in size, at most half full
    std::vector<PyObject *> held_;
};

}  // namespace tarn
