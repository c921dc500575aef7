// Small helpers the test files share: reading the log, checking what the host reports,
// building steps and configurations, checks run inside scripts, and running a script whose
// result is written into GoldSim's output array.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Scenario.h"

namespace tarn_test {

using Lines = std::vector<std::string>;

// The four lines every log file starts with.
inline const Lines kBanner = {
    "========================================",
    "Tarn: The GoldSim-Python Bridge",
    "Version: 1.8.8",
    "========================================",
};
// The start of the log line that carries the error reported to GoldSim.
inline const std::string kFatal = "ERROR: Fatal error to report to GoldSim: ";
// The error a Calculate reports: the call's number in the run, then the message.
inline std::string InCalculate(int call, const std::string& message) {
  return "Calculate #" + std::to_string(call) + ": " + message;
}

// ---------------------------------------------------------------------------------------------
// Log lines

// True when text begins with prefix.
bool StartsWith(const std::string& text, const std::string& prefix);
// The number of lines that begin with prefix.
std::size_t CountPrefixed(const Lines& lines, const std::string& prefix);
// The lines of a text, without their line breaks.
Lines SplitLines(const std::string& text);
// The lines, each marked "  | ", for a failure message.
std::string Dump(const Lines& lines);
// The log cut per call of the exported function (needs DEBUG), without the "Tarn called" lines.
std::vector<Lines> CallBlocks(const Lines& lines);
// Every error the lines report to GoldSim, in order, without the kFatal prefix.
Lines ReportedErrors(const Lines& lines);
// The first error the lines report to GoldSim, or empty.
std::string ReportedError(const Lines& lines);

// ---------------------------------------------------------------------------------------------
// What the host reports

// The host ran every step, exited normally and saw no write outside the arrays.
::testing::AssertionResult HostRanCleanly(const RunResult& r, std::size_t steps);

// ---------------------------------------------------------------------------------------------
// Steps and configurations

// A step calling `method`, with the further step fields in `extra`.
json Call(int method, const json& extra = json::object());
// A Calculate of one scalar input x on library `lib`, into one output double preset to `fill`.
json Calc(double x, double fill = 0.0, int lib = 0);
// An input or output entry of this type, without "dimensions" / with them.
json Entry(const std::string& type);
json ArrayEntry(const std::string& type, const json& dimensions);
// BaseConfig with one scalar input and one scalar output.
json ScalarConfig();
// The configuration with `key` set to `value` / with `key` removed.
json With(json config, const std::string& key, json value);
json Without(json config, const std::string& key);
// Shorthand for json::parse in case tables.
json J(const char* text);

// Names each instance of a parameterised test after its case's `name`.
inline constexpr auto CaseName = [](const auto& info) { return std::string(info.param.name); };

// ---------------------------------------------------------------------------------------------
// Checks inside the script

// Python defining begin(), check(name, condition) (logs "CHECK FAILED: name"), failures(), check_view(name, a).
extern const char* const kCheckPrelude;
// The "CHECK FAILED" lines of the log, for a failure message.
std::string FailedChecks(const Lines& lines);

// ---------------------------------------------------------------------------------------------
// A script's result written into the outputs

// ReportArguments and a Calculate with these "outputs", `script` with RESULT set to `result`, outputs preset to
// `fill`, at this "log_level".
RunResult RunReturning(Scenario& s, const json& outputs, const std::string& script, const std::string& result,
                       double fill, int log_level = 3);
// The Calculate wrote `written`, then `fill` up to the reserved size (use in ASSERT_NO_FATAL_FAILURE).
void ExpectWritten(const RunResult& r, const Lines& log, const std::vector<double>& written, double fill);
// Success for an empty `message`, else status 1 reporting it as the run's first Calculate (with
// `is_prefix`: as start, then more, then `end`).
void ExpectOutcome(const CallResult& call, const std::string& reported, const std::string& message, bool is_prefix,
                   const std::string& end = "");

// ---------------------------------------------------------------------------------------------
// The environment of the host processes

// Sets (or, without a value, removes) an environment variable for the host processes this
// test starts, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tarn_test
