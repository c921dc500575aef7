// Reliability under hostile scripts, faults and long runs: the host process never dies, nothing
// is written outside GoldSim's arrays, and the call after a failure works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;
namespace fs = std::filesystem;

const std::string kCallMarker = "DEBUG: Tarn called with MethodID: ";
const std::string kPythonFailed = "Python exception occurred (see log for details)";
const std::string kWrongThread =
    "Error: Tarn was called from a thread other than the one that started Python; every call must come from that "
    "thread.";
// What every output double holds before a call, so that a call that writes nothing shows it.
constexpr double kUntouched = -1.0;
const std::regex kTimestamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - )");

json OnThread(json step) {
  step["thread"] = true;
  return step;
}

std::size_t CountContaining(const Lines& lines, const std::string& piece) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(piece) != std::string::npos;
  return n;
}

std::size_t CountOccurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

std::string DumpHead(const Lines& lines, std::size_t limit = 200) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) out += lines[i] + "\n";
  if (lines.size() > limit) out += "... (" + std::to_string(lines.size() - limit) + " more lines)\n";
  return out;
}

// The lines each call of the exported function wrote (needs DEBUG), in call order, each block
// starting with its "Tarn called" line, so that the blocks add up to the whole log after the banner.
std::vector<Lines> BlocksWithCallLine(const Lines& lines) {
  std::vector<Lines> blocks;
  for (const std::string& line : lines) {
    if (StartsWith(line, kCallMarker)) blocks.emplace_back();
    if (!blocks.empty()) blocks.back().push_back(line);
  }
  return blocks;
}

// Runs the host like Scenario::Run, but kills it after `seconds`: a host that hangs (waiting for a
// Python thread, say) gives exit code 124 quickly instead of stalling the suite.
RunResult RunWithin(Scenario& s, const json& steps, int seconds, double& elapsed) {
  const fs::path dir = s.dir();
  std::ofstream(dir / "calls.json") << steps.dump();
  fs::remove(dir / "results.jsonl");
  const std::string command = "cd '" + dir.string() + "' && timeout -k 5 " + std::to_string(seconds) + " '" +
                              TARN_HOST_PATH +
                              "' --calls calls.json --out results.jsonl Tarn.so </dev/null >stdout.txt 2>stderr.txt";
  const auto start = std::chrono::steady_clock::now();
  const int raw = std::system(command.c_str());
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RunResult result;
  result.exit_code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  std::ifstream err(dir / "stderr.txt");
  result.stderr_text.assign(std::istreambuf_iterator<char>(err), {});
  std::ifstream lines(dir / "results.jsonl");
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    CallResult call;
    call.raw = json::parse(line);
    call.status = call.raw.value("status", -1);
    for (const json& v : call.raw.value("outputs", json::array())) call.outputs.push_back(v.get<double>());
    call.guard_ok = call.raw.value("guard_ok", true);
    result.calls.push_back(std::move(call));
  }
  return result;
}

