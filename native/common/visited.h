// The host objects an explicit-stack walk or a climb over parent links has
// met, by identity, so that a cycle in the host's tree is walked once instead
// of forever, and an explicit-stack walk built on it.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <unordered_set>
#include <vector>

namespace tarn {
namespace nb = nanobind;

class Visited {
public:
    // True the first time `obj` is met. A reference to each object is held,
    // so no address is reused by another object while the set lives.
    bool first_visit(nb::handle obj) {
        if (!seen_.insert(obj.ptr()).second) return false;
        held_.push_back(nb::borrow(obj));
        return true;
    }

private:
    std::unordered_set<PyObject *> seen_;
    std::vector<nb::object> held_;
};

// Calls `visit(node, pending)` for `start` and for every node that the
// visits push onto `pending` (a std::vector<nb::object>), last pushed first,
// each node once.
template <typename Visit>
void walk_once(nb::handle start, Visit visit) {
    Visited visited;
    std::vector<nb::object> pending{nb::borrow(start)};
    while (!pending.empty()) {
        nb::object node = std::move(pending.back());
        pending.pop_back();
        if (visited.first_visit(node)) visit(node, pending);
    }
}

}  // namespace tarn
