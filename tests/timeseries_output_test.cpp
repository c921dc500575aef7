// Time series returned by the script, written as GoldSim time-series blocks: header, time
// points, values with time fastest.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using tarn_test::CaseName;
using tarn_test::J;
using tarn_test::json;
using tarn_test::ReportedError;

// No expected block in this file holds this value, so an output element the library left alone
// can't pass for a written one.
constexpr double kFill = -777.0;

// RESULT marks where a case's Python expression belongs. The formulas in grid() must stay equal to
// those in Block(): grid(2, 3, 4) holds 123 at row 1, column 2, time 3, and Block() pushes 100*1 +
// 10*2 + 3 for the same place. Because row, column and time each shift the value differently, a
// block written in the wrong axis order doesn't compare equal.
constexpr const char* kScript = R"(import numpy as np
import tarn


class SeriesDict(dict):
    pass


def grid(*shape):
    # Value 100*r + 10*c + k at row r, column c, time k (absent dimensions left out).
    if len(shape) == 1:
        return np.fromfunction(lambda k: k, shape)
    if len(shape) == 2:
        return np.fromfunction(lambda r, k: 100 * r + k, shape)
    return np.fromfunction(lambda r, c, k: 100 * r + 10 * c + k, shape)


def series(timestamps, data, time_basis=1.0, data_type=2.0):
    return {"timestamps": timestamps, "data": data, "time_basis": time_basis, "data_type": data_type}


def calc(*args):
    return RESULT
)";

