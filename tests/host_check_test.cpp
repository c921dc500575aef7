// tarn-host check imports the script with the configured Python, in a child process, as the
// library will: a setup that the library refuses at its first run is refused by check first,
// with the library's own reason, and the script's function is never called.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Checks.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using tarn_test::BaseConfig;
using tarn_test::json;
using tarn_test::RunHost;
using tarn_test::Scenario;
using tarn_test::ToolRun;

// A home that holds the standard library of a Python the library is not built for.
std::string HomeOfAnotherVersion(Scenario& s) {
  // The file is empty, so the version can be told from its path alone: the folder name python3.2
  // is what the expected detail quotes back.
  s.WriteFile("old_python/lib/python3.2/encodings/__init__.py", "");
  return (s.dir() / "old_python").string();
}

// The configuration shared by these tests: x takes one value and v two, so a Calculate gets three
// numbers in a row, and total gives one back.
json TwoInputs() {
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"name": "x", "type": "scalar", "dimensions": []},
                                     {"name": "v", "type": "vector", "dimensions": [2]}])");
  config["outputs"] = json::parse(R"([{"name": "total", "type": "scalar", "dimensions": []}])");
  return config;
}

// The script leaves a different trace for each stage: the log call runs at import, while
// called.txt appears when calc runs. A test can therefore tell an import from a call by looking
// for the file.
constexpr const char* kScript =
    "import tarn\n"
    "tarn.log('imported')\n"
    "def calc(x, v):\n"
    "    open('called.txt', 'w').close()\n"
    "    return (x + float(v.sum()),)\n";

// One broken setup with the outcome expected from both sides: check must print the reason and the
// detail, and the library must log the same reason at step fails_at. The table fills the fields by
// position, so a new field belongs at the end or every row must change.
struct ImportSetup {
  const char* name;
  std::function<void(Scenario&)> prepare;  // writes configuration and script
  const char* library;                     // as check and the host name it
  std::string reason;                      // the library's message
  std::string detail;                      // in check's explanation
  std::size_t fails_at;                    // the step (0: Initialize, 1: the first Calculate) that fails
  // Rows that leave this out are compared whole. A row sets it when its expected text stops just
  // before a path or other text that varies by machine.
  bool reason_is_prefix = false;           // the message goes on with what this machine's Python holds
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const ImportSetup& c, std::ostream* os) { *os << c.name; }