// Every line of a log is either the banner, a timestamped line, or a continuation of a
// multi-line entry (a traceback); a line torn apart by another thread's write shows up as a
// timestamp in the middle of a line.
void ExpectWellFormedLog(const std::string& text) {
  const Lines lines = SplitLines(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Tarn: The GoldSim-Python Bridge");
  const std::regex stamp_inside(R"(.\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - (DEBUG|INFO|WARNING|ERROR): )");
  for (std::size_t i = 4; i < lines.size(); ++i) {
    ASSERT_FALSE(std::regex_search(lines[i], stamp_inside)) << "line " << i << " holds two entries: " << lines[i];
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log ends in a torn line";
}

// ---------------------------------------------------------------------------------------------
// A script that fails on every call: each call reports its failure, none leaves anything behind.

TEST(ReliabilityTest, ScriptRaisingOnEveryCallFailsEachCallAndTheNextGoodCallWorks) {
  constexpr int kCalls = 1000;
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(R"(
calls = 0

def calc(x):
    global calls
    calls += 1
    if x < 0:
        raise ValueError("refused call %d" % calls)
    return (x * 10.0 + calls,)
)");
  json failing = Calc(-1.0, -5.0);
  failing["repeat"] = kCalls;
  RunResult r = s.Run(json::array({Step(0), failing, Calc(2.0, kUntouched)}));
  ASSERT_TRUE(HostRanCleanly(r, 3));
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].status, 1);
  EXPECT_EQ(r[1].raw.value("failures", -1), kCalls);
  EXPECT_EQ(r[1].outputs, std::vector<double>{-5.0}) << "a failed call writes no output";
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[2].outputs, std::vector<double>{20.0 + kCalls + 1}) << "the script ran every call, then this one";

  const Lines lines = s.LogLines();
  // Each failing call's line says which call of the run it was, and what was raised.
  EXPECT_EQ(CountPrefixed(lines, kFatal + "Calculate #"), static_cast<std::size_t>(kCalls));
  for (int n : {1, kCalls}) {
    const std::string raised = kPythonFailed + ": ValueError: refused call " + std::to_string(n);
    EXPECT_EQ(CountLines(lines, kFatal + InCalculate(n, raised)), 1u) << raised;
  }
  EXPECT_EQ(CountLines(lines, "ERROR: Python exception: Traceback (most recent call last):"),
            static_cast<std::size_t>(kCalls));
  EXPECT_EQ(CountLines(lines, "ValueError: refused call 1"), 1u);
  EXPECT_EQ(CountLines(lines, "ValueError: refused call 1000"), 1u);
  EXPECT_EQ(CountOccurrences(r.stderr_text, "ValueError: refused call "), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(CountLines(lines, "INFO: --- Calculation Cycle Complete ---"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Recursion without end, in the function and while the library turns an exception or a result
// into text or a number. After it, the interpreter's recursion depth must be back to normal: the
// next call recurses 700 deep (the default limit is 1000) and must succeed.

struct RecursionCase {
  const char* name;
  const char* statement;  // what calc does for a negative input
  std::string fatal;      // the start of the message reported to GoldSim
  std::string logged;     // a piece of the log that names the fault
};

void PrintTo(const RecursionCase& c, std::ostream* os) { *os << c.name; }

const char* const kRecursionHelpers = R"PY(import sys

def down(n):
    return down(n + 1)

def depth(n):
    return 0 if n == 0 else 1 + depth(n - 1)

class LoopStr(Exception):
    def __str__(self):
        return str(self)

class LoopRepr:
    def __repr__(self):
        return repr(self)

class LoopFloat:
    def __float__(self):
        return float(self)
)PY";

class ReliabilityTestRecursion : public ::testing::TestWithParam<RecursionCase> {};

TEST_P(ReliabilityTestRecursion, FailsTheCallAndTheNextCallRecursesNormally) {
  const RecursionCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig())
      .WriteScript(std::string(kRecursionHelpers) + "\ndef calc(x):\n    if x < 0:\n        " + c.statement +
                   "\n    return (float(depth(700)) + x,)\n");
  RunResult r =
      s.Run(json::array({Step(0), Calc(-1.0, kUntouched), Calc(-1.0, kUntouched), Calc(0.5, kUntouched)}));
  ASSERT_TRUE(HostRanCleanly(r, 4));
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + DumpHead(lines, 400));
  EXPECT_EQ(r[0].status, 0);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(r[i].status, 1) << "step " << i;
    EXPECT_EQ(r[i].outputs, std::vector<double>{kUntouched}) << "step " << i;
  }
  for (int n : {1, 2}) EXPECT_EQ(CountPrefixed(lines, kFatal + InCalculate(n, c.fatal)), 1u) << n << ": " << c.fatal;
  EXPECT_TRUE(HasLineContaining(lines, c.logged)) << c.logged;
  EXPECT_EQ(r[3].status, 0);
  EXPECT_EQ(r[3].outputs, std::vector<double>{700.5});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReliabilityTestRecursion,
    ::testing::Values(
        RecursionCase{"EndlessRecursionInTheFunction", "return (down(0),)", kPythonFailed,
                      "RecursionError: maximum recursion depth exceeded"},
        RecursionCase{"RecursionInStrOfTheException", "raise LoopStr()", kPythonFailed, "LoopStr"},
        RecursionCase{"RecursionInReprOfTheExceptionArgument", "raise ValueError(LoopRepr())", kPythonFailed,
                      "ValueError"},
        RecursionCase{"RecursionInFloatOfTheResult", "return (LoopFloat(),)",
                      "Error: Output #0 ('scalar') returned a value that is not a number: RecursionError: maximum "
                      "recursion depth exceeded",
                      "RecursionError"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// A result far larger than its output is refused, whatever its type or memory order, before it
// is converted, and the outputs before it stay written.

TEST(ReliabilityTest, TenMillionElementResultsAreRefusedForTheirSmallOutputs) {
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({Entry("scalar")});
  config["outputs"] = json::array({Entry("scalar"), ArrayEntry("vector", {3}), ArrayEntry("matrix", {1, 3})});
  s.WriteConfig(config).WriteScript(R"(
import numpy as np

def calc(x):
    ints = np.arange(10_000_000, dtype=np.int32) * 2
    fortran = np.asfortranarray(np.arange(10_000_000, dtype=np.float64).reshape(2_000, 5_000))
    return (x, ints if x > 0 else np.zeros(3), fortran)
)");
  RunResult r = s.Run(json::array({Step(3), Calculate(json::array({0.5}), 7), Calculate(json::array({-2.0}), 7)}));
  ASSERT_TRUE(HostRanCleanly(r, 3));
  EXPECT_EQ(r[1].status, 1);
  EXPECT_EQ(r[1].outputs.at(0), 0.5);
  EXPECT_EQ(r[2].status, 1);
  EXPECT_EQ(r[2].outputs.at(0), -2.0);
  const Lines lines = s.LogLines();
  EXPECT_TRUE(HasLine(lines, kFatal + InCalculate(1, "Error: Output #1 ('vector') returned an array of 10000000 values, "
                                                     "but its \"dimensions\" [3] describe 3; return an array of "
                                                     "shape (3,).")))
      << Dump(lines);
  EXPECT_TRUE(HasLine(lines, kFatal + InCalculate(2, "Error: Output #2 ('matrix') returned an array of 10000000 values "
                                                     "(shape (2000, 5000)), but its \"dimensions\" [1, 3] describe 3; "
                                                     "return an array of shape (1, 3).")))
      << Dump(lines);
}

// ---------------------------------------------------------------------------------------------
// A script that keeps its input arrays (and a time-series dictionary) in globals and reads them
// on the next call. The host, like GoldSim, hands every Calculate call the same input array, so
// the kept views read the current call's values; the dictionary's "time_basis" is a float
// made at the earlier call and keeps that call's value. No crash, and under the sanitizers no
// read of freed memory.

TEST(ReliabilityTest, InputViewsKeptAcrossCallsReadTheCurrentCallsValues) {
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array(
      {Entry("scalar"), ArrayEntry("vector", {3}), ArrayEntry("matrix", {2, 2}), Entry("timeseries")});
  config["outputs"] = json::array({ArrayEntry("vector", {13}), Entry("scalar"), Entry("scalar")});
  s.WriteConfig(config).WriteScript(R"(
import numpy as np

kept = None

def calc(a, v, m, ts):
    global kept
    if kept is None:
        kept = (v, m, ts, m.T, ts["data"][1:], a)
    kv, km, kts, kmt, kslice, _ = kept
    values = np.concatenate([kv, km.ravel(), kts["timestamps"], kts["data"]])
    # Views derived from the kept ones see the same memory.
    same = float(np.array_equal(kmt.T, km) and np.array_equal(kslice, kts["data"][1:]))
    return (values, kts["time_basis"], same + a)
)");
  auto step = [](double a, double base) {
    json series = {{"timestamps", {base, base + 1, base + 2}},
                   {"data", {base * 10, base * 10 + 1, base * 10 + 2}},
                   {"time_basis", base}};
    json call = Calculate(json::array({a, {base + 0.5, base + 0.25, base + 0.125}, {{-base, base}, {base, -base}},
                                       {{"timeseries", series}}}));
    call["fill"] = -9.0;
    return call;
  };
  auto expected_values = [](double base) {
    return std::vector<double>{base + 0.5, base + 0.25, base + 0.125, -base, base,          base,
                               -base,      base,        base + 1,      base + 2, base * 10, base * 10 + 1,
                               base * 10 + 2};
  };
  json steps = json::array({Step(3), step(1.0, 1.0), step(2.0, 2.0), step(3.0, 3.0)});
  json repeated = step(4.0, 4.0);
  repeated["repeat"] = 200;
  steps.push_back(repeated);
  RunResult r = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(r, 5));
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + DumpHead(lines));
  const double bases[] = {1.0, 2.0, 3.0, 4.0};
  for (std::size_t i = 1; i <= 4; ++i) {
    const double base = bases[i - 1];
    ASSERT_EQ(r[i].status, 0) << "step " << i;
    std::vector<double> expected = expected_values(base);
    expected.push_back(1.0);         // time_basis of the first call, kept as a float
    expected.push_back(1.0 + base);  // the derived views agree; plus this call's scalar
    EXPECT_EQ(r[i].outputs, expected) << "step " << i;
  }
  EXPECT_EQ(r[4].raw.value("failures", -1), 0);
  // Each input that views GoldSim's memory is named once, at the first call, not on every call;
  // the scalar, a float of its own, is kept too but never named.
  const std::string kept_view = " is still referenced after the call. It views GoldSim's input array";
  for (const char* input : {"Input #1 ('vector')", "Input #2 ('matrix')", "Input #3 ('timeseries')"}) {
    EXPECT_EQ(CountLines(lines, "WARNING: " + std::string(input) + kept_view +
                                    ", which is valid only during the call; keep a copy (numpy.array(x)) instead."),
              1u)
        << input;
  }
  EXPECT_EQ(CountContaining(lines, "Input #0 ('scalar')" + kept_view), 0u);
  EXPECT_EQ(CountContaining(lines, kept_view), 3u);
  EXPECT_FALSE(HasLineContaining(lines, "ERROR"));
}

