// The script's result tuple written into GoldSim's output array: scalars, arrays, the packing
// of blocks one after another, and the refusal of blocks larger than their reservation.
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

// Every output array starts out holding this, so unwritten doubles are visible.
constexpr double kFill = -777.0;

constexpr const char* kScript = R"(import numpy as np
import tarn
from collections import namedtuple

Pair = namedtuple("Pair", "first second")


class BadFloat:
    def __float__(self):
        raise ValueError("no float for this object")


def series(timestamps, data, time_basis=1.0, data_type=2.0):
    return {"timestamps": np.asarray(timestamps, dtype=float), "data": np.asarray(data, dtype=float),
            "time_basis": time_basis, "data_type": data_type}


def calc(*args):
    return RESULT
)";

struct Case {
  std::string name = {};
  json outputs = {};                   // the configuration's "outputs"
  std::string result = {};             // the Python expression calc returns
  std::vector<double> written = {};    // the doubles expected from the start of the output array
  std::string message = {};            // empty for success, else the error reported to GoldSim
  bool message_is_prefix = false;      // the message goes on with Python's own error text
  std::string message_end = {};        // what the message must end with, when it is a prefix
  std::vector<std::string> log_lines = {};  // further lines the log must hold
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kNotTuple = "Error: Python call failed or did not return a tuple.";

class OutputsTest : public ::testing::TestWithParam<Case> {};

// ReportArguments, then one Calculate into an output array of the size it reported.
TEST_P(OutputsTest, WritesResult) {
  tarn_test::Scenario s;
  const Case& c = GetParam();
  tarn_test::RunResult r = tarn_test::RunReturning(s, c.outputs, kScript, c.result, kFill);
  const std::vector<std::string> log = s.LogLines();
  ASSERT_NO_FATAL_FAILURE(tarn_test::ExpectWritten(r, log, c.written, kFill));
  tarn_test::ExpectOutcome(r[1], tarn_test::ReportedError(log), c.message, c.message_is_prefix, c.message_end);
  EXPECT_EQ(tarn_test::HasLine(log, "INFO: --- Calculation Cycle Complete ---"), c.message.empty());
  for (const std::string& line : c.log_lines) EXPECT_TRUE(tarn_test::HasLine(log, line)) << line;
}

std::vector<Case> ItemCases() {
  const json scalar = J(R"([{"type": "scalar"}])");
  const json matrix = J(R"([{"type": "matrix", "dimensions": [2, 3]}])");
  const json vector3 = J(R"([{"type": "vector", "dimensions": [3]}])");
  const std::vector<double> one_to_six{1, 2, 3, 4, 5, 6};
  const std::string not_a_number0 = "Error: Output #0 ('scalar') returned a value that is not a number: ";
  return {
      {.name = "ScalarInTuple",
       .outputs = scalar,
       .result = "(3.5,)",
       .written = {3.5},
       .log_lines = {"DEBUG: Python call successful. Processing 1 result(s).", "DEBUG:   Output #0: Type='scalar'"}},
      {.name = "TupleSubclass",
       .outputs = J(R"([{"type": "scalar"}, {"type": "scalar"}])"),
       .result = "Pair(1.25, -2.5)",
       .written = {1.25, -2.5}},
      {.name = "BareFloatIsNoTuple",
       .outputs = scalar,
       .result = "3.5",
       .written = {},
       .message = kNotTuple,
       .log_lines = {"ERROR: " + kNotTuple}},
      {.name = "ListIsNoTuple", .outputs = scalar, .result = "[3.5]", .written = {}, .message = kNotTuple},
      {.name = "NoneIsNoTuple", .outputs = scalar, .result = "None", .written = {}, .message = kNotTuple},
      {.name = "EmptyTupleWritesNothing",
       .outputs = J(R"([{"type": "scalar"}, {"type": "vector", "dimensions": [2]}])"),
       .result = "()",
       .written = {},
       .log_lines = {"DEBUG: Python call successful. Processing 0 result(s)."}},
      {.name = "MatrixRowByRow",
       .outputs = matrix,
       .result = "(np.array([[1., 2., 3.], [4., 5., 6.]]),)",
       .written = one_to_six},
      {.name = "ZeroDimensionalArray",
       .outputs = J(R"([{"type": "value", "dimensions": []}])"),
       .result = "(np.array(4.25),)",
       .written = {4.25}},
      {.name = "NumpyFloatScalar", .outputs = scalar, .result = "(np.float64(2.5),)", .written = {2.5}},
      {.name = "PythonInteger", .outputs = scalar, .result = "(7,)", .written = {7}},
      {.name = "FloatForVectorTakesOneDouble",
       .outputs = J(R"([{"type": "vector", "dimensions": [3]}, {"type": "scalar"}])"),
       .result = "(1.5, 9.0)",
       .written = {1.5, 9.0}},
      {.name = "FewerItemsThanOutputs",
       .outputs = J(R"([{"type": "scalar"}, {"type": "scalar"}, {"type": "vector", "dimensions": [2]}])"),
       .result = "(1.0,)",
       .written = {1.0},
       .log_lines = {"DEBUG: Python call successful. Processing 1 result(s)."}},
      {.name = "FortranOrderedArray",
       .outputs = matrix,
       .result = "(np.asfortranarray(np.array([[1., 2., 3.], [4., 5., 6.]])),)",
       .written = one_to_six},
      {.name = "TransposedView",
       .outputs = matrix,
       .result = "(np.array([[1., 4.], [2., 5.], [3., 6.]]).T,)",
       .written = one_to_six},
      {.name = "StridedSlice",
       .outputs = J(R"([{"type": "vector", "dimensions": [4]}])"),
       .result = "(np.arange(8.)[::2],)",
       .written = {0, 2, 4, 6}},
      {.name = "Int32Array",
       .outputs = matrix,
       .result = "(np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int32),)",
       .written = one_to_six},
      {.name = "Int64Array",
       .outputs = vector3,
       .result = "(np.array([-1, 0, 2**40], dtype=np.int64),)",
       .written = {-1, 0, 1099511627776.0}},
      {.name = "Float32Array",
       .outputs = vector3,
       .result = "(np.array([0.5, -1.25, 3.0], dtype=np.float32),)",
       .written = {0.5, -1.25, 3.0}},
      {.name = "BoolArray", .outputs = vector3, .result = "(np.array([True, False, True]),)", .written = {1, 0, 1}},
      {.name = "ShorterArrayFails",
       .outputs = J(R"([{"type": "scalar"}, {"type": "vector", "dimensions": [4]}, {"type": "scalar"}])"),
       .result = "(7.0, np.zeros(3), 8.0)",
       .written = {7.0},
       .message = "Error: Output #1 ('vector') returned an array of 3 values, but its \"dimensions\" describe 4."},
      {.name = "LongerArrayGivesFirstCount",
       .outputs = J(R"([{"type": "vector", "dimensions": [2]}, {"type": "scalar"}])"),
       .result = "(np.array([1., 2., 3., 4.]), 5.0)",
       .written = {1, 2, 5}},
      {.name = "LongerViewGivesFirstCountInCOrder",
       .outputs = J(R"([{"type": "vector", "dimensions": [3]}, {"type": "scalar"}])"),
       .result = "(np.array([[1., 2.], [3., 4.]]).T, 5.0)",
       .written = {1, 3, 2, 5}},
      {.name = "StringItem",
       .outputs = J(R"([{"type": "scalar"}, {"type": "scalar"}])"),
       .result = "(1.0, 'abc')",
       .written = {1.0},
       .message = "Error: Output #1 ('scalar') returned a value that is not a number: TypeError: ",
       .message_is_prefix = true},
      {.name = "NoneItem",
       .outputs = scalar,
       .result = "(None,)",
       .written = {},
       .message = not_a_number0 + "TypeError: ",
       .message_is_prefix = true},
      {.name = "ObjectItemForVector",
       .outputs = J(R"([{"type": "vector", "dimensions": [2]}])"),
       .result = "(object(),)",
       .written = {},
       .message = "Error: Output #0 ('vector') returned a value that is not a number: TypeError: ",
       .message_is_prefix = true},
      {.name = "ListItemForVector",
       .outputs = J(R"([{"type": "vector", "dimensions": [2]}])"),
       .result = "([1.0, 2.0],)",
       .written = {},
       .message = "Error: Output #0 ('vector') returned a value that is not a number: TypeError: ",
       .message_is_prefix = true,
       .message_end = " (return a NumPy array for an array output)"},
      {.name = "FloatConversionRaises",
       .outputs = scalar,
       .result = "(BadFloat(),)",
       .written = {},
       .message = not_a_number0 + "ValueError: no float for this object"},
      {.name = "ComplexItem",
       .outputs = scalar,
       .result = "(1 + 2j,)",
       .written = {},
       .message = not_a_number0 + "TypeError: ",
       .message_is_prefix = true},
      {.name = "MoreResultsThanOutputs",
       .outputs = scalar,
       .result = "(1.0, 2.0)",
       .written = {},
       .message = "Error: The Python function returned 2 results, but the configuration has 1 outputs.",
       .log_lines = {"ERROR: Error: The Python function returned 2 results, but the configuration has 1 outputs."}},
      {.name = "ComplexArray",
       .outputs = J(R"([{"type": "vector", "dimensions": [2]}])"),
       .result = "(np.array([1 + 2j, 3j]),)",
       .written = {},
       .message = "Error: Output #0 ('vector') returned an array that cannot be read as float64: TypeError: ",
       .message_is_prefix = true},
      {.name = "ObjectArray",
       .outputs = J(R"([{"type": "vector", "dimensions": [2]}])"),
       .result = "(np.array(['a', None], dtype=object),)",
       .written = {},
       .message = "Error: Output #0 ('vector') returned an array that cannot be read as float64: ",
       .message_is_prefix = true},
      // Blocks are packed: what follows a series or a table starts right after its last double.
      {.name = "ScalarRightAfterShortSeries",
       .outputs = J(R"([{"type": "timeseries", "max_points": 5}, {"type": "scalar"}])"),
       .result = "(series([0., 1.], [5., 6.]), 9.0)",
       .written = {20, -3, 1, 2, 0, 0, 1, 2, 0, 1, 5, 6, 9.0}},
      {.name = "ScalarRightAfterSmallTable",
       .outputs = J(R"([{"type": "table", "max_elements": 10}, {"type": "scalar"}])"),
       .result = "({'table_dim': 1, 'row_labels': [1., 2.], 'data': [3., 4.]}, 9.0)",
       .written = {1, 2, 1, 2, 3, 4, 9.0}},
  };
}

INSTANTIATE_TEST_SUITE_P(Items, OutputsTest, ::testing::ValuesIn(ItemCases()),
                         CaseName);

// Each block must fit the doubles reserved for its output; a block that does not is refused
// whole, after the outputs before it have been written.
std::vector<Case> BoundCases() {
  const std::string check = " are reserved for it; check its ";
  return {
      {.name = "FloatOnZeroDimensions",
       .outputs = J(R"([{"type": "scalar"}, {"type": "vector", "dimensions": [0]}])"),
       .result = "(1.0, 2.0)",
       .written = {1.0},
       .message = "Error: Output #1 ('vector') needs 1 doubles but only 0" + check + "\"dimensions\" in the configuration."},
      {.name = "EmptyArrayOnZeroDimensions",
       .outputs = J(R"([{"type": "vector", "dimensions": [0]}, {"type": "scalar"}])"),
       .result = "(np.zeros(0), 4.0)",
       .written = {4.0}},
      {.name = "SeriesBeyondMaxPoints",
       .outputs = J(R"([{"type": "scalar"}, {"type": "timeseries", "max_points": 2}])"),
       .result = "(1.0, series([0., 1., 2.], [4., 5., 6.]))",
       .written = {1.0},
       .message = "Error: Output #1 ('timeseries') needs 14 doubles but only 12" + check + "\"max_points\" in the configuration."},
      {.name = "SeriesAtMaxPoints",
       .outputs = J(R"([{"type": "scalar"}, {"type": "timeseries", "max_points": 2}])"),
       .result = "(1.0, series([0., 1.], [4., 5.]))",
       .written = {1.0, 20, -3, 1, 2, 0, 0, 1, 2, 0, 1, 4, 5}},
      {.name = "SeriesWithMoreValuesThanReserved",
       .outputs = J(R"([{"type": "scalar"}, {"type": "timeseries", "max_points": 2}])"),
       .result = "(1.0, series([0., 1.], np.ones((3, 2))))",
       .written = {1.0},
       .message = "Error: Output #1 ('timeseries') needs 16 doubles but only 12" + check + "\"max_points\" in the configuration."},
      {.name = "VectorSeriesAtMaxPoints",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [2], "max_points": 2}])"),
       .result = "(series([0., 1.], [[4., 5.], [6., 7.]]),)",
       .written = {20, -3, 1, 2, 2, 0, 1, 2, 0, 1, 4, 5, 6, 7}},
      {.name = "VectorSeriesBeyondMaxPoints",
       .outputs = J(R"([{"type": "timeseries", "dimensions": [2], "max_points": 2}])"),
       .result = "(series([0., 1., 2.], np.ones((2, 3))),)",
       .written = {},
       .message = "Error: Output #0 ('timeseries') needs 17 doubles but only 14" + check + "\"max_points\" in the configuration."},
      {.name = "SeriesDefaultMaxPointsIsOne",
       .outputs = J(R"([{"type": "scalar"}, {"type": "timeseries"}])"),
       .result = "(1.0, series([0., 1.], [4., 5.]))",
       .written = {1.0},
       .message = "Error: Output #1 ('timeseries') needs 12 doubles but only 10" + check + "\"max_points\" in the configuration."},
      {.name = "TableBeyondMaxElements",
       .outputs = J(R"([{"type": "scalar"}, {"type": "table", "max_elements": 7}])"),
       .result = "(1.0, {'table_dim': 1, 'row_labels': [1., 2., 3.], 'data': [4., 5., 6.]})",
       .written = {1.0},
       .message = "Error: Output #1 ('table') needs 8 doubles but only 7" + check + "\"max_elements\" in the configuration."},
      {.name = "TableAtMaxElements",
       .outputs = J(R"([{"type": "scalar"}, {"type": "table", "max_elements": 8}])"),
       .result = "(1.0, {'table_dim': 1, 'row_labels': [1., 2., 3.], 'data': [4., 5., 6.]})",
       .written = {1.0, 1, 3, 1, 2, 3, 4, 5, 6}},
      {.name = "TableDefaultMaxElementsIsOne",
       .outputs = J(R"([{"type": "table"}])"),
       .result = "({'table_dim': 1, 'row_labels': [1.], 'data': [2.]},)",
       .written = {},
       .message = "Error: Output #0 ('table') needs 4 doubles but only 1" + check + "\"max_elements\" in the configuration."},
  };
}

INSTANTIATE_TEST_SUITE_P(Bounds, OutputsTest, ::testing::ValuesIn(BoundCases()),
                         CaseName);

}  // namespace