std::vector<ImportSetup> ImportSetups() {
  return {
      {"MisspeltFunctionName",
       [](Scenario& s) {
         // One letter away from calc, so the expected message ends with a suggestion. The name
         // limit in the next case gets none.
         s.WriteConfig(tarn_test::With(TwoInputs(), "function_name", "calk"));
         s.WriteScript(kScript);
       },
       "Tarn.so", "Error: Cannot find function 'calk' in script 'model.py'. Did you mean 'calc'?",
       "the module model has no 'calk'", 0},
      {"NameThatIsNotAFunction",
       [](Scenario& s) {
         s.WriteConfig(tarn_test::With(TwoInputs(), "function_name", "limit"));
         // The name exists in the module but holds a float, so finding the attribute is not
         // enough: it must also be callable.
         s.WriteScript(std::string(kScript) + "limit = 3.5\n");
       },
       "Tarn.so", "Error: Cannot find function 'limit' in script 'model.py'.", "'limit' is a float, not a function", 0},
      {"NumpyMissing",
       [](Scenario& s) {
         s.WriteConfig(tarn_test::With(TwoInputs(), "python_path", tarn_test::BarePythonHome(s)));
         s.WriteScript(kScript);
       },
       "Tarn.so", "PyImport_ImportModule('numpy') failed. Check if NumPy is installed: Python home '",
       "No module named 'numpy'", 0, true},
      {"HomeOfAnotherPythonVersion",
       [](Scenario& s) {
         s.WriteConfig(tarn_test::With(TwoInputs(), "python_path", HomeOfAnotherVersion(s)));
         s.WriteScript(kScript);
       },
       "Tarn.so", "Error: this Tarn is built for Python " + tarn_test::PythonMajorMinor() + "; '",
       "holds the standard library of Python 3.2, not of Python " + tarn_test::PythonMajorMinor(), 0, true},
      {"ScriptBesideTheLibraryNotInTheCurrentFolder",
       [](Scenario& s) {
         // Script, library and configuration all sit in beside/, while the run starts in the
         // folder above. The import looks in the current folder, so it finds no module named
         // model.
         s.WriteFile("beside/model.py", kScript);
         s.AddLibrary("beside/Tarn.so");
         s.WriteConfig(TwoInputs(), "beside/Tarn.so");
       },
       "beside/Tarn.so",
       "Error: Failed to load Python script 'model.py': the script is beside the library (",
       "ModuleNotFoundError: No module named 'model'", 0, true},
      {"ScriptThatFailsToImport",
       [](Scenario& s) {
         s.WriteConfig(TwoInputs());
         // The script itself is found and its first import works; the second one fails. The
         // expected detail names the missing package, not the script.
         s.WriteScript("import tarn\nimport no_such_package_here\n");
       },
       "Tarn.so",
       "Error: Failed to load Python script 'model.py': the script imports 'no_such_package_here', which the Python "
       "at '",
       "ModuleNotFoundError: No module named 'no_such_package_here'", 0, true},
      {"FunctionTakingFewerInputs",
       [](Scenario& s) {
         s.WriteConfig(TwoInputs());
         // Import and function lookup both succeed here, so Initialize passes and the error comes
         // with the first Calculate, hence step 1. Check finds it earlier, from the signature.
         s.WriteScript("def calc(x):\n    return (x,)\n");
       },
       "Tarn.so", "Python exception occurred (see log for details)",
       "calc(x) cannot take the 2 inputs of the configuration as positional arguments", 1},
      {"FunctionNeedingMoreInputs",
       [](Scenario& s) {
         s.WriteConfig(TwoInputs());
         // Two inputs fill x and v, which leaves rate without a value. The keyword-only scale has
         // a default, so it is not what is missing.
         s.WriteScript("def calc(x, v, rate, *, scale=1):\n    return (x,)\n");
       },
       "Tarn.so", "Python exception occurred (see log for details)", "missing a required argument: 'rate'", 1},
  };
}

// The text after "Rejected: " on its line, and the explanation in parentheses after it.
std::string LineAfter(const std::string& report, const std::string& start) {
  // The leading newline ties the match to the start of a line, so the same words in the middle of
  // a line do not count; nor does the report's very first line.
  const auto at = report.find("\n" + start);
  if (at == std::string::npos) return {};
  const auto begin = at + 1 + start.size();
  // In "x\nRejected: no\n" the match is at 1, begin is 1 + 1 + 10 = 12 and the next newline is at
  // 14, which gives "no". Without a final newline the count is huge and substr stops at the end of
  // the text.
  return report.substr(begin, report.find('\n', begin) - begin);
}

// The reason of the log's first fatal line, without the call's number ("Calculate #1: ") that
// the library puts before a Calculate's reason; check names the reason, and the library may
// add the exception's own line after it.
std::string FirstFatalReason(const std::vector<std::string>& lines) {
  const std::string fatal = "ERROR: Fatal error to report to GoldSim: ";
  for (const std::string& line : lines) {
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    if (line.rfind(fatal, 0) != 0) continue;
    std::string reason = line.substr(fatal.size());
    // Cuts after the first ": " only, so "Calculate #1: Error: x" becomes "Error: x". A reason
    // from Initialize does not begin with "Calculate #" and stays whole.
    if (reason.rfind("Calculate #", 0) == 0 && reason.find(": ") != std::string::npos) reason = reason.substr(reason.find(": ") + 2);
    return reason;
  }
  // With no fatal line the result is empty, and a comparison with a non-empty reason then fails.
  return {};
}

class CheckImports : public ::testing::TestWithParam<ImportSetup> {};

