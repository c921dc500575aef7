/*
 * Makes the Python object for a time-series or array input from GoldSim's input block, and logs
 * why when that fails.
 */
#include "MarshalInputs.h"

#include "NumpyApi.h"
#include "PythonError.h"
#include "TimeSeriesManager.h"

static_assert(sizeof(npy_intp) == sizeof(std::int64_t), "array shapes are kept as 64-bit extents");

namespace PythonManager::marshal_detail {

PyObject* ViewToPython(const InputSpec& argument, double*& cursor, PyRefArray& arguments) {
  if (argument.kind == InputKind::TimeSeries) return TimeSeriesManager::MarshalToPython(cursor, arguments).release();
  // A writeable view of GoldSim's memory, no copy.
  PyObject* array = PyArray_SimpleNewFromData(static_cast<int>(argument.shape.size()),
                                              reinterpret_cast<npy_intp*>(const_cast<std::int64_t*>(argument.shape.data())),
                                              NPY_DOUBLE, cursor);
  // The cursor moves on even when the array came back null; the null is returned with NumPy's
  // Python error still pending.
  cursor += argument.count;
  return array;
}

// Call it while the Python error is pending: taking the text also clears it.
bool Refuse(const InputSpec& argument) {
  LogError(DescribeInput(argument), " could not be passed to Python: ", TakePythonErrorText());
  return false;
}

}  // namespace PythonManager::marshal_detail
