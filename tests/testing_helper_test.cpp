// scripting/tarn_testing.py runs a model folder through tarn-host and the real library, so a
// result the library refuses fails a modeller's test with the library's own message.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "Checks.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using tarn_test::BaseConfig;
using tarn_test::json;
using tarn_test::ReadText;
using tarn_test::Scenario;
using tarn_test::RunPython;
using tarn_test::ShellQuote;
using tarn_test::ToolRun;

// tarn_testing told where the host and the library are.
const std::string kHostAndLibrary =
    "TARN_HOST=" + ShellQuote(TARN_HOST_PATH) + " TARN_LIBRARY=" + ShellQuote(TARN_LIBRARY_PATH);

// The parameter is a folder name under ExamplesDir(), so covering another example means adding its
// folder name to the list below, provided the folder holds a library_test.py.
class ExampleThroughTheLibrary : public ::testing::TestWithParam<std::string> {};

// Each example ships tests that run its script in the library (library_test.py).
TEST_P(ExampleThroughTheLibrary, PassesItsTests) {
  const fs::path folder = tarn_test::ExamplesDir() / GetParam();
  ToolRun run = RunPython("library_test.py", folder, kHostAndLibrary);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Every test the file defines ran and passed.
  const std::size_t defined = tarn_test::CountPrefixed(tarn_test::SplitLines(ReadText(folder / "library_test.py")), "def test_");
  ASSERT_GT(defined, 0u);
  EXPECT_TRUE(run.out.ends_with("\n" + std::to_string(defined) + " passed, 0 failed\n")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleThroughTheLibrary,
                         ::testing::Values("reservoir", "moving_average", "lookup_tables"));

struct TestModule {
  const char* name;
  const char* tests;  // the module's test functions
  int exit_code;
  std::string report;  // the lines after the PASS and FAIL lines
};

void PrintTo(const TestModule& c, std::ostream* os) { *os << c.name; }

class RunTests : public ::testing::TestWithParam<TestModule> {};

// run_tests, for a test module run without pytest, fails the run when a test fails and, as
// pytest does, when it finds no test at all.
TEST_P(RunTests, ExitsWithTheOutcome) {
  const TestModule& c = GetParam();
  Scenario s;
  s.WriteFile("module_test.py", std::string("import tarn_testing\n") + c.tests +
                                    "if __name__ == '__main__':\n    tarn_testing.run_tests(globals())\n");
  ToolRun run = RunPython("module_test.py", s.dir());
  EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
  EXPECT_TRUE(run.out.ends_with(c.report)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, RunTests,
    ::testing::Values(TestModule{"AllPass", "def test_a():\n    pass\ndef test_b():\n    pass\n", 0,
                                 "PASS test_a\nPASS test_b\n2 passed, 0 failed\n"},
                      TestModule{"OneFails", "def test_a():\n    assert False, 'no'\ndef test_b():\n    pass\n", 1,
                                 "FAIL test_a AssertionError('no')\nPASS test_b\n1 passed, 1 failed\n"},
                      TestModule{"NoTest", "def helper():\n    pass\ntest_value = 3\n", 1,
                                 "no test found: no test_* function in this module\n0 passed, 0 failed\n"}),
    tarn_test::CaseName);

// One faulty function result together with the text by which the library's refusal is recognised.
// `result` is pasted after `return ` in the script, so it must be a single Python expression using
// only `x` and `np`.
struct ResultFault {
  const char* name;
  json outputs;          // the configuration's "outputs"
  const char* result;    // what the function returns
  std::string message;   // in the TarnError's message, or with `in_log` in its log excerpt
  bool in_log = false;
};

// GoogleTest finds this overload by argument lookup and prints the case's name; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const ResultFault& c, std::ostream* os) { *os << c.name; }

class HelperCatches : public ::testing::TestWithParam<ResultFault> {};

// A test of the model, as a modeller writes it: it calls the function through the library
// and prints what came back, or the TarnError's message and step.
constexpr const char* kModellersTest = R"PY(
import tarn_testing
try:
    outputs = tarn_testing.Model(".").call(2.0)
    print("OUTPUTS", outputs)
except tarn_testing.TarnError as e:
    print("MESSAGE", e.message)
    print("STEP", e.step)
    print("LOG", e.log.count("ERROR: Fatal error to report to GoldSim: "))
    print("EXCERPT", repr(e.log))
)PY";

// Writes a model whose function returns the faulty expression, runs the modeller's script beside
// it, and reads the printed lines back to see what the TarnError carried.
TEST_P(HelperCatches, AResultTheLibraryRefuses) {
  const ResultFault& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"name": "x", "type": "scalar", "dimensions": []}])");
  config["outputs"] = c.outputs;
  s.WriteConfig(config);
  s.WriteScript(std::string("import numpy as np\ndef calc(x):\n    return ") + c.result + "\n");
  s.WriteFile("modellers_test.py", kModellersTest);
  ToolRun run = RunPython("modellers_test.py", s.dir(), kHostAndLibrary);
  // The script catches TarnError, so a refusal still ends with code 0. Another exception, such as
  // a failed import, gives a non-zero code and stops the test here.
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out.find("OUTPUTS"), std::string::npos) << run.out;
  const auto at = run.out.find("MESSAGE ");
  ASSERT_NE(at, std::string::npos) << run.out;
  // "MESSAGE " is 8 characters long, so the text starts at `at + 8` and its length is the
  // newline's position minus `at` minus 8.
  const std::string message = run.out.substr(at + 8, run.out.find('\n', at) - at - 8);
  // The script prints the log through repr, which keeps a traceback of several lines on one line.
  // The search starts at EXCERPT, so the same words in the message would not count.
  if (c.in_log) {
    EXPECT_NE(run.out.find("\nEXCERPT "), std::string::npos) << run.out;
    EXPECT_NE(run.out.substr(run.out.find("\nEXCERPT ")).find(c.message), std::string::npos) << run.out;
  } else {
    EXPECT_NE(message.find(c.message), std::string::npos) << run.out;
  }
  // The newlines on both sides make this a whole-line match, so "STEP 10" would not pass.
  EXPECT_NE(run.out.find("\nSTEP 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nLOG 1\n"), std::string::npos) << run.out;  // the log's excerpt holds the fatal line
  EXPECT_FALSE(fs::exists(s.dir() / "Tarn_log.txt"));  // the run happened in a folder of its own
}