// Each member has a default, so a designated initializer may stop after `written`. The message
// then stays empty and the case expects success.
struct Case {
  std::string name = {};
  json outputs = {};
  std::string result = {};            // the Python expression calc returns
  std::vector<double> written = {};   // the doubles expected from the start of the output array
  std::string message = {};           // empty for success, else the error reported to GoldSim
  bool message_is_prefix = false;     // the message goes on with Python's own error text
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter of a test.
// Without it the struct would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The block a series of this shape and these time points gets, with values as grid() makes
// them: rows outermost, then columns, time fastest.
std::vector<double> Block(double time_basis, double data_type, int rows, int cols, const std::vector<double>& timestamps,
                          int points) {
  // Eight header doubles come first, with the number of time points last, at index 7. Block(3, 4,
  // 0, 0, Range(5, 0.5), 5) starts 20, -3, 3, 4, 0, 0, 1, 5, goes on with the times 0, 0.5, 1,
  // 1.5, 2 and ends with the values 0 to 4, which makes 18 doubles.
  std::vector<double> block{20, -3, time_basis, data_type, double(rows), double(cols), 1,
                            double(timestamps.size())};
  block.insert(block.end(), timestamps.begin(), timestamps.end());
  // A count of 0 in the header means that the dimension is absent, not that the series is empty,
  // so the loop still makes one pass. With rows 3, cols 0 and 5 points this gives 3 * 1 * 5 = 15
  // values.
  for (int r = 0; r < std::max(rows, 1); ++r) {
    for (int c = 0; c < std::max(cols, 1); ++c) {
      // Time is the innermost loop, which is what puts the points of one row and column next to
      // each other in the block.
      for (int k = 0; k < points; ++k) block.push_back(100.0 * r + 10.0 * c + k);
    }
  }
  return block;
}

// Outputs follow each other without gaps, so the expected array of several outputs is their parts
// joined in order. A scalar output is a part of one double, such as {9.0}.
std::vector<double> Concat(std::vector<std::vector<double>> parts) {
  std::vector<double> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<double> Range(int n, double step = 1.0) {
  std::vector<double> out;
  // Each element is a product rather than a running sum, as in np.arange(5.) * 0.5 on the Python
  // side, so both sides arrive at the same doubles: 0, 0.5, 1, 1.5, 2.
  for (int i = 0; i < n; ++i) out.push_back(i * step);
  return out;
}

// ReportArguments, then one Calculate returning `result` into the outputs configured.
tarn_test::RunResult RunScript(tarn_test::Scenario& s, const json& outputs, const std::string& result) {
  // The result holds one entry per call: r[0] is ReportArguments and r[1] is Calculate, which is
  // why the tests look at r[1] for values and status.
  return tarn_test::RunReturning(s, outputs, kScript, result, kFill);
}

// The parameterized test and the plain tracing test share this fixture. GetParam() works only in
// the former; a TEST_F body has no parameter to return.
class TimeSeriesOutputTest : public ::testing::TestWithParam<Case> {};

// One body serves successes and errors alike. It compares the output array with `written` first
// and the reported outcome with `message` second, so a refused case also shows how much was
// written before the refusal.
TEST_P(TimeSeriesOutputTest, WritesBlock) {
  const Case& c = GetParam();
  tarn_test::Scenario s;
  tarn_test::RunResult r = RunScript(s, c.outputs, c.result);
  const std::vector<std::string> log = s.LogLines();
  // An ASSERT inside a helper returns from the helper only. This wrapper ends the test as well, so
  // a run that fell short is not examined further through r[1] below.
  ASSERT_NO_FATAL_FAILURE(tarn_test::ExpectWritten(r, log, c.written, kFill));
  tarn_test::ExpectOutcome(r[1], ReportedError(log), c.message, c.message_is_prefix);
}

// Series that must be accepted, whatever form the script gives them in: lists, integer arrays,
// Fortran order, strided or transposed views. `written` is always the plain row, column, time
// order, so a writer that copied the memory of such an array without regard to its strides would
// fail here.
std::vector<Case> ShapeCases() {
  return {
      {.name = "ScalarSeries",
       .outputs = J(R"([{"type": "timeseries", "max_points": 5}])"),
       .result = "(series(np.arange(5.) * 0.5, grid(5), 3.0, 4.0),)",
       .written = Block(3, 4, 0, 0, Range(5, 0.5), 5)},
      {.name = "VectorSeriesRowZeroFirst",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [3], "max_points": 5}])"),
       .result = "(series(np.arange(5.), grid(3, 5)),)",
       .written = Block(1, 2, 3, 0, Range(5), 5)},
      {.name = "MatrixSeries",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [2, 3], "max_points": 4}])"),
       .result = "(series(np.arange(4.), grid(2, 3, 4)),)",
       .written = Block(1, 2, 2, 3, Range(4), 4)},
      {.name = "IntegerTimeBasisAndDataType",
       .outputs = J(R"([{"type": "timeseries", "max_points": 2}])"),
       .result = "(series(np.arange(2.), grid(2), 1, np.int32(5)),)",
       .written = Block(1, 5, 0, 0, Range(2), 2)},
      // "dimensions" beyond rows and columns are not read.
      {.name = "ThirdExtentNotRead",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [2, 3, 4], "max_points": 4}])"),
       .result = "(series(np.arange(4.), grid(2, 3, 4)),)",
       .written = Block(1, 2, 2, 3, Range(4), 4)},
      {.name = "OneRowSeries",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [1], "max_points": 3}])"),
       .result = "(series(np.arange(3.), grid(1, 3)),)",
       .written = Block(1, 2, 1, 0, Range(3), 3)},
      {.name = "ListsConverted",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [2], "max_points": 3}])"),
       .result = "(series([0, 1, 2], [[0, 1, 2], [100, 101, 102]]),)",
       .written = Block(1, 2, 2, 0, Range(3), 3)},
      {.name = "IntegerArraysConverted",
       .outputs = J(R"([{"type": "timeseries", "max_points": 3}])"),
       .result = "(series(np.arange(3), np.arange(3, dtype=np.int16)),)",
       .written = Block(1, 2, 0, 0, Range(3), 3)},
      {.name = "FortranOrderedData",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [2], "max_points": 3}])"),
       .result = "(series(np.arange(3.), np.asfortranarray(grid(2, 3))),)",
       .written = Block(1, 2, 2, 0, Range(3), 3)},
      {.name = "TransposedData",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [2], "max_points": 3}])"),
       .result = "(series(np.arange(3.), np.ascontiguousarray(grid(2, 3).T).T),)",
       .written = Block(1, 2, 2, 0, Range(3), 3)},
      {.name = "StridedTimestamps",
       .outputs = J(R"([{"type": "timeseries", "max_points": 3}])"),
       .result = "(series(np.arange(6.)[::2], grid(3)),)",
       .written = Block(1, 2, 0, 0, {0, 2, 4}, 3)},
      {.name = "TimestampsOfAnyShape",
       .outputs = J(R"([{"type": "timeseries", "max_points": 4}])"),
       .result = "(series(np.arange(4.).reshape(2, 2), grid(4)),)",
       .written = Block(1, 2, 0, 0, Range(4), 4)},
      {.name = "DictSubclass",
       .outputs = J(R"([{"type": "timeseries", "max_points": 2}])"),
       .result = "(SeriesDict(series(np.arange(2.), grid(2))),)",
       .written = Block(1, 2, 0, 0, Range(2), 2)},
      // Each block starts where the one before it ended, whatever "max_points" reserved.
      {.name = "ConsecutiveOutputsPacked",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [2], "max_points": 6},
                        {"type": "timeseries", "max_points": 4}, {"type": "scalar"}])"),
       .result = "(series(np.arange(3.), grid(2, 3)), series(np.arange(2.), grid(2), 7.0, 8.0), 9.0)",
       .written = Concat({Block(1, 2, 2, 0, Range(3), 3), Block(7, 8, 0, 0, Range(2), 2), {9.0}})},
  };
}

