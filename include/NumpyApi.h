// Include this instead of NumPy's headers: one C-API table per loaded library.
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL TARN_ARRAY_API
#ifndef TARN_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace NumpyApi {
// True once NumPy's C interface has been imported for this library.
bool IsReady() noexcept;
// Imports it if not yet done. False with the Python error pending on failure; retried next time.
bool Ensure() noexcept;
}  // namespace NumpyApi
