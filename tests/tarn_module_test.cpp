// The built-in module tarn: log levels, argument errors, and the fatal-error protocol of
// tarn.error through the calculation cycle, also with two copies of the library in one process.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;
namespace fs = std::filesystem;

// What tarn.error('') amounts to: an ordinary RuntimeError without text.
const std::string kPythonFailed = "Python exception occurred (see log for details): RuntimeError";

// Changes one key of the scalar configuration, so that the two-copies test can give A and B
// different scripts inside the same scenario folder.
json ScriptConfig(const std::string& script) { return With(ScalarConfig(), "script_path", script); }

// The lib value is a position in the library list handed to Scenario::Run: with {"A.so", "B.so"},
// Init(1) initializes B. Runs with a single library rely on the default 0.
json Init(int lib = 0) {
  json step = Step(0);
  step["lib"] = lib;
  return step;
}

// ---------------------------------------------------------------------------------------------
// tarn.log: the level picks the prefix, and the configured level decides what is written.

struct LevelLine {
  const char* call;  // the Python call
  std::string line;  // the line it writes
  int level;         // the log level it needs
};

// The script generator and the log checks walk this same table, so a call added here is both
// executed and verified. The lines must stay distinct, because the test counts each one over the
// whole log.
const std::vector<LevelLine>& LevelLines() {
  // Levels outside 0 to 3 are expected to behave like INFO: 7 and -1 both need level 2, as does a
  // call without a level. The empty message still produces a line, which is the bare prefix with
  // its trailing space.
  static const std::vector<LevelLine> lines = {
      {"tarn.log('plain')", "INFO: plain", 2},         {"tarn.log('level0', 0)", "ERROR: level0", 0},
      {"tarn.log('level1', 1)", "WARNING: level1", 1}, {"tarn.log('level2', 2)", "INFO: level2", 2},
      {"tarn.log('level3', 3)", "DEBUG: level3", 3},   {"tarn.log('level7', 7)", "INFO: level7", 2},
      {"tarn.log('minus1', -1)", "INFO: minus1", 2},   {"tarn.log('', 1)", "WARNING: ", 1},
  };
  return lines;
}

// The parameter is the log_level written into the configuration, not the level passed to tarn.log.
class TarnModuleTestLogLevel : public ::testing::TestWithParam<int> {};