// The first case returns one value for two outputs. In the second, column_stack turns two arrays
// of 5 into shape (5, 2), time first, where the output declares 2 rows; 5 points stay below
// max_points. In the third, the script is called with x = 2.0, so x - 2.0 is zero and the division
// raises.
INSTANTIATE_TEST_SUITE_P(
    Results, HelperCatches,
    ::testing::Values(
        ResultFault{"ShortResultTuple",
                    json::parse(R"([{"name": "a", "type": "scalar", "dimensions": []},
                                    {"name": "b", "type": "scalar", "dimensions": []}])"),
                    "(x,)", "returned 1 results, but the configuration has 2 outputs"},
        ResultFault{"TransposedSeries",
                    json::parse(R"([{"name": "flows", "type": "timeseries", "dimensions": [2], "max_points": 10}])"),
                    "({'timestamps': np.arange(5.0), 'data': np.column_stack([np.ones(5), np.zeros(5)]), "
                    "'time_basis': 0.0, 'data_type': 0.0},)",
                    "(transposed?)"},
        ResultFault{"ScriptError",
                    json::parse(R"([{"name": "a", "type": "scalar", "dimensions": []}])"),
                    "(1.0 / (x - 2.0),)", "ZeroDivisionError: ", true}),
    tarn_test::CaseName);

