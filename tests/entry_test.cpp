// The exported function: method dispatch, the status word, the per-call log lines and the
// last-resort exception handlers, driven through the host in a fresh process per scenario.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// True when `expected` appears in `lines` as a run of consecutive lines.
bool HasRun(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // A run longer than the log can't occur in it. An empty `expected` gets past this check and
  // matches at index 0, even in an empty log.
  if (expected.size() > lines.size()) return false;
  // Tries each start that leaves room for the whole run: with 5 lines and a run of 2, `i` goes
  // from 0 to 3.
  for (std::size_t i = 0; i + expected.size() <= lines.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < expected.size() && match; ++j) match = lines[i + j] == expected[j];
    if (match) return true;
  }
  return false;
}

// Provokes the same failed string conversion in the test and returns the JSON library's own
// message, so the expected log text follows the library's wording instead of being copied here. A
// value that is a string throws nothing and yields the placeholder, which no log line should
// match.
std::string TypeErrorText(const json& value) {
  try {
    (void)value.get<std::string>();
  } catch (const json::type_error& e) {
    return e.what();
  }
  return "(no type error)";
}

const char* kDoublingScript =
    "import tarn\n"
    "def calc(x):\n"
    "    return (x * 2.0,)\n";

TEST(EntryTest, ReportVersionWritesExactBitsIntoFirstOutputOnly) {
  Scenario s;
  s.WriteConfig(BaseConfig()).WriteScript(kDoublingScript);
  // Room for two outputs, both filled with -3.5 beforehand, shows how far the call writes: the
  // second must still hold -3.5 afterwards.
  RunResult r = s.Run(json::array({Call(2, {{"output_size", 2}, {"fill", -3.5}})}));
  ASSERT_TRUE(HostRanCleanly(r, 1));

  EXPECT_EQ(r[0].status, 0);
  ASSERT_EQ(r[0].outputs.size(), 2u);
  // Comparing the 64-bit pattern pins the value down to its last bit, and a failure prints the
  // number as the host reported it.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(r[0].outputs[0]), 0x3FFE147AE147AE15ULL)
      << "reported " << r[0].raw["outputs"][0].dump();
  EXPECT_EQ(r[0].outputs[1], -3.5) << "ReportVersion writes one value only";

  auto lines = s.LogLines();
  EXPECT_TRUE(HasRun(lines, {"DEBUG: Tarn called with MethodID: 2", "INFO: Reporting version to GoldSim: 1.8.8"}));
  EXPECT_FALSE(HasLine(lines, "--- Initializing Python Manager ---")) << "ReportVersion starts nothing";
}

// Unsupported method identifiers, each as the very first call of a fresh library.
class EntryTestUnsupportedMethod : public ::testing::TestWithParam<int> {};

// The unsupported call comes first and a version call second, in the same process, so the test
// also covers what the first leaves behind. The fill value in all three outputs reveals any write
// by the failing call.
TEST_P(EntryTestUnsupportedMethod, FailsWithoutTouchingOutputsAndLogsOnlyTheCall) {
  const int method = GetParam();
  Scenario s;
  s.WriteConfig(BaseConfig()).WriteScript(kDoublingScript);
  RunResult r = s.Run(json::array({Call(method, {{"output_size", 3}, {"fill", -7.5}}),
                                   Call(2, {{"output_size", 1}})}));
  ASSERT_TRUE(HostRanCleanly(r, 2));

  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[0].outputs, (std::vector<double>{-7.5, -7.5, -7.5}));
  EXPECT_EQ(r[1].status, 0) << "the library keeps working after an unsupported call";

  // The log was created by the unsupported call: banner, its DEBUG line, then the version call.
  std::vector<std::string> expected = kBanner;
  // The whole log is compared, not searched, so one extra line, such as an error or a status
  // message, fails the test. `expected` starts as a copy of the banner and grows in call order.
  expected.push_back("DEBUG: Tarn called with MethodID: " + std::to_string(method));
  expected.push_back("DEBUG: Tarn called with MethodID: 2");
  expected.push_back("INFO: Reporting version to GoldSim: 1.8.8");
  EXPECT_EQ(s.LogLines(), expected);
}

// The values lie next to the identifiers that the other tests call: 4 follows 3, 98 and 100
// surround 99, and -1 is below 0.
INSTANTIATE_TEST_SUITE_P(Ids, EntryTestUnsupportedMethod, ::testing::Values(4, 5, 98, 100, -1),
                         [](const ::testing::TestParamInfo<int>& p) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so -1 becomes "Minus1" and 98 becomes "Id98".
                           return p.param < 0 ? "Minus" + std::to_string(-p.param) : "Id" + std::to_string(p.param);
                         });

