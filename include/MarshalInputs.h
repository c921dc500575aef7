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
// once per call. Below DEBUG a run of scalars is made in one tight loop.
template <bool kDebug>
TARN_ALWAYS_INLINE bool Marshal(const ArgumentPlan& plan, double* input_array, CallArguments& arguments) {
  const std::vector<InputSpec>& inputs = plan.inputs;
  double* cursor = input_array;
  if constexpr (kDebug) {
    LogDebug("Preparing ", inputs.size(), " input argument(s) for Python.");
    for (const InputSpec& argument : inputs) {
      LogDebug("  Input #", argument.index, ": Type='", argument.type, "'");
      PyObject* item = argument.kind == InputKind::Scalar ? PyFloat_FromDouble(*cursor++)
                                                           : ViewToPython(argument, cursor, arguments);
      if (!item) return Refuse(argument);
      arguments.Append(item);
    }
    return true;
  }
  for (const InputRun& run : plan.input_runs) {
    if (run.kind == InputKind::Scalar) {
      // Read once: the compiler cannot know that making a float leaves the plan alone.
      const std::size_t count = run.count;
      const double* const end = cursor + count;
      PyObject** items = arguments.Next();
      const double* value = cursor;
      do {  // a run holds one entry at least
        PyObject* item = PyFloat_FromDouble(*value);
        if (!item) {
          const auto made = static_cast<std::size_t>(value - cursor);
          arguments.Commit(made);
          return Refuse(inputs[run.first + made]);
        }
        *items++ = item;
      } while (++value != end);
      arguments.Commit(count);
      cursor += count;
      continue;
    }
    const InputSpec& argument = inputs[run.first];
    PyObject* item = ViewToPython(argument, cursor, arguments);
    if (!item) return Refuse(argument);
    arguments.Append(item);
  }
  return true;
}

}  // namespace marshal_detail

// Makes the script function's arguments from GoldSim's input array. False, with the reason
// logged, when one cannot be made. `traced`: INFO lines are written (DEBUG ones are then tested).
TARN_ALWAYS_INLINE bool MarshalInputs(const ArgumentPlan& plan, double* input_array, CallArguments& arguments, bool traced) {
  return traced && Logger::Enabled(LOG_DEBUG) ? marshal_detail::Marshal<true>(plan, input_array, arguments)
                                              : marshal_detail::Marshal<false>(plan, input_array, arguments);
}

}  // namespace PythonManager
