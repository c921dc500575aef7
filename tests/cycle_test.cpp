// One Calculate call: the script function is called with the marshalled inputs, and its
// outcome (a result, a Python exception, or a fatal error signalled through tarn.error)
// decides the status and what is written.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// Runs scripts through the host and checks what one Calculate does with each outcome of the Python
// function: no function, an exception, a message signalled through tarn.error, a result that is
// not a tuple, or a proper result. Most tests run a failing call followed by a healthy one in the
// same process, so that state left behind by a failure would show in the second. The log is split
// into one block per call, which ties each message to the call that wrote it. Outputs are preset
// to the value below to show which doubles were written.
constexpr double kFill = -7.0;

// A Calculate step over the given inputs with `size` output doubles preset to kFill.
json CalculateFilled(const json& inputs, int size) {
  // The size is the number of doubles the host provides. It is given explicitly so that a test can
  // compare the whole array with fill values after a failure.
  json step = Calculate(inputs, size);
  step["fill"] = kFill;
  return step;
}

// Index of the first line equal to text at or after `from`, or lines.size().
std::size_t Find(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
  // A start at lines.size() skips the loop and returns lines.size() again. Searches can therefore
  // be chained, each starting at the previous result, and a miss anywhere carries through to the
  // last one.
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == text) return i;
  }
  return lines.size();
}

// These two lines frame a cycle. The opening one also appears when the call fails, the closing one
// only after success, so its absence is part of the failure checks.
const std::string kExecuting = "INFO: --- Executing Calculation Cycle ---";
const std::string kComplete = "INFO: --- Calculation Cycle Complete ---";

// ---------------------------------------------------------------------------------------
// Calculate while no script function is held.

struct NotLoadedCase {
  const char* name;
  const char* script;
  // Method numbers, run in this order: 0 initializes and loads the script, 99 cleans up. An empty
  // list makes Calculate the very first call.
  std::vector<int> methods_before;  // calls made before the Calculate
};

void PrintTo(const NotLoadedCase& c, std::ostream* os) { *os << c.name; }

class CycleTestNotLoaded : public ::testing::TestWithParam<NotLoadedCase> {};

// Only the last call is judged. The earlier ones may succeed or fail depending on the case, so
// their status is deliberately not compared; what matters is that no function is held when
// Calculate begins.
TEST_P(CycleTestNotLoaded, FailsWithoutCallingPython) {
  const NotLoadedCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(c.script);
  json steps = json::array();
  for (int method : c.methods_before) steps.push_back(Step(method));
  steps.push_back(CalculateFilled(json::array({1.0}), 2));
  RunResult r = s.Run(steps);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), steps.size());
  // One block per step is required, because the checks below take the last block as the one
  // written by Calculate.
  auto calls = CallBlocks(s.LogLines());
  ASSERT_EQ(calls.size(), steps.size()) << Dump(s.LogLines());
  const CallResult& calc = r.calls.back();
  const std::vector<std::string>& lines = calls.back();
  EXPECT_EQ(calc.status, 1) << Dump(lines);
  EXPECT_EQ(calc.outputs, std::vector<double>(2, kFill));
  // The same message has to pass through the stages of reporting: the plain error, the debug line
  // before it is sent, the fatal line with call number 1, and the confirmation afterwards.
  const std::string message = "Error: Python function not loaded.";
  EXPECT_TRUE(HasLine(lines, kExecuting)) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, "ERROR: " + message)) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, "DEBUG: Sending error to GoldSim: " + message)) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, kFatal + InCalculate(1, message))) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, "DEBUG: Error sent to GoldSim successfully")) << Dump(lines);
  // The missing function must be noticed before any input is converted, so the log may show
  // neither the marshalling nor the call.
  EXPECT_FALSE(HasLineContaining(lines, "Preparing ")) << "no inputs are marshalled\n" << Dump(lines);
  EXPECT_FALSE(HasLine(lines, "DEBUG: Calling Python function...")) << Dump(lines);
  EXPECT_FALSE(HasLineContaining(lines, "calc was called")) << Dump(lines);
}

constexpr const char* kMarkingScript = R"(import tarn

def calc(x):
    tarn.log("calc was called")
    return (x,)
)";

// Four ways to end up without a function: never initialized, initialized and then cleaned up, a
// script that loads but defines no calc, and a script that raises while it is imported. In the
// first two the script itself is usable, so its marker would appear if calc were reached.
INSTANTIATE_TEST_SUITE_P(
    NoFunction, CycleTestNotLoaded,
    ::testing::Values(NotLoadedCase{"NothingInitialized", kMarkingScript, {}},
                      NotLoadedCase{"AfterCleanup", kMarkingScript, {0, 99}},
                      NotLoadedCase{"FunctionMissingFromScript", "import tarn\n\ndef other(x):\n    return (x,)\n", {0}},
                      NotLoadedCase{"ScriptFailsToImport", "import tarn\nraise ImportError('broken on purpose')\n",
                                    {0}}),
    CaseName);

