// Owns one strong Python reference; the only way the library holds Python objects.
#pragma once

#include <Python.h>

#include <utility>

// A dictionary key used on every call, kept as a str made once for the process's life, so that a
// lookup neither builds nor hashes a new string.
struct DictKey {
  const char* name;
  PyObject* object = nullptr;
  // The str object, made on first use; null with Python's error set when it cannot be made.
  PyObject* Get() {
    if (!object) object = PyUnicode_InternFromString(name);
    return object;
  }
};

// The borrowed value for key, or null when absent; never leaves a Python error pending.
inline PyObject* LookupKey(PyObject* dictionary, DictKey& key) {
  PyObject* object = key.Get();
  PyObject* value = object ? PyDict_GetItemWithError(dictionary, object) : nullptr;
  if (!value && PyErr_Occurred()) PyErr_Clear();
  return value;
}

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
