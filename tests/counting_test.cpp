// The argument counts GoldSim asks for with ReportArguments (method 3): outputs[0] is the
// number of input doubles (-1 when an input is a time series), outputs[1] the number of
// output doubles to reserve. Also the configuration faults those counts reject.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ArgumentPlan.h"
#include "Checks.h"
#include "Config.h"
#include "Logger.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// Checks the argument counts, and the faults found while counting, by running the host on
// configurations built from a base one. Three parameterized suites share one path: a case's JSON
// text becomes the "inputs" and "outputs" of a config, a scenario runs the ReportArguments step,
// and the test compares status, output array and log lines. The script logs a marker when its
// function runs, so these suites can also show whether counting ever reached Python. One separate
// test calls the counting functions in its own process, on the shared config document. The output
// array is preset to the value below, which makes an untouched array recognizable after a failure.
constexpr double kFill = -7.0;  // what the output array holds before the call

// A script that marks every call in the log, so a test can tell it never ran.
constexpr const char* kMarkingScript = R"(import tarn

def calc(*args):
    tarn.log("calc was called")
    return ()
)";

// BaseConfig with "inputs"/"outputs" replaced by the given JSON text, or removed when empty.
json ConfigWith(const std::string& inputs, const std::string& outputs) {
  // Both keys are erased first, so that whatever the base config holds for them cannot leak into a
  // case; an empty text then really means a missing key, which is different from the text "[]".
  json config = BaseConfig();
  config.erase("inputs");
  config.erase("outputs");
  // An empty text must skip the parser, since json::parse throws on it.
  if (!inputs.empty()) config["inputs"] = json::parse(inputs);
  if (!outputs.empty()) config["outputs"] = json::parse(outputs);
  return config;
}

json ReportArgumentsStep() {
  // Method 3 with a preset output array. A successful call overwrites both doubles; a failed one
  // must leave both at the fill value, which the fault tests compare exactly.
  json step = Step(3);
  step["fill"] = kFill;
  return step;
}

// ---------------------------------------------------------------------------------------
// Counts of well-formed configurations.

struct CountCase {
  // Passed on to the test name through the generator at the end of the suite, so it has to be
  // unique within the suite and made of letters and digits only, as GoogleTest demands.
  const char* name;
  const char* inputs;   // JSON text; "" leaves the key out
  const char* outputs;  // JSON text; "" leaves the key out
  // Held as double because the counts come back in a double array; -1 here stands for a time
  // series among the inputs.
  double expected_inputs;
  double expected_outputs;
  // Compared as whole lines, prefix included, while the texts in the next field are searched for
  // as parts of lines.
  std::vector<std::string> lines;       // exact log lines that must appear
  std::vector<std::string> no_line_with;  // texts no log line may contain
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CountingTest : public ::testing::TestWithParam<CountCase> {};

// Runs a single ReportArguments and judges it three ways: the two returned doubles, the log lines
// that explain them, and the absence of the script's marker. The size checks are ASSERTs because
// the lines after them index into the calls and outputs.
TEST_P(CountingTest, ReportsCountsAsDoubles) {
  const CountCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ConfigWith(c.inputs, c.outputs)).WriteScript(kMarkingScript);
  RunResult r = s.Run(json::array({ReportArgumentsStep()}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 1u);
  auto lines = s.LogLines();
  EXPECT_EQ(r[0].status, 0) << Dump(lines);
  ASSERT_EQ(r[0].outputs.size(), 2u);
  // An exact comparison is fine for these doubles, since the expected counts are small whole
  // numbers.
  EXPECT_EQ(r[0].outputs[0], c.expected_inputs);
  EXPECT_EQ(r[0].outputs[1], c.expected_outputs);
  EXPECT_TRUE(r[0].guard_ok);
  for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(lines, line)) << "missing: " << line << "\n" << Dump(lines);
  // Guards against contradictory logging, for example a time series input that logs the dynamic
  // notice and a calculated total as well.
  for (const std::string& text : c.no_line_with) {
    EXPECT_FALSE(HasLineContaining(lines, text)) << "unexpected: " << text << "\n" << Dump(lines);
  }
  // The marker is written by calc itself, so finding it would mean that counting had called the
  // script function.
  EXPECT_FALSE(HasLineContaining(lines, "calc was called"));
}

// The two totals are prefixes to which a case appends the decimal count, giving the full line,
// such as "... a total of: 10". The dynamic notice is already a full line.
const std::string kInputsTotal = "DEBUG: GetNumberOfInputs calculated a total of: ";
const std::string kOutputsTotal = "DEBUG: GetNumberOfOutputs calculated a total of: ";
const std::string kDynamic = "DEBUG: GetNumberOfInputs detected a dynamic time series. Returning -1.";

