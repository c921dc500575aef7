// The embedded interpreter and the loading of the user's script: start-up failures, the module
// name taken from "script_path", runs that follow one another in one process, and scripts that
// try to end the process or break the error reporting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// Reported by Calculate when no script function is loaded. The tests look for it both as a plain
// ERROR line and wrapped by InCalculate, so a change of the text has to match the library's own
// wording exactly.
const std::string kNotLoaded = "Error: Python function not loaded.";
// The trailing space belongs to the prefix. The count of lines that start with it stands for the
// number of Python exceptions reported, because the later traceback lines do not carry it.
const std::string kPythonException = "ERROR: Python exception: ";

// The message of a script that did not import, ending with the exception's "Type: message" line.
std::string LoadFailure(const std::string& script, const std::string& exception) {
  // With an empty exception the result is the fixed part ending in ". ", which the abrupt-script
  // test uses as a prefix to find the reported line and to know where the exception text begins.
  return "Error: Failed to load Python script '" + script +
         "'. Check for syntax errors or missing dependencies in the script. " + exception;
}
// The start of the message of a script that did not import for a reason the library names.
std::string LoadFailureFor(const std::string& script, const std::string& why) {
  // Callers mostly pass only the beginning of the reason, up to a folder or Python path that
  // differs between machines, so the result has to be compared as a prefix and not as a whole
  // line.
  return "Error: Failed to load Python script '" + script + "': " + why;
}

std::string NoFunction(const std::string& function, const std::string& script) {
  return "Error: Cannot find function '" + function + "' in script '" + script + "'.";
}

// Index of the first line equal to (or, with `prefix`, starting with) text; -1 when none.
long FirstIndex(const Lines& lines, const std::string& text, bool prefix = false) {
  // The index is signed so that -1 can mean "no such line". A -1 on the left side of a "less than"
  // check would pass, so callers assert that the line was found, or place it where a missing line
  // fails the check.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (prefix ? StartsWith(lines[i], text) : lines[i] == text) return static_cast<long>(i);
  }
  return -1;
}


// Doubles its input, so Calc(3.0) gives 6.0. Other scripts embed this text between ''' marks to
// write it into model.py, so it must not contain ''' or backslashes.
const char* const kGoodScript = R"PY(import numpy as np
import tarn

def calc(x):
    return (x * 2,)
)PY";

// ---------------------------------------------------------------------------------------------
// Every way Initialize can fail: the message, status 1 for method 0 and for method 3 after it,
// no function for Calculate, and a host that still answers.

enum class ExceptionLog { None, BeforeMessage, AfterMessage };

// One row of the failure table. The rows use designated initialisers, which must follow the order
// of declaration, so a new field with a default can be added without touching the rows as long as
// that order holds.
struct InitFailureCase {
  const char* name;
  // Runs inside the test body, before the host starts, and puts the configuration and script files
  // of the failure into the scenario's folder.
  std::function<void(Scenario&)> setup;
  std::string message;             // the text reported for GoldSim
  bool message_is_prefix = false;  // parser texts: only their start is ours
  Lines lines = {};                // further lines that must be in the log
  // Where the first traceback stands in relation to the library's own ERROR line; None means that
  // no Python exception may be logged at all.
  ExceptionLog exception = ExceptionLog::None;
  Lines traceback = {};       // pieces of the Python traceback (log and stderr)
  bool started = false;       // the interpreter runs after the failure
  bool debug_log = true;      // the configuration was readable, so the log is at DEBUG
  // Null leaves the environment as it is. Otherwise the folder is put ahead of the installed
  // packages, so that a fake numpy in it is imported instead of the real one.
  const char* pythonpath = nullptr;  // folder of the scenario put on PYTHONPATH
};

// GoogleTest finds this overload through the argument's type and prints the row's name in failure
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const InitFailureCase& c, std::ostream* os) { *os << c.name; }