// ---------------------------------------------------------------------------------------------
// A script that starts threads of its own which loop, sleep and log for good. They may run only
// while the script's code lets them; they must not break later calls, tear log lines apart, or
// keep the host from ending.

TEST(ReliabilityTest, ThreadsStartedByTheScriptNeitherBreakCallsNorHoldTheHost) {
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(R"(
import threading
import time
import tarn

started = []
# Under this lock a worker logs and says so, and a call logs its line and forgets who has.
lock = threading.Condition()
logged = set()

def worker(tag):
    # The count stays a small (statically allocated) int: a blocked thread's frame lives in
    # memory the leak checker does not scan, so a heap int held only there would look leaked.
    n = 0
    while True:
        n = n % 200 + 1
        with lock:
            tarn.log("%s worker tick %d" % (tag, n))
            logged.add(tag)
            lock.notify_all()
        time.sleep(0.001)

def calc(x):
    if not started:
        for tag, daemon in (("daemon", True), ("plain", False)):
            t = threading.Thread(target=worker, args=(tag,), daemon=daemon)
            t.start()
            started.append(t)
    with lock:
        tarn.log("call with %r" % x)
        logged.clear()
        # The wait lets the workers run: each logs while this call is logging.
        if not lock.wait_for(lambda: len(logged) == len(started), timeout=30):
            tarn.error("the workers did not log during the call")
    return (x * 3.0,)
)");
  json steps = json::array({Step(0)});
  for (int i = 0; i < 20; ++i) steps.push_back(Calc(i, kUntouched));
  steps.push_back(Step(99));
  steps.push_back(Step(0));
  steps.push_back(Calc(7.0, kUntouched));
  json many = Calc(1.5, kUntouched);
  many["repeat"] = 50;
  steps.push_back(many);
  double elapsed = 0.0;
  RunResult r = RunWithin(s, steps, 60, elapsed);
  ASSERT_NE(r.exit_code, 124) << "the host did not end: it waits for the script's threads";
  ASSERT_TRUE(HostRanCleanly(r, steps.size()));
  for (std::size_t i = 0; i < r.calls.size(); ++i) EXPECT_EQ(r[i].status, 0) << "step " << i << ": " << r[i].raw;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r[1 + i].outputs, std::vector<double>{3.0 * i}) << "call " << i;
  EXPECT_EQ(r[23].outputs, std::vector<double>{21.0});
  EXPECT_EQ(r[24].outputs, std::vector<double>{4.5});
  EXPECT_EQ(r[24].raw.value("failures", -1), 0);

  const std::string text = s.ReadLog();
  ExpectWellFormedLog(text);
  const Lines lines = s.LogLines();
  EXPECT_EQ(CountLines(lines, "INFO: --- Calculation Cycle Complete ---"), 20u + 1u + 50u);
  // Every call's line is followed, before the call ends, by a line of each worker.
  std::size_t calls = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!StartsWith(lines[i], "INFO: call with ")) continue;
    ++calls;
    bool daemon = false, plain = false;
    for (std::size_t j = i + 1; j < lines.size() && lines[j] != "INFO: --- Calculation Cycle Complete ---"; ++j) {
      daemon = daemon || StartsWith(lines[j], "INFO: daemon worker tick ");
      plain = plain || StartsWith(lines[j], "INFO: plain worker tick ");
    }
    EXPECT_TRUE(daemon && plain) << "line " << i << ": " << lines[i];
  }
  EXPECT_EQ(calls, 20u + 1u + 50u);
}