// ---------------------------------------------------------------------------------------
// An exception of the script's own: a fixed message, the traceback in the log and on
// stderr, and nothing left behind that spoils the next call. Not even SystemExit or
// KeyboardInterrupt may end the host process.

struct ExceptionCase {
  const char* name;
  // Placed after eight blanks inside an if block, so it has to fit on one line; two statements are
  // joined with a semicolon, as in the tarn.log case.
  const char* raise;      // the statement calc runs for a negative input
  // Must equal the whole line as Python prints it: the type, then a colon and the text if there is
  // any. A bare KeyboardInterrupt therefore has no colon.
  const char* last_line;  // the traceback's final line
};

void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }

class CycleTestException : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(CycleTestException, ReportedWithTracebackAndForgotten) {
  const ExceptionCase& c = GetParam();
  Scenario s;
  // The first literal ends in the eight blanks that indent the raised statement, and the second
  // begins with the line break after it. Changing either one breaks the Python indentation.
  s.WriteConfig(ScalarConfig()).WriteScript(std::string(R"(
def calc(x):
    if x < 0:
        )") + c.raise + R"(
    return (x * 2.0,)
)");
  RunResult r = s.Run(json::array({Step(3), CalculateFilled(json::array({-1.5}), 1), Calculate(json::array({2.0}))}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // SystemExit or KeyboardInterrupt could end the process at the second step, and then fewer than
  // three results would come back.
  ASSERT_EQ(r.calls.size(), 3u) << "the host process must survive the exception";
  auto calls = CallBlocks(s.LogLines());
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::string>& failing = calls[1];
  EXPECT_EQ(r[1].status, 1) << Dump(failing);
  EXPECT_EQ(r[1].outputs, std::vector<double>{kFill});
  // The message ends with the exception's own line, the traceback's last.
  const std::string message = std::string("Python exception occurred (see log for details): ") + c.last_line;
  EXPECT_EQ(CountLines(failing, "ERROR: " + message), 1u) << Dump(failing);
  EXPECT_EQ(CountLines(failing, kFatal + InCalculate(1, message)), 1u) << Dump(failing);
  // The traceback is one multi-line ERROR entry: its header, the frame, the exception.
  std::size_t start = Find(failing, "ERROR: Python exception: Traceback (most recent call last):");
  ASSERT_LT(start, failing.size()) << Dump(failing);
  std::size_t last = Find(failing, c.last_line, start);
  ASSERT_LT(last, failing.size()) << Dump(failing);
  bool frame = false;
  // Looks between the header and the final line for the frame of calc, which proves that the
  // traceback reaches into the script and is not just the exception's text.
  for (std::size_t i = start; i < last; ++i) frame = frame || failing[i].find(", in calc") != std::string::npos;
  EXPECT_TRUE(frame) << "the traceback names the script's frame\n" << Dump(failing);
  EXPECT_LT(last, Find(failing, "ERROR: " + message)) << "details come before the summary\n" << Dump(failing);
  // The traceback goes to stderr as well as to the log, so it can be seen where no log is at hand.
  EXPECT_NE(r.stderr_text.find(c.last_line), std::string::npos) << r.stderr_text;
  EXPECT_FALSE(HasLine(failing, kComplete));

  // An exception that stayed pending in the interpreter would surface here, as a failure or as an
  // ERROR line in a call that did nothing wrong.
  EXPECT_EQ(r[2].status, 0) << Dump(calls[2]);
  EXPECT_EQ(r[2].outputs, std::vector<double>{4.0});
  EXPECT_FALSE(HasLineContaining(calls[2], "ERROR: ")) << Dump(calls[2]);
}

// ValueError is an ordinary exception. SystemExit and KeyboardInterrupt do not derive from
// Python's Exception, so a handler for that class alone would miss them. The last case raises from
// inside the tarn module, whose log function is given a number instead of a string.
INSTANTIATE_TEST_SUITE_P(
    Raising, CycleTestException,
    ::testing::Values(ExceptionCase{"ValueError", "raise ValueError('negative input %r' % x)",
                                    "ValueError: negative input -1.5"},
                      ExceptionCase{"SystemExit", "raise SystemExit(3)", "SystemExit: 3"},
                      ExceptionCase{"KeyboardInterrupt", "raise KeyboardInterrupt", "KeyboardInterrupt"},
                      ExceptionCase{"FromTarnLogWithBadArgument", "import tarn; tarn.log(42)",
                                    "TypeError: argument 1 must be str, not int"}),
    CaseName);

// ---------------------------------------------------------------------------------------
// tarn.error: the message reaches the status whether or not the script catches the
// RuntimeError, and is reported once.

struct SignalCase {
  const char* name;
  // Appended after the branch for x == 0, so it runs only in the failing call. It has to bring its
  // own indentation and line breaks.
  const char* body;           // the failing part of calc(x), indented four blanks
  std::string error_message;  // what is reported to GoldSim
  // An empty string also turns off the two checks that apply only to a signalled message, since
  // the script's exception is then handled like any other.
  std::string debug_line;     // the cycle's DEBUG line, or "" for none
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CycleTestSignal : public ::testing::TestWithParam<SignalCase> {};

// Used both in the script and in the expected lines. It is pasted between double quotes in Python,
// so it must not contain a quote or a backslash.
const std::string kMessage = "reservoir below floor: -3.5 m";

// Calls calc with 1.0, which runs the failing body, and then with 0.0, which returns 5.0. The
// signalled message is kept outside Python's exception state, so it survives an except clause; the
// second call shows that it is dropped once reported.
TEST_P(CycleTestSignal, ReportedOnceThenCleared) {
  const SignalCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(std::string(R"(import tarn

MESSAGE = ")") + kMessage + R"("

def calc(x):
    if x == 0:
        return (5.0,)
)" + c.body);
  RunResult r = s.Run(json::array({Step(3), CalculateFilled(json::array({1.0}), 1), Calculate(json::array({0.0}))}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 3u);
  auto calls = CallBlocks(s.LogLines());
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::string>& failing = calls[1];
  EXPECT_EQ(r[1].status, 1) << Dump(failing);
  EXPECT_EQ(r[1].outputs, std::vector<double>{kFill}) << "nothing is written";
  // Counted rather than just searched for: a signal that also raises could easily be reported
  // twice, once as the message and once as the exception.
  EXPECT_EQ(CountLines(failing, kFatal + InCalculate(1, c.error_message)), 1u) << Dump(failing);
  EXPECT_FALSE(HasLine(failing, kComplete)) << Dump(failing);
  if (!c.debug_line.empty()) {
    EXPECT_TRUE(HasLine(failing, c.debug_line)) << Dump(failing);
    EXPECT_TRUE(HasLine(failing, "ERROR: " + kMessage)) << "tarn.error logs the bare message\n" << Dump(failing);
    // The signalled message takes the place of the general exception report, even if the script
    // went on to raise something else.
    EXPECT_FALSE(HasLineContaining(failing, "Python exception occurred")) << Dump(failing);
  }

  // The next call succeeds: the message was reported once and then forgotten.
  EXPECT_EQ(r[2].status, 0) << Dump(calls[2]);
  EXPECT_EQ(r[2].outputs, std::vector<double>{5.0});
  EXPECT_FALSE(HasLineContaining(calls[2], "ERROR: ")) << Dump(calls[2]);
  EXPECT_TRUE(HasLine(calls[2], kComplete)) << Dump(calls[2]);
}

// The debug line tells how the cycle learned of the signal. "via tarn.error()" appears when the
// function ended with an exception, be it the RuntimeError itself or a later KeyError; the other
// wording appears when calc caught the error and returned a tuple. In both situations the
// signalled text is reported, not the KeyError and not the result. With an empty text nothing is
// signalled, and Python prints the exception as plain "RuntimeError".
INSTANTIATE_TEST_SUITE_P(
    TarnError, CycleTestSignal,
    ::testing::Values(
        SignalCase{"Uncaught", "    tarn.error(MESSAGE)\n    return (1.0,)\n", "Tarn Error: " + kMessage,
                   "DEBUG: Python signaled fatal error via tarn.error(): " + kMessage},
        SignalCase{"CaughtAndReturned",
                   "    try:\n        tarn.error(MESSAGE)\n    except RuntimeError as e:\n"
                   "        assert str(e) == MESSAGE\n    return (1.0,)\n",
                   "Tarn Error: " + kMessage, "DEBUG: Python signaled fatal error: Tarn Error: " + kMessage},
        SignalCase{"CaughtThenOtherException",
                   "    try:\n        tarn.error(MESSAGE)\n    except RuntimeError:\n"
                   "        raise KeyError('later')\n",
                   "Tarn Error: " + kMessage, "DEBUG: Python signaled fatal error via tarn.error(): " + kMessage},
        // An empty message counts as none: an ordinary Python exception.
        SignalCase{"EmptyMessage", "    tarn.error('')\n", "Python exception occurred (see log for details): RuntimeError",
                   ""}),
    CaseName);

// tarn.error while the results are written (a conversion that runs the script's code) or while
// the result is released (a finalizer) belongs to this call: it fails it, caught or not, once,
// and the next call is healthy.

const char* const kSignallingHelpers = R"(import numpy as np
import tarn

MESSAGE = "gauge offline"


def signal(catch):
    if not catch:
        tarn.error(MESSAGE)
    try:
        tarn.error(MESSAGE)
    except RuntimeError:
        pass


class InFloat:
    def __init__(self, catch):
        self.catch = catch

    def __float__(self):
        signal(self.catch)
        return 2.0


class InArray:
    def __array__(self, dtype=None, copy=None):
        signal(True)
        return np.array([5.0, 6.0])


class InIndex:
    def __index__(self):
        signal(True)
        return 1


class WhenFreed(float):
    def __del__(self):
        signal(True)
)";

// One expression that signals during conversion or release, paired with one that does not, both
// for the same outputs. The helper classes above run script code at moments when calc has already
// returned.
struct SignalWhileWritingCase {
  const char* name;
  json outputs;
  std::string hostile;          // what calc returns for a negative input
  std::string healthy;          // what it returns otherwise
  // Its length is also used as the size of the output array, so it must equal the number of
  // doubles the configured outputs reserve.
  std::vector<double> written;  // the failing call's outputs (kFill where nothing was written)
  std::vector<double> healthy_written;
};

void PrintTo(const SignalWhileWritingCase& c, std::ostream* os) { *os << c.name; }

class CycleTestSignalWhileWriting : public ::testing::TestWithParam<SignalWhileWritingCase> {};

// Covers the time after calc has returned its tuple, when a conversion method or a finalizer can
// still call tarn.error. Outputs written before that point stay written, but the status must be 1
// and the message must not wait for the next Calculate.
TEST_P(CycleTestSignalWhileWriting, FailsThisCallOnly) {
  const SignalWhileWritingCase& c = GetParam();
  Scenario s;
  json config = ScalarConfig();
  config["outputs"] = c.outputs;
  // Puts both expressions into one calc, chosen by the sign of x, so the failing and the healthy
  // call use the same loaded function and the same config.
  s.WriteConfig(config).WriteScript(std::string(kSignallingHelpers) + "\n\ndef calc(x):\n    if x < 0:\n        return " +
                                    c.hostile + "\n    return " + c.healthy + "\n");
  const int size = static_cast<int>(c.written.size());
  RunResult r = s.Run(json::array({Step(3), CalculateFilled(json::array({-1.0}), size),
                                   CalculateFilled(json::array({1.0}), size)}));
  ASSERT_TRUE(HostRanCleanly(r, 3));
  auto calls = CallBlocks(s.LogLines());
  ASSERT_EQ(calls.size(), 3u);
  const Lines& failing = calls[1];
  // Ties the case to its config: the second double of ReportArguments is the reserved output
  // count. A table with max_elements 6 gives 6, a time series with 2 points gives 8 + 2 + 2 = 12.
  EXPECT_EQ(r[0].outputs.at(1), size);
  EXPECT_EQ(r[1].status, 1) << Dump(failing);
  EXPECT_EQ(r[1].outputs, c.written);
  // Compares the entire list of reported errors, so a second report of any kind fails the test,
  // not only a repeated message.
  EXPECT_EQ(ReportedErrors(failing), Lines{InCalculate(1, "Tarn Error: gauge offline")}) << Dump(failing);
  EXPECT_TRUE(HasLine(failing, "ERROR: gauge offline")) << Dump(failing);
  EXPECT_TRUE(HasLine(failing, "DEBUG: Python signaled fatal error while the results were written: Tarn Error: gauge "
                               "offline"))
      << Dump(failing);
  EXPECT_FALSE(HasLine(failing, kComplete)) << Dump(failing);

  EXPECT_EQ(r[2].status, 0) << "the message was left for the next call\n" << Dump(calls[2]);
  EXPECT_EQ(r[2].outputs, c.healthy_written);
  EXPECT_FALSE(HasLineContaining(calls[2], "ERROR")) << Dump(calls[2]);
}

// Whether a value is written depends on whether the conversion finished. InFloat(True) catches its
// own error and returns 2.0, so 1, 2 and 9 are all written; InFloat(False) lets it escape, and
// writing stops after the 1. A one-dimensional table holds its dimension, its row count, the
// labels and the data: 1, 2, 1, 2, 5, 6. With the finalizer, 3.0 is in place before the object is
// freed, so only the status and the report reveal the failure.
INSTANTIATE_TEST_SUITE_P(
    Conversions, CycleTestSignalWhileWriting,
    ::testing::Values(
        // Caught inside __float__: the value is written and the outputs after it too, yet the
        // call fails.
        SignalWhileWritingCase{"CaughtInFloat", J(R"([{"type": "scalar"}, {"type": "scalar"}, {"type": "scalar"}])"),
                               "(1.0, InFloat(True), 9.0)", "(1.0, 2.0, 3.0)", {1.0, 2.0, 9.0}, {1.0, 2.0, 3.0}},
        // Escaping __float__: the output is refused, nothing after it is written.
        SignalWhileWritingCase{"UncaughtInFloat", J(R"([{"type": "scalar"}, {"type": "scalar"}, {"type": "scalar"}])"),
                               "(1.0, InFloat(False), 9.0)", "(1.0, 2.0, 3.0)", {1.0, kFill, kFill},
                               {1.0, 2.0, 3.0}},
        SignalWhileWritingCase{"CaughtInArrayOfTableData", J(R"([{"type": "table", "max_elements": 6}])"),
                               "({'table_dim': 1, 'row_labels': [1, 2], 'data': InArray()},)",
                               "({'table_dim': 1, 'row_labels': [1, 2], 'data': [3, 4]},)", {1, 2, 1, 2, 5, 6},
                               {1, 2, 1, 2, 3, 4}},
        SignalWhileWritingCase{"CaughtInArrayOfSeriesData", J(R"([{"type": "timeseries", "max_points": 2}])"),
                               "({'timestamps': np.array([0., 1.]), 'data': InArray(), 'time_basis': 1.0, "
                               "'data_type': 2.0},)",
                               "({'timestamps': np.array([0., 1.]), 'data': np.array([7., 8.]), 'time_basis': 1.0, "
                               "'data_type': 2.0},)",
                               {20, -3, 1, 2, 0, 0, 1, 2, 0, 1, 5, 6}, {20, -3, 1, 2, 0, 0, 1, 2, 0, 1, 7, 8}},
        SignalWhileWritingCase{"CaughtInIndexOfTableDim", J(R"([{"type": "table", "max_elements": 6}])"),
                               "({'table_dim': InIndex(), 'row_labels': [1, 2], 'data': [3, 4]},)",
                               "({'table_dim': 1, 'row_labels': [1, 2], 'data': [3, 4]},)", {1, 2, 1, 2, 3, 4},
                               {1, 2, 1, 2, 3, 4}},
        // The result's last reference goes when the library releases it.
        SignalWhileWritingCase{"InFinalizerOfAResult", J(R"([{"type": "scalar"}])"), "(WhenFreed(3.0),)", "(4.0,)",
                               {3.0}, {4.0}}),
    CaseName);

// Every fatal line of a Calculate says which call of the run it was; Cleanup starts a new run.
TEST(CycleTest, FatalLinesCarryTheCallsNumberInTheRun) {
  // The number in a fatal line counts every Calculate since the run began, successful ones
  // included: -3 is the third call and -5 the fifth. After cleanup the count restarts, so -6 is
  // call 1. The final call follows another cleanup with no initialization, so it fails for want of
  // a function, again as call 1.
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(R"(import tarn

def calc(x):
    if x < 0:
        tarn.error("step failed at %g" % x)
    return (x,)
)");
  RunResult r = s.Run(json::array({Step(0), CalculateFilled(json::array({1.0}), 1), CalculateFilled(json::array({2.0}), 1),
                                   CalculateFilled(json::array({-3.0}), 1), CalculateFilled(json::array({4.0}), 1),
                                   CalculateFilled(json::array({-5.0}), 1), Step(99), Step(0),
                                   CalculateFilled(json::array({-6.0}), 1), Step(99), CalculateFilled(json::array({7.0}), 1)}));
  ASSERT_TRUE(HostRanCleanly(r, 11));
  // One entry per step, with the initialize and cleanup steps included; 1 marks the three
  // signalled failures and the final call without a function.
  const std::vector<int> statuses = {0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1};
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(r[i].status, statuses[i]) << "step " << i;
  EXPECT_EQ(ReportedErrors(s.LogLines()),
            (Lines{InCalculate(3, "Tarn Error: step failed at -3"), InCalculate(5, "Tarn Error: step failed at -5"),
                   InCalculate(1, "Tarn Error: step failed at -6"), InCalculate(1, "Error: Python function not loaded.")}))
      << Dump(s.LogLines());
}

// A C++ exception that ends a Calculate is reported with the call's number as well.
TEST(CycleTest, ExceptionInACalculateCarriesTheCallsNumber) {
  // The number 5 in place of the output list does not disturb initialization, which returns 0. It
  // fails only when Calculate indexes it, and this happens in each call, so the reports carry the
  // numbers 1 and 2: a call that ends in a C++ exception is counted too.
  Scenario s;
  s.WriteConfig(With(ScalarConfig(), "outputs", 5)).WriteScript("def calc(x):\n    return (x,)\n");
  RunResult r = s.Run(json::array({Step(0), CalculateFilled(json::array({1.0}), 1), CalculateFilled(json::array({2.0}), 1)}));
  ASSERT_TRUE(HostRanCleanly(r, 3));
  EXPECT_EQ(r[0].status, 0);
  const std::string what = "C++ exception: [json.exception.type_error.305] cannot use operator[] with a numeric argument "
                           "with number";
  EXPECT_EQ(ReportedErrors(s.LogLines()), (Lines{InCalculate(1, what), InCalculate(2, what)})) << Dump(s.LogLines());
  EXPECT_EQ(r[1].outputs, std::vector<double>{kFill});
}

// Several failing cycles in a row: each reports its own message and only that one.
TEST(CycleTest, EachFailingCycleReportsOnlyItsOwnMessage) {
  // Mixes the kinds of failure so that each follows a different one: a signal that escapes, a
  // signal that is caught, an ordinary exception, then a signal again. A message kept too long
  // would replace the ZeroDivisionError in the third call, and the fifth call must succeed with
  // 5.0.
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(R"(import tarn

def calc(x):
    n = int(x)
    if n == 1:
        tarn.error("failure one")
    if n == 2:
        try:
            tarn.error("failure two")
        except RuntimeError:
            return (2.0,)
    if n == 3:
        raise ZeroDivisionError("failure three")
    if n == 4:
        tarn.error("failure four")
    return (x,)
)");
  json steps = json::array({Step(3)});
  for (double x : {1.0, 2.0, 3.0, 4.0, 5.0}) steps.push_back(CalculateFilled(json::array({x}), 1));
  RunResult r = s.Run(steps);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 6u);
  auto calls = CallBlocks(s.LogLines());
  ASSERT_EQ(calls.size(), 6u);
  // Entry i belongs to result and log block i + 1, because position 0 is the count step. The call
  // number is i + 1 as well, since that step is not a Calculate.
  const std::vector<std::string> expected{"Tarn Error: failure one", "Tarn Error: failure two",
                                          "Python exception occurred (see log for details): ZeroDivisionError: failure three",
                                          "Tarn Error: failure four"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::vector<std::string>& lines = calls[1 + i];
    EXPECT_EQ(r[1 + i].status, 1) << "call " << i + 1;
    EXPECT_EQ(r[1 + i].outputs, std::vector<double>{kFill}) << "call " << i + 1;
    EXPECT_EQ(ReportedErrors(lines), std::vector<std::string>{InCalculate(static_cast<int>(i) + 1, expected[i])})
        << "call " << i + 1 << "\n" << Dump(lines);
  }
  EXPECT_EQ(r[5].status, 0) << Dump(calls[5]);
  EXPECT_EQ(r[5].outputs, std::vector<double>{5.0});
}

// ---------------------------------------------------------------------------------------

TEST(CycleTest, SuccessfulCycleLogsItsFrameAndNoError) {
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript("def calc(x):\n    return (x + 1.0,)\n");
  json step = Calculate(json::array({2.5}));
  // The host runs this step three times but returns one result for it, so there are two results
  // and four log blocks: one for the count and three for the cycles.
  step["repeat"] = 3;
  RunResult r = s.Run(json::array({Step(3), step}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r[1].status, 0);
  // The default of -1 makes a missing "failures" entry fail the check instead of passing as zero.
  EXPECT_EQ(r[1].raw.value("failures", -1), 0);
  EXPECT_EQ(r[1].outputs, std::vector<double>{3.5});
  auto calls = CallBlocks(s.LogLines());
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    const std::vector<std::string>& lines = calls[i];
    // In this order: the frame opens, the function is called, its result written, the frame closes.
    std::size_t open = Find(lines, kExecuting);
    std::size_t call = Find(lines, "DEBUG: Calling Python function...", open);
    std::size_t result = Find(lines, "DEBUG: Python call successful. Processing 1 result(s).", call);
    std::size_t close = Find(lines, kComplete, result);
    // Checking the last position is enough. If any of the four lines is missing or out of order,
    // its search returns lines.size(), and every later search then does the same.
    EXPECT_LT(close, lines.size()) << Dump(lines);
    EXPECT_FALSE(HasLineContaining(lines, "ERROR: ")) << Dump(lines);
    // Looks for traces of error reporting that would not change the status, so that a successful
    // cycle cannot hide a message sent by mistake.
    EXPECT_FALSE(HasLineContaining(lines, "Sending error to GoldSim")) << Dump(lines);
  }
}

// ---------------------------------------------------------------------------------------
// A result that is not a tuple is refused before anything is written.

struct ResultCase {
  const char* name;
  // Pasted after "return " in a script that imports numpy as np, so it may use x and np but must
  // remain a single expression.
  const char* result;  // a Python expression
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class CycleTestNotATuple : public ::testing::TestWithParam<ResultCase> {};

// The kind of the result is checked before its contents. For one scalar output even a list with
// exactly one number is refused, and the output keeps its fill value.
TEST_P(CycleTestNotATuple, RefusedWithoutWriting) {
  Scenario s;
  s.WriteConfig(ScalarConfig())
      .WriteScript(std::string("import numpy as np\n\ndef calc(x):\n    return ") + GetParam().result + "\n");
  RunResult r = s.Run(json::array({Step(3), CalculateFilled(json::array({1.0}), 1)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  auto calls = CallBlocks(s.LogLines());
  ASSERT_EQ(calls.size(), 2u);
  // What came back and the fix follow; outputs_test checks their text.
  const std::string message = "Error: Python call failed or did not return a tuple. The function returned ";
  EXPECT_EQ(r[1].status, 1) << Dump(calls[1]);
  EXPECT_EQ(r[1].outputs, std::vector<double>{kFill});
  // Matched by prefix because the message continues with a description of the returned value,
  // which differs from case to case.
  EXPECT_EQ(CountPrefixed(calls[1], "ERROR: " + message), 1u) << Dump(calls[1]);
  EXPECT_EQ(CountPrefixed(calls[1], kFatal + InCalculate(1, message)), 1u) << Dump(calls[1]);
  EXPECT_FALSE(HasLine(calls[1], kComplete));
}

// Two containers that hold one number, a bare number and None, the last being what a Python
// function returns when it has no return statement.
INSTANTIATE_TEST_SUITE_P(Results, CycleTestNotATuple,
                         ::testing::Values(ResultCase{"List", "[x * 2.0]"}, ResultCase{"Float", "x * 2.0"},
                                           ResultCase{"None", "None"}, ResultCase{"Array", "np.array([x])"}),
                         CaseName);

// ---------------------------------------------------------------------------------------
// A model with every kind of input and every kind of output, end to end.

struct ModelInputs {
  // Filled by position in the test, so the order of the fields matters. Matrices are stored row
  // first, like the numpy arrays the script receives, so m[1][2] here is m[1, 2] there.
  double a;
  std::array<double, 3> v;
  std::array<std::array<double, 3>, 2> m;  // (2, 3)
  std::array<double, 3> times;
  std::array<std::array<double, 3>, 2> series;  // (2 rows, 3 time points)
  double time_basis;
  double data_type;
};

// The reserved doubles in the order of the outputs: 1 + 3 + 4, then 4 time points with a timestamp
// and 2 rows each plus a header of 8, then 40 for the table, 68 in all. It must be kept in step
// with the output list of the config below.
constexpr std::size_t kModelOutputs = 1 + 3 + 4 + (2 + 1) * 4 + 8 + 40;
// The script fills only part of the reservation, so this value is also expected in the unused tail
// of a successful call.
constexpr double kOutputFill = -999.0;

// Inputs and outputs are listed in the order in which calc takes its arguments and returns its
// results. The series has room for 4 points and the table for 40 elements, more than the script
// delivers, so the test also covers results smaller than their reservation.
json ModelConfig() {
  json config = BaseConfig();
  config["inputs"] = json::array(
      {Entry("scalar"), ArrayEntry("vector", {3}), ArrayEntry("matrix", {2, 3}), Entry("timeseries")});
  config["outputs"] = json::array({ArrayEntry("scalar", json::array()), ArrayEntry("vector", {3}),
                                   ArrayEntry("matrix", {2, 2}),
                                   json{{"type", "timeseries"}, {"dimensions", {2}}, {"max_points", 4}},
                                   json{{"type", "table"}, {"max_elements", 40}}});
  return config;
}

constexpr const char* kModelScript = R"(import numpy as np

def calc(a, v, m, ts):
    data = ts["data"]
    total = a * 2.0 + v.sum() + m[1, 2] + data[1, 0]
    vec = v * a + m[:, 0].sum()
    mat = m[:, :2] * data[:, -1:]
    series = {
        "time_basis": ts["time_basis"],
        "data_type": ts["data_type"] + 1.0,
        "timestamps": ts["timestamps"] + 10.0,
        "data": data * 2.0 + v[:2, None],
    }
    cube = np.empty((2, 2, 2))
    for layer in range(2):
        cube[:, :, layer] = m[:, :2] * 10.0 + layer
    table = {
        "table_dim": 3,
        "row_labels": [a, a + 1.0],
        "col_labels": v[:2],
        "layer_labels": np.array([ts["time_basis"], ts["data_type"]]),
        "data": cube,
    }
    return (total, vec, mat, series, table)
)";

json ModelStep(const ModelInputs& in) {
  // Built row by row, which gives the nested lists of a (2, 3) matrix.
  json matrix = json::array({in.m[0], in.m[1]});
  json series = {{"timestamps", in.times},
                 {"data", json::array({in.series[0], in.series[1]})},
                 {"time_basis", in.time_basis},
                 {"data_type", in.data_type}};
  // The time series is wrapped in an object with its own key, which sets it apart from the plain
  // numbers and arrays beside it. The order has to follow the inputs of the config.
  json step = Calculate(json::array({in.a, in.v, matrix, json{{"timeseries", series}}}));
  step["fill"] = kOutputFill;
  return step;
}

// The output array the model must produce, worked out here from the inputs alone.
std::vector<double> ModelExpected(const ModelInputs& in) {
  // Starts with fill values everywhere. The index then moves on only by what the script really
  // returns, so each block begins directly after the previous one and the surplus collects at the
  // end. The blocks take 1 + 3 + 4 + 17 + 18 = 43 doubles, which leaves 25 of the 68 untouched.
  std::vector<double> out(kModelOutputs, kOutputFill);
  std::size_t k = 0;
  // For the first set of inputs: 1.5 * 2 + (2 - 1 + 0.5) + 6 + 20 = 30.5.
  out[k++] = in.a * 2.0 + (in.v[0] + in.v[1] + in.v[2]) + in.m[1][2] + in.series[1][0];
  // The sum of the matrix's first column is added to each element: with 1 + 4 = 5 the first set
  // gives 8, 3.5 and 5.75.
  for (std::size_t i = 0; i < 3; ++i) out[k++] = in.v[i] * in.a + (in.m[0][0] + in.m[1][0]);
  for (std::size_t i = 0; i < 2; ++i) {
    // The script multiplies each row by that row's last time value. For the first set, row 0 is
    // scaled by 12 and row 1 by 22, giving 12, 24, 88 and 110.
    for (std::size_t j = 0; j < 2; ++j) out[k++] = in.m[i][j] * in.series[i][2];
  }
  // Time-series block: header, 3 time points, 2 rows of 3 values.
  for (double h : {20.0, -3.0, in.time_basis, in.data_type + 1.0, 2.0, 0.0, 1.0, 3.0}) out[k++] = h;
  for (double t : in.times) out[k++] = t + 10.0;
  for (std::size_t r = 0; r < 2; ++r) {
    // Each row is written with all its time points before the next row starts. For the first set,
    // row 0 becomes 22, 24, 26 and row 1 becomes 39, 41, 43.
    for (std::size_t t = 0; t < 3; ++t) out[k++] = in.series[r][t] * 2.0 + in.v[r];
  }
  // Three-dimensional table: header, labels, then layer by layer, row by row.
  for (double h : {3.0, 2.0, 2.0, 2.0, in.a, in.a + 1.0, in.v[0], in.v[1], in.time_basis, in.data_type}) out[k++] = h;
  // The layer is the outermost loop here although it is the last axis of the numpy cube, so
  // copying the cube's memory in its default order would not match. The first set gives 10, 20,
  // 40, 50 and then 11, 21, 41, 51.
  for (std::size_t layer = 0; layer < 2; ++layer) {
    for (std::size_t r = 0; r < 2; ++r) {
      for (std::size_t c = 0; c < 2; ++c) out[k++] = in.m[r][c] * 10.0 + static_cast<double>(layer);
    }
  }
  return out;
}

TEST(CycleTest, EveryKindOfInputAndOutputEndToEnd) {
  // Two sets with quite different numbers, so that a value left over from the first call would
  // stand out in the second. Their fractions are all exact in binary (halves, quarters, eighths),
  // so the sums come out the same in numpy and in C++ whatever the order of addition.
  const ModelInputs first{1.5, {2.0, -1.0, 0.5}, {{{1, 2, 3}, {4, 5, 6}}}, {0.0, 1.0, 2.0},
                          {{{10, 11, 12}, {20, 21, 22}}}, 1.0, 2.0};
  const ModelInputs second{-0.25, {0.125, 8.0, -3.0}, {{{-1, 0.5, 7}, {2, -4, 9}}}, {5.0, 5.5, 7.25},
                           {{{1e3, -2e3, 3.5}, {0.0, -0.0, 64.0}}}, 3.0, 0.0};
  Scenario s;
  s.WriteConfig(ModelConfig()).WriteScript(kModelScript);
  RunResult r = s.Run(json::array({Step(3), ModelStep(first), ModelStep(second)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 3u);
  auto lines = s.LogLines();
  EXPECT_EQ(r[0].status, 0) << Dump(lines);
  // The time series input makes the input count -1, while the outputs still report their full
  // reservation of 68.
  EXPECT_EQ(r[0].outputs, (std::vector<double>{-1.0, static_cast<double>(kModelOutputs)}));
  for (std::size_t i = 1; i <= 2; ++i) {
    ASSERT_EQ(r[i].status, 0) << "call " << i << "\n" << Dump(lines);
    EXPECT_TRUE(r[i].guard_ok);
    const std::vector<double> expected = ModelExpected(i == 1 ? first : second);
    ASSERT_EQ(r[i].outputs.size(), expected.size());
    // Compared one by one so that a failure names the index, from which the affected block can be
    // worked out. The untouched tail is compared as well, which catches writes beyond the end of
    // the table.
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(r[i].outputs[k], expected[k]) << "call " << i << ", output double " << k;
    }
  }
  EXPECT_EQ(CountLines(lines, kComplete), 2u) << Dump(lines);
}

}  // namespace
