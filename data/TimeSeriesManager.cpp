/*
 * Carries time series between a flat block of doubles and Python dictionaries, in both directions.
 * A block is eight header doubles, then the timestamps, then the data values with time varying
 * fastest. Towards Python, the arrays are views of the block itself, not copies, so
 * IsStillReferenced lets the caller find out whether the script kept hold of them. Towards
 * GoldSim, the dictionary is converted and checked for shape and size before its values are copied
 * in. Both directions move the cursor past the block only on success, so the next argument starts
 * right after it.
 */
#include "TimeSeriesManager.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CheckedMath.h"
#include "DictKeys.h"
#include "FiniteCopy.h"
#include "Logger.h"
#include "NumpyApi.h"
#include "Platform.h"
#include "PyRef.h"
#include "PythonError.h"

namespace TimeSeriesManager {

namespace {

// Both directions use this text: MarshalToPython only logs it, MarshalToGoldSim also hands it back
// in error_message.
constexpr const char* kNumpyError = "Error: Could not initialize NumPy C-API in TimeSeriesManager.";

// A header count as a 32-bit integer for the log, whatever the double holds.
std::int32_t LoggedCount(double value) {
  // A value that does not fit is logged as 0, so writing the log never stops the marshalling;
  // ReadCount is what turns a bad count into an error.
  std::int32_t count = 0;
  return TruncateToInt32(value, count) ? count : 0;
}

// Reports failure as a pending Python ValueError, not as a message string, because MarshalToPython
// signals its errors by returning null with an exception set.
bool ReadCount(double value, const char* field, std::int32_t& count) {
  if (TruncateToInt32(value, count)) return true;
  // The temporary float object lives until the end of this full expression, which is long enough
  // for %R to print it.
  PyErr_Format(PyExc_ValueError, "the time-series header's %s (%R) is not a 32-bit count", field,
               PyRef(PyFloat_FromDouble(value)).get());
  return false;
}

TARN_NOINLINE PyRef ConvertToDoubleArray(PyObject* value, const char* key, std::string& error_message) {
  PyRef array = NumpyApi::AsCDoubleArray(value);
  if (!array) {
    // Taking the text here moves the pending Python error into the message, since callers on this
    // path look at error_message.
    error_message = std::string("Error: Time series '") + key + "' cannot be read as a float64 array: " +
                    TakePythonErrorText();
  }
  return array;
}

// The value as a float64 C-ordered array, or null with error_message naming the key. One that
// already is such an array comes back as it is; the reference holds the value while it is
// converted (which can run the script's code).
inline PyRef AsDoubleArray(PyRef value, const char* key, std::string& error_message) {
  if (NumpyApi::IsReadyArray(value.get())) return value;
  return ConvertToDoubleArray(value.get(), key, error_message);
}

TARN_NOINLINE bool ConvertToDouble(PyObject* value, const char* key, double& out, std::string& error_message) {
  out = PyFloat_AsDouble(value);
  // -1.0 is both a legitimate result and the error marker of PyFloat_AsDouble, so only a pending
  // exception tells a failure from a real -1.
  if (out == -1.0 && PyErr_Occurred()) {
    error_message = std::string("Error: Time series '") + key + "' is not a number: " + TakePythonErrorText();
    return false;
  }
  return true;
}

inline bool AsDouble(PyObject* value, const char* key, double& out, std::string& error_message) {
  // Exact floats are read directly and cannot fail. Integers, float subclasses and objects with
  // __float__ take the slower call, which can run the script's code.
  if (PyFloat_CheckExact(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  return ConvertToDouble(value, key, out, error_message);
}

// The message for a "data" of another shape than the output's extents followed by T.
std::string ShapeMismatchMessage(const OutputSpec& argument, const npy_intp* dims, int ndim, npy_intp points) {
  const std::vector<std::int64_t>& leading = argument.series_shape;
  std::vector<npy_intp> expected(leading.begin(), leading.end());
  expected.push_back(points);
  const std::size_t axes = expected.size();
  // With dimensions [3] and 5 timestamps the expected shape is (3, 5), so data of shape (5, 3)
  // earns the "(transposed?)" hint. The axis counts must agree before dims is indexed, and a
  // single axis reads the same both ways, so it gets no hint.
  bool reversed = static_cast<std::size_t>(ndim) == axes && axes > 1;
  for (std::size_t d = 0; reversed && d < axes; ++d) reversed = dims[d] == expected[axes - 1 - d];
  std::string dimensions = "[";
  for (std::size_t d = 0; d < leading.size(); ++d) dimensions += (d ? ", " : "") + std::to_string(leading[d]);
  return "Error: " + DescribeOutput(argument) + " returned \"data\" of shape " +
         NumpyApi::ShapeText(dims, static_cast<std::size_t>(ndim)) + ", but its " + std::to_string(points) +
         " \"timestamps\" and \"dimensions\" " + dimensions + "] need " + NumpyApi::ShapeText(expected.data(), axes) +
         (reversed ? " (transposed?)." : ".");
}

// "data" must be shaped (the output's extents..., T), T being the number of time points: any
// other shape would put values at other positions than GoldSim reads them from.
bool HasSeriesShape(const OutputSpec& argument, const npy_intp* dims, int ndim, npy_intp points) {
  const std::vector<std::int64_t>& leading = argument.series_shape;
  // The axis count is tested first: once it matches, ndim is at least 1 and dims[ndim - 1] is a
  // valid index. A scalar series has no leading extents, so its data must have the shape (T).
  if (static_cast<std::size_t>(ndim) != leading.size() + 1 || dims[ndim - 1] != points) return false;
  for (std::size_t d = 0; d < leading.size(); ++d) {
    if (dims[d] != leading[d]) return false;
  }
  return true;
}

}  // namespace

// Returns the dictionary, or null with a Python exception set, or None when NumPy cannot be
// loaded. On success, and in the None case, exactly two entries are added to arguments, timestamps
// first and data second; a null return adds none. The arrays point into the block, so it must stay
// allocated for as long as they are used.
PyRef MarshalToPython(double*& cursor, PyRefArray& arguments) {
  if (!NumpyApi::Ensure()) {
    LogError(kNumpyError);
    ReportPythonException();
    // Two null entries keep the count the same as on success; IsStillReferenced recognises them
    // and answers false.
    arguments.Keep(nullptr);
    arguments.Keep(nullptr);
    return PyRef::Borrow(Py_None);
  }
  double* block = cursor;
  if (Logger::Enabled(LOG_INFO)) {
    Logger::Write(LOG_INFO, "--- TimeSeriesManager: Marshalling GoldSim Time Series to Python ---");
    LogDebug("  TS Metadata: ts_id = ", Fixed{block[0]});
    LogDebug("  TS Metadata: format_version = ", Fixed{block[1]});
    LogDebug("  TS Metadata: time_basis = ", Fixed{block[2]});
    LogDebug("  TS Metadata: data_type = ", Fixed{block[3]});
    LogDebug("  TS Metadata: num_rows = ", LoggedCount(block[4]));
    LogDebug("  TS Metadata: num_cols = ", LoggedCount(block[5]));
    LogDebug("  TS Metadata: num_series = ", LoggedCount(block[6]));
    LogDebug("  TS Metadata: num_time_points = ", LoggedCount(block[7]));
  }

  std::int32_t rows = 0, cols = 0, points = 0;
  if (!ReadCount(block[4], "num_rows", rows) || !ReadCount(block[5], "num_cols", cols) ||
      !ReadCount(block[7], "num_time_points", points)) {
    return PyRef();
  }
  // Negative row and column counts mean an absent dimension, but a negative number of time points
  // has no such meaning and is refused. Zero points pass and give empty arrays.
  if (points < 0) {
    PyErr_Format(PyExc_ValueError, "the time-series header's num_time_points is negative (%d)", points);
    return PyRef();
  }

  // Shape (T), (R, T), (C, T) or (R, C, T): absent dimensions (0 or negative) left out.
  npy_intp shape[3];
  int ndim = 0;
  // An absent dimension counts as a factor of 1 in the product but adds no axis. With 2 rows, 3
  // columns and 4 points the shape is (2, 3, 4) and values is 24; with 2 rows and no columns they
  // are (2, 4) and 8.
  std::int64_t values = points;
  if (rows > 0) shape[ndim++] = rows;
  if (cols > 0) shape[ndim++] = cols;
  shape[ndim++] = points;
  // Three 32-bit counts can multiply to more than 64 bits hold, and the product later moves the
  // cursor, so each step is checked.
  if (!CheckedMul(values, std::max<std::int64_t>(rows, 1), values) ||
      !CheckedMul(values, std::max<std::int64_t>(cols, 1), values)) {
    PyErr_SetString(PyExc_ValueError, "the time series holds more values than can be addressed");
    return PyRef();
  }

  npy_intp time_points = points;
  // NumPy does not own or free memory passed in this way, and a script that assigns to the array
  // writes into the block. With 4 points, the timestamps fill doubles 8 to 11 and the data starts
  // at 12.
  PyRef timestamps(PyArray_SimpleNewFromData(1, &time_points, NPY_DOUBLE, block + 8));
  if (!timestamps) return PyRef();
  PyRef data(PyArray_SimpleNewFromData(ndim, shape, NPY_DOUBLE, block + 8 + points));
  if (!data) return PyRef();
  PyRef time_basis(PyFloat_FromDouble(block[2]));
  PyRef data_type(PyFloat_FromDouble(block[3]));
  PyRef dictionary(PyDict_New());
  if (!time_basis || !data_type || !dictionary ||
      PyDict_SetItem(dictionary.get(), DictKeys::time_basis.object, time_basis.get()) < 0 ||
      PyDict_SetItem(dictionary.get(), DictKeys::data_type.object, data_type.get()) < 0 ||
      PyDict_SetItem(dictionary.get(), DictKeys::timestamps.object, timestamps.get()) < 0 ||
      PyDict_SetItem(dictionary.get(), DictKeys::data.object, data.get()) < 0) {
    return PyRef();
  }
  // Moved only now that nothing can fail any more. With the counts 2, 3 and 4 the block is 8 + 4 +
  // 24 = 36 doubles long.
  cursor = block + 8 + points + values;
  // PyDict_SetItem took its own reference to each array, and release passes ours to arguments.
  // Each array so ends with two holders, the number IsStillReferenced compares against.
  arguments.Keep(timestamps.release());
  arguments.Keep(data.release());
  LogDebug("  TS Marshalling: Successfully created Python dictionary.");
  return dictionary;
}

// The counts mean something only while the caller holds one reference to the dictionary and one to
// each array, as MarshalToPython leaves them. A script that stores the timestamps elsewhere raises
// their count from 2 to 3. A NumPy slice refers to the array it was cut from, so keeping data[1:]
// is noticed too.
bool IsStillReferenced(PyObject* dictionary, PyObject* timestamps, PyObject* data) {
  if (!timestamps || !data) return false;  // None: NumPy was unavailable
  // Each array is held by the dictionary (unless the script took it out) and by the caller;
  // anything more was taken by the script.
  return Py_REFCNT(dictionary) > 1 || Py_REFCNT(timestamps) > 2 || Py_REFCNT(data) > 2;
}

// On failure it returns false with error_message set and leaves cursor where it was. The reserved
// size of the argument is counted in doubles, header included.
bool MarshalToGoldSim(PyObject* dictionary, const OutputSpec& argument, double*& cursor, std::string& error_message) {
  const bool debug = Logger::Enabled(LOG_DEBUG);
  if (Logger::Enabled(LOG_INFO)) Logger::Write(LOG_INFO, "--- TimeSeriesManager: Marshalling Python Time Series to GoldSim ---");
  if (!NumpyApi::Ensure()) {
    error_message = kNumpyError;
    LogError(error_message);
    ReportPythonException();
    return false;
  }
  if (!PyDict_Check(dictionary)) {
    error_message = "Error: Python script was expected to return a dictionary for a Time Series output.";
    return false;
  }
  // Strong references: converting one value can run the script's code (__array__, __float__),
  // which may replace the dictionary's other values and so free them.
  PyRef timestamps_value = PyRef::Borrow(LookupKey(dictionary, DictKeys::timestamps));
  PyRef data_value = PyRef::Borrow(LookupKey(dictionary, DictKeys::data));
  PyRef time_basis_value = PyRef::Borrow(LookupKey(dictionary, DictKeys::time_basis));
  PyRef data_type_value = PyRef::Borrow(LookupKey(dictionary, DictKeys::data_type));
  if (!timestamps_value || !data_value || !time_basis_value || !data_type_value) {
    // Every absent key is collected, so one message names them all, for example "it has no 'data',
    // 'time_basis'".
    std::string missing;
    const std::pair<const PyRef*, const char*> keys[] = {
        {&timestamps_value, "timestamps"}, {&data_value, "data"}, {&time_basis_value, "time_basis"}, {&data_type_value, "data_type"}};
    for (const auto& [value, name] : keys) {
      if (!*value) missing += (missing.empty() ? "'" : ", '") + std::string(name) + "'";
    }
    error_message =
        "Error: Python dictionary for Time Series is missing required keys ('timestamps', 'data', 'time_basis', "
        "'data_type'): it has no " + missing + ".";
    return false;
  }
  PyRef timestamps = AsDoubleArray(std::move(timestamps_value), "timestamps", error_message);
  if (!timestamps) return false;
  PyRef data = AsDoubleArray(std::move(data_value), "data", error_message);
  if (!data) return false;
  // These are plain pointers into objects that timestamps and data own, so those two must stay
  // alive until the copying is done.
  auto* timestamps_array = reinterpret_cast<PyArrayObject*>(timestamps.get());
  auto* data_array = reinterpret_cast<PyArrayObject*>(data.get());

  int ndim = PyArray_NDIM(data_array);
  const npy_intp* dims = PyArray_DIMS(data_array);
  if (debug) {
    LogDebug("  Python->GoldSim: Array ndim = ", ndim);
    std::string shape = "(";
    for (int d = 0; d < ndim; ++d) shape += (d ? ", " : "") + std::to_string(dims[d]);
    LogDebug("  Python->GoldSim: Array shape = ", shape, ")");
  }
  // Zero stands for an absent dimension, as MarshalToPython reads it. A two-axis array always
  // records its first extent as rows and leaves cols at 0.
  double rows = 0.0, cols = 0.0;
  switch (ndim) {
    case 1:
      if (debug) LogDebug("  Python->GoldSim: Scalar time series, num_rows = 0, num_cols = 0");
      break;
    case 2:
      rows = static_cast<double>(dims[0]);
      if (debug) LogDebug("  Python->GoldSim: Vector time series, num_rows = ", Fixed{rows});
      break;
    case 3:
      rows = static_cast<double>(dims[0]);
      cols = static_cast<double>(dims[1]);
      if (debug) LogDebug("  Python->GoldSim: Matrix time series, num_rows = ", Fixed{rows}, ", num_cols = ", Fixed{cols});
      break;
    default:
      error_message = "Error: Unsupported array dimensions: " + std::to_string(ndim);
      return false;
  }
  // This is the total number of elements, so timestamps of shape (T, 1) count as T points.
  npy_intp points = NumpyApi::Size(timestamps_array);
  if (!HasSeriesShape(argument, dims, ndim, points)) {
    error_message = ShapeMismatchMessage(argument, dims, ndim, points);
    return false;
  }
  // Both numbers are converted before the first write, so a value that is not a number leaves the
  // block untouched.
  double time_basis = 0.0, data_type = 0.0;
  if (!AsDouble(time_basis_value.get(), "time_basis", time_basis, error_message) ||
      !AsDouble(data_type_value.get(), "data_type", data_type, error_message)) {
    return false;
  }
  if (debug) LogDebug("  Python->GoldSim: Writing header - ts_id=20.0, format=-3.0, time_basis=", Fixed{time_basis},
           ", data_type=", Fixed{data_type});
  if (debug) LogDebug("  Python->GoldSim: Writing header - num_rows=", Fixed{rows}, ", num_cols=", Fixed{cols}, ", num_series=1.0");

  npy_intp values = NumpyApi::Size(data_array);
  // With 4 timestamps and data of shape (2, 3, 4) this is 8 + 4 + 24 = 36. It must be compared
  // with the reserved space before any write, since the copies below do not check for room.
  std::int64_t needed = 8 + static_cast<std::int64_t>(points) + static_cast<std::int64_t>(values);
  if (needed > argument.reserved) {
    error_message = BlockTooLargeMessage(argument, needed);
    return false;
  }

  // Written through a local pointer, one double at a time: a header built on the stack and
  // copied out would be read back before its stores complete, and `cursor` itself lives in memory.
  double* out = cursor;
  // The fields follow the order in which MarshalToPython reads them, from block[0] to block[7]; a
  // change to one side needs the same change on the other.
  out[0] = 20.0;
  out[1] = -3.0;
  out[2] = time_basis;
  out[3] = data_type;
  out[4] = rows;
  out[5] = cols;
  out[6] = 1.0;
  if (debug) LogDebug("  Python->GoldSim: Writing ", points, " timestamps");
  out[7] = static_cast<double>(points);
  out += 8;
  const void* timestamp_data = PyArray_DATA(timestamps_array);
  if (!timestamp_data) {
    error_message = "Error: Timestamps array data pointer is null";
    return false;
  }
  // Copy returns the position just past what it wrote, which is where the data values have to
  // begin.
  out = FiniteCopy::Copy(out, static_cast<const double*>(timestamp_data), static_cast<std::size_t>(points));
  if (debug) LogDebug("  Python->GoldSim: Writing ", values, " data values");
  const void* values_data = PyArray_DATA(data_array);
  if (!values_data) {
    error_message = "Error: Data array data pointer is null";
    return false;
  }
  // The data is C-ordered with time as its last axis, so a straight copy lays out each element's
  // whole series in one run, and no reordering is needed.
  cursor = FiniteCopy::Copy(out, static_cast<const double*>(values_data), static_cast<std::size_t>(values));
  // The two header numbers did not go through Copy, so they are checked for NaN and infinity
  // separately.
  FiniteCopy::Note(FiniteCopy::NonFiniteBits(time_basis) | FiniteCopy::NonFiniteBits(data_type));
  if (debug) LogDebug("  Python->GoldSim: Successfully marshalled time series to GoldSim");
  return true;
}

}  // namespace TimeSeriesManager
