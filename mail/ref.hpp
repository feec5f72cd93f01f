// Owned and borrowed references to interpreter objects.
//
// Rules of use:
// - A borrowed reference is a plain PyObject*. Nobody releases it.
// - An owned reference is a Ref: move-only, released when it goes out of scope.
// - A Ref is made only by steal(p), which takes over the new reference that a
//   C-API call returned, or by incref(p), which takes a new reference to p.
// - An empty Ref means that an error is set: check it on the very next line.
// - get() lends the pointer; release() hands the reference to a call that
//   steals it, and is used nowhere else.
// - A borrowed result that must outlive code that can run Python (a dict or
//   tuple item) becomes a Ref at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace mail {

class [[nodiscard]] Ref {
public:
    Ref() noexcept = default;
    Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept
    {
        Ref old(std::move(*this));
        object_ = std::exchange(other.object_, nullptr);
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(object_); }

    /// The object, still owned by this Ref.
    PyObject *get() const noexcept { return object_; }
    /// Gives up ownership: the caller (or the stealing call) now owns it.
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    friend Ref steal(PyObject *object) noexcept;
    friend Ref incref(PyObject *object) noexcept;

private:
    explicit Ref(PyObject *object) noexcept : object_(object) {}
    PyObject *object_ = nullptr;
};

/// Takes over a new reference (NULL stays empty: the error is already set).
[[nodiscard]] inline Ref steal(PyObject *object) noexcept { return Ref(object); }

/// Takes a new reference to a borrowed object (NULL stays empty).
[[nodiscard]] inline Ref incref(PyObject *object) noexcept
{
    Py_XINCREF(object);
    return Ref(object);
}

/// Debug builds check the C-API contract at each exit that reports a failure.
#define MAIL_ASSERT_ERROR_SET() assert(PyErr_Occurred())

}  // namespace mail