// Array entries count the product of their extents: a scalar, a [3] and a [2,3] give 1 + 3 + 6 =
// 10. An extent is truncated before multiplying, so [2.7,3] gives 2 * 3 = 6. A time series output
// reserves 8 + max_points * (1 + values per point): with [2,3] and 100 points that is 8 + 100 * 7
// = 708, and without dimensions and 5 points 8 + 5 * 2 = 18. Type names are case-sensitive, so
// "Table" with [4,5] counts 20 and ignores its max_elements of 250.
INSTANTIATE_TEST_SUITE_P(
    Counts, CountingTest,
    ::testing::Values(
        CountCase{"NoInputsOrOutputsKeys", "", "", 0, 0, {kInputsTotal + "0", kOutputsTotal + "0"}, {kDynamic}},
        CountCase{"EmptyLists", "[]", "[]", 0, 0, {kInputsTotal + "0", kOutputsTotal + "0"}, {}},
        CountCase{"ScalarVectorMatrixInputs",
                  R"([{"type":"scalar","dimensions":[]},{"type":"vector","dimensions":[3]},
                      {"type":"matrix","dimensions":[2,3]}])",
                  "[]", 10, 0, {kInputsTotal + "10"}, {kDynamic}},
        CountCase{"TimeSeriesInputMakesInputCountDynamic",
                  R"([{"type":"scalar","dimensions":[]},{"type":"timeseries"},{"type":"vector","dimensions":[5]}])",
                  R"([{"type":"scalar","dimensions":[]}])", -1, 1, {kDynamic, kOutputsTotal + "1"},
                  {"GetNumberOfInputs calculated"}},
        CountCase{"FractionalExtentTruncated", R"([{"type":"matrix","dimensions":[2.7,3]}])", "[]", 6, 0,
                  {kInputsTotal + "6"}, {}},
        CountCase{"ZeroExtentCountsNothing", R"([{"type":"matrix","dimensions":[4,0]},{"type":"scalar"}])", "[]", 1, 0,
                  {kInputsTotal + "1"}, {}},
        CountCase{"ScalarMayOmitDimensions", R"([{"type":"scalar"},{"type":"scalar","dimensions":[1]}])",
                  R"([{"type":"scalar"}])", 2, 1, {kInputsTotal + "2", kOutputsTotal + "1"}, {}},
        CountCase{"CapitalScalarInputCountedByDimensions", R"([{"type":"Scalar","dimensions":[4]}])", "[]", 4, 0,
                  {kInputsTotal + "4"}, {}},
        CountCase{"ScalarTimeSeriesOutputDefaultsToOnePoint", "[]", R"([{"type":"timeseries","dimensions":[]}])", 0,
                  10, {kOutputsTotal + "10"}, {}},
        CountCase{"TimeSeriesOutputWithoutDimensions", "[]", R"([{"type":"timeseries","max_points":5}])", 0, 18,
                  {kOutputsTotal + "18"}, {}},
        CountCase{"VectorTimeSeriesOutput", "[]", R"([{"type":"timeseries","dimensions":[3],"max_points":10}])", 0,
                  48, {kOutputsTotal + "48"}, {}},
        CountCase{"MatrixTimeSeriesOutput", "[]", R"([{"type":"timeseries","dimensions":[2,3],"max_points":100}])",
                  0, 708, {kOutputsTotal + "708"}, {}},
        CountCase{"TimeSeriesOutputReadsOnlyTwoDimensions", "[]",
                  R"([{"type":"timeseries","dimensions":[2,3,4],"max_points":100}])", 0, 708, {kOutputsTotal + "708"},
                  {}},
        CountCase{"TableDefaultsToOneElement", "[]", R"([{"type":"table"}])", 0, 1, {kOutputsTotal + "1"}, {}},
        CountCase{"TableReservesMaxElements", "[]", R"([{"type":"table","max_elements":250,"dimensions":[3]}])", 0,
                  250, {kOutputsTotal + "250"}, {}},
        CountCase{"CapitalTableIsCountedByDimensions", "[]",
                  R"([{"type":"Table","dimensions":[4,5],"max_elements":250}])", 0, 20, {kOutputsTotal + "20"}, {}},
        CountCase{"OutputsAreSummed", R"([{"type":"vector","dimensions":[2]}])",
                  R"([{"type":"scalar","dimensions":[]},{"type":"vector","dimensions":[3]},
                      {"type":"timeseries","dimensions":[],"max_points":2},{"type":"table","max_elements":7},
                      {"type":"matrix","dimensions":[2,2]}])",
                  2, 1 + 3 + 12 + 7 + 4, {kInputsTotal + "2", kOutputsTotal + "27"}, {}}),
    CaseName);