// ---------------------------------------------------------------------------------------------
// Calls from a thread other than the one that started Python: each is refused with a clear
// message and touches no Python; the starting thread's next call works; ReportVersion needs no
// Python and works from any thread.

TEST(ReliabilityTest, CallsFromAnotherThreadAreRefusedAndTheStartingThreadCarriesOn) {
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(R"(
calls = 0

def calc(x):
    global calls
    calls += 1
    return (x + 100.0 * calls,)
)");
  const json steps = json::array({
      OnThread(Step(2)),                  // 0: before Python: no Python needed
      OnThread(Calc(1.0, kUntouched)),    // 1: before Python: no function loaded
      Step(0),                            // 2: Python starts on the host's main thread
      Calc(1.0, kUntouched),              // 3: works (calls = 1)
      OnThread(Calc(2.0, kUntouched)),    // 4: refused, the script is not called
      Calc(3.0, kUntouched),              // 5: works (calls = 2)
      OnThread(Step(2)),                  // 6: still works from another thread
      OnThread(Step(3)),                  // 7: refused
      OnThread(Step(0)),                  // 8: refused
      OnThread(Step(99)),                 // 9: refused (status 1): the script stays loaded
      Calc(4.0, kUntouched),              // 10: works (calls = 3)
      Step(99),                           // 11
      Step(0),                            // 12: a fresh import (calls = 0)
      Calc(5.0, kUntouched),              // 13: works (calls = 1)
  });
  RunResult r = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(r, steps.size()));
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + DumpHead(lines, 400));
  const std::vector<std::size_t> refused = {4, 7, 8, 9};
  const std::vector<int> statuses = {0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(r[i].status, statuses[i]) << "step " << i << ": " << r[i].raw;
  }
  EXPECT_EQ(r[0].outputs.at(0), r[6].outputs.at(0));
  EXPECT_GT(r[6].outputs.at(0), 0.0);
  EXPECT_EQ(r[3].outputs, std::vector<double>{101.0});
  EXPECT_EQ(r[4].outputs, std::vector<double>{kUntouched}) << "nothing written by a refused call";
  EXPECT_EQ(r[5].outputs, std::vector<double>{203.0}) << "the refused call did not run the script";
  EXPECT_EQ(r[7].outputs, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(r[10].outputs, std::vector<double>{304.0}) << "the refused Cleanup released nothing";
  EXPECT_EQ(r[13].outputs, std::vector<double>{105.0});

  const std::vector<Lines> blocks = BlocksWithCallLine(lines);
  ASSERT_EQ(blocks.size(), steps.size());
  EXPECT_TRUE(HasLine(blocks[1], kFatal + InCalculate(1, "Error: Python function not loaded.")));
  for (std::size_t i : refused) {
    // Step 4 is the run's third Calculate, whichever thread made it.
    const std::string reported = i == 4 ? InCalculate(3, kWrongThread) : kWrongThread;
    EXPECT_TRUE(HasLine(blocks[i], "ERROR: " + kWrongThread)) << "step " << i << "\n" << DumpHead(blocks[i]);
    EXPECT_TRUE(HasLine(blocks[i], kFatal + reported)) << "step " << i << "\n" << DumpHead(blocks[i]);
    EXPECT_FALSE(HasLineContaining(blocks[i], "Calling Python function")) << "step " << i;
  }
  EXPECT_FALSE(HasLine(blocks[9], "INFO: Released the Python script; the interpreter keeps running for the next run."));
}

