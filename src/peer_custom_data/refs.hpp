// Reference ownership for the extension, written down once.
//
//   Ref       owns one strong reference and drops it when it goes out of
//             scope.  It is made only by a named constructor that says what
//             happens to the count:
//               Ref::steal(p)   takes over a reference the caller already owns
//                               (the result of a "new reference" API call);
//               Ref::borrow(p)  adds a reference of its own (Py_XNewRef).
//             release() hands the reference back to the caller, who then owns
//             it; this is how a Ref leaves through a slot that returns
//             PyObject*.
//   PyObject* a borrowed reference: valid only while something else keeps
//             the object alive, and it never touches the count.  Functions
//             that hand one out say so ("borrowed"), as the C API does.
//
// Slot functions keep plain C signatures (PyObject* in, PyObject* or int
// out); these types live inside them and never appear as slot parameters.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velnor {

class Ref {
public:
    constexpr Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept
    {
        PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over `p`, which may be null (a failed call); see the banner.
    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to `p`, which may be null.
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // The caller becomes the owner of the reference.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }

    // Drops the current reference, if any, and takes over `owned`.
    void reset(PyObject* owned = nullptr) noexcept
    {
        PyObject* old = std::exchange(p_, owned);
        Py_XDECREF(old);
    }

private:
    constexpr explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace velnor