// Check runs first, as text and as JSON, and then the library runs in the same folder. The reason
// read from the text report is the yardstick for the other two, so all three must agree even on
// the part that varies by machine.
TEST_P(CheckImports, RefusesWhatTheLibraryRefusesAtItsFirstRun) {
  const ImportSetup& c = GetParam();
  Scenario s;
  c.prepare(s);

  ToolRun check = RunHost(s, std::string("check ") + c.library);
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  const std::string reason = LineAfter(check.out, "Rejected: ");
  if (c.reason_is_prefix) {
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << check.out;
  } else {
    EXPECT_EQ(reason, c.reason) << check.out;
  }
  // The explanation is taken from the first line that opens with a parenthesis; the detail may
  // stand anywhere in it.
  EXPECT_NE(LineAfter(check.out, "(").find(c.detail), std::string::npos) << check.out;

  // The same report as JSON.
  ToolRun as_json = RunHost(s, std::string("check --json ") + c.library);
  EXPECT_EQ(as_json.exit_code, 1);
  const json report = json::parse(as_json.out);
  EXPECT_EQ(report["accepted"], false);
  EXPECT_EQ(report["exit_code"], 1);
  // Compared with the text report's full reason, not the table's, which may be just a prefix.
  EXPECT_EQ(report["rejection"], reason);
  EXPECT_NE(report["rejection_detail"].get<std::string>().find(c.detail), std::string::npos) << as_json.out;

  // The library, run as GoldSim runs it, stops with that very message.
  tarn_test::RunResult library =
      s.Run(json::array({tarn_test::Step(0), tarn_test::Calculate(json::array({1.0, 2.0, 3.0}))}), {c.library});
  // The host itself ends with 0 even when a step is refused; the refusal shows in that step's
  // status. The assertion stops the test before the steps are indexed.
  ASSERT_EQ(library.exit_code, 0) << library.stderr_text;
  // Every step before the one that fails succeeds; the refused step fails.
  for (std::size_t step = 0; step < c.fails_at; ++step) EXPECT_EQ(library[step].status, 0) << "step " << step;
  EXPECT_EQ(library[c.fails_at].status, 1) << "step " << c.fails_at;
  // The log lies beside the library: Tarn.so gives Tarn_log.txt and beside/Tarn.so gives
  // beside/Tarn_log.txt.
  const std::string log = fs::path(c.library).parent_path().empty() ? "Tarn_log.txt"
                                                                     : (fs::path(c.library).parent_path() / "Tarn_log.txt").string();
  // The logged reason may run on past check's, so check's whole reason has to be its beginning.
  EXPECT_EQ(FirstFatalReason(s.LogLines(log)).rfind(reason, 0), 0u) << s.ReadLog(log);
}

INSTANTIATE_TEST_SUITE_P(Setups, CheckImports, ::testing::ValuesIn(ImportSetups()), tarn_test::CaseName);

TEST(CheckImport, ReportsTheFunctionAndTheVersionsAsJsonWithoutCallingIt) {
  Scenario s;
  s.WriteConfig(TwoInputs());
  s.WriteScript(kScript);
  ToolRun check = RunHost(s, "check --json Tarn.so");
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  const json report = json::parse(check.out);
  EXPECT_EQ(report["accepted"], true);
  EXPECT_EQ(report["rejection"], nullptr);
  EXPECT_EQ(report["script"]["imported"], true);
  EXPECT_EQ(report["script"]["callable"], true);
  EXPECT_EQ(report["script"]["takes_inputs"], true);
  EXPECT_EQ(report["script"]["signature"], "(x, v)");
  EXPECT_EQ(report["script"]["module_file"], (s.dir() / "model.py").string());
  // The added dot keeps a version such as 3.1 from matching 3.12.
  EXPECT_EQ(report["python"]["version"].get<std::string>().rfind(tarn_test::PythonMajorMinor() + ".", 0), 0u) << check.out;
  EXPECT_TRUE(report["python"]["numpy"].is_string()) << check.out;
  // One value for x plus two for v makes 3 inputs.
  EXPECT_EQ(report["reported"], json::parse(R"({"inputs": 3, "outputs": 1})"));
  EXPECT_EQ(report["inputs"][1]["shape"], json::parse("[2]"));
  // x fills position 0, so v starts at 1.
  EXPECT_EQ(report["inputs"][1]["offset"], 1);
  EXPECT_EQ(report["outputs"][0]["name"], "total");
  EXPECT_EQ(report["warnings"], json::array());
  EXPECT_FALSE(fs::exists(s.dir() / "called.txt"));  // imported, never called
  // The script calls tarn.log while it is imported, yet under check this leaves no log file.
  EXPECT_FALSE(s.LogExists());                       // nor the library loaded

  ToolRun text = RunHost(s, "check Tarn.so");
  EXPECT_NE(text.out.find("          function calc(x, v): callable, takes the 2 inputs\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nOK: the library accepts this configuration.\n"), std::string::npos) << text.out;
}