// An empty configuration document counts nothing and logs nothing. Through the host this
// state cannot be reached (Initialize needs "python_path" before anything is counted), so the
// counting functions are called directly on an empty document.
TEST(CountingTestEmptyConfig, EmptyDocumentCountsZeroWithoutLogging) {
  namespace fs = std::filesystem;
  // This test uses no Scenario, so it needs a directory of its own for the log it opens in this
  // process.
  fs::path dir = fs::path(TARN_SCENARIO_ROOT) / "CountingTestEmptyConfig";
  fs::create_directories(dir);
  fs::path log = dir / "count_log.txt";
  // A failed run keeps its directory, so an old log may still lie here; its text must not reach
  // the search at the end.
  fs::remove(log);
  // The counting messages are DEBUG lines, so the log has to be opened at that level for their
  // absence to mean anything.
  Logger::Open(log.string(), LOG_DEBUG);
  // The three documents the JSON library treats as empty: null, an object without keys and an
  // array without elements.
  for (const json& empty : {json(), json::object(), json::array()}) {
    Config() = empty;
    // Fresh for each document, so a message left by one cannot be blamed on the next.
    std::string error;
    EXPECT_EQ(GetNumberOfInputs(error), 0) << empty.dump();
    EXPECT_EQ(GetNumberOfOutputs(error), 0) << empty.dump();
    EXPECT_EQ(error, "") << empty.dump();
  }
  // The config document outlives this test, and the loop leaves the empty array in it; put null
  // back for whatever runs later in the process.
  Config() = json();
  Logger::Write(LOG_ERROR, "end of test");  // makes sure the file exists and is flushed up to here
  const std::string text = ReadText(log);
  // Both function names begin with this text, so one search covers the totals and the dynamic
  // notice.
  EXPECT_EQ(text.find("GetNumberOf"), std::string::npos) << text;
  // After a failure the log stays on disk, where it can be read.
  if (!HasFailure()) fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// Configuration faults: status 1, outputs untouched, a message naming the entry. A Calculate
// after the failed ReportArguments fails the same way without calling the script.

struct FaultCase {
  const char* name;
  const char* inputs;
  const char* outputs;
  // The bare message, without log level or call number. The test adds the different wrappings it
  // must appear in.
  std::string message;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CountingTestFault : public ::testing::TestWithParam<FaultCase> {};

// Runs two steps on the same faulty config, so that a caller who ignores the failed count still
// cannot reach the script through Calculate. Both must fail with the same message, and neither may
// change its output array.
TEST_P(CountingTestFault, FailsNamingTheEntry) {
  const FaultCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ConfigWith(c.inputs, c.outputs)).WriteScript(kMarkingScript);
  // The three inputs and three outputs need not match the config, since the fault is found before
  // they matter. A size other than 2 also makes the two steps' arrays distinguishable.
  json calculate = Calculate(json::array({1.0, 2.0, 3.0}), 3);
  calculate["fill"] = kFill;
  RunResult r = s.Run(json::array({ReportArgumentsStep(), calculate}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  auto lines = s.LogLines();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r[i].status, 1) << "step " << i << "\n" << Dump(lines);
    // ReportArguments has two output doubles and Calculate was given three, hence the size chosen
    // by step.
    EXPECT_EQ(r[i].outputs, std::vector<double>(i == 0 ? 2 : 3, kFill)) << "step " << i;
    EXPECT_TRUE(r[i].guard_ok);
  }
  // The first form comes from ReportArguments, the second from Calculate, which adds its call
  // number. It is call 1 although another step ran before it, because only Calculate calls are
  // numbered. Each form must occur exactly once, so a fault reported twice fails too.
  for (const std::string& reported : {c.message, tarn_test::InCalculate(1, c.message)}) {
    EXPECT_EQ(CountLines(lines, tarn_test::kFatal + reported), 1u) << "expected: " << reported << "\n" << Dump(lines);
  }
  EXPECT_TRUE(HasLine(lines, "ERROR: " + c.message)) << Dump(lines);
  // Covers both sides at once: a faulty output must also keep the total of a valid input list out
  // of the log. OutputWithoutType, for instance, has the countable input list "[]" and still may
  // not log its 0.
  EXPECT_FALSE(HasLineContaining(lines, "calculated a total of")) << Dump(lines);
  EXPECT_FALSE(HasLineContaining(lines, "calc was called")) << Dump(lines);
}

// The limit is the largest signed 32-bit number, 2147483647, and it applies at each stage: to one
// extent (3000000000), to a product (65536 * 65536 = 4294967296), to a time series reservation
// (1000 * 1000 * 100000 values) and to a sum (2147483647 + 1). In the sum cases each entry fits by
// itself, so the message names no entry. Entries are numbered from 0. A scalar accepts [] and [1],
// but not [3] or [2,0], whose product is not 1.
INSTANTIATE_TEST_SUITE_P(
    Faults, CountingTestFault,
    ::testing::Values(
        FaultCase{"InputWithoutType", R"([{"type":"scalar"},{"dimensions":[2]}])", "[]",
                  "Error: Input #1 has no \"type\"."},
        FaultCase{"OutputWithoutType", "[]", R"([{"dimensions":[]}])", "Error: Output #0 has no \"type\"."},
        FaultCase{"InputNotAnObject", R"([{"type":"scalar"},"scalar"])", "[]",
                  "Error: Input #1 is not a JSON object: \"scalar\""},
        FaultCase{"OutputNotAnObject", "[]", R"([{"type":"scalar"},5])", "Error: Output #1 is not a JSON object: 5"},
        FaultCase{"ArrayInputWithoutDimensions", R"([{"type":"vector"}])", "[]",
                  "Error: Input #0 ('vector') has no \"dimensions\"."},
        FaultCase{"ArrayOutputWithoutDimensions", "[]", R"([{"type":"scalar"},{"type":"matrix"}])",
                  "Error: Output #1 ('matrix') has no \"dimensions\"."},
        FaultCase{"NegativeInputExtent", R"([{"type":"matrix","dimensions":[2,-3]}])", "[]",
                  "Error: Input #0 ('matrix') has a negative extent (-3)."},
        FaultCase{"NegativeOutputExtent", "[]", R"([{"type":"vector","dimensions":[-1]}])",
                  "Error: Output #0 ('vector') has a negative extent (-1)."},
        FaultCase{"NegativeTimeSeriesOutputExtent", "[]", R"([{"type":"timeseries","dimensions":[-2]}])",
                  "Error: Output #0 ('timeseries') has a negative extent (-2)."},
        FaultCase{"InputExtentBeyond32Bits", R"([{"type":"vector","dimensions":[3000000000]}])", "[]",
                  "Error: Input #0 ('vector') has an extent that does not fit a 32-bit integer (3000000000)."},
        FaultCase{"NegativeMaxPoints", "[]", R"([{"type":"timeseries","dimensions":[],"max_points":-5}])",
                  "Error: Output #0 ('timeseries'): \"max_points\" must be a non-negative 32-bit number, not -5."},
        FaultCase{"MaxPointsBeyond32Bits", "[]",
                  R"([{"type":"timeseries","dimensions":[],"max_points":4294967296}])",
                  "Error: Output #0 ('timeseries'): \"max_points\" must be a non-negative 32-bit number, not "
                  "4294967296."},
        FaultCase{"NegativeMaxElements", "[]", R"([{"type":"table","max_elements":-1}])",
                  "Error: Output #0 ('table'): \"max_elements\" must be a non-negative 32-bit number, not -1."},
        FaultCase{"MaxElementsBeyond32Bits", "[]", R"([{"type":"table","max_elements":2147483648}])",
                  "Error: Output #0 ('table'): \"max_elements\" must be a non-negative 32-bit number, not "
                  "2147483648."},
        FaultCase{"InputCountOverflows", R"([{"type":"matrix","dimensions":[65536,65536]}])", "[]",
                  "Error: Input #0 ('matrix') has \"dimensions\" [65536,65536] describe more values than a 32-bit "
                  "count holds."},
        FaultCase{"InputTotalOverflows", R"([{"type":"vector","dimensions":[2147483647]},{"type":"scalar"}])", "[]",
                  "Error: The inputs take more doubles than a 32-bit count holds."},
        FaultCase{"TimeSeriesReservationOverflows", "[]",
                  R"([{"type":"timeseries","dimensions":[1000,1000],"max_points":100000}])",
                  "Error: Output #0 ('timeseries') reserves more doubles than a 32-bit count holds."},
        FaultCase{"OutputTotalOverflows", "[]",
                  R"([{"type":"table","max_elements":2147483647},{"type":"table","max_elements":1}])",
                  "Error: The outputs reserve more doubles than a 32-bit count holds."},
        FaultCase{"ScalarInputWithSeveralValues", R"([{"type":"scalar","dimensions":[3]}])", "[]",
                  "Error: Input #0 ('scalar') has \"dimensions\" [3]; a scalar takes one value."},
        FaultCase{"ScalarInputWithNoValues", R"([{"type":"scalar","dimensions":[2,0]}])", "[]",
                  "Error: Input #0 ('scalar') has \"dimensions\" [2,0]; a scalar takes one value."},
        // The first fault is reported even when a later entry is a time series.
        FaultCase{"FaultBeforeTimeSeriesInput", R"([{"type":"vector","dimensions":[-4]},{"type":"timeseries"}])", "[]",
                  "Error: Input #0 ('vector') has a negative extent (-4)."}),
    CaseName);

// ---------------------------------------------------------------------------------------
// Values of the wrong JSON kind reach the exported function's handler as a C++ exception.

struct TypeErrorCase {
  const char* name;
  const char* inputs;
  const char* outputs;
  // Without the prefix put in front by the handler. The wording belongs to the JSON library, so an
  // upgrade that rewords its exceptions has to be followed here.
  std::string what;  // the JSON library's exception text
};

void PrintTo(const TypeErrorCase& c, std::ostream* os) { *os << c.name; }

class CountingTestJsonType : public ::testing::TestWithParam<TypeErrorCase> {};

// Unlike the faults above, these are not put into words by the counting code and name no entry.
// The exception's text must show up twice in the log, once where it is caught and once as the
// report to GoldSim, and the output array must stay as it was.
TEST_P(CountingTestJsonType, ReportedAsCppException) {
  const TypeErrorCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ConfigWith(c.inputs, c.outputs)).WriteScript(kMarkingScript);
  RunResult r = s.Run(json::array({ReportArgumentsStep()}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 1u);
  auto lines = s.LogLines();
  EXPECT_EQ(r[0].status, 1) << Dump(lines);
  EXPECT_EQ(r[0].outputs, std::vector<double>(2, kFill));
  EXPECT_TRUE(HasLine(lines, "ERROR: C++ exception caught in Tarn: " + c.what)) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, "ERROR: Fatal error to report to GoldSim: C++ exception: " + c.what)) << Dump(lines);
  EXPECT_FALSE(HasLineContaining(lines, "calculated a total of")) << Dump(lines);
}