// Python started by a thread that has since ended: every later call comes from some other thread
// and is refused; none crashes.
TEST(ReliabilityTest, PythonStartedOnAThreadThatEndedRefusesEveryLaterCall) {
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript("def calc(x):\n    return (x * 2.0,)\n");
  const json steps = json::array(
      {OnThread(Step(0)), Calc(1.0, kUntouched), OnThread(Calc(2.0, kUntouched)), Step(3), OnThread(Step(2))});
  double elapsed = 0.0;
  RunResult r = RunWithin(s, steps, 60, elapsed);
  ASSERT_TRUE(HostRanCleanly(r, steps.size()));
  EXPECT_EQ(r[0].status, 0);
  for (std::size_t i : {1u, 2u, 3u}) {
    EXPECT_EQ(r[i].status, 1) << "step " << i;
  }
  EXPECT_EQ(r[1].outputs, std::vector<double>{kUntouched});
  EXPECT_EQ(r[4].status, 0);
  const Lines lines = s.LogLines();
  for (const std::string& reported : {InCalculate(1, kWrongThread), InCalculate(2, kWrongThread), kWrongThread}) {
    EXPECT_EQ(CountLines(lines, kFatal + reported), 1u) << reported << "\n" << DumpHead(lines);
  }
}

// ---------------------------------------------------------------------------------------------
// A long run at DEBUG writes every line: the log holds exactly the lines its calls wrote, each
// call's own lines in order, whether the call succeeded or failed.

