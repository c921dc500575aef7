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

// Says once per input that the script kept a view of GoldSim's memory.
TARN_COLD void WarnKeptView(const InputSpec& input) {
  static NoDestructor<std::vector<bool>> warned;
  if (warned->size() <= input.index) warned->resize(input.index + 1, false);
  if ((*warned)[input.index]) return;
  (*warned)[input.index] = true;
  LogWarning(DescribeInput(input),
             " is still referenced after the call. It views GoldSim's input array, which is valid only during "
             "the call; keep a copy (numpy.array(x)) instead.");
}

// Array and time-series inputs view GoldSim's memory, which is only valid during the call. A
// script that keeps one (or a view derived from it) holds a reference beyond the arguments';
// say so once per input, since what it reads later is whatever GoldSim has put there since.
TARN_ALWAYS_INLINE void WarnAboutKeptViews(const ArgumentPlan& plan, const CallArguments& arguments) {
  std::size_t series = 0;
  for (const ViewInput view : plan.view_inputs) {
    PyObject* item = arguments[view.index];
    bool kept = false;
    if (!view.series) {
      kept = Py_REFCNT(item) > 1;
    } else {
      kept = TimeSeriesManager::IsStillReferenced(item, arguments.Kept(series), arguments.Kept(series + 1));
      series += 2;
    }
    if (kept) WarnKeptView(plan.inputs[view.index]);
  }
}

// A failure the cycle finds itself: the message reported to GoldSim, written to the log once as an
// ERROR line; false, for the failing branch to return. Inline, as the copies it replaces were: a
// call here, cold or not, rearranges the per-call path around it.
template <class Message>
TARN_ALWAYS_INLINE bool Fail(std::string& error_message, const Message& message) {
  error_message = message;
  LogError(error_message);
  return false;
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
TARN_COLD bool ReportRaised(std::string& error_message) {
  std::string exception;
  ReportPythonException(&exception);
  if (exception.empty()) return Fail(error_message, "Python exception occurred (see log for details)");
  return Fail(error_message, "Python exception occurred (see log for details): " + exception);
}

// The script function called as PyObject_Vectorcall calls it, without its indirections: through
// the function's own vectorcall entry when it has one, with the same check of what it returns.
TARN_COLD PyObject* RefuseResultWithoutError(PyObject* function, PyObject* result) {
  if (!result) {
    PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", function);
    return nullptr;
  }
  Py_DECREF(result);  // a result with an exception set: the exception is the call's failure
  return nullptr;
}

TARN_ALWAYS_INLINE PyObject* CallScriptFunction(PyObject* function, PyObject* const* arguments, std::size_t nargsf) {
  const vectorcallfunc call = PyVectorcall_Function(function);
  if (!call) return PyObject_Vectorcall(function, arguments, nargsf, nullptr);
  PyObject* result = call(function, arguments, nargsf, nullptr);
  if ((result == nullptr) == (PyErr_Occurred() == nullptr)) return RefuseResultWithoutError(function, result);
  return result;
}

// The cycle proper, on the interpreter's thread with a function loaded. Inline: the cycle's one
// caller is the entry below, and a call between them would cost every Calculate. kTraced: INFO
// lines are written; the level is tested once per call, and below INFO no per-call line is. True
// when no Python error can be pending: the function's result was checked, every output was
// written, and no output's conversion ran Python code.
template <bool kTraced>
TARN_ALWAYS_INLINE bool RunCycle(double* inputs, double* outputs, std::string& error_message) {
  constexpr bool traced = kTraced;
  const ArgumentPlan& plan = GetArgumentPlan();
  if (!plan.error.empty()) return Fail(error_message, plan.error);
  std::optional<std::string>& pending = TarnModule::PendingErrorMessage();
  bool outputs_written = false;
  bool outputs_ran_no_python = true;  // no conversion called into Python, which could leave an error
  {
    CallArguments arguments(plan);
    if (!MarshalInputs(plan, inputs, arguments, traced)) {
      return Fail(error_message, "Error: Failed to marshal inputs for Python.");
    }
    if (traced) LogDebug("Calling Python function...");
    // No argument tuple: the function takes the C array itself, with the slot in front of it free.
    // Timed, like the whole call, only when the run summary (INFO) is written.
    const std::uint64_t called = traced ? Platform::Ticks() : 0;
    PyRef result(CallScriptFunction(script_function.get(), arguments.data(),
                                    arguments.size() | PY_VECTORCALL_ARGUMENTS_OFFSET));
    if (traced) CurrentRun().script_ticks += Platform::Ticks() - called;

    // A message stored by tarn.error fails the call, whether the script let the RuntimeError
    // through or caught it and returned; it is reported once.
    if (pending && !pending->empty()) {
      error_message = "Tarn Error: " + *pending;
      if (result) {
        LogDebug("Python signaled fatal error: ", error_message);
      } else {
        LogDebug("Python signaled fatal error via tarn.error(): ", *pending);
        PyErr_Clear();  // the RuntimeError raised by tarn.error, which the message reports
      }
      pending->clear();
      return false;
    }
    if (!result) return ReportRaised(error_message);
    outputs_written = MarshalOutputs(std::move(result), plan, outputs, error_message, traced, outputs_ran_no_python);
    // Checked once the result is gone, so that an input returned as an output is not counted.
    WarnAboutKeptViews(plan, arguments);
  }  // the arguments go here: releasing them may run the script's code too
  if (pending && !pending->empty()) TakeLateSignal(pending, error_message);
  if (traced && outputs_written && error_message.empty()) LogInfo("--- Calculation Cycle Complete ---");
  return outputs_written && outputs_ran_no_python;
}

}  // namespace

void ExecuteCalculationCycle(double* inputs, double* outputs, std::string& error_message, bool traced) {
  InterpreterEntry entry;
  if (traced) LogInfo("--- Executing Calculation Cycle ---");
  if (!script_function) {
    Fail(error_message, "Error: Python function not loaded.");
    return;
  }
  if (entry.Refused()) {
    Fail(error_message, kWrongThreadMessage);
    return;
  }
  const bool nothing_pending =
      traced ? RunCycle<true>(inputs, outputs, error_message) : RunCycle<false>(inputs, outputs, error_message);
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 on each ask for a pending error reads thread-local storage; before, it is one load.
  if (nothing_pending) entry.NothingPending();
#else
  (void)nothing_pending;
#endif
  // A failed cycle releases the result or an exception's frames on its way out.
  if (!error_message.empty()) {
    std::optional<std::string>& pending = TarnModule::PendingErrorMessage();
    if (pending && !pending->empty()) TakeLateSignal(pending, error_message);
  }
}

}  // namespace PythonManager
