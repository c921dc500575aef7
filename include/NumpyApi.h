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

// Value as a C-contiguous, aligned, native float64 array: the array itself when it already is
// one (the common case, no conversion machinery), else NumPy's conversion. Empty with NumPy's
// error pending when it cannot be converted.
inline PyRef AsCDoubleArray(PyObject* value) {
  if (PyArray_Check(value)) {
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISCARRAY_RO(array) && PyArray_ISNOTSWAPPED(array)) {
      return PyRef::Borrow(value);
    }
  }
  return PyRef(PyArray_FROM_OTF(value, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
}

// A shape as NumPy prints it, for messages: (5,), (2, 5).
inline std::string ShapeText(const npy_intp* dims, std::size_t ndim) {
  std::string text = "(";
  for (std::size_t d = 0; d < ndim; ++d) text += (d ? ", " : "") + std::to_string(dims[d]);
  return text + (ndim == 1 ? ",)" : ")");
}

// True once NumPy's C interface has been imported for this library.
bool IsReady() noexcept;
// Imports it if not yet done. False with the Python error pending on failure; retried next time.
bool Ensure() noexcept;
}  // namespace NumpyApi