const std::vector<InitFailureCase>& InitFailureCases() {
  static const std::vector<InitFailureCase> cases = {
      {.name = "ConfigMissing",
       .setup = [](Scenario& s) { s.WriteScript(kGoodScript); },
       .message = "Error: Could not open config.json",
       .debug_log = false},
      {.name = "ConfigNotJson",
       .setup = [](Scenario& s) { s.WriteConfigText(R"({"python_path": )").WriteScript(kGoodScript); },
       .message = "Error: Tarn.json is not valid JSON: line 1, column 17: the text ends early: ",
       .message_is_prefix = true,
       .debug_log = false},
      {.name = "PythonPathMissing",
       .setup = [](Scenario& s) { s.WriteConfig(Without(ScalarConfig(), "python_path")).WriteScript(kGoodScript); },
       .message = "Error: 'python_path' key is missing from the config file."},
      {.name = "PythonPathNotText",
       .setup = [](Scenario& s) { s.WriteConfig(With(ScalarConfig(), "python_path", 3.11)).WriteScript(kGoodScript); },
       .message = "C++ exception: [json.exception.type_error.302] type must be string, but is number",
       .lines = {"ERROR: C++ exception caught in Tarn: [json.exception.type_error.302] type must be string, but is "
                 "number"}},
      {.name = "HomeIsNoPythonInstallation",
       .setup =
           [](Scenario& s) {
             // The scenario's folder exists but holds no Python standard library, so the
             // interpreter cannot start from it and stays stopped.
             s.WriteConfig(With(ScalarConfig(), "python_path", s.dir().string())).WriteScript(kGoodScript);
           },
       .message = "Error: Py_InitializeFromConfig failed."},
      {.name = "HomeDoesNotExist",
       .setup =
           [](Scenario& s) {
             // The folder is never created. The expected message is the same as for an existing
             // folder without Python in it.
             s.WriteConfig(With(ScalarConfig(), "python_path", (s.dir() / "no-such-python").string()))
                 .WriteScript(kGoodScript);
           },
       .message = "Error: Py_InitializeFromConfig failed."},
      {.name = "NumpyRaisesOnImport",
       .setup =
           [](Scenario& s) {
             s.WriteConfig(ScalarConfig()).WriteScript(kGoodScript);
             s.WriteFile("shadow/numpy/__init__.py", "raise ImportError('numpy is broken here')\n");
           },
       .message = std::string("PyImport_ImportModule('numpy') failed. Check if NumPy is installed: Python home '") +
                  TARN_PYTHON_HOME + "', sys.path [",
       .message_is_prefix = true,
       .exception = ExceptionLog::AfterMessage,
       .traceback = {"numpy/__init__.py\", line 1, in <module>", "ImportError: numpy is broken here"},
       .started = true,
       .pythonpath = "shadow"},
      {.name = "NumpyWithoutCApi",
       .setup =
           [](Scenario& s) {
             s.WriteConfig(ScalarConfig()).WriteScript(kGoodScript);
             // A file with only a comment is still a valid package, so the plain import of numpy
             // succeeds and the failure moves on to the C-API step. The expected traceback piece
             // stops after "numpy." so that it fits whichever submodule is asked for.
             s.WriteFile("shadow/numpy/__init__.py", "# a package named numpy without NumPy in it\n");
           },
       .message = "Error: Could not initialize NumPy C-API.",
       .exception = ExceptionLog::AfterMessage,
       .traceback = {"ModuleNotFoundError: No module named 'numpy."},
       .started = true,
       .pythonpath = "shadow"},
      {.name = "ScriptFileMissing",
       .setup = [](Scenario& s) { s.WriteConfig(ScalarConfig()); },
       .message = LoadFailureFor("model.py", "there is no model.py in the current folder ("),
       .message_is_prefix = true,
       .exception = ExceptionLog::BeforeMessage,
       .traceback = {"ModuleNotFoundError: No module named 'model'"},
       .started = true},
      {.name = "ScriptSyntaxError",
       .setup =
           [](Scenario& s) {
             s.WriteConfig(ScalarConfig()).WriteScript("import tarn\ndef calc(x)\n    return (x,)\n");
           },
       .message = LoadFailureFor("model.py", "a syntax error in "),
       .message_is_prefix = true,
       .exception = ExceptionLog::BeforeMessage,
       .traceback = {"model.py\", line 2", "SyntaxError"},
       .started = true},
      {.name = "ScriptImportsMissingModule",
       .setup =
           [](Scenario& s) {
             s.WriteConfig(ScalarConfig()).WriteScript("import tarn\nimport tarn_no_such_dependency\n");
           },
       .message = LoadFailureFor("model.py", "the script imports 'tarn_no_such_dependency', which the Python at '"),
       .message_is_prefix = true,
       .exception = ExceptionLog::BeforeMessage,
       .traceback = {"model.py\", line 2, in <module>", "No module named 'tarn_no_such_dependency'"},
       .started = true},
      {.name = "ScriptRaisesAtImport",
       .setup =
           [](Scenario& s) {
             s.WriteConfig(ScalarConfig())
                 .WriteScript("import tarn\n\nraise ValueError('broken at import')\n\ndef calc(x):\n    return (x,)\n");
           },
       .message = LoadFailure("model.py", "ValueError: broken at import"),
       .exception = ExceptionLog::BeforeMessage,
       .traceback = {"model.py\", line 3, in <module>", "ValueError: broken at import"},
       .started = true},
      {.name = "ScriptPathMissing",
       .setup = [](Scenario& s) { s.WriteConfig(Without(ScalarConfig(), "script_path")).WriteScript(kGoodScript); },
       .message = "C++ exception: [json.exception.type_error.302] type must be string, but is null",
       .started = true},
      {.name = "FunctionMissing",
       .setup = [](Scenario& s) { s.WriteConfig(ScalarConfig()).WriteScript("def calculate(x):\n    return (x,)\n"); },
       .message = NoFunction("calc", "model.py"),
       .started = true},
      {.name = "FunctionNotCallable",
       .setup = [](Scenario& s) { s.WriteConfig(ScalarConfig()).WriteScript("calc = 3.0\n"); },
       .message = NoFunction("calc", "model.py"),
       .started = true},
  };
  return cases;
}

class PythonRuntimeTestInitFailure : public ::testing::TestWithParam<InitFailureCase> {};

