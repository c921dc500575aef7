// GoldSim's input array to the script function's arguments.
#pragma once

#include <Python.h>

#include <vector>

#include "ArgumentPlan.h"
#include "Logger.h"
#include "Platform.h"
#include "PyRef.h"

namespace PythonManager {

// The script function's arguments for one call: one new reference per input, laid out for
// PyObject_Vectorcall, and kept alongside them the arrays inside the time-series dictionaries
// (two per time series), to tell after the call whether the script kept a view of GoldSim's
// memory.
struct CallArguments : PyRefArray {
  explicit CallArguments(const ArgumentPlan& plan) : PyRefArray(plan.inputs.size(), 2 * plan.timeseries_inputs) {}
};

namespace marshal_detail {

// An array or time-series input's Python object, with the cursor moved past its doubles; null
// with the Python error pending when it cannot be made.
PyObject* ViewToPython(const InputSpec& argument, double*& cursor, PyRefArray& arguments);

// Logs why an input could not be made; false.
bool Refuse(const InputSpec& argument);

// The per-call loop, inline in the cycle. kDebug writes a line per input; the level is tested
// once per call.
template <bool kDebug>
TARN_ALWAYS_INLINE bool Marshal(const std::vector<InputSpec>& inputs, double* input_array, CallArguments& arguments) {
  if (kDebug) LogDebug("Preparing ", inputs.size(), " input argument(s) for Python.");
  double* cursor = input_array;
  for (const InputSpec& argument : inputs) {
    if (kDebug) LogDebug("  Input #", argument.index, ": Type='", argument.type, "'");
    PyObject* item = argument.kind == InputKind::Scalar ? PyFloat_FromDouble(*cursor++)
                                                         : ViewToPython(argument, cursor, arguments);
    if (!item) return Refuse(argument);
    arguments.Append(item);
  }
  return true;
}

}  // namespace marshal_detail

// Makes the script function's arguments from GoldSim's input array. False, with the reason
// logged, when one cannot be made. `traced`: INFO lines are written (DEBUG ones are then tested).
TARN_ALWAYS_INLINE bool MarshalInputs(const std::vector<InputSpec>& inputs, double* input_array, CallArguments& arguments,
                          bool traced) {
  return traced && Logger::Enabled(LOG_DEBUG) ? marshal_detail::Marshal<true>(inputs, input_array, arguments)
                                              : marshal_detail::Marshal<false>(inputs, input_array, arguments);
}

}  // namespace PythonManager
