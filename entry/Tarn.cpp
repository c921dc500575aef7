// The exported function: GoldSim's only way into the library.
#include "Tarn.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "ArgumentPlan.h"
#include "CalculationCycle.h"
#include "Config.h"
#include "Logger.h"
#include "MethodId.h"
#include "Platform.h"
#include "PythonManager.h"
#include "RunRecord.h"
#include "Version.h"

namespace {

// Set once the first call has opened the log; never reset.
bool g_logging_initialized = false;

// The error reported for a call: a Calculate's says which call of the run it was.
std::string ForCall(int method_id, const std::string& message) {
  if (method_id != static_cast<int>(MethodId::Calculate)) return message;
  return "Calculate #" + std::to_string(CurrentRun().calculate_calls) + ": " + message;
}

// Reads the configuration file once for the log's settings and the document, opens the log
// and writes what the reading found.
void SetUpLogging() {
  // Mapped for good from the first call: a host that unloads the library after each use loads
  // this same copy again, whose log goes on where this call's lines are.
  const bool pinned = Platform::PinLibrary();
  FirstReading first = ReadConfigOnFirstCall();
  // The logger's flusher thread runs the library's code: only in a library that stays mapped.
  Logger::Open(first.log.path, static_cast<LogLevel>(first.log.level), pinned);  // 0..3
  g_logging_initialized = true;
  WriteNotes(first.notes);
}

void ReportArguments(int* status, double* outputs) {
  std::string error_message;
  if (!PythonManager::Initialize(error_message)) {
    ReportFatalError(error_message, status);
    return;
  }
  std::int32_t inputs = GetNumberOfInputs(error_message);
  std::int32_t outputs_needed = error_message.empty() ? GetNumberOfOutputs(error_message) : 0;
  if (!error_message.empty()) {
    ReportFatalError(error_message, status);
    return;
  }
  outputs[0] = static_cast<double>(inputs);
  outputs[1] = static_cast<double>(outputs_needed);
}

// `traced`: INFO lines are written, tested once for the call.
TARN_ALWAYS_INLINE void Calculate(int* status, double* inputs, double* outputs, bool traced) {
  std::string error_message;
  PythonManager::ExecuteCalculationCycle(inputs, outputs, error_message, traced);
  if (!error_message.empty()) {
    // The message is in the log in full by now; these lines quote its start.
    if (Logger::Enabled(LOG_DEBUG)) LogDebug("Sending error to GoldSim: ", Logger::Excerpt(error_message));
    ReportFatalError(ForCall(static_cast<int>(MethodId::Calculate), error_message), status);
    LogDebug("Error sent to GoldSim successfully");
  }
}

// Every method but Calculate, which Tarn takes first. Not inlined: what these methods do does
// not change how the compiler lays out the Calculate path.
TARN_NOINLINE void Dispatch(int method_id, int* status, double* outputs) {
  std::string error_message;
  switch (static_cast<MethodId>(method_id)) {
    case MethodId::Initialize:
      if (!PythonManager::Initialize(error_message)) ReportFatalError(error_message, status);
      break;
    case MethodId::ReportVersion:
      LogInfo("Reporting version to GoldSim: ", TARN_VERSION);
      outputs[0] = kTarnVersionNumber;
      break;
    case MethodId::ReportArguments:
      ReportArguments(status, outputs);
      break;
    case MethodId::Cleanup:
      if (!PythonManager::Finalize(error_message)) ReportFatalError(error_message, status);
      StartNewRun();  // a failed Cleanup ends its run too, summed up by now
      break;
    default:
      *status = 1;
      break;
  }
}

// Counts a Calculate call into the run and returns the tick it began at when the call is timed
// (0 otherwise). The run's first call always reads the clocks, for their rate.
std::uint64_t BeginCalculate(bool timed) {
  RunRecord& run = CurrentRun();
  ++run.calculate_calls;
  if (run.calculate_calls == 1) {
    run.first_tick = Platform::Ticks();
    run.first_time = std::chrono::steady_clock::now();
  }
  return timed ? Platform::Ticks() : 0;
}

}  // namespace

void ReportFatalError(const std::string& message, int* status) {
  LogError("Fatal error to report to GoldSim: ", Logger::Excerpt(message));
  *status = 1;
  LogDebug("Status set to: ", *status);
}

extern "C" TARN_EXPORT void TARN_CALL Tarn(int method_id, int* status, double* inputs, double* outputs) {
  const bool calculate = method_id == static_cast<int>(MethodId::Calculate);
  // A Calculate call is timed for the run summary, an INFO line, only when that line is written:
  // reading the clock costs more than the rest of a short call's own work.
  bool timed = false;
  std::uint64_t start = 0;
  try {
    if (!g_logging_initialized) SetUpLogging();
    if (calculate) {
      timed = Logger::Enabled(LOG_INFO);
      start = BeginCalculate(timed);
    }
    if (!calculate || timed) LogDebug("Tarn called with MethodID: ", method_id);
    *status = 0;
    if (calculate) {
      Calculate(status, inputs, outputs, timed);  // the call of every time step, first
    } else {
      Dispatch(method_id, status, outputs);
    }
  } catch (const std::exception& e) {
    try {
      LogError("C++ exception caught in Tarn: ", e.what());
      ReportFatalError(ForCall(method_id, std::string("C++ exception: ") + e.what()), status);
    } catch (...) {
      *status = 1;
    }
  } catch (...) {
    try {
      LogError("Unknown C++ exception caught in Tarn");
      ReportFatalError(ForCall(method_id, "Unknown C++ exception in Tarn"), status);
    } catch (...) {
      *status = 1;
    }
  }
  RunRecord& run = CurrentRun();
  if (*status != 0) run.NoteFailure(method_id);
  if (calculate) run.EndCalculate(timed ? Platform::Ticks() - start : 0, *status != 0);
}
