// Include this instead of NumPy's headers: one C-API table per loaded library.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL TARN_ARRAY_API
#ifndef TARN_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "PyRef.h"

namespace NumpyApi {

// The number of elements, as PyArray_SIZE counts them, without its call through NumPy's table.
inline npy_intp Size(PyArrayObject* array) {
  const npy_intp* dims = PyArray_DIMS(array);
  npy_intp size = 1;
  for (int d = 0, ndim = PyArray_NDIM(array); d < ndim; ++d) size *= dims[d];
  return size;
}

// True for a C-contiguous, aligned, native float64 array (a subclass too): its data can be read
// as it is, with no conversion and none of the script's code run.
inline bool IsReadyArray(PyObject* value) {
  if (!PyArray_Check(value)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISCARRAY_RO(array) && PyArray_ISNOTSWAPPED(array);
}

// Value as a C-contiguous, aligned, native float64 array: the array itself when it already is
// one (the common case, no conversion machinery), else NumPy's conversion. Empty with NumPy's
// error pending when it cannot be converted.
inline PyRef AsCDoubleArray(PyObject* value) {
  if (IsReadyArray(value)) return PyRef::Borrow(value);
  return PyRef(PyArray_FROM_OTF(value, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
}

// A shape as NumPy prints it, for messages: (5,), (2, 5).
inline std::string ShapeText(const npy_intp* dims, std::size_t ndim) {
  std::string text = "(";
  for (std::size_t d = 0; d < ndim; ++d) text += (d ? ", " : "") + std::to_string(dims[d]);
  return text + (ndim == 1 ? ",)" : ")");
}

namespace detail {
extern bool g_ready;
bool Import() noexcept;
}  // namespace detail

// True once NumPy's C interface has been imported for this library.
inline bool IsReady() noexcept { return detail::g_ready; }
// Imports it if not yet done. False with the Python error pending on failure; retried next time.
inline bool Ensure() noexcept { return detail::g_ready || detail::Import(); }
}  // namespace NumpyApi