TEST(ReliabilityTest, LongDebugRunWritesEveryLineOfEveryCall) {
  constexpr int kCalls = 20'000;
  constexpr int kFailEvery = 1'000;
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(R"(
import tarn

count = 0

def calc(x):
    global count
    count += 1
    tarn.log("call %d" % count, 3)
    if count % 1000 == 0:
        tarn.error("checkpoint %d" % count)
    return (x + count,)
)");
  json run = Calc(0.25, kUntouched);
  run["repeat"] = kCalls;
  RunResult r = s.Run(json::array({Step(0), run, Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 3));
  EXPECT_EQ(r[1].raw.value("failures", -1), kCalls / kFailEvery);
  EXPECT_EQ(r[2].status, 0);

  const std::string text = s.ReadLog();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const Lines lines = s.LogLines();
  const std::vector<Lines> blocks = BlocksWithCallLine(lines);
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kCalls + 2)) << DumpHead(lines);

  // Each call's block, with its own number replaced, is one of two templates: that of the first
  // successful call or that of the first failing one.
  auto normalised = [](Lines block, int n) {
    const std::string number = " " + std::to_string(n);
    const std::string call = InCalculate(n, "");
    for (std::string& line : block) {
      if (std::size_t at = line.find(call); at != std::string::npos) line.replace(at, call.size(), "Calculate #N: ");
      for (const char* word : {"call", "checkpoint"}) {
        const std::string suffix = word + number;
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
          line.replace(line.size() - number.size(), number.size(), " N");
        }
      }
    }
    return block;
  };
  const Lines good = normalised(blocks[1], 1);
  const Lines bad = normalised(blocks[kFailEvery], kFailEvery);
  ASSERT_TRUE(HasLine(good, "DEBUG: call N")) << DumpHead(good);
  ASSERT_TRUE(HasLine(good, "INFO: --- Calculation Cycle Complete ---")) << DumpHead(good);
  ASSERT_TRUE(HasLine(bad, kFatal + "Calculate #N: Tarn Error: checkpoint N")) << DumpHead(bad);
  for (int n = 1; n <= kCalls; ++n) {
    const Lines& expected = n % kFailEvery == 0 ? bad : good;
    ASSERT_EQ(normalised(blocks[static_cast<std::size_t>(n)], n), expected) << "call " << n;
  }
  // Banner, Initialize, the calls, Cleanup: nothing else, nothing lost.
  const std::size_t failures = kCalls / kFailEvery;
  const std::size_t expected_total = 4 + blocks.front().size() + (kCalls - failures) * good.size() +
                                     failures * bad.size() + blocks.back().size();
  EXPECT_EQ(lines.size(), expected_total);
  EXPECT_EQ(CountOccurrences(text, "\n"), expected_total);
  EXPECT_EQ(lines.back(), "INFO: Tarn session finished successfully");
}

// ---------------------------------------------------------------------------------------------
// A log that cannot be opened: everything goes to stderr, and the run goes on unchanged.