TEST(EntryTest, ReportArgumentsStartsPythonOnceAndReportsCountsEachTime) {
  Scenario s;
  json config = BaseConfig();
  // The reported counts are numbers of elements, not of entries: the scalar and the vector of 3
  // give 1 + 3 = 4 inputs, the scalar and the 2 by 2 matrix give 1 + 4 = 5 outputs.
  config["inputs"] = json::array({{{"type", "scalar"}}, {{"type", "vector"}, {"dimensions", {3}}}});
  config["outputs"] = json::array({{{"type", "scalar"}}, {{"type", "matrix"}, {"dimensions", {2, 2}}}});
  s.WriteConfig(config).WriteScript(kDoublingScript);
  // The fill of -1 differs from both expected counts, so an output that a call left unwritten
  // can't pass for a reported one.
  RunResult r = s.Run(json::array({Call(3, {{"fill", -1}}), Call(3, {{"fill", -1}})}));
  ASSERT_TRUE(HostRanCleanly(r, 2));

  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r[i].status, 0) << "call " << i;
    EXPECT_EQ(r[i].outputs, (std::vector<double>{4.0, 5.0})) << "call " << i;
  }
  auto lines = s.LogLines();
  // Initialization is entered on both calls, but the interpreter is started and the module
  // imported only on the first. The second call finds the interpreter running and still ends with
  // the success line, which is why some counts are 2 and others 1.
  EXPECT_EQ(CountLines(lines, "--- Initializing Python Manager ---"), 2u);
  EXPECT_EQ(CountLines(lines, "INFO: Python interpreter is not initialized. Initializing now..."), 1u);
  EXPECT_EQ(CountLines(lines, "INFO: Python interpreter is already initialized."), 1u);
  EXPECT_EQ(CountLines(lines, "DEBUG: Attempting to import Python module: model"), 1u);
  EXPECT_EQ(CountLines(lines, "--- Python Manager initialization successful ---"), 2u);
  EXPECT_EQ(CountLines(lines, "DEBUG: GetNumberOfInputs calculated a total of: 4"), 2u);
  EXPECT_EQ(CountLines(lines, "DEBUG: GetNumberOfOutputs calculated a total of: 5"), 2u);
}

TEST(EntryTest, MissingPythonPathFailsStartWithoutTouchingOutputs) {
  Scenario s;
  json config = BaseConfig();
  config.erase("python_path");
  s.WriteConfig(config).WriteScript(kDoublingScript);
  // Two different methods need Python, and each must fail by itself. The second call comes after a
  // failed start and has to report the same error again, which the count of 2 below confirms.
  RunResult r = s.Run(json::array({Call(3, {{"fill", 9.25}}), Call(0, {{"fill", 9.25}})}));
  ASSERT_TRUE(HostRanCleanly(r, 2));

  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r[i].status, 1) << "call " << i;
    EXPECT_EQ(r[i].outputs, (std::vector<double>{9.25, 9.25})) << "call " << i;
  }
  auto lines = s.LogLines();
  const std::string message = "Error: 'python_path' key is missing from the config file.";
  EXPECT_EQ(CountLines(lines, "ERROR: Fatal error to report to GoldSim: " + message), 2u);
  // The status line must directly follow the fatal error, so the text and the failing status are
  // tied to the same call.
  EXPECT_TRUE(HasRun(lines, {"ERROR: Fatal error to report to GoldSim: " + message, "DEBUG: Status set to: 1"}));
  EXPECT_FALSE(HasLine(lines, "--- Python Manager initialization successful ---"));
}

// A configuration value of the wrong JSON kind ends in the exported function's handler.
struct ExceptionCase {
  const char* name;
  const char* key;
  json value;  // null: the key is removed
};

// GoogleTest finds this overload through the argument's type and prints a failing row as, for
// example, `python_path = 5`.
void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.key << " = " << c.value.dump(); }

class EntryTestCxxException : public ::testing::TestWithParam<ExceptionCase> {};

// Methods 0 and 3 both read the bad configuration and fail, then method 2 succeeds in the same
// process. This shows that the exception stays inside the exported function and doesn't end the
// host.
TEST_P(EntryTestCxxException, HandlerLogsTheTextAndReportsFailure) {
  const ExceptionCase& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  // A null value removes the key instead of storing a JSON null, so the row tests a missing
  // setting.
  if (c.value.is_null()) {
    config.erase(c.key);
  } else {
    config[c.key] = c.value;
  }
  s.WriteConfig(config).WriteScript(kDoublingScript);
  RunResult r = s.Run(json::array({Call(0), Call(3, {{"fill", 4.5}}), Call(2, {{"output_size", 1}})}));
  ASSERT_TRUE(HostRanCleanly(r, 3));

  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[1].status, 1);
  EXPECT_EQ(r[1].outputs, (std::vector<double>{4.5, 4.5}));
  EXPECT_EQ(r[2].status, 0) << "later calls still work";

  // For a removed key `c.value` is null, so the expected text is the one for converting null to a
  // string. The missing key has to end in that same message.
  const std::string what = TypeErrorText(c.value);
  auto lines = s.LogLines();
  // Two of the three calls fail, and each logs the exception once. The version call adds none.
  EXPECT_EQ(CountLines(lines, "ERROR: C++ exception caught in Tarn: " + what), 2u) << what;
  EXPECT_TRUE(HasRun(lines, {"ERROR: C++ exception caught in Tarn: " + what,
                             "ERROR: Fatal error to report to GoldSim: C++ exception: " + what,
                             "DEBUG: Status set to: 1"}));
}