// The prefix and the case name together form the test's name, such as
// Shapes/TimeSeriesOutputTest.WritesBlock/ScalarSeries. Case names must therefore be unique within
// a suite and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, TimeSeriesOutputTest, ::testing::ValuesIn(ShapeCases()), CaseName);

// A refused series writes nothing of its block; the scalar before it stays written.
std::vector<Case> RefusedCases() {
  // The scalar is output #0 and the series output #1, since the messages count from zero.
  const json outputs = J(R"([{"type": "scalar"}, {"type": "timeseries", "dimensions": [2, 2], "max_points": 4}])");
  const std::string output = "Error: Output #1 ('timeseries'): ";
  // The message goes on with the absent keys, in the order in which the parenthesis lists them: a
  // dictionary without 'data' and 'time_basis' ends in "'data', 'time_basis'."
  const std::string missing =
      output + "Python dictionary for Time Series is missing required keys ('timestamps', 'data', 'time_basis', "
               "'data_type'): it has no ";
  // `prefix` is true where the message ends in the text of a Python exception. That wording
  // belongs to Python and NumPy and can differ between their versions, so only the part before it
  // is compared.
  auto refused = [&](const char* name, const std::string& item, const std::string& message, bool prefix = false) {
    return Case{.name = name,
                .outputs = outputs,
                .result = "(1.0, " + item + ")",
                .written = {1.0},
                .message = message,
                .message_is_prefix = prefix};
  };
  // Several items are wrong in more than one way, which pins the order of the checks. With
  // "dimensions" [2, 2], grid(2) has the wrong shape too, yet "TimestampsStrings" and
  // "DataComplex" expect the conversion error, and "FourDimensionalData" expects the complaint
  // about the number of dimensions rather than a shape mismatch.
  return {
      refused("FourDimensionalData", "series(np.arange(2.), np.zeros((2, 2, 2, 2)))",
              output + "Unsupported array dimensions: 4"),
      refused("ZeroDimensionalData", "series(np.arange(1.), np.array(5.0))", output + "Unsupported array dimensions: 0"),
      refused("ListInsteadOfDict", "[np.arange(2.), grid(2), 1.0, 2.0]",
              output + "Python script was expected to return a dictionary for a Time Series output."),
      refused("MissingDataType", "{'timestamps': np.arange(2.), 'data': grid(2), 'time_basis': 1.0}",
              missing + "'data_type'."),
      refused("MissingData", "{'timestamps': np.arange(2.), 'time_basis': 1.0, 'data_type': 2.0}", missing + "'data'."),
      refused("MissingDataAndTimeBasis", "{'timestamps': np.arange(2.), 'data_type': 2.0}",
              missing + "'data', 'time_basis'."),
      refused("TimeBasisString", "series(np.arange(2.), grid(2, 2, 2), 'abc')",
              output + "Time series 'time_basis' is not a number: TypeError: ", true),
      refused("DataTypeNone", "series(np.arange(2.), grid(2, 2, 2), 1.0, None)",
              output + "Time series 'data_type' is not a number: TypeError: ", true),
      refused("TimestampsStrings", "series(['a', 'b'], grid(2))",
              output + "Time series 'timestamps' cannot be read as a float64 array: ValueError: ", true),
      refused("DataComplex", "series(np.arange(2.), np.array([1j, 2j]))",
              output + "Time series 'data' cannot be read as a float64 array: TypeError: ", true),
      refused("DataRagged", "series(np.arange(2.), [[1.0, 2.0], [3.0]])",
              output + "Time series 'data' cannot be read as a float64 array: ", true),
  };
}