// A folder mounted for the length of one test (tmpfs), unmounted when the test ends.
class Mount {
 public:
  Mount(const fs::path& dir, const std::string& options) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string command =
        "mount -t tmpfs -o " + options + " tarn-test '" + dir_.string() + "' >/dev/null 2>&1";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~Mount() {
    if (mounted_) std::system(("umount -l '" + dir_.string() + "' >/dev/null 2>&1").c_str());
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

enum class Unopenable { MissingFolder, UnderProc, ReadOnlyFolder, ReadOnlyMount };

struct UnopenableCase {
  const char* name;
  Unopenable kind;
  std::string script_name;
  std::string why;  // the reason the warning gives
};

void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

class ReliabilityTestUnopenableLog : public ::testing::TestWithParam<UnopenableCase> {};

TEST_P(ReliabilityTestUnopenableLog, EveryLineGoesToStandardErrorAndTheRunGoesOn) {
  const UnopenableCase& c = GetParam();
  Scenario s;
  std::unique_ptr<Mount> mount;
  const fs::path folder = s.dir() / "logs";
  switch (c.kind) {
    case Unopenable::MissingFolder:
    case Unopenable::UnderProc:
      break;
    case Unopenable::ReadOnlyFolder: {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0555);
      const bool writable = ::access(folder.c_str(), W_OK) == 0;
      if (writable) {
        ::chmod(folder.c_str(), 0755);
        GTEST_SKIP() << "this user writes into a folder of mode 555 (root); ReadOnlyMount covers the case";
      }
      break;
    }
    case Unopenable::ReadOnlyMount:
      mount = std::make_unique<Mount>(folder, "ro,size=64k");
      if (!mount->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
      break;
  }
  json config = ScalarConfig();
  config["script_name"] = c.script_name;
  s.WriteConfig(config).WriteScript(R"(
import tarn

def calc(x):
    tarn.log("script sees %r" % x, 1)
    if x < 0:
        raise ValueError("negative %r" % x)
    return (x * 4.0,)
)");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0, kUntouched), Calc(-1.0, kUntouched), Calc(2.5, kUntouched),
                                   Step(99), Step(0), Calc(3.0, kUntouched)}));
  if (c.kind == Unopenable::ReadOnlyFolder) ::chmod(folder.c_str(), 0755);  // so the folder can be removed
  ASSERT_TRUE(HostRanCleanly(r, 7));
  const std::vector<int> statuses = {0, 0, 1, 0, 0, 0, 0};
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(r[i].status, statuses[i]) << "step " << i;
  EXPECT_EQ(r[1].outputs, std::vector<double>{4.0});
  EXPECT_EQ(r[3].outputs, std::vector<double>{10.0});
  EXPECT_EQ(r[6].outputs, std::vector<double>{12.0});

  const Lines err = SplitLines(r.stderr_text);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err[0], "WARNING: Failed to open log file '" + c.script_name + "_log.txt' (" + c.why +
                        "). Redirecting all logging to stderr.");
  Lines entries;
  for (const std::string& line : err) {
    if (std::regex_search(line, kTimestamp)) entries.push_back(line.substr(22));
  }
  SCOPED_TRACE("stderr:\n" + DumpHead(err));
  EXPECT_EQ(CountLines(entries, "WARNING: script sees 1.0"), 1u);
  EXPECT_EQ(CountLines(entries, kFatal + InCalculate(2, kPythonFailed + ": ValueError: negative -1.0")), 1u);
  EXPECT_EQ(CountLines(entries, "ERROR: Python exception: Traceback (most recent call last):"), 1u);
  EXPECT_EQ(CountLines(entries, "INFO: --- Calculation Cycle Complete ---"), 3u);
  EXPECT_EQ(CountLines(entries, "INFO: Released the Python script; the interpreter keeps running for the next run."),
            1u);
  EXPECT_EQ(CountLines(err, "ValueError: negative -1.0"), 2u) << "once in the log entry, once from the interpreter";
  EXPECT_FALSE(s.LogExists("Tarn_log.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReliabilityTestUnopenableLog,
    ::testing::Values(
        UnopenableCase{"MissingFolder", Unopenable::MissingFolder, "no/such/folder/run", "No such file or directory"},
        UnopenableCase{"UnderProc", Unopenable::UnderProc, "/proc/tarn-reliability-run", "No such file or directory"},
        UnopenableCase{"ReadOnlyFolder", Unopenable::ReadOnlyFolder, "logs/run", "Permission denied"},
        UnopenableCase{"ReadOnlyMount", Unopenable::ReadOnlyMount, "logs/run", "Read-only file system"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// The disk holding the log fills up during a long DEBUG run: lines are lost from then on, but
// every calculation goes on and gives its results and its status.

TEST(ReliabilityTest, FullDiskUnderTheLogLosesLinesButNoCalculation) {
  constexpr int kCalls = 5'000;
  Scenario s;
  Mount disk(s.dir() / "disk", "size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  json config = ScalarConfig();
  config["script_name"] = "disk/run";
  s.WriteConfig(config).WriteScript(R"(
import tarn

count = 0

def calc(x):
    global count
    count += 1
    tarn.log("call %d %s" % (count, "x" * 200), 3)
    if count % 100 == 0:
        tarn.error("checkpoint %d" % count)
    return (x + count,)
)");
  json run = Calc(0.5, kUntouched);
  run["repeat"] = kCalls;
  json last = Calc(-0.5, kUntouched);
  RunResult r = s.Run(json::array({Step(0), run, last, Step(99), Step(0), Calc(1.0, kUntouched)}));
  ASSERT_TRUE(HostRanCleanly(r, 6));
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].status, 1) << "call 5000 is a checkpoint";
  EXPECT_EQ(r[1].raw.value("failures", -1), kCalls / 100);
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[2].outputs, std::vector<double>{-0.5 + kCalls + 1}) << "every call ran the script";
  EXPECT_EQ(r[3].status, 0);
  EXPECT_EQ(r[4].status, 0);
  EXPECT_EQ(r[5].status, 0);
  EXPECT_EQ(r[5].outputs, std::vector<double>{2.0}) << "a fresh import after Cleanup";

  // The log filled the disk; what it holds is the start of the run.
  const fs::path log = s.dir() / "disk" / "run_log.txt";
  ASSERT_TRUE(fs::exists(log));
  EXPECT_LE(fs::file_size(log), 64u * 1024u);
  EXPECT_GT(fs::file_size(log), 32u * 1024u) << "the log should have filled most of the disk";
  const Lines lines = s.LogLines("disk/run_log.txt");
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[1], "Tarn: The GoldSim-Python Bridge");
  EXPECT_TRUE(HasLine(lines, "DEBUG: call 1 " + std::string(200, 'x')));
  EXPECT_FALSE(HasLineContaining(lines, "DEBUG: call 5000 ")) << "the disk was full long before";
}

// ---------------------------------------------------------------------------------------------
// SystemExit where the library turns results into numbers, while results and scripts are
// released, from a thread, and after tarn.error. (SystemExit raised by the function itself or at
// import is covered with the other abrupt scripts of the runtime tests.)

struct SystemExitCase {
  const char* name;
  json outputs;         // the configuration's outputs
  std::string hostile;  // calc's statements for a negative input (indented four blanks)
  std::string normal;   // calc's return statement otherwise
  int status;           // of the hostile call
  std::string fatal;    // a piece of its fatal-error line ("" when it succeeds)
  std::vector<double> normal_outputs;  // for x = 3
};

void PrintTo(const SystemExitCase& c, std::ostream* os) { *os << c.name; }

const char* const kExitHelpers = R"PY(import sys
import threading
import numpy as np
import tarn

class ExitFloat:
    def __float__(self):
        sys.exit(4)

class ExitOnDel(float):
    def __del__(self):
        sys.exit(5)

class ExitOnRelease:
    def __del__(self):
        sys.exit(6)

keeper = None
)PY";