// `json()` is null and so stands for removal, while the array row gives a list where a single
// string is expected.
INSTANTIATE_TEST_SUITE_P(
    Config, EntryTestCxxException,
    ::testing::Values(ExceptionCase{"PythonPathNumber", "python_path", json(5)},
                      ExceptionCase{"FunctionNameMissing", "function_name", json()},
                      ExceptionCase{"ScriptPathList", "script_path", json::array({"model.py"})}),
    CaseName);

// The same calculation runs before and after initialization. The first leaves its fill of 5.0 in
// place, and the last writes 2.0 * 2.0 = 4.0, so an early failure doesn't block a later start.
TEST(EntryTest, CalculateBeforeInitializeFailsThenSucceedsWithoutErrorLines) {
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(kDoublingScript);
  RunResult r = s.Run(json::array({Call(1, {{"inputs", {2.0}}, {"output_size", 1}, {"fill", 5.0}}), Call(0),
                                   Call(1, {{"inputs", {2.0}}, {"output_size", 1}, {"fill", 5.0}})}));
  ASSERT_TRUE(HostRanCleanly(r, 3));

  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[0].outputs, (std::vector<double>{5.0}));
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[2].outputs, (std::vector<double>{4.0}));

  const std::string message = "Error: Python function not loaded.";
  auto lines = s.LogLines();
  // The order is part of the check: the plain error comes first, then the notice that it is being
  // sent, then the fatal line, which alone carries the call number, then the status, and last the
  // confirmation.
  EXPECT_TRUE(HasRun(lines, {"DEBUG: Tarn called with MethodID: 1", "INFO: --- Executing Calculation Cycle ---",
                             "ERROR: " + message, "DEBUG: Sending error to GoldSim: " + message,
                             "ERROR: Fatal error to report to GoldSim: Calculate #1: " + message, "DEBUG: Status set to: 1",
                             "DEBUG: Error sent to GoldSim successfully"}));
  // Only the failed call sends an error; the successful one leaves no trace of it.
  EXPECT_EQ(CountLines(lines, "DEBUG: Sending error to GoldSim: " + message), 1u);
  EXPECT_EQ(CountLines(lines, "DEBUG: Error sent to GoldSim successfully"), 1u);
  EXPECT_EQ(CountLines(lines, "DEBUG: Status set to: 1"), 1u);
  // Only the successful calculation reaches its closing line; the failed one stops before it.
  EXPECT_EQ(CountLines(lines, "INFO: --- Calculation Cycle Complete ---"), 1u);
}

TEST(EntryTest, CleanupKeepsLoggingAndAllowsAnotherRun) {
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(kDoublingScript);
  // Two full rounds of initialize, calculate and clean up, with one calculation in between while
  // nothing is loaded. That call must fail and keep its fill of 8.0, and both rounds must give 1.5
  // * 2.0 = 3.0.
  RunResult r = s.Run(json::array({Call(0), Call(1, {{"inputs", {1.5}}, {"output_size", 1}}), Call(99),
                                   Call(1, {{"inputs", {1.5}}, {"output_size", 1}, {"fill", 8.0}}), Call(0),
                                   Call(1, {{"inputs", {1.5}}, {"output_size", 1}}), Call(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 7));

  EXPECT_EQ(r[1].outputs, (std::vector<double>{3.0}));
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[3].status, 1) << "no function after cleanup";
  EXPECT_EQ(r[3].outputs, (std::vector<double>{8.0}));
  EXPECT_EQ(r[4].status, 0);
  EXPECT_EQ(r[5].outputs, (std::vector<double>{3.0}));
  EXPECT_EQ(r[6].status, 0);

  auto lines = s.LogLines();
  // One log for the whole life of the library: a single banner, every call recorded.
  EXPECT_EQ(CountLines(lines, kBanner[1]), 1u);
  EXPECT_EQ(CountLines(lines, "DEBUG: Tarn called with MethodID: 99"), 2u);
  EXPECT_EQ(CountLines(lines, "DEBUG: Tarn called with MethodID: 1"), 3u);
  // Each of the two cleanups does its work and reports success, so the second round is torn down
  // like the first.
  EXPECT_EQ(CountLines(lines, "INFO: --- Finalizing Python Manager ---"), 2u);
  EXPECT_EQ(CountLines(lines, "INFO: Tarn session finished successfully"), 2u);
}

}  // namespace
