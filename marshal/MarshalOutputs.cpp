#include "MarshalOutputs.h"

#include <cstring>

#include "Logger.h"
#include "LookupTableManager.h"
#include "NumpyApi.h"
#include "PyRef.h"
#include "PythonError.h"
#include "TimeSeriesManager.h"

namespace {

// A scalar or array output: an array contributes its first `count` values in C order,
// anything else one double through the float conversion.
bool WriteValue(PyObject* item, const OutputSpec& argument, double*& cursor, std::string& error_message) {
  if (PyFloat_CheckExact(item) && argument.reserved >= 1) {
    *cursor++ = PyFloat_AS_DOUBLE(item);
    return true;
  }
  if (PyArray_Check(item)) {
    PyRef array = NumpyApi::AsCDoubleArray(item);
    if (!array) {
      error_message = "Error: " + DescribeOutput(argument) + " returned an array that cannot be read as float64: " +
                      TakePythonErrorText();
      return false;
    }
    auto* data = reinterpret_cast<PyArrayObject*>(array.get());
    npy_intp size = PyArray_SIZE(data);
    if (size < argument.count) {
      error_message = "Error: " + DescribeOutput(argument) + " returned an array of " + std::to_string(size) +
                      " values, but its \"dimensions\" describe " + std::to_string(argument.count) + ".";
      return false;
    }
    std::memcpy(cursor, PyArray_DATA(data), static_cast<std::size_t>(argument.count) * sizeof(double));
    cursor += argument.count;
    return true;
  }
  if (argument.reserved < 1) {
    error_message = BlockTooLargeMessage(argument, 1);
    return false;
  }
  double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) {
    error_message = "Error: " + DescribeOutput(argument) + " returned a value that is not a number: " + TakePythonErrorText();
    if (PyList_Check(item) || PyTuple_Check(item)) error_message += " (return a NumPy array for an array output)";
    return false;
  }
  *cursor++ = value;
  return true;
}

}  // namespace

namespace PythonManager {

bool MarshalOutputs(PyRef result, const std::vector<OutputSpec>& arguments, double* output_array,
                    std::string& error_message) {
  if (!PyTuple_Check(result.get())) {
    error_message = "Error: Python call failed or did not return a tuple.";
    LogError(error_message);
    return false;
  }
  auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(result.get()));
  LogDebug("Python call successful. Processing ", count, " result(s).");
  if (count > arguments.size()) {
    error_message = "Error: The Python function returned " + std::to_string(count) + " results, but the configuration has " +
                    std::to_string(arguments.size()) + " outputs.";
    LogError(error_message);
    return false;
  }
  double* cursor = output_array;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GET_ITEM(result.get(), static_cast<Py_ssize_t>(i));
    const OutputSpec& argument = arguments[i];
    LogDebug("  Output #", i, ": Type='", argument.type, "'");
    bool written = false;
    switch (argument.kind) {
      case OutputKind::TimeSeries:
        written = TimeSeriesManager::MarshalToGoldSim(item, argument, cursor, error_message);
        break;
      case OutputKind::Table:
        written = LookupTableManager::MarshalToGoldSim(item, argument, cursor, error_message);
        break;
      case OutputKind::Value:
        written = WriteValue(item, argument, cursor, error_message);
        break;
    }
    if (!written) return false;
  }
  return true;
}

}  // namespace PythonManager
