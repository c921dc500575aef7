// NaN and infinity in an output: passed on to GoldSim as they are, named in the log once per
// output and run, counted in the run summary; or, with "non_finite_outputs": "fail", the call's
// failure naming the output.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// calc(x) returns RESULT, which may read x: x == 1 makes the odd value, any other x a clean one.
constexpr const char* kScript = R"PY(import numpy as np

def odd(x, value):
    return value if x == 1.0 else 0.5

def series(data):
    return {"timestamps": np.arange(len(data), dtype=float), "data": np.asarray(data, dtype=float),
            "time_basis": 1.0, "data_type": 2.0}

def calc(x):
    return RESULT
)PY";

struct Case {
  const char* name;
  json outputs;
  std::string result;  // the Python expression calc returns
  std::string named;   // the part of the WARNING after "Output #i ...": " returned NaN at value #3"
  std::string describe;  // how the output is named: "Output #1 ('vector')"
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Warning(const std::string& output, const std::string& named, int call) {
  return "WARNING: " + output + named + " in Calculate #" + std::to_string(call) +
         "; it goes to GoldSim as it is (said once per output and run; \"non_finite_outputs\": \"fail\" fails the "
         "call instead).";
}

json Config(const json& outputs) {
  json config = ScalarConfig();
  config["outputs"] = outputs;
  return config;
}

class NonFiniteTest : public ::testing::TestWithParam<Case> {};

// Two runs of three calls, the odd value in the second and third: each run names the output
// once, at its first odd call, and counts it (at DEBUG, one output at a time; at WARNING, the
// runs of single values and the arrays written without a line each); the values reach GoldSim
// as they are.
TEST_P(NonFiniteTest, NamedOncePerOutputAndRun) {
  const Case& c = GetParam();
  for (int level : {3, 1}) {
    SCOPED_TRACE("log_level " + std::to_string(level));
    Scenario s;
    std::string script = kScript;
    script.replace(script.find("RESULT"), 6, c.result);
    s.WriteConfig(With(Config(c.outputs), "log_level", level)).WriteScript(script);
    json steps = json::array({Step(3), Step(0)});
    for (int i = 0; i < 2; ++i) {
      for (double x : {0.0, 1.0, 1.0}) steps.push_back(Calculate(json::array({x})));
      steps.push_back(Step(99));
      steps.push_back(Step(0));
    }
    RunResult r = s.Run(steps);
    ASSERT_TRUE(HostRanCleanly(r, steps.size())) << r.stderr_text;
    const Lines lines = s.LogLines();
    SCOPED_TRACE(Dump(lines));
    for (std::size_t i = 2; i < r.calls.size(); ++i) EXPECT_EQ(r[i].status, 0) << "step " << i;
    bool odd = false;
    for (double v : r[3].outputs) odd = odd || !std::isfinite(v);
    EXPECT_TRUE(odd) << "the odd value reaches GoldSim";
    const std::string warning = Warning(c.describe, c.named, 2);
    EXPECT_EQ(CountLines(lines, warning), 2u) << warning;
    EXPECT_EQ(CountPrefixed(lines, "WARNING: "), 2u);
    EXPECT_EQ(CountPrefixed(lines, "INFO: Run summary: 3 Calculate calls, none failed; 1 output held NaN or inf; "),
              level == 3 ? 2u : 0u);
  }
}

const json kScalars = J(R"([{"type": "scalar"}, {"name": "level", "type": "scalar"}])");
const json kVector = J(R"([{"type": "scalar"}, {"type": "vector", "dimensions": [40]}])");

INSTANTIATE_TEST_SUITE_P(
    Kinds, NonFiniteTest,
    ::testing::Values(
        Case{"NaNFloat", kScalars, "(x, odd(x, float('nan')))", " returned NaN", "Output #1 \"level\" ('scalar')"},
        Case{"InfinityAsANumpyScalar", kScalars, "(x, odd(x, np.float64('inf')))", " returned inf",
             "Output #1 \"level\" ('scalar')"},
        Case{"NegativeInfinityFirst", kScalars, "(odd(x, -np.inf), x)", " returned -inf", "Output #0 ('scalar')"},
        // A ready float64 array, copied and checked in one pass, long enough for the wide loop.
        Case{"NaNInAReadyArray", kVector, "(x, np.where(np.arange(40) == 37, odd(x, np.nan), 1.0))",
             " returned NaN at value #37", "Output #1 ('vector')"},
        Case{"InfinityInAConvertedArray", kVector,
             "(x, np.where(np.arange(40) == 3, odd(x, np.inf), 1.0).astype(np.float32))", " returned inf at value #3",
             "Output #1 ('vector')"},
        Case{"NaNInASeries", J(R"([{"type": "timeseries", "max_points": 3}])"), "(series([1.0, odd(x, np.nan), 2.0]),)",
             " returned NaN", "Output #0 ('timeseries')"},
        Case{"NaNInATable", J(R"([{"type": "table", "max_elements": 8}])"),
             "({'table_dim': 1, 'row_labels': [1., 2.], 'data': [3., odd(x, np.nan)]},)", " returned NaN",
             "Output #0 ('table')"}),
    CaseName);

// With "fail" the call fails naming the output; the calls without one succeed.
TEST(NonFiniteOutputs, FailSettingFailsTheCall) {
  Scenario s;
  std::string script = kScript;
  script.replace(script.find("RESULT"), 6, "(x, np.where(np.arange(40) == 5, odd(x, np.nan), 1.0))");
  s.WriteConfig(With(Config(kVector), "non_finite_outputs", "fail")).WriteScript(script);
  RunResult r = s.Run(json::array({Step(3), Calculate(json::array({0.0})), Calculate(json::array({1.0}))}));
  ASSERT_TRUE(HostRanCleanly(r, 3)) << r.stderr_text;
  const Lines lines = s.LogLines();
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[2].status, 1);
  EXPECT_EQ(ReportedError(lines), InCalculate(2, "Error: Output #1 ('vector') returned NaN at value #5, and "
                                                 "\"non_finite_outputs\" is \"fail\"."))
      << Dump(lines);
  EXPECT_EQ(CountPrefixed(lines, "WARNING: "), 0u);
}

// "warn" is the default said aloud; anything else is refused when the arguments are counted.
TEST(NonFiniteOutputs, SettingValues) {
  for (const json& value : {json("warn"), json("Fail"), json(true)}) {
    Scenario s;
    s.WriteConfig(With(ScalarConfig(), "non_finite_outputs", value)).WriteScript("def calc(x):\n    return (x,)\n");
    RunResult r = s.Run(json::array({Step(3), Calc(1.0)}));
    ASSERT_TRUE(HostRanCleanly(r, 2)) << r.stderr_text;
    if (value == "warn") {
      EXPECT_EQ(r[0].status, 0);
      EXPECT_EQ(r[1].status, 0);
      continue;
    }
    EXPECT_EQ(r[0].status, 1) << value;
    EXPECT_EQ(ReportedError(s.LogLines()),
              "Error: \"non_finite_outputs\" must be \"warn\" or \"fail\", not " + value.dump() + ".");
  }
}

}  // namespace