// Two library errors are told apart. Error 302 is a failed conversion, where a value is read as a
// string or a number and has another kind. Error 305 is a failed index: the "dimensions" of a time
// series output are read by position, so the string "2x3" and the number 6 fail before any extent
// is converted.
INSTANTIATE_TEST_SUITE_P(
    JsonTypes, CountingTestJsonType,
    ::testing::Values(
        TypeErrorCase{"NonStringOutputType", "[]", R"([{"type":5,"dimensions":[]}])",
                      "[json.exception.type_error.302] type must be string, but is number"},
        TypeErrorCase{"NonNumericInputDimension", R"([{"type":"vector","dimensions":[2,"x"]}])", "[]",
                      "[json.exception.type_error.302] type must be number, but is string"},
        TypeErrorCase{"NullOutputDimension", "[]", R"([{"type":"matrix","dimensions":[2,null]}])",
                      "[json.exception.type_error.302] type must be number, but is null"},
        TypeErrorCase{"NonNumericTimeSeriesDimension", "[]", R"([{"type":"timeseries","dimensions":["2"]}])",
                      "[json.exception.type_error.302] type must be number, but is string"},
        TypeErrorCase{"NonNumericMaxPoints", "[]", R"([{"type":"timeseries","dimensions":[],"max_points":"10"}])",
                      "[json.exception.type_error.302] type must be number, but is string"},
        TypeErrorCase{"NonNumericMaxElements", "[]", R"([{"type":"table","max_elements":[250]}])",
                      "[json.exception.type_error.302] type must be number, but is array"},
        TypeErrorCase{"TimeSeriesDimensionsString", "[]", R"([{"type":"timeseries","dimensions":"2x3"}])",
                      "[json.exception.type_error.305] cannot use operator[] with a numeric argument with string"},
        TypeErrorCase{"TimeSeriesDimensionsNumber", "[]", R"([{"type":"timeseries","dimensions":6}])",
                      "[json.exception.type_error.305] cannot use operator[] with a numeric argument with number"}),
    CaseName);

}  // namespace
