// Owns one strong Python reference. Every reference the library obtains and must release is held
// in one, so that no path leaks it or releases it twice; one handed over to CPython (an item of a
// tuple) leaves through release(). The few objects kept for the process's life and never released
// (the interned keys, the tarn module object, the log stream's type) are plain pointers.
#pragma once

#include <Python.h>

#include <utility>

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (may be null).
  explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
  // Adds a reference to a borrowed object.
  static PyRef Borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference over (to a tuple that steals it, say).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(PyObject* owned = nullptr) noexcept {
    PyObject* old = std::exchange(p_, owned);
    Py_XDECREF(old);
  }

 private:
  PyObject* p_ = nullptr;
};
