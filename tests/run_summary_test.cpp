// The line that sums each run up at Cleanup, just before the closing line: the Calculate calls
// and how many failed, the first failure, the time in the script function and in the library,
// and the slowest call.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// The script sleeps 200 ms on the call with x == 2, a margin no load on the machine closes, and
// fails on x == 3 (tarn.error) and x == 4 (an exception), so that each case picks its slowest
// call and its failures by its inputs.
constexpr const char* kScript = R"PY(import time
import tarn

def calc(x):
    if x == 2.0:
        time.sleep(0.2)
    if x == 3.0:
        tarn.error("three")
    if x == 4.0:
        raise ValueError("four")
    return (x,)
)PY";

struct Summary {
  std::string counts;    // "3 Calculate calls, none failed" and the first failure, if any
  bool timed = false;    // the times follow
  double script_ms = 0, library_ms = 0, slowest_ms = 0;
  int slowest = 0;
};

// The times, with their signs, so that a negative one is read as such.
const std::regex kTimes(
    R"(; (-?[0-9]+\.[0-9]{3}) ms in the script function, (-?[0-9]+\.[0-9]{3}) ms in the library; the slowest: Calculate #([0-9]+) \((-?[0-9]+\.[0-9]{3}) ms\)$)");

// The summaries of the log, in order; each one checked to stand just before the closing line,
// or before the fatal line of a Cleanup that failed.
std::vector<Summary> Summaries(const Lines& lines) {
  std::vector<Summary> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!StartsWith(lines[i], "INFO: Run summary: ")) continue;
    const std::string next = i + 1 < lines.size() ? lines[i + 1] : "";
    EXPECT_TRUE(next == "INFO: Tarn session finished successfully" || StartsWith(next, kFatal + "Error: Cleanup "))
        << next;
    Summary s;
    std::string text = lines[i].substr(19);
    std::smatch m;
    if (std::regex_search(text, m, kTimes)) {
      s.timed = true;
      s.script_ms = std::stod(m[1]);
      s.library_ms = std::stod(m[2]);
      s.slowest = std::stoi(m[3]);
      s.slowest_ms = std::stod(m[4]);
      text = m.prefix();
    }
    s.counts = text;
    found.push_back(s);
  }
  return found;
}

