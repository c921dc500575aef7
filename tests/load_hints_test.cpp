// The library's own log explains the common mistakes of a new model as tarn-host check does: a
// misspelt function name, type or key, the script in the wrong folder, a syntax error, a missing
// package and a script named like a standard module, each at the line that reports the failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn_test;

// Runs the host on one broken model after another and compares the library's log with the hint
// expected for that mistake. Each row built by Cases() pairs a function that writes the faulty
// configuration and script with the text to look for. The parameterised test calls that function,
// runs the host, reads the log from the library's folder, then matches the reported error piece by
// piece and the extra lines whole. A separate test at the end looks at the traceback of a syntax
// error.
constexpr const char* kCalc = "def calc(x):\n    return (x,)\n";

struct HintCase {
  const char* name;
  std::function<void(Scenario&)> setup;  // writes the configuration and the script
  std::vector<std::string> reported;     // pieces the error reported to GoldSim must hold, in order
  std::vector<std::string> lines = {};   // whole lines the log must hold besides
  std::string library = "Tarn.so";       // relative to the folder the host runs in
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HintCase; without it a failing case would be printed as raw bytes.
void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

// Holds the pieces in this order.
::testing::AssertionResult HoldsInOrder(const std::string& text, const std::vector<std::string>& pieces) {
  // The search for each piece starts where the last one ended, so pieces can neither overlap nor
  // match out of order: "ab" then "bc" fails on "abc". An empty list succeeds.
  std::size_t at = 0;
  for (const std::string& piece : pieces) {
    const std::size_t found = text.find(piece, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "no \"" << piece << "\" in: " << text;
    at = found + piece.size();
  }
  return ::testing::AssertionSuccess();
}

class LoadHints : public ::testing::TestWithParam<HintCase> {};

TEST_P(LoadHints, TheLogSaysWhatCheckSays) {
  const HintCase& c = GetParam();
  Scenario s;
  c.setup(s);
  // Step(3) comes first and must already fail with the mistake, before Step(0) is made; the status
  // of the second call is not compared.
  RunResult r = s.Run(json::array({Step(3), Step(0)}), {c.library});
  ASSERT_TRUE(HostRanCleanly(r, 2)) << r.stderr_text;
  // The log is looked for in the library's folder: "Tarn.so" has an empty parent and gives
  // "Tarn_log.txt", while "beside/Tarn.so" gives "beside/Tarn_log.txt".
  const fs::path log = fs::path(c.library).parent_path() / "Tarn_log.txt";
  const Lines lines = s.LogLines(log.string());
  SCOPED_TRACE(Dump(lines));
  EXPECT_EQ(r[0].status, 1);
  EXPECT_TRUE(HoldsInOrder(ReportedError(lines), c.reported));
  for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(lines, line)) << line;
}

json Config(const std::string& script = "model.py", const std::string& function = "calc") {
  json config = ScalarConfig();
  config["script_path"] = script;
  config["function_name"] = function;
  return config;
}

// An error is split into pieces wherever its text depends on the machine, such as a folder or the
// path of the Python in use; the fixed text around the gap is still compared.
std::vector<HintCase> Cases() {
  return {
      {"MisspeltFunctionName",
       [](Scenario& s) {
         // Both 'lakes' and '_lake' are one character away from 'lake'; the expected text leaves
         // room for 'lakes' alone.
         s.WriteConfig(Config("model.py", "lake"))
             .WriteScript("import math\ndef lakes(x):\n    return (x,)\ndef _lake(x):\n    return (x,)\n");
       },
       {"Error: Cannot find function 'lake' in script 'model.py'. Did you mean 'lakes'?"}},
      {"FunctionNameFarFromAny",
       [](Scenario& s) { s.WriteConfig(Config("model.py", "compute")).WriteScript(kCalc); },
       {"Error: Cannot find function 'compute' in script 'model.py'."}},
      {"TypeInCapitals",
       [](Scenario& s) {
         json config = Config();
         // The capital makes this an unknown type rather than a scalar, so the error is about
         // missing dimensions and the hint has to lead back to the spelling.
         config["inputs"] = J(R"([{"type": "Scalar"}])");
         s.WriteConfig(config).WriteScript(kCalc);
       },
       {"Error: Input #0 ('Scalar') has no \"dimensions\". Did you mean the type 'scalar'?"}},
      {"MisspeltDimensionsKey",
       [](Scenario& s) {
         json config = Config();
         config["outputs"] = J(R"([{"type": "vector", "dimension": [3]}])");
         // The same slip must show up twice: in the error, and as a warning line of its own, which
         // has to be written even at log level 1.
         s.WriteConfig(With(config, "log_level", 1)).WriteScript(kCalc);
       },
       {"Error: Output #0 ('vector') has no \"dimensions\". (it has \"dimension\": did you mean 'dimensions'?)"},
       {"WARNING: Output #0 has the key \"dimension\", which the library does not read. Did you mean 'dimensions'?"}},
      {"MisspeltTopLevelKey",
       [](Scenario& s) {
         // An unknown key only earns a warning, so the wrong function name is there to make the
         // call fail, as the test expects of every case.
         json config = With(Config("model.py", "lake"), "log_level", 1);
         config["echo_outputs"] = true;
         s.WriteConfig(config).WriteScript(kCalc);
       },
       {"Error: Cannot find function 'lake'"},
       {"WARNING: The key \"echo_outputs\" is not one the library reads; it is ignored. Did you mean 'echo_output'?"}},
      {"SyntaxError",
       [](Scenario& s) { s.WriteConfig(Config()).WriteScript("def calc(x)\n    return (x,)\n"); },
       {"Error: Failed to load Python script 'model.py': a syntax error in ", "/model.py, line 1. SyntaxError: "}},
      {"MissingPackage",
       [](Scenario& s) {
         // The import names a submodule, but the hint must name the top-level package, since that
         // is what pip is asked to install.
         s.WriteConfig(Config()).WriteScript("import no_such_package_here.sub\n" + std::string(kCalc));
       },
       {"Error: Failed to load Python script 'model.py': the script imports 'no_such_package_here', which the Python at '",
        "' does not have; install it with: ", " -m pip install no_such_package_here", ". ModuleNotFoundError: "}},
      {"ScriptBesideTheLibraryInAnotherFolder",
       [](Scenario& s) {
         // The host runs in the scenario's folder, one level above the script, so "model.py" is
         // not found there although it lies next to the library.
         s.WriteFile("beside/model.py", kCalc).AddLibrary("beside/Tarn.so");
         s.WriteConfig(Config(), "beside/Tarn.so");
       },
       {"Error: Failed to load Python script 'model.py': the script is beside the library (", "/beside/model.py), but "
        "the library imports it from the current folder (", "): run GoldSim, and check, in the model's folder. "
        "ModuleNotFoundError: No module named 'model'"},
       {},
       "beside/Tarn.so"},
      {"ScriptNowhere",
       [](Scenario& s) { s.WriteConfig(Config("basin.py")); },
       {"Error: Failed to load Python script 'basin.py': there is no basin.py in the current folder (",
        ") nor a module 'basin' on Python's path."}},
      {"ScriptNamedLikeAStandardModule",
       [](Scenario& s) { s.WriteConfig(With(Config("random.py"), "log_level", 1)).WriteFile("random.py", kCalc); },
       {"Error: Cannot find function 'calc' in script 'random.py'. Python imported the module 'random' from ",
        "random.py, not the script ", "/random.py: a module of that name comes first on Python's path; rename the "
        "script (and \"script_path\")."}},
  };
}

INSTANTIATE_TEST_SUITE_P(Mistakes, LoadHints, ::testing::ValuesIn(Cases()), CaseName);

// A syntax error's traceback in the log is the error itself, without the import machinery's frames.
TEST(LoadHintsTraceback, SyntaxErrorWithoutImportFrames) {
  Scenario s;
  s.WriteConfig(Config()).WriteScript("def calc(x)\n    return (x,)\n");
  RunResult r = s.Run(json::array({Step(0)}));
  ASSERT_TRUE(HostRanCleanly(r, 1)) << r.stderr_text;
  const Lines lines = s.LogLines();
  // Python's import system names its own frames "<frozen importlib...>", so one such line means
  // they were not removed.
  EXPECT_FALSE(HasLineContaining(lines, "<frozen importlib")) << Dump(lines);
  // Guards the check above: a log with no traceback at all would pass that one, but not this.
  EXPECT_TRUE(HasLineContaining(lines, "model.py\", line 1")) << Dump(lines);
}

}  // namespace