INSTANTIATE_TEST_SUITE_P(Refused, TimeSeriesOutputTest, ::testing::ValuesIn(RefusedCases()), CaseName);

// "data" must be shaped (the output's "dimensions"..., T) for T "timestamps": any other shape
// would put values where GoldSim reads others. The scalar before the series stays written,
// nothing of the series or after it is.
std::vector<Case> MismatchCases() {
  // `dimensions` is JSON text that goes into the output's configuration, and `message` is only the
  // tail that follows "of shape ". The 8 points reserved exceed the time points of each case, so
  // room in the output array is not what these series fail on.
  auto mismatch = [](const char* name, const char* dimensions, const std::string& item, const std::string& message) {
    // The script also returns 9.0 for a scalar after the series, but `written` stops at 1.0: once
    // the series is refused, the outputs behind it are not written either.
    return Case{.name = name,
                .outputs = json::array({json{{"type", "scalar"}},
                                        json{{"type", "timeseries"}, {"dimensions", J(dimensions)}, {"max_points", 8}},
                                        json{{"type", "scalar"}}}),
                .result = "(1.0, " + item + ", 9.0)",
                .written = {1.0},
                .message = "Error: Output #1 ('timeseries') returned \"data\" of shape " + message};
  };
  // The needed shape is the "dimensions" followed by the number of timestamps, so [2, 3] with 4
  // timestamps needs (2, 3, 4). The hint "(transposed?)" is expected only where the returned shape
  // is the needed one reversed, as (4, 3, 2) is. (4, 2, 3) holds the same extents in another order
  // and gets no hint.
  return {
      mismatch("MoreValuesThanTimePoints", "[]", "series(np.arange(5.), grid(7))",
               "(7,), but its 5 \"timestamps\" and \"dimensions\" [] need (5,)."),
      mismatch("FewerValuesThanTimePoints", "[]", "series(np.arange(5.), grid(3))",
               "(3,), but its 5 \"timestamps\" and \"dimensions\" [] need (5,)."),
      mismatch("RowsForScalarSeries", "[]", "series(np.arange(5.), grid(2, 5))",
               "(2, 5), but its 5 \"timestamps\" and \"dimensions\" [] need (5,)."),
      mismatch("ScalarDataForVectorSeries", "[2]", "series(np.arange(3.), grid(3))",
               "(3,), but its 3 \"timestamps\" and \"dimensions\" [2] need (2, 3)."),
      mismatch("ScalarDataForOneRow", "[1]", "series(np.arange(3.), grid(3))",
               "(3,), but its 3 \"timestamps\" and \"dimensions\" [1] need (1, 3)."),
      mismatch("OtherRowCount", "[2]", "series(np.arange(3.), grid(4, 3))",
               "(4, 3), but its 3 \"timestamps\" and \"dimensions\" [2] need (2, 3)."),
      // np.column_stack of the rows gives (T, R).
      mismatch("VectorTransposed", "[2]", "series(np.arange(3.), np.column_stack([grid(3), grid(3)]))",
               "(3, 2), but its 3 \"timestamps\" and \"dimensions\" [2] need (2, 3) (transposed?)."),
      mismatch("MatrixTransposed", "[2, 3]", "series(np.arange(4.), grid(2, 3, 4).T)",
               "(4, 3, 2), but its 4 \"timestamps\" and \"dimensions\" [2, 3] need (2, 3, 4) (transposed?)."),
      mismatch("MatrixTimeFirst", "[2, 3]", "series(np.arange(4.), np.zeros((4, 2, 3)))",
               "(4, 2, 3), but its 4 \"timestamps\" and \"dimensions\" [2, 3] need (2, 3, 4)."),
      mismatch("MatrixForVectorSeries", "[2]", "series(np.arange(4.), grid(2, 3, 4))",
               "(2, 3, 4), but its 4 \"timestamps\" and \"dimensions\" [2] need (2, 4)."),
  };
}

INSTANTIATE_TEST_SUITE_P(Mismatched, TimeSeriesOutputTest, ::testing::ValuesIn(MismatchCases()), CaseName);