// Each row drives the same four calls: method 0, method 3, a Calculate and a version request. Both
// initialising calls must fail with the same message, so the counts below expect 2, and the last
// call shows that the process survived. The output is preset to -7.0, a value that only stays if
// the failed Calculate writes nothing.
TEST_P(PythonRuntimeTestInitFailure, ReportsItsMessageEveryTimeAndTheHostCarriesOn) {
  const InitFailureCase& c = GetParam();
  Scenario s;
  c.setup(s);
  // Declared outside the condition so that the changed PYTHONPATH lasts beyond the if statement
  // and is still set when the host is run; an object local to the if would be gone before that.
  std::optional<ScopedEnv> env;
  if (c.pythonpath) env.emplace("PYTHONPATH", (s.dir() / c.pythonpath).string());

  RunResult r = s.Run(json::array({Step(0), Step(3), Calc(2.0, -7.0), Step(2)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // The checks below index the results by position, so a host that stopped early has to end the
  // test here instead of being read past the end.
  ASSERT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[1].status, 1) << "method 3 initialises as well and fails the same way";
  EXPECT_EQ(r[2].status, 1);
  EXPECT_EQ(r[2].outputs, std::vector<double>{-7.0}) << "no output may be written without a function";
  EXPECT_EQ(r[3].status, 0) << "the library still answers after the failures";
  for (const CallResult& call : r.calls) EXPECT_TRUE(call.guard_ok) << call.raw.dump();

  const Lines lines = s.LogLines();
  // Attaches the whole log to each later failure in this scope, since a bare count or index says
  // little without the lines around it.
  SCOPED_TRACE("log:\n" + Dump(lines));
  if (c.message_is_prefix) {
    EXPECT_EQ(CountPrefixed(lines, kFatal + c.message), 2u);
  } else {
    EXPECT_EQ(CountLines(lines, kFatal + c.message), 2u);
  }
  // Calculate has to report its own missing function and not repeat the initialisation's message;
  // otherwise the counts of 2 above would come out as 3.
  EXPECT_TRUE(HasLine(lines, kFatal + InCalculate(1, kNotLoaded)));
  for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(lines, line)) << line;
  EXPECT_FALSE(HasLine(lines, "--- Python Manager initialization successful ---"));

  // Both this search and the one for the message return the first match, so the two positions
  // compared below belong to the first failed Initialize and not to the one made by method 3.
  const long exception_at = FirstIndex(lines, kPythonException, true);
  if (c.exception == ExceptionLog::None) {
    EXPECT_EQ(exception_at, -1) << "no Python exception is reported for this failure";
  } else {
    EXPECT_EQ(CountPrefixed(lines, kPythonException), 2u) << "one traceback per failed Initialize";
    const long message_at = FirstIndex(lines, "ERROR: " + c.message, c.message_is_prefix);
    // Both positions are asserted before they are compared: a missing traceback would give -1,
    // which is smaller than any index and would pass the BeforeMessage check.
    ASSERT_NE(message_at, -1);
    ASSERT_NE(exception_at, -1);
    if (c.exception == ExceptionLog::BeforeMessage) {
      EXPECT_LT(exception_at, message_at);
    } else {
      EXPECT_GT(exception_at, message_at);
    }
  }
  // The traceback must arrive in both places, the log file and the host's standard error, so each
  // piece is looked up twice.
  for (const std::string& piece : c.traceback) {
    EXPECT_TRUE(HasLineContaining(lines, piece)) << piece;
    EXPECT_NE(r.stderr_text.find(piece), std::string::npos) << piece << "\nstderr:\n" << r.stderr_text;
  }

  // The lines counted here are INFO lines, which are not expected in the log when the
  // configuration could not be read, so the two rows with debug_log = false skip them.
  if (c.debug_log) {
    // A failure before the start leaves the interpreter stopped, so method 3 tries to start it again.
    EXPECT_EQ(CountLines(lines, "INFO: Python interpreter is not initialized. Initializing now..."), c.started ? 1u : 2u);
    // Once the interpreter is up, only method 3 finds it running, which gives one such line. If it
    // never started, no call may claim that it did.
    EXPECT_EQ(CountLines(lines, "INFO: Python interpreter is already initialized."), c.started ? 1u : 0u);
    EXPECT_EQ(CountLines(lines, "INFO: Config read successfully."), 1u) << "the configuration is read once";
  }
}

// GoogleTest requires the names returned by the generator to be unique within the suite and made
// of letters, digits and underscores, so a new row needs a name that keeps to this.
INSTANTIATE_TEST_SUITE_P(Table, PythonRuntimeTestInitFailure, ::testing::ValuesIn(InitFailureCases()),
                         CaseName);

// ---------------------------------------------------------------------------------------------
// The module name comes from "script_path", cut before the first ".py"; the interpreter's
// import rules decide which file that is.

struct ModuleNameCase {
  const char* name;
  std::string script_path;
  // Path and content of each file, with the path relative to the scenario's folder. Some rows add
  // a second file that a wrong reading of the script path would pick up.
  std::vector<std::pair<std::string, std::string>> files;
  // The name expected in the import line of the log. It is checked for the failing rows too,
  // because the line is written before the import is tried.
  std::string module;
  std::string error;    // empty: the script loads
  double result = 0.0;  // calc(2) when it loads
};

void PrintTo(const ModuleNameCase& c, std::ostream* os) { *os << c.name; }

// The amount is a fingerprint of the file: each candidate in a row adds a different number, so the
// result of calc(2) tells which one Python imported.
std::string AddingScript(int amount) {
  return "import tarn\n\ndef calc(x):\n    return (x + " + std::to_string(amount) + ",)\n";
}

const std::vector<ModuleNameCase>& ModuleNameCases() {
  // In "my.pyramid.py" the first ".py" follows "my", so my.py is imported and gives 2 + 200 = 202,
  // while 3 would mean the longer file name was used. In "pkg.model" nothing is cut and the dot
  // selects the submodule, giving 102. A slash is not turned into a dot, so "scripts/model" finds
  // no module. For json.py Python's own json module wins, and it has no calc.
  static const std::vector<ModuleNameCase> cases = {
      {"FileName", "model.py", {{"model.py", AddingScript(1)}}, "model", "", 3.0},
      {"BareModuleName", "model", {{"model.py", AddingScript(1)}}, "model", "", 3.0},
      {"SubmoduleOfPackage",
       "pkg.model",
       {{"pkg/__init__.py", ""}, {"pkg/model.py", AddingScript(100)}, {"model.py", AddingScript(1)}},
       "pkg.model",
       "",
       102.0},
      {"CutAtFirstDotPy",
       "my.pyramid.py",
       {{"my.py", AddingScript(200)}, {"my.pyramid.py", AddingScript(1)}},
       "my",
       "",
       202.0},
      {"TwoCharacterName", "ab", {{"ab.py", AddingScript(300)}}, "ab", "", 302.0},
      {"FolderInPath",
       "scripts/model.py",
       {{"scripts/model.py", AddingScript(1)}},
       "scripts/model",
       LoadFailureFor("scripts/model.py", "there is no scripts/model.py in the current folder (")},
      // The message goes on to name the file Python imported instead.
      {"ShadowedByStandardLibrary", "json.py", {{"json.py", AddingScript(1)}}, "json",
       NoFunction("calc", "json.py") + " Python imported the module 'json' from "},
  };
  return cases;
}

class PythonRuntimeTestModuleName : public ::testing::TestWithParam<ModuleNameCase> {};

// Checks two things apart from each other: the name the library derives, through its debug lines,
// and the file Python picks for that name, through the number calc returns. A row with an error
// expects Initialize to fail and the preset -7.0 to stay.
TEST_P(PythonRuntimeTestModuleName, ImportsTheModuleTheScriptPathNames) {
  const ModuleNameCase& c = GetParam();
  Scenario s;
  s.WriteConfig(With(ScalarConfig(), "script_path", c.script_path));
  for (const auto& [path, content] : c.files) s.WriteFile(path, content);

  RunResult r = s.Run(json::array({Step(0), Calc(2.0, -7.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  EXPECT_TRUE(HasLine(lines, "DEBUG: Script path from config: " + c.script_path));
  EXPECT_TRUE(HasLine(lines, "DEBUG: Attempting to import Python module: " + c.module));
  if (c.error.empty()) {
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[1].status, 0);
    EXPECT_EQ(r[1].outputs, std::vector<double>{c.result}) << "the wrong file was imported";
  } else {
    EXPECT_EQ(r[0].status, 1);
    // Compared as a prefix, because the reported line goes on with a folder or a file path that
    // depends on the machine.
    EXPECT_EQ(FirstIndex(lines, kFatal + c.error, true) >= 0, true) << c.error;
    EXPECT_EQ(r[1].status, 1);
    EXPECT_EQ(r[1].outputs, std::vector<double>{-7.0});
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PythonRuntimeTestModuleName, ::testing::ValuesIn(ModuleNameCases()),
                         CaseName);

// ---------------------------------------------------------------------------------------------
// Runs in one process: Initialize, Calculate, Cleanup and again.

class PythonRuntimeTestLifecycle : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees the files or the log of
  // another one.
  Scenario s;
  // Only the configuration is written here; a test has to write model.py itself before it runs the
  // host.
  void SetUp() override { s.WriteConfig(ScalarConfig()); }
};

// The complete block of an Initialize that finds the script already loaded. Tests compare it for
// equality, so a single additional log line, such as a repeated import, makes them fail.
const Lines kSecondInitialize = {
    "--- Initializing Python Manager ---",
    "INFO: Python interpreter is already initialized.",
    "--- Python Manager initialization successful ---",
};

// The third line is a placeholder, so a block has to pass through SummaryElided before it is
// compared with this. The second line records that Cleanup lets go of the script but does not stop
// Python.
const Lines kCleanupWhileRunning = {
    "INFO: --- Finalizing Python Manager ---",
    "INFO: Released the Python script; the interpreter keeps running for the next run.",
    "INFO: Run summary: ...",
    "INFO: Tarn session finished successfully",
};

// Differs from the block above in its second line only. A Cleanup before any start still closes
// the session with a summary, and its call reports status 0.
const Lines kCleanupNeverStarted = {
    "INFO: --- Finalizing Python Manager ---",
    "INFO: Python interpreter was not initialized. No cleanup needed.",
    "INFO: Run summary: ...",
    "INFO: Tarn session finished successfully",
};

// The block with its run summary's figures left out (the summary's own tests check them).
Lines SummaryElided(Lines block) {
  // The block was taken by value, so the lines are replaced in a copy and the caller's log stays
  // as it was read.
  for (std::string& line : block) {
    if (StartsWith(line, "INFO: Run summary: ")) line = "INFO: Run summary: ...";
  }
  return block;
}

// Plays the same five calls twice in one process, with Cleanup (method 99) as the last of each
// round. Results 0 to 4 belong to the first round and 5 to 9 to the second, so equal positions
// five apart must give equal outputs.
TEST_F(PythonRuntimeTestLifecycle, SecondRunAfterCleanupStartsFreshWithTheSameResults) {
  // Module-level state shows whether the script was imported afresh.
  s.WriteScript(R"PY(import numpy as np
import tarn

calls = 0
tarn.log("model imported")

def calc(x):
    global calls
    calls += 1
    return (float(np.arange(x).sum()) + calls,)
)PY");
  const json run = json::array({Step(3), Step(0), Calc(4.0), Calc(4.0), Step(99)});
  json steps = run;
  // Walks over the separate constant copy, because appending to an array while iterating over it
  // would invalidate the iteration.
  for (const json& step : run) steps.push_back(step);

  RunResult r = s.Run(steps);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 10u);
  for (const CallResult& call : r.calls) EXPECT_EQ(call.status, 0) << call.raw.dump();
  EXPECT_EQ(r[0].outputs.at(1), 1.0) << "method 3 reports one output";
  // np.arange(4) sums to 0 + 1 + 2 + 3 = 6, and the counter adds 1 for the first call and 2 for
  // the second, giving 7 and 8. Had the module survived Cleanup, the next call would give 9
  // instead of 7.
  EXPECT_EQ(r[2].outputs, std::vector<double>{7.0});
  EXPECT_EQ(r[3].outputs, std::vector<double>{8.0});
  EXPECT_EQ(r[7].outputs, r[2].outputs) << "the second run must start from a fresh module";
  EXPECT_EQ(r[8].outputs, r[3].outputs);

  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  const std::vector<Lines> blocks = CallBlocks(lines);
  // One block is expected for each call, so a block can be addressed by the number of its step.
  ASSERT_EQ(blocks.size(), 10u);
  EXPECT_EQ(blocks[1], kSecondInitialize) << "method 0 after method 3 only confirms";
  EXPECT_EQ(SummaryElided(blocks[4]), kCleanupWhileRunning);
  EXPECT_EQ(SummaryElided(blocks[9]), kCleanupWhileRunning);
  EXPECT_EQ(blocks[6], kSecondInitialize);
  // Method 3 after Cleanup reads no file and imports the script again.
  EXPECT_FALSE(HasLineContaining(blocks[5], "Reading config file"));
  EXPECT_TRUE(HasLine(blocks[5], "INFO: Python interpreter is already initialized."));
  EXPECT_TRUE(HasLine(blocks[5], "DEBUG: Attempting to import Python module: model"));
  EXPECT_TRUE(HasLine(blocks[5], "INFO: model imported"));
  EXPECT_TRUE(HasLine(blocks[5], "--- Python Manager initialization successful ---"));
  // Two imports but one reading of the configuration: Cleanup drops the module and keeps the
  // settings, so a changed config.json is not picked up by the second round.
  EXPECT_EQ(CountLines(lines, "INFO: model imported"), 2u);
  EXPECT_EQ(CountPrefixed(lines, "DEBUG: Reading config file: "), 1u);
}

// The loaded function has to stay the same until Cleanup, even though its file changes under it.
// Only the Initialize after method 99 may read the new text.
TEST_F(PythonRuntimeTestLifecycle, EditOfTheScriptIsSeenAfterCleanupOnly) {
  // The first Calculate rewrites the script, as a user would between two runs.
  s.WriteScript(R"PY(import tarn

EDITED = '''import tarn

def calc(x):
    return (x + 1000.0,)
'''

def calc(x):
    if x == 1.0:
        with open(__file__, "w") as f:
            f.write(EDITED)
    return (x + 1.0,)
)PY");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0), Calc(2.0), Step(99), Step(0), Calc(2.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 6u);
  for (const CallResult& call : r.calls) EXPECT_EQ(call.status, 0) << call.raw.dump();
  // Calc(1.0) replaces the file and still answers 1 + 1 = 2 from the old code. The next call gives
  // 2 + 1 = 3, also old, and after Cleanup the same input gives 2 + 1000 = 1002.
  EXPECT_EQ(r[1].outputs, std::vector<double>{2.0});
  EXPECT_EQ(r[2].outputs, std::vector<double>{3.0}) << "within a run the loaded function stays";
  EXPECT_EQ(r[5].outputs, std::vector<double>{1002.0}) << "the edited script was not read again";
}

// Covers Calculate before any Initialize, then two Cleanups in a row both before Python has
// started and after, each pair followed by a normal run that has to work.
TEST_F(PythonRuntimeTestLifecycle, CleanupBeforeAnyInitializeAndTwiceInARow) {
  s.WriteScript(kGoodScript);
  RunResult r =
      s.Run(json::array({Calc(1.0, -7.0), Step(99), Step(99), Step(0), Calc(1.0), Step(99), Step(99), Step(0), Calc(3.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 9u);
  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[0].outputs, std::vector<double>{-7.0});
  // Starts at 1 because the first step is the one expected failure: a Calculate with nothing
  // loaded.
  for (std::size_t i = 1; i < r.calls.size(); ++i) EXPECT_EQ(r[i].status, 0) << r[i].raw.dump();
  EXPECT_EQ(r[4].outputs, std::vector<double>{2.0});
  EXPECT_EQ(r[8].outputs, std::vector<double>{6.0});

  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  const std::vector<Lines> blocks = CallBlocks(lines);
  ASSERT_EQ(blocks.size(), 9u);
  EXPECT_TRUE(HasLine(blocks[0], "ERROR: " + kNotLoaded));
  // The missing function has to be noticed before the call into Python is announced.
  EXPECT_FALSE(HasLine(blocks[0], "DEBUG: Calling Python function..."));
  EXPECT_EQ(SummaryElided(blocks[1]), kCleanupNeverStarted);
  EXPECT_EQ(SummaryElided(blocks[2]), kCleanupNeverStarted);
  EXPECT_EQ(SummaryElided(blocks[5]), kCleanupWhileRunning);
  // The second Cleanup has no script left to release and still logs the same block, since the
  // interpreter itself keeps running.
  EXPECT_EQ(SummaryElided(blocks[6]), kCleanupWhileRunning);
}

// A script that fails to load is fixed, and the next Initialize of the same process loads it.
struct FixCase {
  const char* name;
  std::string broken;  // writes GOOD over itself, then fails
  // Compared as a prefix of the reported line, so it may stop before the parts that depend on the
  // machine.
  std::string message;
};

void PrintTo(const FixCase& c, std::ostream* os) { *os << c.name; }

// Python has read the whole source before it runs the first statement, so the file can be
// overwritten while the old text goes on executing and reaches the failure. The failure must
// therefore come last: placed ahead of the write, it would leave the broken file in place.
std::string SelfFixing(const std::string& failure) {
  return R"PY(import tarn

GOOD = '''import numpy as np
import tarn

def calc(x):
    return (x * 2,)
'''

with open(__file__, "w") as f:
    f.write(GOOD)

)PY" + failure;
}

class PythonRuntimeTestFixedScript : public ::testing::TestWithParam<FixCase> {};

// The first Initialize fails and leaves a repaired file behind. The third step must load it in the
// same process, and the fifth must do nothing but confirm, which is why the function is found
// exactly once in the log.
TEST_P(PythonRuntimeTestFixedScript, LoadsWithoutANewProcess) {
  const FixCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(c.broken);
  RunResult r = s.Run(json::array({Step(0), Calc(3.0, -7.0), Step(0), Calc(3.0), Step(0), Calc(4.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 6u);
  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[1].status, 1);
  EXPECT_EQ(r[1].outputs, std::vector<double>{-7.0});
  EXPECT_EQ(r[2].status, 0) << "the fixed script must load";
  EXPECT_EQ(r[3].status, 0);
  EXPECT_EQ(r[3].outputs, std::vector<double>{6.0});
  EXPECT_EQ(r[4].status, 0);
  EXPECT_EQ(r[5].outputs, std::vector<double>{8.0});

  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  EXPECT_EQ(CountPrefixed(lines, kFatal + c.message), 1u);
  EXPECT_EQ(CountLines(lines, "DEBUG: Function found successfully."), 1u);
  const std::vector<Lines> blocks = CallBlocks(lines);
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[4], kSecondInitialize) << "once loaded, Initialize only confirms";
  // Nothing the failure left behind may surface later.
  EXPECT_FALSE(HasLineContaining(lines, "SystemError"));
}

// The rows fail in two ways. The first two stop during the import. The last two import without
// error but offer no callable calc; Python keeps such a module in sys.modules, so a plain second
// import would return the old one and the repaired file would not be read.
INSTANTIATE_TEST_SUITE_P(
    Table, PythonRuntimeTestFixedScript,
    ::testing::Values(FixCase{"RaisesAtImport", SelfFixing("raise ValueError('not yet')\n"),
                              LoadFailure("model.py", "ValueError: not yet")},
                      FixCase{"MissingDependency", SelfFixing("import tarn_no_such_dependency\n"),
                              LoadFailureFor("model.py", "the script imports 'tarn_no_such_dependency', which the "
                                                         "Python at '")},
                      FixCase{"MissingFunction", SelfFixing("def calculate(x):\n    return (x,)\n"),
                              NoFunction("calc", "model.py")},
                      FixCase{"FunctionNotCallable", SelfFixing("calc = 1.0\n"), NoFunction("calc", "model.py")}),
    CaseName);

// A script that runs no code (a syntax error, no file at all) is repaired by the script of a
// second copy of the library.
struct OtherCopyFixCase {
  // One row about a script that cannot repair itself, because none of its own code ever runs.
  const char* name;
  std::optional<std::string> broken;  // no value: model.py does not exist yet
  std::string why;                    // what the library says the failure means
  std::string exception;              // the line of the exception that the import raised
};

void PrintTo(const OtherCopyFixCase& c, std::ostream* os) { *os << c.name; }

class PythonRuntimeTestFixedByOtherCopy : public ::testing::TestWithParam<OtherCopyFixCase> {};

// Library 0 fails, library 1 loads fixer.py, whose import writes a good model.py, and library 0
// then has to succeed on its next Initialize, all in one process with one Python.
TEST_P(PythonRuntimeTestFixedByOtherCopy, LoadsOnTheNextInitialize) {
  Scenario s;
  s.AddLibrary("Fixer.so");
  s.WriteConfig(ScalarConfig());
  // With no value nothing is written, so model.py comes into being only when the second library
  // runs its script.
  if (GetParam().broken) s.WriteScript(*GetParam().broken);
  s.WriteConfig(With(ScalarConfig(), "script_path", "fixer.py"), "Fixer.so");
  // The file is written by a statement at module level, so loading the script is enough to do the
  // repair. Its own calc is there only so that this Initialize finds a function and reports
  // success.
  s.WriteFile("fixer.py", std::string("with open('model.py', 'w') as f:\n    f.write('''") + kGoodScript +
                              "''')\n\ndef calc(x):\n    return (x,)\n");
  // The "lib" number is a position in the list of library names, so 1 means Fixer.so and a call
  // without it goes to Tarn.so. Calc(5.0) returns 10.0 only if the doubling script was loaded.
  RunResult r = s.Run(json::array({Step(0), Call(0, {{"lib", 1}}), Step(0), Calc(5.0)}), {"Tarn.so", "Fixer.so"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[3].status, 0);
  EXPECT_EQ(r[3].outputs, std::vector<double>{10.0});
  const long reported = FirstIndex(s.LogLines(), kFatal + LoadFailureFor("model.py", GetParam().why), true);
  ASSERT_NE(reported, -1);
  // The reported line carries the reason at its front and the exception's own line at its very
  // end, with a machine-dependent part between them, so the two ends are checked separately.
  EXPECT_TRUE(s.LogLines()[static_cast<std::size_t>(reported)].ends_with(". " + GetParam().exception));
}

// The FileMissing row also touches Python's import caches: the path finder remembers folder
// listings, so a file created right after a failed lookup can be overlooked unless those caches
// are refreshed.
INSTANTIATE_TEST_SUITE_P(Table, PythonRuntimeTestFixedByOtherCopy,
                         ::testing::Values(OtherCopyFixCase{"SyntaxError", "import tarn\ndef calc(x)\n    return (x,)\n",
                                                            "a syntax error in ", "SyntaxError: expected ':'"},
                                           OtherCopyFixCase{"FileMissing", std::nullopt, "there is no model.py in the ",
                                                            "ModuleNotFoundError: No module named 'model'"}),
                         CaseName);

// One copy's unusable "python_path" must not take the process, or Python, from another copy.
class PythonRuntimeTestTwoCopies : public ::testing::Test {
 protected:
  Scenario s;
  RunResult r;
  // Runs the host once for each test, and the test bodies only read the stored result. Library 0
  // fails to start Python twice before library 1 tries, and the last two steps ask both for their
  // version.
  void SetUp() override {
    s.AddLibrary("Bad.so").AddLibrary("Good.so");
    // The scenario's folder is no Python installation, so this copy cannot start the interpreter,
    // while Good.so keeps the working path from ScalarConfig.
    s.WriteConfig(With(With(ScalarConfig(), "python_path", s.dir().string()), "script_path", "bad.py"), "Bad.so");
    s.WriteConfig(With(ScalarConfig(), "script_path", "good.py"), "Good.so");
    s.WriteFile("bad.py", kGoodScript).WriteFile("good.py", kGoodScript);
    const json good_init = Call(0, {{"lib", 1}}), good_calc = Calc(3.0, -7.0, 1), good_version = Call(2, {{"lib", 1}});
    r = s.Run(json::array({Step(0), Step(0), good_init, good_calc, good_version, Step(2)}), {"Bad.so", "Good.so"});
  }
};

// Asks only that the process survives and that no failure stays silent. Whether the other copy can
// work afterwards is left to the next test, so a break in one property does not hide the other.
TEST_F(PythonRuntimeTestTwoCopies, BadHomeOfOneCopyLeavesTheHostRunning) {
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 6u) << "the host stopped early:\n" << r.stderr_text;
  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[1].status, 1);
  EXPECT_EQ(CountLines(s.LogLines("Bad_log.txt"), kFatal + "Error: Py_InitializeFromConfig failed."), 2u);
  const Lines good = s.LogLines("Good_log.txt");
  // The good copy's Initialize and Calculate may fail here, but then its own log has to say why.
  for (std::size_t i : {2u, 3u}) {
    if (r[i].status != 0) {
      EXPECT_TRUE(HasLineContaining(good, kFatal)) << "a failure without an ERROR line";
    }
  }
  EXPECT_EQ(r[4].status, 0);
  EXPECT_EQ(r[5].status, 0);
}

TEST_F(PythonRuntimeTestTwoCopies, OtherCopyStillStartsPythonAfterABadHome) {
  ASSERT_EQ(r.calls.size(), 6u) << "the host stopped early:\n" << r.stderr_text;
  EXPECT_EQ(r[2].status, 0) << "a failed start of one copy must leave Python startable for another\n"
                            << Dump(s.LogLines("Good_log.txt"));
  EXPECT_EQ(r[3].status, 0);
  EXPECT_EQ(r[3].outputs, std::vector<double>{6.0});
}

// ---------------------------------------------------------------------------------------------
// Failures inside the script reach the log with their traceback and leave nothing behind.

TEST_F(PythonRuntimeTestLifecycle, ExceptionInTheFunctionIsLoggedWithItsTraceback) {
  s.WriteScript(R"PY(import tarn

def helper(v):
    raise ValueError("bad input %g" % v)

def calc(x):
    if x < 0:
        helper(x)
    return (x,)
)PY");
  RunResult r = s.Run(json::array({Step(0), Calc(-42.0, -7.0), Calc(5.0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r[1].status, 1);
  EXPECT_EQ(r[1].outputs, std::vector<double>{-7.0});
  EXPECT_EQ(r[2].status, 0) << "the next call must work normally";
  EXPECT_EQ(r[2].outputs, std::vector<double>{5.0});

  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  const std::vector<Lines> blocks = CallBlocks(lines);
  ASSERT_EQ(blocks.size(), 3u);
  const Lines& failed = blocks[1];
  const long start = FirstIndex(failed, kPythonException + "Traceback (most recent call last):");
  ASSERT_NE(start, -1);
  // These stay -1 if a line is missing. As start is known to be 0 or more, each missing position
  // then fails one of the comparisons below, so no separate asserts are needed.
  long calc_at = -1, helper_at = -1, value_at = -1;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (failed[i].find("model.py\", line 8, in calc") != std::string::npos) calc_at = static_cast<long>(i);
    if (failed[i].find("model.py\", line 4, in helper") != std::string::npos) helper_at = static_cast<long>(i);
    // The script formats with %g, which turns -42.0 into -42.
    if (failed[i] == "ValueError: bad input -42") value_at = static_cast<long>(i);
  }
  EXPECT_LT(start, calc_at);
  EXPECT_LT(calc_at, helper_at);
  EXPECT_LT(helper_at, value_at);
  // The line reported to GoldSim comes after the traceback and carries its last line.
  const std::string message = "Python exception occurred (see log for details): ValueError: bad input -42";
  // A missing line gives -1 here, which also fails the check, as value_at must be smaller.
  EXPECT_LT(value_at, FirstIndex(failed, "ERROR: " + message));
  EXPECT_TRUE(HasLine(failed, kFatal + InCalculate(1, message)));
  EXPECT_NE(r.stderr_text.find("ValueError: bad input -42"), std::string::npos) << r.stderr_text;
  // An exception left pending in the interpreter could surface in a later call, so the block of
  // the following good call must be free of errors.
  EXPECT_FALSE(HasLineContaining(blocks[2], "ERROR"));
}

// Scripts that try to end the process, or whose exception cannot even be turned into text.
struct AbruptCase {
  const char* name;
  // True runs the statement while the module is being imported; false runs it inside calc, for
  // negative input only.
  bool at_import;
  // Spliced into the script as one line at either indentation, so a row that needs several actions
  // joins them with semicolons.
  std::string statement;
  std::string shown;  // what the logged traceback shows of it
};

void PrintTo(const AbruptCase& c, std::ostream* os) { *os << c.name; }

// Helpers that make the error reporting itself fail: two exceptions that raise again when turned
// into text, one of them with SystemExit, and a stream that raises on write and flush when it
// stands in for sys.stderr.
const char* const kAbruptHelpers = R"PY(import sys
import tarn

class BadStr(Exception):
    def __str__(self):
        raise ValueError("str of BadStr fails")

class ExitingStr(Exception):
    def __str__(self):
        raise SystemExit("str of ExitingStr exits")

class BrokenStream:
    def write(self, text):
        raise OSError("stream is broken")
    def flush(self):
        raise OSError("stream is broken")
)PY";

// The import variant first overwrites itself with the good script, so that the next Initialize has
// something to load. The call variant needs no repair: calc(-1) runs the statement, and calc(3)
// passes it by and returns 6.
std::string AbruptScript(const AbruptCase& c) {
  std::string script = kAbruptHelpers;
  if (c.at_import) {
    script += "\nwith open(__file__, 'w') as f:\n    f.write('''";
    script += kGoodScript;
    script += "''')\n\n" + c.statement + "\n\ndef calc(x):\n    return (x * 2,)\n";
  } else {
    script += "\ndef calc(x):\n    if x < 0:\n        " + c.statement + "\n    return (x * 2,)\n";
  }
  return script;
}

class PythonRuntimeTestAbruptScript : public ::testing::TestWithParam<AbruptCase> {};

// Both kinds of row make three calls that end in Calc(3.0) = 6.0. For an import row the first
// Initialize fails and the second succeeds; for a call row Initialize succeeds and the Calculate
// with -1.0 fails.
TEST_P(PythonRuntimeTestAbruptScript, FailsTheCallAndTheHostKeepsRunning) {
  const AbruptCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(AbruptScript(c));
  const json steps = c.at_import ? json::array({Step(0), Step(0), Calc(3.0)})
                                 : json::array({Step(0), Calc(-1.0, -7.0), Calc(3.0)});
  RunResult r = s.Run(steps);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // Fewer than three results mean that the script managed to end the process, for example through
  // SystemExit.
  ASSERT_EQ(r.calls.size(), 3u) << "the host stopped early:\n" << r.stderr_text;
  if (c.at_import) {
    EXPECT_EQ(r[0].status, 1);
    EXPECT_EQ(r[1].status, 0) << "the script rewrote itself before failing";
  } else {
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[1].status, 1);
    EXPECT_EQ(r[1].outputs, std::vector<double>{-7.0});
  }
  EXPECT_EQ(r[2].status, 0) << "the next call must work";
  EXPECT_EQ(r[2].outputs, std::vector<double>{6.0});

  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  EXPECT_EQ(CountPrefixed(lines, kPythonException), 1u);
  EXPECT_TRUE(HasLineContaining(lines, c.shown)) << c.shown;
  // The reported line ends with the exception's own line, whatever its text could be made of.
  const std::string reported = kFatal + (c.at_import ? LoadFailure("model.py", "")
                                                     : InCalculate(1, "Python exception occurred (see log for details): "));
  const long at = FirstIndex(lines, reported, true);
  ASSERT_NE(at, -1) << reported;
  // The search starts behind the matched prefix, so the exception's text has to stand in the part
  // that follows the fixed wording and cannot be found within it.
  EXPECT_NE(lines[static_cast<std::size_t>(at)].find(c.shown, reported.size()), std::string::npos) << lines[at];
}

// The two rows that replace sys.stderr show that the log does not depend on it: the traceback has
// to be recorded although Python has no working stream to print it to.
INSTANTIATE_TEST_SUITE_P(
    Table, PythonRuntimeTestAbruptScript,
    ::testing::Values(AbruptCase{"SysExitInCall", false, "sys.exit()", "SystemExit"},
                      AbruptCase{"SysExitWithCodeInCall", false, "sys.exit(3)", "SystemExit: 3"},
                      AbruptCase{"SystemExitInCall", false, "raise SystemExit('bye')", "SystemExit: bye"},
                      AbruptCase{"KeyboardInterruptInCall", false, "raise KeyboardInterrupt", "KeyboardInterrupt"},
                      AbruptCase{"UnprintableExceptionInCall", false, "raise BadStr()", "BadStr"},
                      AbruptCase{"ExceptionWhoseStrExitsInCall", false, "raise ExitingStr()", "ExitingStr"},
                      AbruptCase{"NoStandardErrorInCall", false, "sys.stderr = None; raise ValueError('no stderr')",
                                 "ValueError: no stderr"},
                      AbruptCase{"BrokenStandardErrorInCall", false,
                                 "sys.stderr = BrokenStream(); raise ValueError('broken stderr')",
                                 "ValueError: broken stderr"},
                      AbruptCase{"SysExitAtImport", true, "sys.exit(2)", "SystemExit: 2"},
                      AbruptCase{"KeyboardInterruptAtImport", true, "raise KeyboardInterrupt", "KeyboardInterrupt"},
                      AbruptCase{"ExceptionWhoseStrExitsAtImport", true, "raise ExitingStr()", "ExitingStr"}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// The host unloads the library and loads it again while Python runs.

TEST_F(PythonRuntimeTestLifecycle, UnloadAndReloadKeepTheRunningInterpreter) {
  // The counter in the module tells whether it is still the same one. With input 1 the results are
  // 2 + 1 = 3, then 4, then 5, and 3 again once the script is imported afresh.
  s.WriteScript(R"PY(import tarn

calls = 0

def calc(x):
    global calls
    calls += 1
    return (x * 2 + calls,)
)PY");
  // Unload and reload are steps with results of their own, so the twelve entries keep their
  // positions. The first pair comes in the middle of a run, the second after Cleanup.
  RunResult r = s.Run(json::parse(R"([
      {"method": 0}, {"method": 1, "inputs": [1], "output_size": 1},
      {"unload": 0}, {"reload": 0},
      {"method": 1, "inputs": [1], "output_size": 1},
      {"method": 0}, {"method": 1, "inputs": [1], "output_size": 1},
      {"method": 99}, {"unload": 0}, {"reload": 0},
      {"method": 0}, {"method": 1, "inputs": [1], "output_size": 1}])"));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 12u);
  EXPECT_EQ(r[3].raw.value("ok", false), true) << r[3].raw.dump();
  EXPECT_EQ(r[9].raw.value("ok", false), true) << r[9].raw.dump();
  // Step 4 calculates right after the reload, without an Initialize, and must continue the count
  // with 4. Step 11 follows Cleanup and starts again at 3.
  const std::vector<std::pair<std::size_t, double>> results = {{1, 3.0}, {4, 4.0}, {6, 5.0}, {11, 3.0}};
  for (const auto& [i, value] : results) {
    EXPECT_EQ(r[i].status, 0) << r[i].raw.dump();
    EXPECT_EQ(r[i].outputs, std::vector<double>{value}) << "step " << i;
  }
  EXPECT_EQ(r[5].status, 0);
  EXPECT_EQ(r[10].status, 0);

  // The interpreter holds code of the library, which therefore stays loaded with its state: the
  // log goes on in the same file.
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  EXPECT_EQ(CountLines(lines, "Tarn: The GoldSim-Python Bridge"), 1u);
  EXPECT_EQ(CountLines(lines, "INFO: Python interpreter is not initialized. Initializing now..."), 1u);
  const std::vector<Lines> blocks = CallBlocks(lines);
  // Only the eight method calls write a block, so block numbers differ from step numbers: block 3
  // is step 5 and block 6 is step 10, both Initialize calls.
  ASSERT_EQ(blocks.size(), 8u);
  EXPECT_EQ(blocks[3], kSecondInitialize);
  EXPECT_TRUE(HasLine(blocks[6], "DEBUG: Attempting to import Python module: model"));
}

TEST_F(PythonRuntimeTestLifecycle, UnloadAfterEachUseKeepsEveryCallsLines) {
  // As GoldSim does with "Unload DLL after each use": from the very first call on, before
  // Python runs.
  s.WriteScript(kGoodScript);
  json steps = json::array();
  // Each call is followed by an unload and a reload, which gives 15 steps with the calls
  // themselves at 0, 3, 6, 9 and 12. Calc(4.0) is therefore result 9.
  for (const json& call : {Step(2), Step(3), Step(0), Calc(4.0), Step(99)}) {
    steps.push_back(call);
    steps.push_back({{"unload", 0}});
    steps.push_back({{"reload", 0}});
  }
  RunResult r = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(r, 15));
  for (std::size_t i = 0; i < r.calls.size(); i += 3) EXPECT_EQ(r[i].status, 0) << r[i].raw.dump();
  EXPECT_EQ(r[9].outputs, std::vector<double>{8.0});

  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), kBanner);
  // A second banner would mean that a reload had started the log anew, and the lines of the
  // earlier calls could be lost with it.
  EXPECT_EQ(CountLines(lines, "Tarn: The GoldSim-Python Bridge"), 1u);
  // The version request comes first, so its lines must follow the banner directly, although they
  // were written before the first unload and before Python was started.
  EXPECT_EQ(lines.at(4), "DEBUG: Tarn called with MethodID: 2");
  EXPECT_EQ(lines.at(5), "INFO: Reporting version to GoldSim: 1.8.8");
  const std::vector<Lines> blocks = CallBlocks(lines);
  EXPECT_EQ(blocks.size(), 5u) << "one block per call";
  EXPECT_EQ(lines.back(), "INFO: Tarn session finished successfully");
}

}  // namespace
