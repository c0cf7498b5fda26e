// How the steps of the C++ type mapping pass reach one another, and what a run
// keeps while it runs. A run in which the pass object replaces none of the
// steps calls them directly, as C++ functions, and lets them share what they
// ask the host about one node: the node's walk() and a name's lookup_symbol.
// Any other run, and every step called from Python, goes through the object.
#pragma once

#include "passes/cpp_mapping/cpp_mapping.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace cpp_mapping {

class EscapeFacts;  // storage.cpp
class Run;

// The caller of a step: the pass object, and the run when the steps are
// called directly (null: every step is called through the object).
struct Steps {
    nb::handle self;
    Run *run = nullptr;

    static Steps through(nb::handle self) { return Steps{self, nullptr}; }
};

using NodeList = std::shared_ptr<const std::vector<nb::object>>;

// The state of one direct run, on the stack of `run`; nothing outlives it.
// What it keeps cannot change while the run lasts: the pass writes only
// extension parameters and two plain attributes of lambdas, none of which is
// a child of a node or a binding of a name, and the host services it calls
// (type mapping, header registration, symbol lookup) edit no tree.
class Run {
public:
    Run(nb::handle self, nb::handle ir_module);
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    nb::handle self;
    nb::handle ir_module;
    nb::object convertible_node_types;  // the pass field, read once

    // The nodes of `node.walk()`, walked the first time a step needs them.
    NodeList walk_of(nb::handle node);
    // Drops what was kept for a node that no later step asks about (a
    // closure analysed, a function whose own steps are done).
    void forget(nb::handle node);

    // What `name_node.lookup_symbol(id)` gives, asked once per name node
    // while `keep_lookups` holds, and once per step otherwise.
    nb::object symbol_of(nb::handle name_node, nb::handle id);
    // Whether answers are kept for later steps: not while the fix-up of a
    // function that no other function encloses runs, since no later step
    // asks about the names under it.
    bool keep_lookups = true;
    void forget_lookups();

    // The storage facts of a containing function, gathered once (storage.cpp).
    EscapeFacts &escape_facts(nb::handle containing);

private:
    struct Walked {
        nb::object node;
        NodeList nodes;
    };
    struct Looked {
        nb::object node;
        nb::object id;
        nb::object symbol;
    };
    struct Facts {
        nb::object node;
        std::shared_ptr<EscapeFacts> facts;  // made and used in storage.cpp
    };
    std::unordered_map<PyObject *, Walked> walks_;
    std::unordered_map<PyObject *, Looked> symbols_;
    Looked last_;  // the latest answer, kept or not: both parts of one fix-up ask
    std::unordered_map<PyObject *, Facts> escapes_;
};

// Calls `visit` with every node of `root.walk()`, in its order, until it
// answers true; true when it did. A direct run's kept walk serves where there
// is one (`run` not null), else the host's walk() is iterated.
template <typename Visit>
bool any_in_walk(Run *run, nb::handle root, Visit visit) {
    if (run) {
        NodeList nodes = run->walk_of(root);
        for (const nb::object &node : *nodes)
            if (visit(nb::handle(node))) return true;
        return false;
    }
    nb::object walk = tarn::call_method(root, names().walk);
    nb::object nodes = nb::steal(PyObject_GetIter(walk.ptr()));
    if (!nodes.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(nodes.ptr())) {
        nb::object node = nb::steal(item);
        if (visit(nb::handle(node))) return true;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

// Calls `visit` with every node of `root.walk()`, in its order.
template <typename Visit>
void for_each_in_walk(Run *run, nb::handle root, Visit visit) {
    any_in_walk(run, root, [&](nb::handle node) {
        visit(node);
        return false;
    });
}

// Whether `self` reaches every step the walk calls as the class defines it:
// no subclass, instance attribute or attribute hook replaces one of them.
bool steps_are_original(nb::handle self);

// Keeps the class's own step functions for that test; called once at load.
void keep_original_steps(nb::handle module, nb::handle pass_class);

}  // namespace cpp_mapping
