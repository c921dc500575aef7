// The line that sums a run up at Cleanup.
#include <chrono>
#include <cstdio>
#include <string>

#include "Logger.h"
#include "MethodId.h"
#include "Platform.h"
#include "RunRecord.h"

namespace {

// Milliseconds with three decimals: "12.345 ms".
std::string Milliseconds(double nanoseconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f ms", nanoseconds / 1e6);
  return text;
}

std::string CallName(int method_id, std::uint64_t calculate) {
  switch (static_cast<MethodId>(method_id)) {
    case MethodId::Initialize: return "Initialize";
    case MethodId::Calculate: return "Calculate #" + std::to_string(calculate);
    case MethodId::ReportVersion: return "ReportVersion";
    case MethodId::ReportArguments: return "ReportArguments";
    case MethodId::Cleanup: return "Cleanup";
  }
  return "the call with method " + std::to_string(method_id);
}

}  // namespace

void LogRunSummary(const RunRecord& run) noexcept {
  if (!Logger::Enabled(LOG_INFO)) return;
  try {
    std::string line = "Run summary: " + std::to_string(run.calculate_calls) + " Calculate call" +
                       (run.calculate_calls == 1 ? "" : "s") + ", " +
                       (run.failed_calculate_calls ? std::to_string(run.failed_calculate_calls) : "none") +
                       " failed";
    if (run.non_finite_outputs > 0) {
      line += "; " + std::to_string(run.non_finite_outputs) + (run.non_finite_outputs == 1 ? " output" : " outputs") +
              " held NaN or inf";
    }
    if (run.first_failed_method >= 0) {
      line += "; the first failure: " + CallName(run.first_failed_method, run.first_failed_calculate);
    }
    if (run.calculate_calls > 0) {
      // The tick rate over the run: ticks and the steady clock since the first Calculate.
      const std::uint64_t ticks = Platform::Ticks() - run.first_tick;
      const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - run.first_time).count();
      const double ns_per_tick = ticks > 0 && elapsed > 0 ? elapsed / static_cast<double>(ticks) : 0.0;
      const double script = static_cast<double>(run.script_ticks) * ns_per_tick;
      const double library = static_cast<double>(run.calculate_ticks - run.script_ticks) * ns_per_tick;
      line += "; " + Milliseconds(script) + " in the script function, " + Milliseconds(library) +
              " in the library; the slowest: Calculate #" + std::to_string(run.slowest_calculate) + " (" +
              Milliseconds(static_cast<double>(run.slowest_ticks) * ns_per_tick) + ")";
    }
    if (run.threads_left > 0) {
      line += "; " + std::to_string(run.threads_left) + " thread" + (run.threads_left == 1 ? "" : "s") +
              " of the script left running";
    }
    // Lines the log file could not take (a full disk), counted once what is gathered is written.
    Logger::Flush();
    if (const std::uint64_t lost = Logger::LostLines()) {
      line += "; " + std::to_string(lost) + " log line" + (lost == 1 ? "" : "s") +
              " lost since the log was opened (the log file could not be written)";
    }
    LogInfo(line);
  } catch (...) {
    // Out of memory while building the line: the summary is lost, Cleanup goes on.
  }
}
