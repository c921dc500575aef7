#include "LookupTableManager.h"

#include <cstring>
#include <string>

#include "CheckedMath.h"
#include "FiniteCopy.h"
#include "Logger.h"
#include "NumpyApi.h"
#include "Platform.h"
#include "PyRef.h"
#include "PythonError.h"

namespace LookupTableManager {

namespace {

bool Fail(std::string& error_message, const char* text) {
  error_message = text;
  LogError(error_message);
  return false;
}

npy_intp Size(const PyRef& array) { return NumpyApi::Size(reinterpret_cast<PyArrayObject*>(array.get())); }

const double* Data(const PyRef& array) {
  return static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// Copies the array's first `count` values to `out`, noting any that is not finite; returns the
// double after them.
double* Append(double* out, const PyRef& array, npy_intp count) {
  return FiniteCopy::Copy(out, Data(array), static_cast<std::size_t>(count));
}

// The message for a "data" array shaped like the table whose extents are not the labels' counts.
TARN_COLD bool RefuseDataShape(const npy_intp* dims, int dim, const npy_intp (&counts)[3], std::string& error_message) {
  bool reversed = true;
  for (int d = 0; d < dim; ++d) reversed = reversed && dims[d] == counts[dim - 1 - d];
  static const char* const kLabels[] = {"'row_labels'", "'col_labels'", "'layer_labels'"};
  std::string labels;
  for (int axis = 0; axis < dim; ++axis) {
    labels += std::string(axis == 0 ? "" : axis == dim - 1 ? " and " : ", ") + std::to_string(counts[axis]) + " " +
              kLabels[axis];
  }
  const auto axes = static_cast<std::size_t>(dim);
  error_message = "Error: Lookup table 'data' has shape " + NumpyApi::ShapeText(dims, axes) + ", but the " +
                  std::to_string(dim) + "-D table's " + labels + " need " + NumpyApi::ShapeText(counts, axes) +
                  (reversed ? " (transposed?)." : ".");
  return false;
}

// A "data" array shaped like the table (one axis per dimension) must have the labels' counts
// along its axes, rows first: the right number of values in another shape, (C, R) say, would
// put each value in another cell. A flat "data" is read in C order as it is.
inline bool CheckDataShape(const PyRef& data, int dim, const npy_intp (&counts)[3], std::string& error_message) {
  auto* array = reinterpret_cast<PyArrayObject*>(data.get());
  if (PyArray_NDIM(array) != dim) return true;
  const npy_intp* dims = PyArray_DIMS(array);
  for (int d = 0; d < dim; ++d) {
    if (dims[d] != counts[d]) return RefuseDataShape(dims, dim, counts, error_message);
  }
  return true;
}

// The value for key when it is a float64 array that needs no conversion (borrowed), else null.
inline PyObject* ReadyArray(PyObject* dictionary, const DictKey& key) {
  PyObject* value = LookupKey(dictionary, key);
  return value && NumpyApi::IsReadyArray(value) ? value : nullptr;
}

// GetRequiredArray, with the common case (an array as it is) inline.
inline PyRef RequiredArray(PyObject* dictionary, const DictKey& key, std::string& error_message) {
  if (PyObject* ready = ReadyArray(dictionary, key)) return PyRef::Borrow(ready);
  return GetRequiredArray(dictionary, key, error_message);
}

}  // namespace

PyRef GetRequiredArray(PyObject* dictionary, const DictKey& key, std::string& error_message) {
  PyRef value = PyRef::Borrow(LookupKey(dictionary, key));  // held: converting it may run the script's code
  if (!value) {
    error_message = std::string("Error: Python dictionary is missing required key: ") + key.name;
    return PyRef();
  }
  PyRef array = NumpyApi::AsCDoubleArray(value.get());
  if (!array) {
    error_message = std::string("Error: Lookup table '") + key.name + "' cannot be read as a float64 array: " +
                    TakePythonErrorText();
  }
  return array;
}

bool MarshalToGoldSim(PyObject* dictionary, const OutputSpec& argument, double*& cursor, std::string& error_message) {
  const bool debug = Logger::Enabled(LOG_DEBUG);
  if (Logger::Enabled(LOG_INFO)) Logger::Write(LOG_INFO, "--- LookupTableManager: Marshalling Python Lookup Table to GoldSim ---");
  if (!NumpyApi::Ensure()) {
    Fail(error_message, "Error: Could not initialize NumPy C-API in LookupTableManager.");
    ReportPythonException();
    return false;
  }
  if (!PyDict_Check(dictionary)) {
    return Fail(error_message, "Error: Python script was expected to return a dictionary for a Lookup Table output.");
  }
  PyRef table_dim = PyRef::Borrow(LookupKey(dictionary, DictKeys::table_dim));
  if (!table_dim) return Fail(error_message, "Error: Python dictionary for Table is missing required key 'table_dim'.");
  // 64-bit on every platform (long is 32 bits on Windows), so a value is judged the same everywhere.
  const std::int64_t dim = PyLong_AsLongLong(table_dim.get());
  if (dim == -1 && PyErr_Occurred()) PyErr_Clear();
  if (dim < 1 || dim > 3) return Fail(error_message, "Error: Invalid 'table_dim' provided. Must be 1, 2, or 3.");
  if (debug) LogDebug(dim == 1 ? "  Marshalling 1D Lookup Table." : dim == 2 ? "  Marshalling 2D Lookup Table." : "  Marshalling 3D Lookup Table.");

  // Every key the dimensionality needs is fetched, so the message names the last one missing.
  PyRef rows = RequiredArray(dictionary, DictKeys::row_labels, error_message);
  PyRef cols = dim >= 2 ? RequiredArray(dictionary, DictKeys::col_labels, error_message) : PyRef();
  PyRef layers = dim == 3 ? RequiredArray(dictionary, DictKeys::layer_labels, error_message) : PyRef();
  PyRef data = RequiredArray(dictionary, DictKeys::data, error_message);
  if (!rows || (dim >= 2 && !cols) || (dim == 3 && !layers) || !data) return false;

  const npy_intp r = Size(rows);
  const npy_intp c = dim >= 2 ? Size(cols) : 0;
  const npy_intp l = dim == 3 ? Size(layers) : 0;
  const npy_intp m = Size(data);
  if (debug && dim == 3) LogDebug("  3D Table dimensions: ", r, " rows, ", c, " cols, ", l, " layers");
  // The labels say how many values GoldSim reads; any other number of values is a mistake in
  // the table, whichever way it goes.
  std::int64_t values = r;
  if ((dim >= 2 && !CheckedMul(values, c, values)) || (dim == 3 && !CheckedMul(values, l, values))) values = -1;
  if (values < 0 || m != values) {
    error_message = "Error: Lookup table 'data' holds " + std::to_string(m) + " values, but the " +
                    std::to_string(dim) + "-D table's labels need " +
                    (values < 0 ? std::string("more than can be addressed") : std::to_string(values)) + ".";
    return false;
  }
  if (!CheckDataShape(data, static_cast<int>(dim), {r, c, l}, error_message)) return false;
  const std::int64_t needed = 1 + dim + r + c + l + values;
  if (needed > argument.reserved) {
    error_message = BlockTooLargeMessage(argument, needed);
    return false;
  }

  // Written through a local pointer: `cursor` itself lives in memory, and each copy would make
  // the compiler store it back and load it again.
  double* out = cursor;
  *out++ = static_cast<double>(dim);
  *out++ = static_cast<double>(r);
  if (dim >= 2) *out++ = static_cast<double>(c);
  if (dim == 3) *out++ = static_cast<double>(l);
  out = Append(out, rows, r);
  if (dim >= 2) out = Append(out, cols, c);
  if (dim == 3) out = Append(out, layers, l);
  if (dim < 3) {
    cursor = Append(out, data, values);
    return true;
  }
  // The script gives (R, C, L) with the layer fastest; GoldSim wants L row-major R x C tables.
  const double* source = Data(data);
  std::uint64_t non_finite = 0;
  for (npy_intp layer = 0; layer < l; ++layer) {
    for (npy_intp row = 0; row < r; ++row) {
      const double* in = source + row * c * l + layer;
      for (npy_intp col = 0; col < c; ++col) {
        const double value = in[col * l];
        *out++ = value;
        non_finite |= FiniteCopy::NonFiniteBits(value);
      }
    }
  }
  FiniteCopy::Note(non_finite);
  cursor = out;
  return true;
}

}  // namespace LookupTableManager