struct SummaryCase {
  const char* name;
  const char* script;
  std::vector<double> inputs;  // one Calculate each, between Initialize and Cleanup
  std::string counts;
  int slowest;  // 0 when no times are given (no Calculate call), -1 when any call may be it
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class RunSummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(RunSummaryTest, SumsTheRunUpBeforeTheClosingLine) {
  const SummaryCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(c.script);
  json steps = json::array({Step(0)});
  for (double x : c.inputs) steps.push_back(Calc(x));
  steps.push_back(Step(99));
  RunResult r = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(r, steps.size())) << r.stderr_text;
  const Lines lines = s.LogLines();
  SCOPED_TRACE(Dump(lines));
  const std::vector<Summary> summaries = Summaries(lines);
  ASSERT_EQ(summaries.size(), 1u);
  const Summary& summary = summaries[0];
  EXPECT_EQ(summary.counts, c.counts);
  if (c.slowest == 0) {
    EXPECT_FALSE(summary.timed) << "no times without a Calculate call";
    return;
  }
  ASSERT_TRUE(summary.timed) << "no times after Calculate calls";
  if (c.slowest < 0) {  // calls that do the same work: which is slowest is the machine's choice
    EXPECT_GE(summary.slowest, 1);
    EXPECT_LE(summary.slowest, static_cast<int>(c.inputs.size()));
  } else {
    EXPECT_EQ(summary.slowest, c.slowest);
  }
  EXPECT_GE(summary.script_ms, 0.0);
  EXPECT_GE(summary.library_ms, 0.0);
  EXPECT_GE(summary.slowest_ms, 0.0);
  // The slowest call is one of those summed (each time is rounded to the microsecond).
  EXPECT_LE(summary.slowest_ms, summary.script_ms + summary.library_ms + 0.002);
  // The call that sleeps 200 ms: the time is the script function's, not the library's.
  if (c.script == kScript && std::find(c.inputs.begin(), c.inputs.end(), 2.0) != c.inputs.end()) {
    EXPECT_GE(summary.script_ms, 199.0);
    EXPECT_GE(summary.slowest_ms, 199.0);
    EXPECT_LT(summary.library_ms, 200.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunSummaryTest,
    ::testing::Values(
        SummaryCase{"Clean", kScript, {1.0, 2.0, 1.0}, "3 Calculate calls, none failed", 2},
        SummaryCase{"OneCall", kScript, {2.0}, "1 Calculate call, none failed", 1},
        SummaryCase{"FailedCalls", kScript, {1.0, 2.0, 3.0, 4.0, 1.0},
                    "5 Calculate calls, 2 failed; the first failure: Calculate #3", 2},
        SummaryCase{"FailedInitialize", "import no_such_module\n", {1.0, 1.0},
                    "2 Calculate calls, 2 failed; the first failure: Initialize", -1},
        SummaryCase{"NoCalculate", kScript, {}, "0 Calculate calls, none failed", 0}),
    CaseName);

// Each run has its own summary: the numbers start again after Cleanup.
TEST(RunSummaryRuns, EachRunCountsItsOwnCalls) {
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(kScript);
  RunResult r = s.Run(json::array({Step(0), Calc(3.0), Calc(1.0), Step(99), Step(0), Calc(1.0), Calc(2.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 8)) << r.stderr_text;
  const Lines lines = s.LogLines();
  SCOPED_TRACE(Dump(lines));
  const std::vector<Summary> summaries = Summaries(lines);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].counts, "2 Calculate calls, 1 failed; the first failure: Calculate #1");
  EXPECT_EQ(summaries[1].counts, "2 Calculate calls, none failed");
  EXPECT_EQ(summaries[1].slowest, 2);
}

// A Cleanup that fails sums its run up as well, just before its fatal line, and the next run
// counts its own calls and failures.
TEST(RunSummaryRuns, FailedCleanupSumsItsRunUpToo) {
  Scenario s;
  s.WriteConfig(ScalarConfig())
      .WriteScript(std::string(kScript) + "\nimport atexit\n\ndef goodbye():\n    raise ValueError('no goodbye')\n\n"
                                          "atexit.register(goodbye)\n");
  RunResult r = s.Run(json::array({Step(0), Calc(3.0), Calc(1.0), Step(99), Step(0), Calc(1.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 7)) << r.stderr_text;
  EXPECT_EQ(r[3].status, 1);
  EXPECT_EQ(r[6].status, 1);
  const Lines lines = s.LogLines();
  SCOPED_TRACE(Dump(lines));
  const std::vector<Summary> summaries = Summaries(lines);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].counts, "2 Calculate calls, 1 failed; the first failure: Calculate #1");
  EXPECT_EQ(summaries[1].counts, "1 Calculate call, none failed");
  const std::string fatal = kFatal + "Error: Cleanup failed in its step 'exit callbacks': ValueError: no goodbye";
  EXPECT_EQ(CountLines(lines, fatal), 2u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == fatal) {
      EXPECT_TRUE(StartsWith(lines[i - 1], "INFO: Run summary: ")) << lines[i - 1];
    }
  }
  EXPECT_FALSE(HasLine(lines, "INFO: Tarn session finished successfully"));
}

// The summary is a progress line: at WARNING it is not written.
TEST(RunSummaryRuns, IsAnInfoLine) {
  Scenario s;
  s.WriteConfig(With(ScalarConfig(), "log_level", 1)).WriteScript(kScript);
  RunResult r = s.Run(json::array({Step(0), Calc(3.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 3)) << r.stderr_text;
  EXPECT_EQ(CountPrefixed(s.LogLines(), "INFO: Run summary: "), 0u) << Dump(s.LogLines());
}

}  // namespace
