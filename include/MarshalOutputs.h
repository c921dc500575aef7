// The script function's result tuple to GoldSim's output array.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ArgumentPlan.h"
#include "FiniteCopy.h"
#include "Logger.h"
#include "LookupTableManager.h"
#include "NumpyApi.h"
#include "Platform.h"
#include "PyRef.h"
#include "TimeSeriesManager.h"

namespace PythonManager {

namespace marshal_detail {

// A scalar or array output in general: any float-convertible value or array-like. False with
// error_message set when it cannot be written.
bool WriteValue(PyObject* item, const OutputSpec& argument, double*& cursor, std::string& error_message);
// An output of the call just written holds a NaN or an infinity in [begin, end): named in the log
// once per run, or the call's failure when "non_finite_outputs" is "fail". False when it fails.
bool ReportNonFinite(const ArgumentPlan& plan, const OutputSpec& argument, const double* begin, const double* end,
                     std::string& error_message);
// The same for a run of single values, one per output from `first` on.
bool ReportNonFiniteRun(const ArgumentPlan& plan, std::size_t first, const double* begin, const double* end,
                        std::string& error_message);
// An array whose shape is the output's "dimensions" once the axes of length 1 are dropped from
// both, so that its values in C order are the output's in GoldSim's order.
TARN_ALWAYS_INLINE bool SameShapeApartFromOnes(PyArrayObject* array, const std::vector<std::int64_t>& shape) {
  const npy_intp* dims = PyArray_DIMS(array);
  const int ndim = PyArray_NDIM(array);
  std::size_t j = 0;
  for (int d = 0; d < ndim; ++d) {
    if (dims[d] == 1) continue;
    while (j < shape.size() && shape[j] == 1) ++j;
    if (j == shape.size() || shape[j] != dims[d]) return false;
    ++j;
  }
  while (j < shape.size() && shape[j] == 1) ++j;
  return j == shape.size();
}
// An array the output takes as it is: exactly its count of values, flat or in its shape.
TARN_ALWAYS_INLINE bool FitsOutput(PyArrayObject* array, std::int32_t count, const OutputSpec& argument) {
  return NumpyApi::Size(array) == count && (PyArray_NDIM(array) <= 1 || SameShapeApartFromOnes(array, argument.shape));
}
// Gives a manager's message that does not say which output it is about the output's name.
void NameOutputIn(std::string& message, const OutputSpec& argument);
// A result that is not a tuple, and a tuple of another length than the outputs: the message
// logged and in error_message; false.
bool RefuseResult(PyObject* result, std::string& error_message);
bool RefuseCount(std::size_t count, std::size_t outputs, std::string& error_message);

// Writes one output from the result's item; false with error_message naming the output. `kind`
// and `count` are the entry's own, passed from the compact plan so that the common cases read
// nothing else of it. `finite` is cleared when a value written is a NaN or an infinity.
TARN_ALWAYS_INLINE bool WriteOutput(PyObject* item, OutputKind kind, std::int32_t count, const OutputSpec& argument,
                                    double*& cursor, std::string& error_message, bool& plain, bool& finite) {
  bool written = false;
  switch (kind) {
    case OutputKind::Value:
      // The common cases first: a float for one value, a float64 array that needs no conversion.
      if (count == 1 && PyFloat_CheckExact(item)) {
        const double value = PyFloat_AS_DOUBLE(item);
        *cursor++ = value;
        if (FiniteCopy::NonFiniteBits(value)) finite = false;
        return true;
      }
      if (NumpyApi::IsReadyArray(item)) {
        auto* array = reinterpret_cast<PyArrayObject*>(item);
        if (FitsOutput(array, count, argument)) {
          const auto n = static_cast<std::size_t>(count);
          if (!FiniteCopy::CopyChecked(cursor, static_cast<const double*>(PyArray_DATA(array)), n)) finite = false;
          cursor += count;
          return true;
        }
      }
      plain = false;
      written = WriteValue(item, argument, cursor, error_message);
      break;
    case OutputKind::TimeSeries:
      plain = false;
      written = TimeSeriesManager::MarshalToGoldSim(item, argument, cursor, error_message);
      break;
    case OutputKind::Table:
      plain = false;
      written = LookupTableManager::MarshalToGoldSim(item, argument, cursor, error_message);
      break;
  }
  // The writers of the cases above note what they copied (FiniteCopy).
  if (FiniteCopy::TakeNonFinite()) finite = false;
  if (!written) {
    NameOutputIn(error_message, argument);
    return false;
  }
  return true;
}

// Writes every output from the result tuple, which holds one item per output: the per-call
// loop, inline in the cycle. kDebug writes a line per output; the level is tested once per call.
// Below DEBUG a run of single values takes floats in one tight loop.
template <bool kDebug>
TARN_ALWAYS_INLINE bool WriteOutputs(PyObject* result, const ArgumentPlan& plan, double* output_array,
                                     std::string& error_message, bool& plain) {
  const std::vector<OutputSpec>& outputs = plan.outputs;
  PyObject* const* items = reinterpret_cast<PyTupleObject*>(result)->ob_item;
  double* cursor = output_array;
  if constexpr (kDebug) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const OutputSpec& argument = outputs[i];
      LogDebug("  Output #", i, ": Type='", argument.type, "'");
      double* const start = cursor;
      bool finite = true;
      if (!WriteOutput(items[i], argument.kind, argument.count, argument, cursor, error_message, plain, finite)) return false;
      if (!finite && !ReportNonFinite(plan, argument, start, cursor, error_message)) return false;
    }
    return true;
  }
  for (const OutputRun& run : plan.output_runs) {
    if (!run.single_values) {
      const OutputSpec& argument = outputs[run.first];
      double* const start = cursor;
      bool finite = true;
      if (!WriteOutput(items[run.first], run.kind, run.doubles, argument, cursor, error_message, plain, finite)) {
        return false;
      }
      if (!finite && !ReportNonFinite(plan, argument, start, cursor, error_message)) return false;
      continue;
    }
    std::size_t i = run.first;
    const std::size_t end = i + run.count;
    std::uint64_t non_finite = 0;
    do {  // a run holds one entry at least
      PyObject* item = items[i];
      if (PyFloat_CheckExact(item)) {
        const double value = PyFloat_AS_DOUBLE(item);
        *cursor++ = value;
        non_finite |= FiniteCopy::NonFiniteBits(value);
      } else {
        bool finite = true;
        if (!WriteOutput(item, OutputKind::Value, 1, outputs[i], cursor, error_message, plain, finite)) return false;
        non_finite |= !finite;
      }
    } while (++i < end);
    // Each single value took one double, so the run began run.count doubles back.
    if (non_finite && !ReportNonFiniteRun(plan, run.first, cursor - run.count, cursor, error_message)) return false;
  }
  return true;
}

}  // namespace marshal_detail

// Writes the script's result tuple into GoldSim's output array. `result` is what the script
// function returned (never empty); it is released before the function returns. `traced`: INFO
// lines are written (DEBUG ones are then tested). `plain` stays true when every output was a float
// or an array written as it is, with no call into Python that could leave an error pending.
TARN_ALWAYS_INLINE bool MarshalOutputs(PyRef result, const ArgumentPlan& plan, double* output_array,
                                       std::string& error_message, bool traced, bool& plain) {
  if (!PyTuple_Check(result.get())) return marshal_detail::RefuseResult(result.get(), error_message);
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(result.get()));
  const bool debug = traced && Logger::Enabled(LOG_DEBUG);
  if (debug) LogDebug("Python call successful. Processing ", count, " result(s).");
  // Every output is read by GoldSim at its own position: a missing one would leave the previous
  // step's values there, and an extra one has no place.
  if (count != plan.outputs.size()) return marshal_detail::RefuseCount(count, plan.outputs.size(), error_message);
  return debug ? marshal_detail::WriteOutputs<true>(result.get(), plan, output_array, error_message, plain)
               : marshal_detail::WriteOutputs<false>(result.get(), plan, output_array, error_message, plain);
}

}  // namespace PythonManager
