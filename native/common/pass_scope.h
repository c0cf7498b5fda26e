// State that a pass keeps while one of its calls is under way, on a stack of
// this thread's: host code that a call runs may start another call of the
// same or another pass object, so each entry names the pass object it is for.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace tarn {
namespace nb = nanobind;

template <typename T>
class PassScope {
public:
    PassScope(const PassScope &) = delete;
    PassScope &operator=(const PassScope &) = delete;

    // The innermost entry for `pass` on this thread, or null.
    static T *of(nb::handle pass) {
        for (PassScope *entry = top_; entry; entry = entry->outer_)
            if (entry->pass.ptr() == pass.ptr()) return static_cast<T *>(entry);
        return nullptr;
    }

    nb::handle pass;

protected:
    explicit PassScope(nb::handle pass_) : pass(pass_), outer_(top_) { top_ = this; }
    ~PassScope() { leave(); }

    // Takes the entry off the stack. A derived class calls it first in its
    // destructor: releasing its members may run host code that calls the
    // pass again, which must not find a half-destroyed entry.
    void leave() {
        if (left_) return;
        top_ = outer_;
        left_ = true;
    }

private:
    PassScope *outer_;
    bool left_ = false;
    static inline thread_local PassScope *top_ = nullptr;
};

}  // namespace tarn
