#include "MarshalOutputs.h"

#include <cstring>
#include <string_view>

#include "PythonError.h"

namespace {

// The message for a single value returned where the entry describes `count` values.
std::string NotAnArrayMessage(PyObject* item, const OutputSpec& argument) {
  return "Error: " + DescribeOutput(argument) + " needs " + std::to_string(argument.count) +
         " values, but the function returned " + DescribePythonValue(item) + "; return a NumPy array of " +
         std::to_string(argument.count) + " values.";
}

// The message for a result that is not a tuple: what came back, and the tuple to return instead.
std::string NotATupleMessage(PyObject* result) {
  std::string message = "Error: Python call failed or did not return a tuple.";
  if (result == Py_None) {
    return message + " The function returned None; a return statement may be missing (return a tuple with one "
                     "item per output).";
  }
  message += " The function returned " + DescribePythonValue(result) + "; return a tuple";
  // The suggestion quotes the value, so only when it is short enough to be quoted whole.
  constexpr std::size_t kQuotable = 40;
  PyRef items(PyList_Check(result) ? PyList_AsTuple(result) : nullptr);
  PyRef repr(PyObject_Repr(items ? items.get() : result));
  const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
  if (!text) PyErr_Clear();
  if (text && std::strlen(text) <= kQuotable && !std::strchr(text, '\n')) {
    message += " such as ";
    if (!items) message += '(';
    message += text;
    if (!items) message += ",)";
  } else {
    message += " with one item per output";
  }
  return message;
}

}  // namespace

namespace PythonManager::marshal_detail {

// A scalar or array output: an array contributes its first `count` values in C order; any
// other item, one double through the float conversion, when the entry describes one value.
// (A float for one value is written inline by the output loop before this is called.)
bool WriteValue(PyObject* item, const OutputSpec& argument, double*& cursor, std::string& error_message) {
  if (PyArray_Check(item) && (argument.count == 1 || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item)) > 0)) {
    PyRef array = NumpyApi::AsCDoubleArray(item);
    if (!array) {
      error_message = "Error: " + DescribeOutput(argument) + " returned an array that cannot be read as float64: " +
                      TakePythonErrorText();
      return false;
    }
    auto* data = reinterpret_cast<PyArrayObject*>(array.get());
    npy_intp size = NumpyApi::Size(data);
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
  // One double would leave the rest of the block unwritten and every later output early.
  if (argument.count != 1) {
    error_message = NotAnArrayMessage(item, argument);
    return false;
  }
  double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) {
    error_message = "Error: " + DescribeOutput(argument) + " returned a value that is not a number: " + TakePythonErrorText();
    return false;
  }
  *cursor++ = value;
  return true;
}

// A manager's message that does not say which output it is about is given the output's name.
void NameOutputIn(std::string& message, const OutputSpec& argument) {
  const std::string output = DescribeOutput(argument);
  if (message.find(output) != std::string::npos) return;
  constexpr std::string_view kError = "Error: ";
  std::string_view reason(message);
  if (reason.starts_with(kError)) reason.remove_prefix(kError.size());
  message = std::string(kError) + output + ": " + std::string(reason);
}

bool RefuseResult(PyObject* result, std::string& error_message) {
  error_message = NotATupleMessage(result);
  LogError(error_message);
  return false;
}

bool RefuseCount(std::size_t count, std::size_t outputs, std::string& error_message) {
  error_message = "Error: The Python function returned " + std::to_string(count) + " results, but the configuration has " +
                  std::to_string(outputs) + " outputs.";
  LogError(error_message);
  return false;
}

}  // namespace PythonManager::marshal_detail
