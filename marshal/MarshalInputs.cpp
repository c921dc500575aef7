#include "MarshalInputs.h"

#include "Logger.h"
#include "NumpyApi.h"
#include "PyRef.h"
#include "PythonError.h"
#include "TimeSeriesManager.h"

static_assert(sizeof(npy_intp) == sizeof(std::int64_t), "array shapes are kept as 64-bit extents");

namespace PythonManager {

PyObject* MarshalInputs(const std::vector<InputSpec>& arguments, double* input_array) {
  LogDebug("Preparing ", arguments.size(), " input argument(s) for Python.");
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  if (!tuple) {
    LogError("Could not create the argument tuple: ", TakePythonErrorText());
    return nullptr;
  }
  double* cursor = input_array;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const InputSpec& argument = arguments[i];
    LogDebug("  Input #", i, ": Type='", argument.type, "'");
    PyObject* item = nullptr;
    switch (argument.kind) {
      case InputKind::TimeSeries:
        item = TimeSeriesManager::MarshalToPython(cursor);
        break;
      case InputKind::Scalar:
        item = PyFloat_FromDouble(*cursor);
        cursor += 1;
        break;
      case InputKind::Array:
        // A writeable view of GoldSim's memory, no copy.
        item = PyArray_SimpleNewFromData(static_cast<int>(argument.shape.size()),
                                         reinterpret_cast<npy_intp*>(const_cast<std::int64_t*>(argument.shape.data())),
                                         NPY_DOUBLE, cursor);
        cursor += argument.count;
        break;
    }
    if (!item) {
      LogError("Input #", i, " ('", argument.type, "') could not be passed to Python: ", TakePythonErrorText());
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple.release();
}

}  // namespace PythonManager