// Sends a scalar, a matrix and a time series through the library and back, with the comparisons
// made in Python, where types and shapes are visible.
TEST(HelperReturns, OutputsAsTheLibraryWroteThem) {
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"type": "scalar", "dimensions": []},
                                     {"type": "matrix", "dimensions": [2, 3]},
                                     {"type": "timeseries"}])");
  config["outputs"] = json::parse(R"([{"type": "scalar", "dimensions": []},
                                      {"type": "matrix", "dimensions": [2, 3]},
                                      {"type": "timeseries", "dimensions": [], "max_points": 5}])");
  s.WriteConfig(config);
  // The matrix is reordered as well as incremented, so swapped rows and columns show.
  // [[0,1,2],[3,4,5]] transposed reads 0,3,1,4,2,5, which reshaped and incremented gives
  // [[1,4,2],[5,3,6]].
  s.WriteScript(
      "def calc(x, m, ts):\n"
      "    return (x * 2, m.T.copy().reshape(2, 3) + 1, {'timestamps': ts['timestamps'], 'data': ts['data'] * x,\n"
      "            'time_basis': ts['time_basis'], 'data_type': ts['data_type']})\n");
  // With x = 1.5 the data 1, NaN, 3 becomes 1.5, NaN, 4.5; NaN never equals itself, hence isnan.
  // The series comes back with its 3 points, not padded to the max_points of 5.
  s.WriteFile("modellers_test.py", R"PY(
import numpy as np
import tarn_testing
m = np.arange(6.0).reshape(2, 3)
ts = {"timestamps": np.array([0.0, 1.0, 2.0]), "data": np.array([1.0, float("nan"), 3.0]),
      "time_basis": 1.0, "data_type": 3.0}
x, matrix, series = tarn_testing.Model(".").call(1.5, m, ts)
assert type(x) is float and x == 3.0, x
assert matrix.dtype == np.float64 and matrix.shape == (2, 3), matrix
assert matrix.tolist() == (m.T.copy().reshape(2, 3) + 1).tolist(), matrix
assert series["timestamps"].tolist() == [0.0, 1.0, 2.0]
assert series["data"][0] == 1.5 and np.isnan(series["data"][1]) and series["data"][2] == 4.5, series
assert (series["time_basis"], series["data_type"]) == (1.0, 3.0)
print("OK")
)PY");
  ToolRun run = RunPython("modellers_test.py", s.dir(), kHostAndLibrary);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Comparing the entire output also catches stray text printed by the helper on a successful
  // call.
  EXPECT_EQ(run.out, "OK\n");
}

// The configured "python_path" is kept when it exists, a file included (a virtual environment's
// bin/python, whose packages the script imports); another is said to be replaced, and by what.
struct PythonChoice {
  const char* name;
  std::function<std::string(Scenario&)> python_path;  // written into the configuration
  const char* script_import;                           // a module only that Python holds, or none
  std::string warning;                                 // in the test's output; empty: no warning
};

void PrintTo(const PythonChoice& c, std::ostream* os) { *os << c.name; }

class HelperPython : public ::testing::TestWithParam<PythonChoice> {};

TEST_P(HelperPython, KeepsAnExistingPythonAndNamesASubstitute) {
  const PythonChoice& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  config["python_path"] = c.python_path(s);
  config["inputs"] = json::parse(R"([{"name": "x", "type": "scalar", "dimensions": []}])");
  config["outputs"] = json::parse(R"([{"name": "y", "type": "scalar", "dimensions": []}])");
  s.WriteConfig(config);
  s.WriteScript(std::string(c.script_import) + "\ndef calc(x):\n    return (x + 1,)\n");
  s.WriteFile("modellers_test.py", "import tarn_testing\nprint('OUTPUTS', tarn_testing.Model('.').call(2.0))\n");
  ToolRun run = RunPython("modellers_test.py", s.dir(), kHostAndLibrary);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("OUTPUTS (3.0,)"), std::string::npos) << run.out;
  if (c.warning.empty()) {
    EXPECT_EQ(run.out.find("tarn_testing:"), std::string::npos) << run.out;
  } else {
    EXPECT_NE(run.out.find(c.warning), std::string::npos) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configured, HelperPython,
    ::testing::Values(
        PythonChoice{"VirtualEnvironmentProgram",
                     [](Scenario& s) {
                       const fs::path venv = s.dir() / "venv";
                       const std::string make = ShellQuote(TARN_PYTHON_EXECUTABLE) +
                                                " -m venv --without-pip --system-site-packages " +
                                                ShellQuote(venv.string());
                       EXPECT_EQ(std::system(make.c_str()), 0) << make;
                       s.WriteFile("venv/lib/python" + tarn_test::PythonMajorMinor() + "/site-packages/only_here.py",
                                   "VALUE = 1\n");
                       return (venv / "bin" / "python").string();
                     },
                     "import only_here", ""},
        PythonChoice{"HomeOfThisMachine", [](Scenario&) { return std::string(TARN_PYTHON_HOME); }, "", ""},
        PythonChoice{"WindowsPathElsewhere", [](Scenario&) { return std::string("C:\\Python311"); }, "",
                     "because its \"python_path\" 'C:\\\\Python311' does not exist on this machine"}),
    tarn_test::CaseName);

}  // namespace