// Makes all the table's calls in a single calculation, then decides from the log which of them got
// through. The whole table is repeated in a separate scenario for each configured level.
TEST_P(TarnModuleTestLogLevel, WritesThePrefixOfItsLevelWhenTheConfigurationLetsItThrough) {
  const int configured = GetParam();
  Scenario s;
  std::string script = "import tarn\n\ndef calc(x):\n    results = []\n";
  for (const LevelLine& l : LevelLines()) script += std::string("    results.append(") + l.call + ")\n";
  // Folds all the return values into one number, since the script can only answer through its
  // scalar output: 1.0 if each call returned None, 0.0 as soon as one did not.
  script += "    return (float(all(r is None for r in results)),)\n";
  json config = ScalarConfig();
  config["log_level"] = configured;
  s.WriteConfig(config).WriteScript(script);

  // The -7.0 is what the output holds before the call. A calculation that wrote nothing would
  // therefore show up as -7.0 instead of 1.0.
  RunResult r = s.Run(json::array({Init(), Calc(1.0, -7.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // Has to be fatal, because r[1] is indexed right after it.
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[1].outputs, std::vector<double>{1.0}) << "tarn.log returns None";
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  for (const LevelLine& l : LevelLines()) {
    // Compares exact counts, so a line written twice fails as well as a missing one. With
    // configured = 1, "ERROR: level0", "WARNING: level1" and "WARNING: " are expected once, and
    // the INFO and DEBUG lines not at all.
    EXPECT_EQ(CountLines(lines, l.line), l.level <= configured ? 1u : 0u) << l.call;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, TarnModuleTestLogLevel, ::testing::Values(0, 1, 2, 3),
                         [](const auto& p) { return "Configured" + std::to_string(p.param); });

// ---------------------------------------------------------------------------------------------
// Argument errors surface in the script as the parser's exception; nothing is logged or stored.

struct BadCall {
  const char* call;
  const char* exception;
};

// Used three times in the same order: to build the script, to size the expected output and to look
// up the expected exception by index.
const std::vector<BadCall>& BadCalls() {
  // The text LEAK marks messages that would be visible in the log if a rejected call still wrote
  // something. The integer rows sit one step outside a 32-bit int: 2**31 is 2147483648 against a
  // maximum of 2147483647, and -2**31 - 1 is one below the minimum. The doubled backslash leaves
  // \0 for Python to turn into the NUL character.
  static const std::vector<BadCall> calls = {
      {"tarn.log('LEAK keyword', level=3)", "TypeError"},
      {"tarn.log(5)", "TypeError"},
      {"tarn.log()", "TypeError"},
      {"tarn.log(b'LEAK bytes')", "TypeError"},
      {"tarn.log('LEAK level', 'high')", "TypeError"},
      {"tarn.log('LEAK level', 2.0)", "TypeError"},
      {"tarn.log('LEAK', 1, 2)", "TypeError"},
      {"tarn.log('LEAK\\0nul')", "ValueError"},
      {"tarn.log('LEAK big', 2**31)", "OverflowError"},
      {"tarn.log('LEAK small', -2**31 - 1)", "OverflowError"},
      {"tarn.error(5)", "TypeError"},
      {"tarn.error()", "TypeError"},
      {"tarn.error(message='LEAK keyword')", "TypeError"},
      {"tarn.error('LEAK', 'two')", "TypeError"},
      {"tarn.error('LEAK\\0nul')", "ValueError"},
  };
  return calls;
}

// The script runs each bad call in its own try block and records the exception's type name in a
// text file, which the test then compares row by row with the table.
TEST(TarnModuleTestArguments, BadArgumentsRaiseTheParserErrorAndLogNothing) {
  Scenario s;
  std::string script = "import tarn\n\nCALLS = [\n";
  // The lambda delays the call until calc invokes it. Written bare, the first bad call would raise
  // while the module is being imported, outside the try block.
  for (const BadCall& c : BadCalls()) script += std::string("    lambda: ") + c.call + ",\n";
  // Exactly one name is appended per call, with "no exception" as a filler, so line i of
  // raised.txt still belongs to entry i when a call unexpectedly succeeds.
  script += R"PY(]

def calc(x):
    names = []
    for call in CALLS:
        try:
            call()
            names.append("no exception")
        except Exception as e:
            names.append(type(e).__name__)
    with open("raised.txt", "w") as f:
        f.write("\n".join(names) + "\n")
    return (float(len(names)),)
)PY";
  s.WriteConfig(ScalarConfig()).WriteScript(script);
  RunResult r = s.Run(json::array({Init(), Calc(1.0, -7.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r[1].status, 0) << "a tarn.error that failed to parse stores no message";
  // The script returns the number of names it collected, 15.0 for the 15 entries, which shows that
  // the loop ran to its end.
  EXPECT_EQ(r[1].outputs, std::vector<double>{static_cast<double>(BadCalls().size())});

  const Lines raised = SplitLines(s.ReadLog("raised.txt"));
  // Equal sizes are required before the loop below pairs both lists by index.
  ASSERT_EQ(raised.size(), BadCalls().size());
  for (std::size_t i = 0; i < raised.size(); ++i) EXPECT_EQ(raised[i], BadCalls()[i].exception) << BadCalls()[i].call;

  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  EXPECT_FALSE(HasLineContaining(lines, "LEAK"));
  EXPECT_FALSE(HasLineContaining(lines, "tarn.error() called"));
  // Also rules out a fatal report: the caught parser exceptions must not turn into an error of the
  // calculation.
  EXPECT_FALSE(HasLineContaining(lines, "ERROR"));
}

// ---------------------------------------------------------------------------------------------
// tarn.error through the calculation cycle. Each flow runs on the call with x == 1; the call
// after it returns its input, which shows that nothing was left pending.

struct ErrorFlow {
  const char* name;
  std::string body;   // the code run for x == 1, indented for the function body
  std::string error;  // the text reported for GoldSim; empty: the call succeeds
  double result = 0;  // the output when it succeeds
  Lines lines = {};     // lines that must be in the failing call's part of the log
  Lines absent = {};    // lines that must not be there
  Lines contains = {};  // pieces of text that must be in some line
};

void PrintTo(const ErrorFlow& f, std::ostream* os) { *os << f.name; }

const std::string kStoredBoom = "DEBUG: tarn.error() called, message stored: boom";

// Each row pairs a script body with the outcome the library must choose from two things: the
// message still stored when the function ends, and whether an exception left the function.
const std::vector<ErrorFlow>& ErrorFlows() {
  // A stored message beats both a returned result and a later exception: after a caught 'boom',
  // neither the 99.0 nor the ValueError decides the call. A second tarn.error overwrites the
  // first. An empty message overwrites too but counts as nothing stored, so ('x', '') caught lets
  // 42.0 through, while an uncaught '' is reported as a plain RuntimeError. The debug line differs
  // as well: "via tarn.error(): boom" when an exception escapes, "Tarn Error: boom" when the
  // function returned normally.
  static const std::vector<ErrorFlow> flows = {
      {.name = "Uncaught",
       .body = "        tarn.error('boom')\n        return (99.0,)\n",
       .error = "Tarn Error: boom",
       .lines = {"ERROR: boom", kStoredBoom, "DEBUG: Python signaled fatal error via tarn.error(): boom"},
       .absent = {"ERROR: " + kPythonFailed}},
      {.name = "CaughtResultsDiscarded",
       .body = "        try:\n"
               "            tarn.error('boom')\n"
               "        except Exception as e:\n"
               "            tarn.log('caught %s(%s)' % (type(e).__name__, e))\n"
               "        return (99.0,)\n",
       .error = "Tarn Error: boom",
       .lines = {"ERROR: boom", kStoredBoom, "INFO: caught RuntimeError(boom)",
                 "DEBUG: Python signaled fatal error: Tarn Error: boom"},
       .absent = {"DEBUG: Python call successful. Processing 1 result(s)."}},
      {.name = "LastMessageWinsUncaught",
       .body = "        try:\n"
               "            tarn.error('first')\n"
               "        except RuntimeError:\n"
               "            pass\n"
               "        tarn.error('second')\n",
       .error = "Tarn Error: second",
       .lines = {"ERROR: first", "ERROR: second", "DEBUG: Python signaled fatal error via tarn.error(): second"}},
      {.name = "LastMessageWinsCaught",
       .body = "        for m in ('first', 'second'):\n"
               "            try:\n"
               "                tarn.error(m)\n"
               "            except RuntimeError:\n"
               "                pass\n"
               "        return (99.0,)\n",
       .error = "Tarn Error: second",
       .lines = {"DEBUG: Python signaled fatal error: Tarn Error: second"}},
      {.name = "CaughtThenOtherException",
       .body = "        try:\n"
               "            tarn.error('boom')\n"
               "        except RuntimeError:\n"
               "            pass\n"
               "        raise ValueError('later')\n",
       .error = "Tarn Error: boom",
       .lines = {"DEBUG: Python signaled fatal error via tarn.error(): boom"}},
      {.name = "EmptyMessageUncaught",
       .body = "        tarn.error('')\n",
       .error = kPythonFailed,
       .lines = {"ERROR: ", "DEBUG: tarn.error() called, message stored: "},
       .absent = {"DEBUG: Python signaled fatal error via tarn.error(): "},
       .contains = {"RuntimeError"}},
      {.name = "EmptyMessageReplacesEarlierCaught",
       .body = "        for m in ('x', ''):\n"
               "            try:\n"
               "                tarn.error(m)\n"
               "            except RuntimeError:\n"
               "                pass\n"
               "        return (42.0,)\n",
       .error = "",
       .result = 42.0,
       .lines = {"ERROR: x", "DEBUG: tarn.error() called, message stored: x", "INFO: --- Calculation Cycle Complete ---"}},
      {.name = "EmptyMessageReplacesEarlierUncaught",
       .body = "        try:\n"
               "            tarn.error('x')\n"
               "        except RuntimeError:\n"
               "            pass\n"
               "        tarn.error('')\n",
       .error = kPythonFailed},
  };
  return flows;
}

class TarnModuleTestErrorFlow : public ::testing::TestWithParam<ErrorFlow> {};

// Runs the flow once and follows it with two ordinary calculations in the same session, then
// checks the results first and the log of each call second.
TEST_P(TarnModuleTestErrorFlow, DecidesTheCallAndEmptiesThePendingMessage) {
  const ErrorFlow& f = GetParam();
  Scenario s;
  // The flow's body lands inside the if, which is why the table indents it by eight spaces. Any
  // other x skips it and reaches the final return, so 5.0 and 6.0 come back unchanged.
  s.WriteConfig(ScalarConfig()).WriteScript("import tarn\n\ndef calc(x):\n    if x == 1.0:\n" + f.body +
                                            "    return (x,)\n");
  // Only the first calculation has x == 1. The preset -7.0 differs from each value the script
  // could return here, so an untouched output can be told from a written one.
  RunResult r = s.Run(json::array({Init(), Calc(1.0, -7.0), Calc(5.0, -7.0), Calc(6.0, -7.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(r[0].status, 0);
  // An empty error text stands for a successful call, so result is only looked at in this branch.
  if (f.error.empty()) {
    EXPECT_EQ(r[1].status, 0);
    EXPECT_EQ(r[1].outputs, std::vector<double>{f.result});
  } else {
    EXPECT_EQ(r[1].status, 1);
    EXPECT_EQ(r[1].outputs, std::vector<double>{-7.0}) << "a failed call must leave the outputs alone";
  }
  EXPECT_EQ(r[2].status, 0) << "the message of the failed call was reported again";
  EXPECT_EQ(r[2].outputs, std::vector<double>{5.0});
  EXPECT_EQ(r[3].status, 0);
  EXPECT_EQ(r[3].outputs, std::vector<double>{6.0});

  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  // Splits the log by call, which makes blocks[i] belong to r[i]; block 0 is the Initialize. The
  // size check below must hold before blocks[1] is taken.
  const std::vector<Lines> blocks = CallBlocks(lines);
  ASSERT_EQ(blocks.size(), 4u);
  const Lines& flow = blocks[1];
  if (!f.error.empty()) {
    // The 1 is the number of the Calculate, not the index in the run: Initialize is not counted,
    // so the first calculation is number 1.
    EXPECT_TRUE(HasLine(flow, kFatal + InCalculate(1, f.error)));
  }
  // Checks both directions at once: the generic Python failure must be logged in the flows that
  // expect it and must be missing from those that report a script message or succeed.
  EXPECT_EQ(HasLine(flow, "ERROR: " + kPythonFailed), f.error == kPythonFailed);
  for (const std::string& line : f.lines) EXPECT_TRUE(HasLine(flow, line)) << line;
  for (const std::string& piece : f.contains) EXPECT_TRUE(HasLineContaining(flow, piece)) << piece;
  for (const std::string& line : f.absent) EXPECT_FALSE(HasLine(flow, line)) << line;
  // Starts at 2 because the flow's own block may rightly contain ERROR lines, even in the
  // succeeding flow, which logs "ERROR: x". The later calls must have none.
  for (std::size_t i = 2; i < blocks.size(); ++i) {
    EXPECT_FALSE(HasLineContaining(blocks[i], "ERROR")) << "call " << i << ":\n" << Dump(blocks[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TarnModuleTestErrorFlow, ::testing::ValuesIn(ErrorFlows()),
                         CaseName);

// Alternates caught and uncaught signals without a clean call in between, so a message left over
// from one cycle would surface in the next one.
TEST(TarnModuleTestError, TwoFailingCyclesEachReportTheirOwnMessage) {
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(R"PY(import tarn

def calc(x):
    if x < 0:
        try:
            tarn.error('caught %g' % x)
        except RuntimeError:
            pass
        return (x,)
    tarn.error('uncaught %g' % x)
)PY");
  RunResult r = s.Run(json::array({Init(), Calc(-1.0), Calc(2.0), Calc(-3.0), Calc(4.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 5u);
  // The %g format drops the decimals, so -1.0 appears as "-1" and 2.0 as "2".
  const std::vector<std::string> expected = {"Tarn Error: caught -1", "Tarn Error: uncaught 2", "Tarn Error: caught -3",
                                             "Tarn Error: uncaught 4"};
  const std::vector<Lines> blocks = CallBlocks(s.LogLines());
  ASSERT_EQ(blocks.size(), 5u);
  // Index 0 of run and log is the Initialize, hence the shift by one: expected[0] belongs to r[1],
  // to blocks[1] and to Calculate number 1.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r[i + 1].status, 1);
    const Lines& block = blocks[i + 1];
    // One fatal line per block means that a cycle reports its own message and does not repeat an
    // earlier one.
    EXPECT_EQ(CountPrefixed(block, kFatal), 1u) << Dump(block);
    EXPECT_TRUE(HasLine(block, kFatal + InCalculate(static_cast<int>(i) + 1, expected[i]))) << Dump(block);
  }
}

// tarn.error while the script is imported fails that Initialize with its message, caught or not,
// and never reaches a later call. The script signals only when the marker file exists, and
// removes it, so the next Initialize imports it cleanly.
struct ImportSignal {
  const char* name;
  std::string statement;  // run at import while the marker exists
  // Either 0, the Initialize itself, or 3, the call that asks for the arguments and has to import
  // the script on its own when it comes first.
  int method;             // the call that imports the script
};

void PrintTo(const ImportSignal& c, std::ostream* os) { *os << c.name; }

class TarnModuleTestSignalAtImport : public ::testing::TestWithParam<ImportSignal> {};

// The first call imports the script with the marker present and must fail; the Initialize after it
// must import the script afresh, and a calculation then proves that the session works.
TEST_P(TarnModuleTestSignalAtImport, FailsThatInitializeOnly) {
  const ImportSignal& c = GetParam();
  Scenario s;
  // The marker is removed before the statement runs. In the other order an uncaught tarn.error
  // would leave the file behind, and the second import would signal again. The path is relative,
  // so it depends on the script running with the scenario folder as its current directory.
  s.WriteConfig(ScalarConfig()).WriteScript("import os\nimport tarn\n\nif os.path.exists('marker'):\n"
                                            "    os.remove('marker')\n" + c.statement +
                                            "\n\ndef calc(x):\n    return (x * 3,)\n");
  s.WriteFile("marker", "");
  RunResult r = s.Run(json::array({Step(c.method), Init(), Calc(2.0, -7.0)}));
  ASSERT_TRUE(HostRanCleanly(r, 3));
  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[1].status, 0) << "the script imports again";
  EXPECT_EQ(r[2].status, 0) << "the message reached a later call";
  EXPECT_EQ(r[2].outputs, std::vector<double>{6.0});

  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  // Compares the complete list, so the message must be reported exactly once over all three calls.
  EXPECT_EQ(ReportedErrors(lines), Lines{"Tarn Error: no rating curve"});
  EXPECT_TRUE(HasLine(lines, "ERROR: no rating curve"));
  EXPECT_FALSE(HasLineContaining(lines, "Failed to load Python script")) << "the script's message is the reason";
  // One occurrence for two imports: the failing one must stop before the function lookup, and the
  // clean one must get through it.
  EXPECT_EQ(CountLines(lines, "DEBUG: Function found successfully."), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TarnModuleTestSignalAtImport,
    ::testing::Values(ImportSignal{"Uncaught", "    tarn.error('no rating curve')", 0},
                      ImportSignal{"Caught", "    try:\n        tarn.error('no rating curve')\n    except RuntimeError:\n"
                                             "        pass",
                                   0},
                      ImportSignal{"CaughtDuringReportArguments",
                                   "    try:\n        tarn.error('no rating curve')\n    except RuntimeError:\n"
                                   "        pass",
                                   3}),
    CaseName);

TEST(TarnModuleTestError, FailsTheCleanupThatRunsItAndIsDiscardedThen) {
  // The script calls tarn.error from a finalizer that Cleanup's release runs: that Cleanup
  // fails, naming its step, and the message is gone for the next run.
  Scenario s;
  // The module-level name held keeps the object alive for as long as the module exists, so __del__
  // runs when the module is released. The finalizer catches the RuntimeError itself, which leaves
  // the stored message as the only thing that can fail the call.
  s.WriteConfig(ScalarConfig()).WriteScript(R"PY(import tarn

class SignalsWhenReleased:
    def __del__(self):
        try:
            tarn.error("from finalizer")
        except RuntimeError:
            pass

held = SignalsWhenReleased()

def calc(x):
    return (x,)
)PY");
  // Method 99 is the Cleanup. The second Init loads the script again, and the calculation after it
  // would fail if the finalizer's message were still pending.
  RunResult r = s.Run(json::array({Init(), Step(99), Init(), Calc(3.0, -7.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(r[1].status, 1);
  // Lists the calls other than the Cleanup; the failure must not spread to the Initialize before
  // it or to the new session after it.
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(r[i].status, 0) << r[i].raw.dump();
  EXPECT_EQ(r[3].outputs, std::vector<double>{3.0});
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  const std::vector<Lines> blocks = CallBlocks(lines);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_TRUE(HasLine(blocks[1], "ERROR: from finalizer")) << "Cleanup released the script's objects";
  EXPECT_EQ(ReportedErrors(lines),
            Lines{"Tarn Error: from finalizer (signalled during Cleanup, in its step 'modules')"});
  EXPECT_FALSE(HasLine(blocks[1], "INFO: Tarn session finished successfully"));
}

// ---------------------------------------------------------------------------------------------
// Two copies of the library under different names share the interpreter but not their tarn.

TEST(TarnModuleTestTwoCopies, EachCopyLogsToItsOwnFileAndSeesOnlyItsOwnError) {
  Scenario s;
  s.AddLibrary("A.so").AddLibrary("B.so");
  // Each library gets a configuration of its own, so A loads a.py and B loads b.py although both
  // run in one folder and one process.
  s.WriteConfig(ScriptConfig("a.py"), "A.so").WriteConfig(ScriptConfig("b.py"), "B.so");
  // The log call at module level runs once per import, which lets the test count how often A
  // loaded its script. A lets its error escape, while b.py catches its own, so both ways of
  // failing are covered.
  s.WriteFile("a.py", R"PY(import tarn

tarn.log("a imported")

def calc(x):
    tarn.log("a got %g" % x)
    if x < 0:
        tarn.error("a failed")
    return (x + 1,)
)PY");
  // b.py imports tarn only inside the function, after a.py has imported its own.
  s.WriteFile("b.py", R"PY(def calc(x):
    import tarn
    tarn.log("b got %g" % x)
    if x < 0:
        try:
            tarn.error("b failed")
        except RuntimeError:
            pass
    return (x * 10,)
)PY");
  // The last argument of Calc selects the copy. A fails at index 4 and B must still succeed at 5;
  // B fails at 6 and A must still succeed at 7. Index 8 cleans up A alone, 9 uses B once more, and
  // 10 and 11 bring A back.
  RunResult r = s.Run(json::array({Init(0), Init(1), Calc(1.0, 0, 0), Calc(1.0, 0, 1), Calc(-1.0, -7.0, 0),
                                   Calc(2.0, -7.0, 1), Calc(-2.0, -7.0, 1), Calc(2.0, -7.0, 0), Step(99),
                                   Calc(3.0, -7.0, 1), Init(0), Calc(3.0, -7.0, 0)}),
                      {"A.so", "B.so"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 12u);
  const std::vector<int> statuses = {0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
  // Covers r[2] to r[7], hence the offset in the loop below. For example, B turns 2.0 into 20.0 at
  // index 5, and the two -7.0 entries are the preset values that the failed calls left in place.
  const std::vector<double> outputs = {2.0, 10.0, -7.0, 20.0, -7.0, 3.0};
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(r[i].status, statuses[i]) << r[i].raw.dump();
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(r[i + 2].outputs, std::vector<double>{outputs[i]}) << i;
  EXPECT_EQ(r[9].outputs, std::vector<double>{30.0}) << "B goes on after A's Cleanup";
  EXPECT_EQ(r[11].outputs, std::vector<double>{4.0}) << "A loads its script again";

  const Lines a = s.LogLines("A_log.txt");
  const Lines b = s.LogLines("B_log.txt");
  SCOPED_TRACE("A log:\n" + Dump(a) + "B log:\n" + Dump(b));
  // Once for each of A's two Initialize calls, the second of which follows its Cleanup.
  EXPECT_EQ(CountLines(a, "INFO: a imported"), 2u);
  EXPECT_TRUE(HasLine(a, "INFO: a got 1"));
  EXPECT_TRUE(HasLine(a, "INFO: a got 3"));
  EXPECT_TRUE(HasLine(a, "ERROR: a failed"));
  // Calculations are numbered per copy: x = -1 is the fifth call of the run but A's second
  // Calculate. In the same way B's failure carries number 3.
  EXPECT_EQ(CountLines(a, kFatal + InCalculate(2, "Tarn Error: a failed")), 1u) << "A's second Calculate";
  EXPECT_TRUE(HasLine(b, "INFO: b got 1"));
  EXPECT_TRUE(HasLine(b, "INFO: b got 3"));
  EXPECT_TRUE(HasLine(b, "ERROR: b failed"));
  EXPECT_EQ(CountLines(b, kFatal + InCalculate(3, "Tarn Error: b failed")), 1u) << "B's third Calculate";
  for (const char* other : {"b got", "b failed"}) EXPECT_FALSE(HasLineContaining(a, other)) << other;
  for (const char* other : {"a got", "a failed", "a imported"}) EXPECT_FALSE(HasLineContaining(b, other)) << other;

  // B finds the interpreter running and prepares its own copy.
  EXPECT_TRUE(HasLine(b, "INFO: Python interpreter is already initialized."));
  // A was initialized first and started the interpreter, so B's log must not claim to have done
  // so.
  EXPECT_FALSE(HasLine(b, "INFO: Python interpreter is not initialized. Initializing now..."));
  EXPECT_TRUE(HasLine(b, "DEBUG: NumPy C-API initialized successfully."));
  EXPECT_TRUE(HasLine(b, "DEBUG: Current directory is already on the path."));
  EXPECT_TRUE(HasLine(b, "DEBUG: Function found successfully."));
  EXPECT_TRUE(HasLine(b, "--- Python Manager initialization successful ---"));
}

// Two copies (two elements) whose configurations name one script file and two of its functions:
// both use the one module object, and with it the first copy's tarn, yet each copy's lines and
// errors stay its own. With the same "script_name" the second copy writes a log of its own.
struct SharedScriptCase {
  const char* name;
  // Without a value the key is left out of both configurations, and the logs are named after the
  // libraries, as in A_log.txt.
  std::optional<std::string> script_name;
  std::string a_log, b_log;  // a regular expression for B's log name
};

void PrintTo(const SharedScriptCase& c, std::ostream* os) { *os << c.name; }

class TarnModuleTestSharedScript : public ::testing::TestWithParam<SharedScriptCase> {};

// Drives two functions of one module through two copies. Since the module's tarn is shared, a line
// or error must be assigned to the copy whose calculation is running, not to the copy that
// imported the script.
TEST_P(TarnModuleTestSharedScript, EachCopyKeepsItsOwnLinesAndErrors) {
  const SharedScriptCase& c = GetParam();
  Scenario s;
  s.AddLibrary("A.so").AddLibrary("B.so");
  // Both configurations keep the same script path and differ only in the function they call.
  json a = With(ScalarConfig(), "function_name", "for_a"), b = With(ScalarConfig(), "function_name", "for_b");
  if (c.script_name) {
    a["script_name"] = *c.script_name;
    b["script_name"] = *c.script_name;
  }
  s.WriteConfig(a, "A.so").WriteConfig(b, "B.so");
  // for_a never signals an error, so an error that turns up in A's results or log can only have
  // come from B.
  s.WriteScript(R"PY(import tarn

def for_a(x):
    tarn.log("a got %g" % x)
    return (x + 1,)

def for_b(x):
    tarn.log("b got %g" % x)
    if x < 0:
        tarn.error("b failed on %g" % x)
    return (x * 10,)
)PY");
  // B fails at index 4 and A calculates directly after it, which is where a message stored in the
  // wrong copy would be reported. Both copies are cleaned up at the end, A first although B shares
  // its module.
  RunResult r = s.Run(json::array({Init(0), Init(1), Calc(1.0, 0, 0), Calc(1.0, 0, 1), Calc(-1.0, -7.0, 1),
                                   Calc(2.0, -7.0, 0), Calc(3.0, -7.0, 1), Call(99, {{"lib", 0}}),
                                   Call(99, {{"lib", 1}})}),
                      {"A.so", "B.so"});
  ASSERT_TRUE(HostRanCleanly(r, 9));
  const std::vector<int> statuses = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(r[i].status, statuses[i]) << r[i].raw.dump();
  EXPECT_EQ(r[2].outputs, std::vector<double>{2.0});
  EXPECT_EQ(r[5].outputs, std::vector<double>{3.0}) << "B's error must not fail A's next call";
  EXPECT_EQ(r[6].outputs, std::vector<double>{30.0});

  std::string b_log;
  // The name of B's log is not known in advance when both copies share a script_name, so the
  // folder is searched for it.
  for (const auto& entry : fs::directory_iterator(s.dir())) {
    // regex_match must cover the whole file name. The pattern with \d+ therefore accepts a name
    // such as shared_log_12.txt but not shared_log.txt, which is A's log.
    if (std::regex_match(entry.path().filename().string(), std::regex(c.b_log))) b_log = entry.path().filename();
  }
  ASSERT_FALSE(b_log.empty()) << "no log named like " << c.b_log;
  const Lines a_lines = s.LogLines(c.a_log), b_lines = s.LogLines(b_log);
  SCOPED_TRACE("A log:\n" + Dump(a_lines) + "B log:\n" + Dump(b_lines));
  // A count of exactly one also catches a line that both copies wrote to the same log.
  for (const char* line : {"INFO: a got 1", "INFO: a got 2"}) EXPECT_EQ(CountLines(a_lines, line), 1u) << line;
  for (const char* line : {"INFO: b got 1", "INFO: b got -1", "INFO: b got 3", "ERROR: b failed on -1"}) {
    EXPECT_EQ(CountLines(b_lines, line), 1u) << line;
  }
  // x = -1 is B's second calculation, after x = 1, so the report carries number 2 even though A
  // has calculated in between.
  EXPECT_EQ(ReportedErrors(b_lines), Lines{"Calculate #2: Tarn Error: b failed on -1"});
  EXPECT_TRUE(ReportedErrors(a_lines).empty());
  EXPECT_FALSE(HasLineContaining(a_lines, "b got"));
  EXPECT_FALSE(HasLineContaining(a_lines, "b failed"));
  EXPECT_FALSE(HasLineContaining(b_lines, "a got"));
}

// The first case expects two fixed names. The second gives both copies the name "shared": A,
// initialized first, gets the plain log name, and B gets one with a number added.
INSTANTIATE_TEST_SUITE_P(
    Table, TarnModuleTestSharedScript,
    ::testing::Values(SharedScriptCase{"LogsOfTheirOwnNames", std::nullopt, "A_log.txt", "B_log\\.txt"},
                      SharedScriptCase{"OneLogNameForBoth", "shared", "shared_log.txt", "shared_log_\\d+\\.txt"}),
    CaseName);

}  // namespace
