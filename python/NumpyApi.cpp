// Owns this library's table of NumPy's C functions.
#define TARN_NUMPY_API_OWNER
#include "NumpyApi.h"

namespace NumpyApi {

namespace detail {

bool g_ready = false;

bool Import() noexcept {
  if (_import_array() < 0) return false;
  g_ready = true;
  return true;
}

}  // namespace detail

}  // namespace NumpyApi
