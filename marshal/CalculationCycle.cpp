#include "CalculationCycle.h"

#include <Python.h>

#include "ArgumentPlan.h"
#include "InterpreterEntry.h"
#include "Logger.h"
#include "MarshalInputs.h"
#include "MarshalOutputs.h"
#include "NoDestructor.h"
#include "PyRef.h"
#include "PythonError.h"
#include "Platform.h"
#include "PythonState.h"
#include "RunRecord.h"
#include "TarnModule.h"
#include "TimeSeriesManager.h"

namespace PythonManager {

namespace {

// Array and time-series inputs view GoldSim's memory, which is only valid during the call. A
// script that keeps one (or a view derived from it) holds a reference beyond the argument tuple's;
// say so once per input, since what it reads later is whatever GoldSim has put there since.
void WarnAboutKeptViews(const std::vector<InputSpec>& inputs, PyObject* arguments) {
  static NoDestructor<std::vector<bool>> warned;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].kind == InputKind::Scalar) continue;
    PyObject* item = PyTuple_GET_ITEM(arguments, static_cast<Py_ssize_t>(i));
    bool kept = inputs[i].kind == InputKind::Array ? Py_REFCNT(item) > 1 : TimeSeriesManager::IsStillReferenced(item);
    if (!kept) continue;
    if (warned->size() <= i) warned->resize(i + 1, false);
    if ((*warned)[i]) continue;
    (*warned)[i] = true;
    LogWarning(DescribeInput(inputs[i]),
               " is still referenced after the call. It views GoldSim's input array, which is valid only during "
               "the call; keep a copy (numpy.array(x)) instead.");
  }
}

// The results' conversions (__float__, __array__, __index__) and the release of the result, the
// arguments and an exception's frames run the script's code too: a tarn.error there fails this
// call, caught or not, and is not left for the next one. A call that already failed through
// tarn.error keeps its first message.
void TakeLateSignal(std::optional<std::string>& pending, std::string& error_message) {
  if (!error_message.starts_with("Tarn Error: ")) {
    error_message = "Tarn Error: " + *pending;
    LogDebug("Python signaled fatal error while the results were written: ", error_message);
  }
  pending->clear();
}

// The script function raised an exception of its own. The traceback goes into the log; the
// message carries the exception's line, so that the line reported to GoldSim says what went wrong.
void ReportRaised(std::string& error_message) {
  std::string exception;
  ReportPythonException(&exception);
  error_message = "Python exception occurred (see log for details)";
  if (!exception.empty()) error_message += ": " + exception;
  LogError(error_message);
}

// The cycle proper, on the interpreter's thread with a function loaded.
void RunCycle(double* inputs, double* outputs, std::string& error_message) {
  const ArgumentPlan& plan = GetArgumentPlan();
  if (!plan.error.empty()) {
    error_message = plan.error;
    LogError(error_message);
    return;
  }
  PyRef arguments = MarshalInputs(plan.inputs, inputs);
  if (!arguments) {
    error_message = "Error: Failed to marshal inputs for Python.";
    LogError(error_message);
    return;
  }
  LogDebug("Calling Python function...");
  const std::uint64_t called = Platform::Ticks();
  PyRef result(PyObject_CallObject(script_function.get(), arguments.get()));
  CurrentRun().script_ticks += Platform::Ticks() - called;
  if (!result) arguments.reset();

  // A message stored by tarn.error fails the call, whether the script let the RuntimeError through
  // or caught it and returned; it is reported once.
  std::optional<std::string>& pending = TarnModule::PendingErrorMessage();
  if (pending && !pending->empty()) {
    error_message = "Tarn Error: " + *pending;
    if (result) {
      LogDebug("Python signaled fatal error: ", error_message);
    } else {
      LogDebug("Python signaled fatal error via tarn.error(): ", *pending);
      PyErr_Clear();  // the RuntimeError raised by tarn.error, which the message reports
    }
    pending->clear();
    return;
  }
  if (!result) {
    ReportRaised(error_message);
    return;
  }
  const bool written = MarshalOutputs(std::move(result), plan.outputs, outputs, error_message);
  // Checked once the result is gone, so that an input returned as an output is not counted.
  WarnAboutKeptViews(plan.inputs, arguments.get());
  arguments.reset();
  if (pending && !pending->empty()) TakeLateSignal(pending, error_message);
  if (written && error_message.empty()) LogInfo("--- Calculation Cycle Complete ---");
}

}  // namespace

void ExecuteCalculationCycle(double* inputs, double* outputs, std::string& error_message) {
  InterpreterEntry entry;
  LogInfo("--- Executing Calculation Cycle ---");
  if (!script_function) {
    error_message = "Error: Python function not loaded.";
    LogError(error_message);
    return;
  }
  if (entry.Refused()) {
    error_message = kWrongThreadMessage;
    LogError(error_message);
    return;
  }
  RunCycle(inputs, outputs, error_message);
  // A failed cycle releases the result or an exception's frames on its way out.
  if (!error_message.empty()) {
    std::optional<std::string>& pending = TarnModule::PendingErrorMessage();
    if (pending && !pending->empty()) TakeLateSignal(pending, error_message);
  }
}

}  // namespace PythonManager