json SeriesOutput() { return json{{"type", "timeseries"}, {"dimensions", json::array()}, {"max_points", 4}}; }
json TableOutput() { return json{{"type", "table"}, {"max_elements", 20}}; }

std::vector<SystemExitCase> SystemExitCases() {
  const json scalar = json::array({Entry("scalar")});
  const std::string scalar_return = "return (x * 2.0,)";
  const std::string series_return =
      "return ({'time_basis': 0.0, 'data_type': 0.0, 'timestamps': np.array([1.0, 2.0]), 'data': np.array([x, "
      "x])},)";
  // Header, time points, values; the rest of the 16 reserved doubles keeps the host's fill (0).
  const std::vector<double> series_outputs = {20.0, -3.0, 0.0, 0.0, 0.0, 0.0, 1.0, 2.0, 1.0, 2.0, 3.0, 3.0,
                                              0.0,  0.0,  0.0, 0.0};
  // table_dim, rows, labels, values; then the rest of the 20 reserved doubles.
  std::vector<double> table_outputs = {1.0, 2.0, 1.0, 2.0, 3.0, 3.0};
  table_outputs.resize(20, 0.0);
  const std::string table_return =
      "return ({'table_dim': 1, 'row_labels': np.array([1.0, 2.0]), 'data': np.array([x, x])},)";
  return {
      {"InFloatOfAResult", scalar, "return (ExitFloat(),)", scalar_return, 1,
       "Error: Output #0 ('scalar') returned a value that is not a number: SystemExit: 4", {6.0}},
      {"InFloatOfATimeSeriesKey", json::array({SeriesOutput()}),
       "return ({'time_basis': ExitFloat(), 'data_type': 0.0, 'timestamps': np.array([1.0]), 'data': "
       "np.array([1.0])},)",
       series_return, 1, "SystemExit: 4", series_outputs},
      {"InFloatOfATableLabel", json::array({TableOutput()}),
       "return ({'table_dim': 1, 'row_labels': [ExitFloat()], 'data': np.array([1.0])},)", table_return, 1,
       "SystemExit: 4", table_outputs},
      {"InDelOfAResultReleasedAfterWriting", scalar, "return (ExitOnDel(x * 2.0),)", scalar_return, 0, "", {6.0}},
      {"InAThreadOfTheScript",
       scalar,
       "t = threading.Thread(target=sys.exit, args=(7,)); t.start(); t.join()\n    return (x * 2.0,)",
       scalar_return,
       0,
       "",
       {6.0}},
      {"AfterCatchingTarnError", scalar,
       "try:\n        tarn.error('stop here')\n    except RuntimeError:\n        sys.exit(8)", scalar_return, 1,
       "Tarn Error: stop here", {6.0}},
      {"InAFinalizerRunByCleanup", scalar, "global keeper\n    keeper = ExitOnRelease()\n    return (x * 2.0,)",
       scalar_return, 0, "", {6.0}},
  };
}

class ReliabilityTestSystemExit : public ::testing::TestWithParam<SystemExitCase> {};

TEST_P(ReliabilityTestSystemExit, NeverEndsTheHost) {
  const SystemExitCase& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({Entry("scalar")});
  config["outputs"] = c.outputs;
  s.WriteConfig(config).WriteScript(std::string(kExitHelpers) + "\ndef calc(x):\n    if x < 0:\n        " +
                                    std::regex_replace(c.hostile, std::regex("\n    "), "\n        ") + "\n    " +
                                    c.normal + "\n");
  const json steps = json::array({Step(3), Calculate(json::array({-1.0})), Calculate(json::array({3.0})), Step(99),
                                  Step(0), Calculate(json::array({3.0}))});
  RunResult r = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(r, steps.size()));
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + DumpHead(lines));
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].status, c.status);
  if (c.fatal.empty()) {
    EXPECT_FALSE(HasLineContaining(lines, kFatal));
  } else {
    EXPECT_EQ(CountPrefixed(lines, kFatal), 1u);
    for (const std::string& line : lines) {
      if (StartsWith(line, kFatal)) {
        EXPECT_NE(line.find(c.fatal), std::string::npos) << line;
      }
    }
  }
  for (std::size_t i : {2u, 5u}) {
    EXPECT_EQ(r[i].status, 0) << "step " << i;
    EXPECT_EQ(r[i].outputs, c.normal_outputs) << "step " << i;
  }
  EXPECT_EQ(r[3].status, 0);
  EXPECT_EQ(r[4].status, 0);
  EXPECT_TRUE(HasLine(lines, "INFO: Released the Python script; the interpreter keeps running for the next run."));
}

INSTANTIATE_TEST_SUITE_P(Table, ReliabilityTestSystemExit, ::testing::ValuesIn(SystemExitCases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
