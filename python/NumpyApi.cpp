// Owns this library's table of NumPy's C functions.
#define TARN_NUMPY_API_OWNER
#include "NumpyApi.h"

namespace NumpyApi {

namespace {
bool g_ready = false;
}

bool IsReady() noexcept { return g_ready; }

bool Ensure() noexcept {
  if (g_ready) return true;
  if (_import_array() < 0) return false;
  g_ready = true;
  return true;
}

}  // namespace NumpyApi
