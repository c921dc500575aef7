// Owns one strong Python reference. Every reference the library obtains and must release is held
// in one, or in a PyRefArray (a run of them laid out as a C array, for a vectorcall), so that no
// path leaks it or releases it twice; one handed over to CPython (an item of a tuple) leaves
// through release(). The few objects kept for the process's life and never released (the interned
// keys, the tarn module object, the log stream's type) are plain pointers.
#pragma once

#include <Python.h>

#include <cstddef>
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

// Owns a run of strong references (null entries allowed) in a C array, as PyObject_Vectorcall
// takes its arguments, with one free slot in front of them so that CPython may use it
// (PY_VECTORCALL_ARGUMENTS_OFFSET), and after them room for references kept alongside (Keep).
// Up to kInline references live inside the object; more take one allocation. All are released
// when the array goes.
class PyRefArray {
 public:
  static constexpr std::size_t kInline = 64;

  PyRefArray(std::size_t capacity, std::size_t kept_capacity)
      : slots_(capacity + kept_capacity <= kInline ? inline_ : new PyObject*[1 + capacity + kept_capacity]),
        kept_(slots_ + 1 + capacity) {}
  PyRefArray(const PyRefArray&) = delete;
  PyRefArray& operator=(const PyRefArray&) = delete;
  ~PyRefArray() {
    // Read once: a release may run any code, and the compiler cannot know it leaves these alone.
    PyObject* const* items = slots_ + 1;
    for (std::size_t i = 0, n = size_; i < n; ++i) Py_XDECREF(items[i]);
    PyObject* const* kept = kept_;
    for (std::size_t i = 0, n = kept_size_; i < n; ++i) Py_XDECREF(kept[i]);
    if (slots_ != inline_) delete[] slots_;
  }

  // Take over a new reference (may be null), as the next item or as the next one kept
  // alongside; the capacities given at construction are not exceeded.
  void Append(PyObject* owned) noexcept { slots_[1 + size_++] = owned; }
  void Keep(PyObject* owned) noexcept { kept_[kept_size_++] = owned; }
  // A run of items made in place: the caller writes new references from Next() on, then takes
  // over the first n of them with Commit(n). Until then they are not owned.
  PyObject** Next() noexcept { return slots_ + 1 + size_; }
  void Commit(std::size_t n) noexcept { size_ += n; }

  PyObject* operator[](std::size_t i) const noexcept { return slots_[1 + i]; }
  PyObject* const* data() const noexcept { return slots_ + 1; }
  std::size_t size() const noexcept { return size_; }
  PyObject* Kept(std::size_t i) const noexcept { return kept_[i]; }

 private:
  PyObject* inline_[kInline + 1];
  PyObject** slots_;
  PyObject** kept_;
  std::size_t size_ = 0;
  std::size_t kept_size_ = 0;
};
