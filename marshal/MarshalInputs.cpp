#include "MarshalInputs.h"

#include "Logger.h"
#include "NumpyApi.h"
#include "PyRef.h"
#include "PythonError.h"
#include "TimeSeriesManager.h"

static_assert(sizeof(npy_intp) == sizeof(std::int64_t), "array shapes are kept as 64-bit extents");

namespace {

// The Python object of one input, with the cursor moved past its doubles; empty with the Python
// error pending when it cannot be made.
PyRef ToPython(const InputSpec& argument, double*& cursor) {
  switch (argument.kind) {
    case InputKind::TimeSeries:
      return TimeSeriesManager::MarshalToPython(cursor);
    case InputKind::Scalar:
      return PyRef(PyFloat_FromDouble(*cursor++));
    case InputKind::Array: {
      // A writeable view of GoldSim's memory, no copy.
      PyRef array(PyArray_SimpleNewFromData(static_cast<int>(argument.shape.size()),
                                            reinterpret_cast<npy_intp*>(const_cast<std::int64_t*>(argument.shape.data())),
                                            NPY_DOUBLE, cursor));
      cursor += argument.count;
      return array;
    }
  }
  return PyRef();
}

}  // namespace

namespace PythonManager {

PyRef MarshalInputs(const std::vector<InputSpec>& arguments, double* input_array) {
  LogDebug("Preparing ", arguments.size(), " input argument(s) for Python.");
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  if (!tuple) {
    LogError("Could not create the argument tuple: ", TakePythonErrorText());
    return tuple;
  }
  double* cursor = input_array;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const InputSpec& argument = arguments[i];
    LogDebug("  Input #", i, ": Type='", argument.type, "'");
    PyRef item = ToPython(argument, cursor);
    if (!item) {
      LogError(DescribeInput(argument), " could not be passed to Python: ", TakePythonErrorText());
      return PyRef();
    }
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());  // the tuple takes it over
  }
  return tuple;
}

}  // namespace PythonManager