// A dictionary read from an input series and returned unchanged comes back as the same block,
// with the writer's own ts_id, format_version and num_series.
struct RoundTripCase {
  std::string name;
  json series;  // the host's "timeseries" item
  json output;  // the output entry that reserves room for it
  // Set where the host sends columns without rows. A script's array of shape (4, 2) can't say
  // whether the 4 were rows or columns, so the test expects them back as rows.
  bool columns_only = false;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// A fixture has a single parameter type, so the round trip needs its own beside the one for Case.
class TimeSeriesOutputTestRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(TimeSeriesOutputTestRoundTrip, ReturnsSameBlock) {
  const RoundTripCase& c = GetParam();
  tarn_test::Scenario s;
  json config = tarn_test::BaseConfig();
  config["inputs"] = J(R"([{"type": "timeseries"}])");
  // json::array states that this is a list of one output. A braced list around a single json value
  // could be taken as a copy of that value.
  config["outputs"] = json::array({c.output});
  s.WriteConfig(config);
  // The script hands back the very dictionary it received, so a difference in the block comes from
  // reading or writing it and not from Python code.
  s.WriteScript("import numpy as np\nimport tarn\n\ndef calc(ts):\n    return (ts,)\n");
  json calculate = tarn_test::Calculate(json::array({json{{"timeseries", c.series}}}));
  calculate["fill"] = kFill;
  // Brings the input array back with the call's result. The expected block is built from it below,
  // so the test needs no second copy of the layout.
  calculate["report_inputs"] = true;
  tarn_test::RunResult r = s.Run(json::array({tarn_test::Step(3), calculate}));

  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // Both calls must be there before r[0] and r[1] are used.
  ASSERT_EQ(r.calls.size(), 2u);
  ASSERT_EQ(r[0].status, 0) << ReportedError(s.LogLines());
  const tarn_test::CallResult& call = r[1];
  EXPECT_EQ(call.status, 0) << ReportedError(s.LogLines());
  EXPECT_TRUE(call.guard_ok) << call.raw.dump();

  std::vector<double> expected = call.inputs;
  // The header is eight doubles long, and the lines below change elements up to index 6.
  ASSERT_GE(expected.size(), 8u);
  // The cases send ts_id 7, format_version 9 and num_series 5, all different from the 20, -3 and 1
  // expected here. A writer that copied the input's header instead of making its own would fail.
  expected[0] = 20;
  expected[1] = -3;
  expected[6] = 1;
  // Index 4 holds the rows and index 5 the columns. For "ColumnsOnly" the input has 0 and 4 there
  // and the output 4 and 0. The data keep their order, since either way the 4 series of 2 points
  // follow one another.
  if (c.columns_only) {
    expected[4] = expected[5];
    expected[5] = 0;
  }
  // The vectors are compared whole, with their lengths, so a block that is too short or has
  // something behind it fails too. On failure the second value from the first call shows how much
  // room was reserved.
  EXPECT_EQ(call.outputs, expected) << "reserved " << r[0].outputs.at(1);
}

// Each output entry reserves exactly as many points as its series has, so the block has to fit
// without room to spare. The time bases, data types and values are all exact in binary, which
// allows the comparison with plain equality.
INSTANTIATE_TEST_SUITE_P(
    Blocks, TimeSeriesOutputTestRoundTrip,
    ::testing::Values(
        RoundTripCase{"Scalar",
                      J(R"({"timestamps": [0.5, 1.5, 2.5], "data": [4, -5, 6.25], "time_basis": 3, "data_type": 6,
                            "ts_id": 7, "format_version": 9, "num_series": 5})"),
                      J(R"({"type": "timeseries", "max_points": 3})")},
        RoundTripCase{"Rows",
                      J(R"({"timestamps": [0, 1, 2], "data": [[1, 2, 3], [4, 5, 6]], "time_basis": 1,
                            "data_type": 2, "ts_id": 7, "format_version": 9, "num_series": 5})"),
                      J(R"({"type": "timeseries", "dimensions": [2], "max_points": 3})")},
        RoundTripCase{"Matrix",
                      J(R"({"timestamps": [10, 20], "data": [[[1, 2], [3, 4]], [[5, 6], [7, 8]]],
                            "time_basis": 1, "data_type": 2, "ts_id": 7, "format_version": 9, "num_series": 5})"),
                      J(R"({"type": "timeseries", "dimensions": [2, 2], "max_points": 2})")},
        RoundTripCase{"ColumnsOnly",
                      J(R"({"timestamps": [0, 1], "data": [[1, 2], [3, 4], [5, 6], [7, 8]], "num_rows": 0,
                            "num_cols": 4, "time_basis": 1, "data_type": 2, "ts_id": 7, "format_version": 9,
                            "num_series": 5})"),
                      J(R"({"type": "timeseries", "dimensions": [4], "max_points": 2})"), true}),
    CaseName);

