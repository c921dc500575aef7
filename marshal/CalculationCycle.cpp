// One GoldSim Calculate call: inputs to the script function, its results to the outputs.
#include <Python.h>

#include "ArgumentSpec.h"
#include "Logger.h"
#include "PyRef.h"
#include "PythonError.h"
#include "PythonManager.h"
#include "PythonState.h"
#include "TarnModule.h"

namespace PythonManager {

namespace {

void RunCycle(double* inputs, double* outputs, std::string& error_message) {
  LogInfo("--- Executing Calculation Cycle ---");
  if (!script_function) {
    error_message = "Error: Python function not loaded.";
    LogError(error_message);
    return;
  }
  if (!PyGILState_Check()) {
    error_message = kWrongThreadMessage;
    LogError(error_message);
    return;
  }
  const ArgumentPlan& plan = GetArgumentPlan();
  if (!plan.error.empty()) {
    error_message = plan.error;
    LogError(error_message);
    return;
  }
  TarnModule::Activate();
  PyRef arguments(MarshalInputs(plan.inputs, inputs));
  if (!arguments) {
    error_message = "Error: Failed to marshal inputs for Python.";
    LogError(error_message);
    return;
  }
  LogDebug("Calling Python function...");
  PyRef result(PyObject_CallObject(script_function.get(), arguments.get()));
  arguments.reset();

  std::optional<std::string>& pending = TarnModule::PendingErrorMessage();
  const bool signalled = pending && !pending->empty();
  if (!result) {
    if (signalled) {
      error_message = "Tarn Error: " + *pending;
      LogDebug("Python signaled fatal error via tarn.error(): ", *pending);
      pending->clear();
      PyErr_Clear();  // the RuntimeError raised by tarn.error has been reported
      return;
    }
    ReportPythonException();
    error_message = "Python exception occurred (see log for details)";
    LogError(error_message);
    return;
  }
  if (signalled) {
    error_message = "Tarn Error: " + *pending;
    LogDebug("Python signaled fatal error: ", error_message);
    pending->clear();
    return;
  }
  if (MarshalOutputs(result.release(), plan.outputs, outputs, error_message)) LogInfo("--- Calculation Cycle Complete ---");
}

}  // namespace

void ExecuteCalculationCycle(double* inputs, double* outputs, std::string& error_message) {
  RunCycle(inputs, outputs, error_message);
  // Nothing may stay pending in the interpreter once control returns to GoldSim.
  if (OnInterpreterThread() && PyErr_Occurred()) PyErr_Clear();
}

}  // namespace PythonManager
