// "release_gil_between_calls": with it, the interpreter's lock is free while the host is between
// calls, so a script's thread advances then; without it, that thread waits for the next call.
// Either way a call from another thread is refused and the starting thread carries on.
#include <gtest/gtest.h>

#include <string>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

const std::string kWrongThread =
    "Error: Tarn was called from a thread other than the one that started Python; every call must come from that "
    "thread.";

// Two threads of the script. One counts milliseconds for as long as it can run. The other is
// handed a token by the import and by every call; it reads the token when it gets the lock, sleeps
// and takes the lock again to record it. The second time comes before the next call only when the
// lock is free between calls: held, the thread gets the lock back within a call at the earliest,
// and then sleeps past the moment that call compares. calc returns the count and whether the
// token handed last was recorded before it was called.
const char* const kTickingScript = R"PY(import threading
import time

ticks = 0
handed = 0
recorded = None
handing = threading.Event()

def _tick():
    global ticks
    while True:
        time.sleep(0.001)
        ticks += 1

def _record():
    global recorded
    while True:
        handing.wait()
        handing.clear()
        token = handed
        time.sleep(0.02)
        recorded = token

threading.Thread(target=_tick, daemon=True).start()
threading.Thread(target=_record, daemon=True).start()
handing.set()

def calc(x):
    global handed
    between = recorded == handed
    handed += 1
    handing.set()
    return (float(ticks), float(between))
)PY";

constexpr double kUntouched = -7.0;

// One scalar in; the count and whether the thread recorded its token between calls out.
json LockConfig() {
  json config = ScalarConfig();
  config["outputs"] = json::array({Entry("scalar"), Entry("scalar")});
  return config;
}

json LockCalc(int lib = 0) {
  json step = Calculate(json::array({1.0}), 2);
  step["fill"] = kUntouched;
  step["lib"] = lib;
  return step;
}

json Paused(json step, int milliseconds) {
  step["pause_ms"] = milliseconds;
  return step;
}

json OnThread(json step) {
  step["thread"] = true;
  return step;
}

struct LockCase {
  const char* name;
  json key;                  // the value of "release_gil_between_calls", null for none
  bool advances_between_calls;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class InterpreterLockTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(InterpreterLockTest, ScriptThreadRunsBetweenCallsOnlyWhenReleased) {
  const LockCase& c = GetParam();
  Scenario s;
  json config = LockConfig();
  if (!c.key.is_null()) config["release_gil_between_calls"] = c.key;
  s.WriteConfig(config).WriteScript(kTickingScript);
  const json steps = json::array({
      Step(0),                    // 0
      LockCalc(),                 // 1: the count now
      Paused(LockCalc(), 400),    // 2: the count after the host idled
      OnThread(LockCalc()),       // 3: refused
      LockCalc(),                 // 4: the starting thread carries on
      Step(99),                   // 5
      Step(0),                    // 6: a fresh run
      Paused(LockCalc(), 400),    // 7
  });
  RunResult r = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(r, steps.size()));
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  const std::vector<int> statuses = {0, 0, 0, 1, 0, 0, 0, 0};
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(r[i].status, statuses[i]) << "step " << i;
  EXPECT_EQ(r[3].outputs, (std::vector<double>{kUntouched, kUntouched})) << "a refused call writes nothing";
  EXPECT_EQ(CountLines(lines, kFatal + InCalculate(3, kWrongThread)), 1u) << "step 3 is the run's third Calculate";

  const double advanced = r[2].outputs.at(0) - r[1].outputs.at(0);
  if (c.advances_between_calls) {
    // The thread recorded its token while the host idled, however few ticks it counted then.
    EXPECT_EQ(r[2].outputs.at(1), 1.0);
    EXPECT_EQ(r[7].outputs.at(1), 1.0) << "the fresh run's thread runs between calls too";
  } else {
    // Held, the thread runs only when the interpreter switches threads during a call, a few
    // ticks each time (more on a loaded machine), never the hundreds of an idle 400 ms.
    EXPECT_LE(advanced, 20.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InterpreterLockTest,
                         ::testing::Values(LockCase{"Released", true, true}, LockCase{"HeldByDefault", nullptr, false},
                                           LockCase{"HeldWhenFalse", false, false}),
                         CaseName);

// Released on a thread that has ended, the lock stays out of reach: every later call comes from
// another thread and is refused, and none hangs or crashes.
TEST(InterpreterLockTest, ReleasedByAThreadThatEndedRefusesEveryLaterCall) {
  Scenario s;
  s.WriteConfig(With(LockConfig(), "release_gil_between_calls", true)).WriteScript(kTickingScript);
  const json steps = json::array({OnThread(Step(0)), LockCalc(), OnThread(LockCalc()), Step(99), Step(2)});
  RunResult r = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(r, steps.size()));
  const std::vector<int> statuses = {0, 1, 1, 1, 0};
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(r[i].status, statuses[i]) << "step " << i;
  for (const std::string& reported : {InCalculate(1, kWrongThread), InCalculate(2, kWrongThread), kWrongThread}) {
    EXPECT_EQ(CountLines(s.LogLines(), kFatal + reported), 1u) << reported;
  }
}

// Copies of the library in one process share one interpreter. One that does not release the
// lock itself still works after one that does, and leaves the lock released as it found it.
TEST(InterpreterLockTest, CopiesWithAndWithoutTheKeyShareTheInterpreter) {
  Scenario s;
  s.AddLibrary("Held.so");
  s.WriteConfig(With(LockConfig(), "release_gil_between_calls", true)).WriteConfig(LockConfig(), "Held.so");
  s.WriteScript(kTickingScript);
  const json steps = json::array({
      Call(0, {{"lib", 1}}),                    // 0: the copy without the key starts Python
      Step(0),                                  // 1: the copy with it releases the lock on return
      Paused(LockCalc(1), 400),                 // 2: the other copy takes it back and releases it again
      Paused(LockCalc(1), 400),                 // 3
      Paused(LockCalc(0), 400),                 // 4
      OnThread(LockCalc(1)),                    // 5: refused
      Call(99, {{"lib", 1}}),                   // 6
      Step(99),                                 // 7
  });
  RunResult r = s.Run(steps, {"Tarn.so", "Held.so"});
  ASSERT_TRUE(HostRanCleanly(r, steps.size()));
  const std::vector<int> statuses = {0, 0, 0, 0, 0, 1, 0, 0};
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(r[i].status, statuses[i]) << "step " << i;
  // Between the calls the lock was free: the thread recorded its token while the host idled.
  EXPECT_EQ(r[3].outputs.at(1), 1.0);
  EXPECT_EQ(r[4].outputs.at(1), 1.0);
}

// A value that is not a boolean fails like any key of the wrong kind, in the library and in check.
TEST(InterpreterLockTest, KeyOfTheWrongKindIsRejected) {
  Scenario s;
  s.WriteConfig(With(LockConfig(), "release_gil_between_calls", "yes")).WriteScript(kTickingScript);
  RunResult r = s.Run(json::array({Step(0)}));
  ASSERT_TRUE(HostRanCleanly(r, 1));
  const std::string message = "C++ exception: [json.exception.type_error.302] type must be boolean, but is string";
  EXPECT_EQ(ReportedError(s.LogLines()), message);
  const ToolRun check = RunHost(s, "check Tarn.so");
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("\nRejected: " + message + "\n"), std::string::npos) << check.out;
}

}  // namespace