// The tracing lines of the writer, for a vector, a scalar and a matrix series in one call.
TEST_F(TimeSeriesOutputTest, TracesShapesAndHeader) {
  tarn_test::Scenario s;
  // The three series differ in kind, time basis and data type, so most of the lines looked for
  // below can come from one of them only.
  tarn_test::RunResult r = RunScript(
      s,
      J(R"([{"type": "timeseries", "dimensions": [2], "max_points": 100}, {"type": "timeseries", "max_points": 100},
            {"type": "timeseries", "dimensions": [2, 3], "max_points": 1}])"),
      "(series(np.arange(100.), grid(2, 100), 1.5, 2.0), series(np.arange(100.), grid(100), 0.25, 7.0), "
      "series(np.arange(1.), grid(2, 3, 1)))");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  const std::vector<std::string> log = s.LogLines();
  EXPECT_EQ(r[1].status, 0) << ReportedError(log);
  // Each block fills its reservation exactly: 8+100+200, 8+100+100, 8+1+6.
  ASSERT_EQ(r[1].outputs.size(), 531u);
  // The second block begins at index 308 and the third at 516, directly behind the blocks before
  // them.
  EXPECT_EQ(r[1].outputs, Concat({Block(1.5, 2, 2, 0, Range(100), 100), Block(0.25, 7, 0, 0, Range(100), 100),
                                  Block(1, 2, 2, 3, {0}, 1)}));

  // These two lines frame the work on one series, so three series must give exactly three of each.
  for (const char* line : {
           "--- TimeSeriesManager: Marshalling Python Time Series to GoldSim ---",
           "DEBUG:   Python->GoldSim: Successfully marshalled time series to GoldSim",
       }) {
    EXPECT_EQ(tarn_test::CountLines(log, line), 3u) << line;
  }
  // These lines are only looked for, not counted. The decimals are part of the expected text:
  // ts_id and num_series have one, while time_basis, data_type, num_rows and num_cols have six,
  // except in the line for a scalar series, which shows a plain 0.
  for (const char* line : {
           "DEBUG:   Python->GoldSim: Array ndim = 2",
           "DEBUG:   Python->GoldSim: Array shape = (2, 100)",
           "DEBUG:   Python->GoldSim: Vector time series, num_rows = 2.000000",
           "DEBUG:   Python->GoldSim: Writing header - ts_id=20.0, format=-3.0, time_basis=1.500000, "
           "data_type=2.000000",
           "DEBUG:   Python->GoldSim: Writing header - num_rows=2.000000, num_cols=0.000000, num_series=1.0",
           "DEBUG:   Python->GoldSim: Writing 200 data values",
           "DEBUG:   Python->GoldSim: Array ndim = 1",
           "DEBUG:   Python->GoldSim: Array shape = (100)",
           "DEBUG:   Python->GoldSim: Scalar time series, num_rows = 0, num_cols = 0",
           "DEBUG:   Python->GoldSim: Writing header - ts_id=20.0, format=-3.0, time_basis=0.250000, "
           "data_type=7.000000",
           "DEBUG:   Python->GoldSim: Writing header - num_rows=0.000000, num_cols=0.000000, num_series=1.0",
           "DEBUG:   Python->GoldSim: Writing 100 data values",
           "DEBUG:   Python->GoldSim: Array ndim = 3",
           "DEBUG:   Python->GoldSim: Array shape = (2, 3, 1)",
           "DEBUG:   Python->GoldSim: Matrix time series, num_rows = 2.000000, num_cols = 3.000000",
           "DEBUG:   Python->GoldSim: Writing header - num_rows=2.000000, num_cols=3.000000, num_series=1.0",
           "DEBUG:   Python->GoldSim: Writing 1 timestamps",
           "DEBUG:   Python->GoldSim: Writing 6 data values",
       }) {
    EXPECT_TRUE(tarn_test::HasLine(log, line)) << line;
  }
  // The first two series have 100 time points each and give the same line, so only a count can
  // show that both wrote it. The third series has 1 and is covered by the list above.
  EXPECT_EQ(tarn_test::CountLines(log, "DEBUG:   Python->GoldSim: Writing 100 timestamps"), 2u);
}

}  // namespace
