// The type stub scripting/tarn.pyi, checked by mypy as a modeller runs it on a script: the
// examples pass, and the usual mistakes with tarn's functions and dictionaries are reported.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn_test;

// `python -m mypy FILES` in the scenario's folder with the stub on MYPYPATH; output and errors
// together. The configured Python's mypy checks against that Python's NumPy.
ToolRun RunMypy(const Scenario& s, const std::string& files) {
  const fs::path stubs = fs::path(TARN_SOURCE_DIR) / "scripting";
  std::string command = "cd " + ShellQuote(s.dir().string()) + " && MYPYPATH=" + ShellQuote(stubs.string()) +
                        " timeout 300 " + ShellQuote(TARN_PYTHON_EXECUTABLE) +
                        " -m mypy --cache-dir=mypy_cache --no-color-output " + files + " >mypy.txt 2>&1";
  const int raw = std::system(command.c_str());
  ToolRun run;
  run.exit_code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  run.out = ReadText(s.dir() / "mypy.txt");
  return run;
}

bool MypyMissing(const ToolRun& run) { return run.out.find("No module named mypy") != std::string::npos; }

class StubsExample : public ::testing::TestWithParam<std::string> {};

// The examples' scripts and their tests use the stub's constants and dictionaries.
TEST_P(StubsExample, ScriptAndItsTestsPassMypy) {
  Scenario s;
  CopyExample(s, GetParam());
  ToolRun run = RunMypy(s, "*.py");
  ASSERT_FALSE(MypyMissing(run)) << "mypy is missing: scripts/setup-native.sh and scripts/setup-target.sh install it";
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("Success: no issues found"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Examples, StubsExample, ::testing::Values("reservoir", "moving_average", "lookup_tables"));

struct Mistake {
  const char* name;
  const char* code;   // the body of a function; "" for none
  const char* error;  // what mypy says about its line; "" when it must accept the code
};

// Each case is one function of a single script, so that one mypy run checks them all.
const std::vector<Mistake> kMistakes = {
    {"MisspeltSeriesKey", "def f(ts: tarn.TimeSeries) -> None:\n    ts[\"timestamp\"]",
     "TypedDict \"TimeSeries\" has no key \"timestamp\""},
    {"SeriesWithoutDataType",
     "def f() -> tarn.TimeSeries:\n    return {\"timestamps\": np.zeros(2), \"data\": np.zeros(2), \"time_basis\": 1.0}",
     "Missing key \"data_type\" for TypedDict \"TimeSeries\""},
    {"TableWithoutData", "def f() -> tarn.LookupTable:\n    return {\"table_dim\": 1, \"row_labels\": [1.0]}",
     "Missing key \"data\" for TypedDict \"LookupTable\""},
    {"MisspeltTableKey",
     "def f() -> tarn.LookupTable:\n"
     "    return {\"table_dim\": 2, \"row_labels\": [1.0], \"col_label\": [2.0], \"data\": [[3.0]]}",
     "Extra key \"col_label\" for TypedDict \"LookupTable\""},
    {"LevelAsText", "def f() -> None:\n    tarn.log(\"x\", \"high\")",
     "Argument 2 to \"log\" has incompatible type \"str\"; expected \"SupportsIndex\""},
    {"LevelAsKeyword", "def f() -> None:\n    tarn.log(\"x\", level=1)", "Unexpected keyword argument \"level\""},
    {"MissingConstant", "def f() -> None:\n    tarn.log(\"x\", tarn.WARN)", "Module has no attribute \"WARN\""},
    {"NumpyIntegerLevel", "def f() -> None:\n    tarn.log(\"x\", np.int64(1))", ""},
    {"LevelConstants",
     "def f() -> None:\n    for level in (tarn.ERROR, tarn.WARNING, tarn.INFO, tarn.DEBUG):\n        tarn.log(\"x\", level)",
     ""},
    {"ErrorNeverReturns", "def f(x: float) -> float:\n    if x < 0:\n        tarn.error(\"negative\")\n    return x", ""},
};

// The number of the line that mypy reports a diagnostic on ("model.py:12: error: ..."), or 0.
int ReportedLine(const std::string& line) {
  if (!StartsWith(line, "model.py:")) return 0;
  return std::atoi(line.c_str() + 9);
}

TEST(Stubs, ReportTheUsualMistakesInTheirFunction) {
  std::string script = "from __future__ import annotations\n\nimport numpy as np\n\nimport tarn\n";
  auto lines_so_far = [&script] { return static_cast<int>(std::count(script.begin(), script.end(), '\n')); };
  struct Range {
    int first, last;
  };
  std::vector<Range> ranges;
  for (const Mistake& m : kMistakes) {
    std::string code = m.code;
    code.replace(code.find("def f"), 5, std::string("def ") + m.name);
    script += "\n\n";
    const int first = lines_so_far() + 1;
    script += code + "\n";
    ranges.push_back({first, lines_so_far()});
  }
  Scenario s;
  s.WriteFile("model.py", script);
  ToolRun run = RunMypy(s, "model.py");
  ASSERT_FALSE(MypyMissing(run)) << run.out;
  const Lines out = SplitLines(run.out);
  for (std::size_t i = 0; i < kMistakes.size(); ++i) {
    const Mistake& m = kMistakes[i];
    bool expected_seen = false, other_errors = false;
    for (const std::string& l : out) {
      const int at = ReportedLine(l);
      if (at < ranges[i].first || at > ranges[i].last || l.find(": error: ") == std::string::npos) continue;
      if (*m.error && l.find(m.error) != std::string::npos) {
        expected_seen = true;
      } else {
        other_errors = true;
      }
    }
    if (*m.error) {
      EXPECT_TRUE(expected_seen) << m.name << ": expected \"" << m.error << "\"\n" << run.out;
    }
    EXPECT_FALSE(other_errors) << m.name << ": unexpected errors\n" << run.out;
  }
  EXPECT_EQ(run.exit_code, 1) << run.out;
}

}  // namespace