TEST(CheckImport, StrictFailsOnWarnings) {
  Scenario s;
  json config = TwoInputs();
  // A misspelt key is a warning, not a rejection: the same configuration must exit with 0 by
  // default and with 1 under --strict.
  config["log_levl"] = 2;
  s.WriteConfig(config);
  s.WriteScript(kScript);
  ToolRun lenient = RunHost(s, "check Tarn.so");
  EXPECT_EQ(lenient.exit_code, 0) << lenient.out;
  ToolRun strict = RunHost(s, "check --strict Tarn.so");
  EXPECT_EQ(strict.exit_code, 1) << strict.out;
  EXPECT_NE(strict.out.find("  - The key \"log_levl\" is not one the library reads; it is ignored. Did you mean "
                            "'log_level'?\n"),
            std::string::npos)
      << strict.out;
  EXPECT_NE(strict.out.find("\nFailed: the library accepts this configuration, but --strict fails it"), std::string::npos)
      << strict.out;
  EXPECT_EQ(json::parse(RunHost(s, "check --strict --json Tarn.so").out)["exit_code"], 1);
}

TEST(CheckImport, WarnsWhenAnotherModuleOfTheScriptsNameComesFirst) {
  Scenario s;
  // Python's standard library has a json module with a dumps function, while the script defines
  // only calc. The function is thus found, but in the wrong module.
  s.WriteConfig(tarn_test::With(tarn_test::With(TwoInputs(), "script_path", "json.py"), "function_name", "dumps"));
  s.WriteFile("json.py", kScript);
  ToolRun check = RunHost(s, "check Tarn.so");
  EXPECT_NE(check.out.find("Python imported the module 'json' from "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(", not the script " + (s.dir() / "json.py").string() + ": a module of that name comes first"),
            std::string::npos)
      << check.out;
}

// check runs the script's top-level code, as GoldSim's first Initialize does: what that code
// writes in the model's folder is named. With --no-import nothing of the script runs.
TEST(CheckImportChanges, NamesTheFilesTheImportWrote) {
  Scenario s;
  s.WriteConfig(TwoInputs());
  s.WriteFile("results.csv", "old\n");
  // Neither created nor rewritten by the script, so the exact list expected below must leave it
  // out.
  s.WriteFile("keep.txt", "kept\n");
  s.WriteScript(std::string("with open('results.csv', 'w') as f:\n    f.write('new\\n')\n"
                            "open('made.log', 'w').close()\n") +
                kScript);
  ToolRun check = RunHost(s, "check --json Tarn.so");
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  const json report = json::parse(check.out);
  // results.csv was there before the import and counts as rewritten; made.log was not and counts
  // as created. The comparison also fixes their order.
  EXPECT_EQ(report["script"]["import_changed"],
            json::parse(R"(["the script's import created made.log", "the script's import rewrote results.csv"])"))
      << check.out;
  EXPECT_NE(report["warnings"].dump().find("The script's import rewrote results.csv: GoldSim's first Initialize runs "
                                           "that code too."),
            std::string::npos)
      << check.out;
  EXPECT_EQ(RunHost(s, "check --strict Tarn.so").exit_code, 1);

  // Undoes what the earlier checks' imports did to both files, so that any change found after the
  // --no-import run must come from that run.
  fs::remove(s.dir() / "made.log");
  s.WriteFile("results.csv", "old\n");
  ToolRun skipped = RunHost(s, "check --no-import Tarn.so");
  EXPECT_EQ(skipped.exit_code, 0) << skipped.out << skipped.err;
  EXPECT_NE(skipped.out.find("Imported  no: --no-import (the script's top-level code did not run)\n"), std::string::npos)
      << skipped.out;
  EXPECT_EQ(tarn_test::ReadText(s.dir() / "results.csv"), "old\n");
  EXPECT_FALSE(fs::exists(s.dir() / "made.log"));
}

}  // namespace
