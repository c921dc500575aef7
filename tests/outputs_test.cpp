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

// RESULT is a placeholder, not a Python name: the case's expression has to take its place before
// the script can run. The helpers exist for those expressions. Pair is a tuple subclass, BadFloat
// fails while being turned into a number, BadRepr fails while being quoted in a message, and
// series() turns plain lists into float arrays so that a case can write series([0., 1.], [5.,
// 6.]).
constexpr const char* kScript = R"(import numpy as np
import tarn
from collections import namedtuple

Pair = namedtuple("Pair", "first second")


class BadFloat:
    def __float__(self):
        raise ValueError("no float for this object")


class BadRepr:
    def __repr__(self):
        raise ValueError("no text for this object")


def series(timestamps, data, time_basis=1.0, data_type=2.0):
    return {"timestamps": np.asarray(timestamps, dtype=float), "data": np.asarray(data, dtype=float),
            "time_basis": time_basis, "data_type": data_type}


def calc(*args):
    return RESULT
)";

// The cases fill this with designated initializers, which C++ accepts only in declaration order,
// so a new field must sit where the cases name it. The default on each field lets a case leave out
// what it does not use.
struct Case {
  std::string name = {};
  // Besides the types, this fixes how many doubles are reserved per output, through "dimensions",
  // "max_points" or "max_elements", and so the size of the output array the run gets.
  json outputs = {};                   // the configuration's "outputs"
  std::string result = {};             // the Python expression calc returns
  // For a failing case these are the doubles of the outputs before the refused one; the rest of
  // the array must still hold kFill. An expected value equal to kFill could not be told from an
  // unwritten double.
  std::vector<double> written = {};    // the doubles expected from the start of the output array
  // Being empty is what marks a case as a success, so a failing case that forgets its message is
  // tested as one that should succeed.
  std::string message = {};            // empty for success, else the error reported to GoldSim
  // Set where the tail is worded by Python or NumPy, or holds an object's address, and so cannot
  // be compared as a whole.
  bool message_is_prefix = false;      // the message goes on with Python's own error text
  std::string message_end = {};        // what the message must end with, when it is a prefix
  // Checked by WritesResult only. Several of these are DEBUG lines, which a run at level 0 does
  // not write.
  std::vector<std::string> log_lines = {};  // further lines the log must hold
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes instead of the case's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The fixed start of the message for a result that is no tuple; NotATupleCases appends what was
// returned and what to return instead.
const std::string kNotTuple = "Error: Python call failed or did not return a tuple.";

// The fixture holds no state. Both TEST_P bodies below run for each instantiation in the file, so
// one added Case is tested at two log levels. Case names have to be unique only within one
// instantiation, whose prefix keeps them apart: "TransposedView" appears under Items and again
// under Shapes.
class OutputsTest : public ::testing::TestWithParam<Case> {};

// ReportArguments, then one Calculate into an output array of the size it reported.
TEST_P(OutputsTest, WritesResult) {
  // A scenario of its own for each test, so the log lines read below come from this run alone.
  tarn_test::Scenario s;
  const Case& c = GetParam();
  // No log level is passed, so the helper's default applies; it has to include DEBUG, because some
  // cases expect DEBUG lines in log_lines. In the result, r[0] is ReportArguments and r[1] is
  // Calculate.
  tarn_test::RunResult r = tarn_test::RunReturning(s, c.outputs, kScript, c.result, kFill);
  const std::vector<std::string> log = s.LogLines();
  // A fatal failure inside a helper only returns from that helper. The wrapper stops the test here
  // as well, so that r[1] is not examined after a run that has already gone wrong.
  ASSERT_NO_FATAL_FAILURE(tarn_test::ExpectWritten(r, log, c.written, kFill));
  // The doubles and the outcome are checked separately because a failed call may still have
  // written something: "(7.0, np.zeros(3), 8.0)" must leave 7.0 in place and report the error for
  // output #1.
  tarn_test::ExpectOutcome(r[1], tarn_test::ReportedError(log), c.message, c.message_is_prefix, c.message_end);
  // This checks both directions: the line must be there after a success and must be missing after
  // a failure, so a refused result cannot be logged as a completed cycle.
  EXPECT_EQ(tarn_test::HasLine(log, "INFO: --- Calculation Cycle Complete ---"), c.message.empty());
  for (const std::string& line : c.log_lines) EXPECT_TRUE(tarn_test::HasLine(log, line)) << line;
}

// The same below DEBUG, where the output loop writes runs of single values without a line per output.
TEST_P(OutputsTest, WritesResultAtLevelZero) {
  tarn_test::Scenario s;
  const Case& c = GetParam();
  // The last argument is the log level. The expected doubles and messages are the same as in
  // WritesResult, which holds the path without a line per output to the same results, including
  // where a run of single values is broken by an array or by an item that is not a number.
  tarn_test::RunResult r = tarn_test::RunReturning(s, c.outputs, kScript, c.result, kFill, 0);
  const std::vector<std::string> log = s.LogLines();
  ASSERT_NO_FATAL_FAILURE(tarn_test::ExpectWritten(r, log, c.written, kFill));
  // The error must be found in the log at level 0 too. The completion line and log_lines are left
  // out, since they depend on the level.
  tarn_test::ExpectOutcome(r[1], tarn_test::ReportedError(log), c.message, c.message_is_prefix, c.message_end);
}

// What a single item may be and how it becomes doubles: Python and NumPy numbers, arrays of other
// element types and memory layouts, and items whose conversion fails. The last two cases fix where
// the next output starts after a block of variable length.
std::vector<Case> ItemCases() {
  const json scalar = J(R"([{"type": "scalar"}])");
  const json matrix = J(R"([{"type": "matrix", "dimensions": [2, 3]}])");
  // Used for the element types. The int64 case includes 2**40 = 1099511627776, which does not fit
  // 32 bits but is exact as a double, so a detour through a narrower integer would show.
  const json vector3 = J(R"([{"type": "vector", "dimensions": [3]}])");
  // Shared by the matrix cases because they hold the same logical matrix in different memory. The
  // Fortran-ordered array and the transposed view both lie in memory as 1, 4, 2, 5, 3, 6; copying
  // the memory as it lies would give that order instead of 1 to 6.
  const std::vector<double> one_to_six{1, 2, 3, 4, 5, 6};
  // The exception's type and text follow this. Where Python words the text, the case compares a
  // prefix that ends after "TypeError: "; BadFloat raises a text known here, so that message is
  // compared whole.
  const std::string not_a_number0 = "Error: Output #0 ('scalar') returned a value that is not a number: ";
  // In the packing cases at the end, the series has 8 header doubles, 2 times and 2 values, 12 in
  // all, so the scalar 9.0 lands at index 12 although "max_points" 5 reserves 8 + 5 + 5 = 18. The
  // table takes 2 doubles, 2 labels and 2 values, so 9.0 lands at index 6 although 10 are
  // reserved. A writer that advanced by the reservation instead of by what it wrote would fail
  // both.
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
      {.name = "EmptyTupleForNoOutputs",
       .outputs = json::array(),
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
       .message = "Error: Output #1 ('vector') returned an array of 3 values, but its \"dimensions\" [4] describe 4; "
                  "return an array of shape (4,)."},
      // Single values in runs broken by other entries, floats or not.
      {.name = "SingleValuesAroundAVector",
       .outputs = J(R"([{"type": "scalar"}, {"type": "scalar"}, {"type": "scalar"}, {"type": "vector", "dimensions": [2]},
                        {"type": "scalar"}, {"type": "value", "dimensions": [1]}])"),
       .result = "(1.0, np.float64(2.5), 3, np.array([4., 5.]), 6.0, np.array([7.0]))",
       .written = {1, 2.5, 3, 4, 5, 6, 7}},
      {.name = "StringEndingARunOfFloats",
       .outputs = J(R"([{"type": "scalar"}, {"type": "scalar"}, {"type": "scalar"}])"),
       .result = "(1.0, 2.0, 'abc')",
       .written = {1.0, 2.0},
       .message = "Error: Output #2 ('scalar') returned a value that is not a number: TypeError: ",
       .message_is_prefix = true},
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

// ValuesIn copies the cases, so the temporary vector may go away once the instantiation is
// evaluated. CaseName supplies the test names, which GoogleTest requires to be unique here and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Items, OutputsTest, ::testing::ValuesIn(ItemCases()),
                         CaseName);

// A result that is not a tuple is named by its type and the start of its text, with the tuple
// to return instead.
std::vector<Case> NotATupleCases() {
  // The configured outputs do not matter to this refusal. The dictionary is returned for a table
  // output, which does take a dictionary as an item, and is still refused because no tuple
  // surrounds it.
  const json scalar = J(R"([{"type": "scalar"}])");
  // The type and the quoted value follow this, then the advice. A list is shown with its items as
  // the tuple, [1.0, 2.0] becoming (1.0, 2.0), while a float or a dictionary is wrapped as one
  // item with the trailing comma Python needs: (11.0,).
  const std::string returned = kNotTuple + " The function returned ";
  // No case here expects a written double, since there are no items to go through. BadRepr checks
  // that an exception raised while quoting the value does not replace the message: the type name
  // stands alone and the general advice follows. For the long array the middle stays unchecked, as
  // its text and the place where it is cut come from elsewhere.
  return {
      {.name = "BareFloat",
       .outputs = scalar,
       .result = "11.0",
       .written = {},
       .message = returned + "float 11.0; return a tuple such as (11.0,)",
       .log_lines = {"ERROR: " + returned + "float 11.0; return a tuple such as (11.0,)"}},
      {.name = "List",
       .outputs = J(R"([{"type": "scalar"}, {"type": "scalar"}])"),
       .result = "[1.0, 2.0]",
       .written = {},
       .message = returned + "list [1.0, 2.0]; return a tuple such as (1.0, 2.0)"},
      {.name = "None",
       .outputs = scalar,
       .result = "None",
       .written = {},
       .message = returned + "None; a return statement may be missing (return a tuple with one item per output)."},
      {.name = "Dictionary",
       .outputs = J(R"([{"type": "table", "max_elements": 8}])"),
       .result = "{'table_dim': 1}",
       .written = {},
       .message = returned + "dict {'table_dim': 1}; return a tuple such as ({'table_dim': 1},)"},
      // Too long to quote whole: the start of its text, and no tuple made of it.
      {.name = "LongArray",
       .outputs = J(R"([{"type": "vector", "dimensions": [100]}])"),
       .result = "np.arange(100.)",
       .written = {},
       .message = returned + "numpy.ndarray array([ 0.,  1.,",
       .message_is_prefix = true,
       .message_end = "...; return a tuple with one item per output"},
      {.name = "ObjectWhoseReprRaises",
       .outputs = scalar,
       .result = "BadRepr()",
       .written = {},
       .message = returned + "BadRepr; return a tuple with one item per output"},
  };
}

INSTANTIATE_TEST_SUITE_P(NotATuple, OutputsTest, ::testing::ValuesIn(NotATupleCases()), CaseName);

// A single value for an entry whose "dimensions" describe several would write one double and
// start every later output early: the call fails, naming the output and what it needs.
std::vector<Case> NotAnArrayCases() {
  // The scalars on both sides show where writing stops: 1.0 at index 0 stays, and 9.0 must not
  // appear at index 1, where it would land if the vector were skipped or taken as empty.
  const json after_scalar = J(R"([{"type": "scalar"}, {"type": "vector", "dimensions": [3]}, {"type": "scalar"}])");
  // The 3 is the product of "dimensions"; the matrix case with [2, 2] therefore spells out its own
  // message with 4 values.
  const std::string needs = "Error: Output #1 ('vector') needs 3 values, but the function returned ";
  const std::string fix = "; return a NumPy array of 3 values.";
  // A list is refused even when its length fits, as [1.0, 2.0, 3.0] does here, and an array
  // without axes counts as a single value, not as an array of the wrong size. The text of a plain
  // object contains its address, so only the part before it and the closing ">" are compared. The
  // last case is the limit of the rule: [1, 1] and [1] describe one value each, so floats are
  // accepted.
  return {
      {.name = "Float",
       .outputs = after_scalar,
       .result = "(1.0, 1.5, 9.0)",
       .written = {1.0},
       .message = needs + "float 1.5" + fix},
      {.name = "Integer",
       .outputs = J(R"([{"type": "scalar"}, {"type": "matrix", "dimensions": [2, 2]}, {"type": "scalar"}])"),
       .result = "(1.0, 7, 9.0)",
       .written = {1.0},
       .message = "Error: Output #1 ('matrix') needs 4 values, but the function returned int 7; return a NumPy "
                  "array of 4 values."},
      // NumPy 2 writes the scalar as np.float64(2.5), NumPy 1 as 2.5.
      {.name = "NumpyScalar",
       .outputs = after_scalar,
       .result = "(1.0, np.float64(2.5), 9.0)",
       .written = {1.0},
       .message = needs + "numpy.float64 ",
       .message_is_prefix = true,
       .message_end = fix},
      {.name = "ZeroDimensionalArray",
       .outputs = after_scalar,
       .result = "(1.0, np.array(2.5), 9.0)",
       .written = {1.0},
       .message = needs + "numpy.ndarray array(2.5)" + fix},
      {.name = "List",
       .outputs = after_scalar,
       .result = "(1.0, [1.0, 2.0, 3.0], 9.0)",
       .written = {1.0},
       .message = needs + "list [1.0, 2.0, 3.0]" + fix},
      {.name = "Object",
       .outputs = after_scalar,
       .result = "(1.0, object(), 9.0)",
       .written = {1.0},
       .message = needs + "object <object object at ",
       .message_is_prefix = true,
       .message_end = ">" + fix},
      // An entry that describes exactly one value still takes a single value.
      {.name = "FloatForOneByOne",
       .outputs = J(R"([{"type": "matrix", "dimensions": [1, 1]}, {"type": "vector", "dimensions": [1]}])"),
       .result = "(2.5, np.float64(3.5))",
       .written = {2.5, 3.5}},
  };
}

INSTANTIATE_TEST_SUITE_P(NotAnArray, OutputsTest, ::testing::ValuesIn(NotAnArrayCases()), CaseName);

// GoldSim reads exactly the values an output's "dimensions" describe, in C order: an array of
// any other count, or of the right count in another arrangement, would show it other numbers
// than the script computed. The call fails, naming the output, both counts or shapes and the
// shape needed; the outputs before it stay written.
std::vector<Case> ShapeCases() {
  // Unlike the vector3 of ItemCases, this one has a scalar before and after the vector, which
  // makes the vector output #1, as the messages below say.
  const json vector3 = J(R"([{"type": "scalar"}, {"type": "vector", "dimensions": [3]}, {"type": "scalar"}])");
  const json matrix = J(R"([{"type": "scalar"}, {"type": "matrix", "dimensions": [2, 3]}, {"type": "scalar"}])");
  // Completed in two ways. A wrong count gives the number of values, with the shape added in
  // brackets for the (3, 2) array but not for the flat ones; a right count in the wrong
  // arrangement gives the shape alone.
  const std::string vector_is = "Error: Output #1 ('vector') returned an array of ";
  const std::string matrix_is = "Error: Output #1 ('matrix') returned an array of ";
  // Used when the count is right, 6 values for [2, 3], and only the arrangement differs, so
  // quoting counts would not help the script's author.
  const std::string matrix_needs = "but its \"dimensions\" [2, 3] need (2, 3)";
  // The "(transposed?)" hint appears when the shape is the needed one reversed: (3, 2) for (2, 3),
  // or (4, 3, 2) for (2, 3, 4), but not (6, 1). The accepted cases are a flat array of the right
  // count and shapes that differ only by axes of length one, such as (1, 3) or (3, 1) for [3] and
  // (1, 2, 3) for [2, 3]. By contrast (6, 1) for [2, 3] and (2, 3) for [6] are refused although
  // their counts match.
  return {
      {.name = "MoreValuesThanAVector",
       .outputs = vector3,
       .result = "(1.0, np.arange(4.), 9.0)",
       .written = {1.0},
       .message = vector_is + "4 values, but its \"dimensions\" [3] describe 3; return an array of shape (3,)."},
      {.name = "MatrixForAVector",
       .outputs = vector3,
       .result = "(1.0, np.zeros((3, 2)), 9.0)",
       .written = {1.0},
       .message = vector_is + "6 values (shape (3, 2)), but its \"dimensions\" [3] describe 3; return an array of "
                              "shape (3,)."},
      {.name = "TwoValuesForAScalar",
       .outputs = J(R"([{"type": "scalar"}, {"type": "scalar"}])"),
       .result = "(1.0, np.array([1.0, 2.0]))",
       .written = {1.0},
       .message = "Error: Output #1 ('scalar') returned an array of 2 values, but it takes one value; return a float "
                  "or an array of one value."},
      {.name = "LongerViewNeedsConversion",
       .outputs = vector3,
       .result = "(1.0, np.arange(8, dtype=np.int32)[::2], 9.0)",
       .written = {1.0},
       .message = vector_is + "4 values, but its \"dimensions\" [3] describe 3; return an array of shape (3,)."},
      {.name = "TransposedMatrix",
       .outputs = matrix,
       .result = "(1.0, np.zeros((3, 2)), 9.0)",
       .written = {1.0},
       .message = matrix_is + "shape (3, 2), " + matrix_needs + " (transposed?)."},
      {.name = "TransposedView",
       .outputs = matrix,
       .result = "(1.0, np.arange(6.).reshape(2, 3).T, 9.0)",
       .written = {1.0},
       .message = matrix_is + "shape (3, 2), " + matrix_needs + " (transposed?)."},
      {.name = "TransposedThreeAxes",
       .outputs = J(R"([{"type": "cube", "dimensions": [2, 3, 4]}])"),
       .result = "(np.zeros((4, 3, 2)),)",
       .written = {},
       .message = "Error: Output #0 ('cube') returned an array of shape (4, 3, 2), but its \"dimensions\" [2, 3, 4] "
                  "need (2, 3, 4) (transposed?)."},
      {.name = "OtherArrangementOfTheSameCount",
       .outputs = matrix,
       .result = "(1.0, np.zeros((6, 1)), 9.0)",
       .written = {1.0},
       .message = matrix_is + "shape (6, 1), " + matrix_needs + "."},
      {.name = "VectorShapedAsAMatrix",
       .outputs = J(R"([{"type": "vector", "dimensions": [6]}])"),
       .result = "(np.zeros((2, 3)),)",
       .written = {},
       .message = "Error: Output #0 ('vector') returned an array of shape (2, 3), but its \"dimensions\" [6] need (6,)."},
      // Still taken as they are: the values are the output's in GoldSim's order.
      {.name = "FlatRunForAMatrix",
       .outputs = matrix,
       .result = "(0.5, np.arange(1., 7.), 9.0)",
       .written = {0.5, 1, 2, 3, 4, 5, 6, 9.0}},
      {.name = "ColumnForAVector",
       .outputs = vector3,
       .result = "(0.5, np.array([[1.], [2.], [3.]]), 9.0)",
       .written = {0.5, 1, 2, 3, 9.0}},
      {.name = "RowForAVector",
       .outputs = vector3,
       .result = "(0.5, np.array([[1., 2., 3.]]), 9.0)",
       .written = {0.5, 1, 2, 3, 9.0}},
      {.name = "LeadingAxisOfOneForAMatrix",
       .outputs = matrix,
       .result = "(0.5, np.arange(1., 7.).reshape(1, 2, 3), 9.0)",
       .written = {0.5, 1, 2, 3, 4, 5, 6, 9.0}},
      {.name = "OneElementArrayForAScalar",
       .outputs = J(R"([{"type": "scalar"}, {"type": "scalar"}, {"type": "scalar"}])"),
       .result = "(np.array([1.5]), np.array(2.5), np.array([[3.5]]))",
       .written = {1.5, 2.5, 3.5}},
      {.name = "VectorForAColumnMatrix",
       .outputs = J(R"([{"type": "matrix", "dimensions": [3, 1]}])"),
       .result = "(np.array([1., 2., 3.]),)",
       .written = {1, 2, 3}},
  };
}

INSTANTIATE_TEST_SUITE_P(Shapes, OutputsTest, ::testing::ValuesIn(ShapeCases()), CaseName);

// The tuple must have one item per output: GoldSim reads every output at its position, so a
// missing one would keep the previous step's values. Nothing is written.
std::vector<Case> CountCases() {
  // Results come first, outputs second. Both are plain int, so swapped arguments compile and only
  // change the expected text.
  auto counts = [](int results, int outputs) {
    return "Error: The Python function returned " + std::to_string(results) + " results, but the configuration has " +
           std::to_string(outputs) + " outputs.";
  };
  // These cases expect nothing written even where the first item is valid, as in "(1.0,)" for
  // three outputs. The counts must therefore be compared before the first item is written, unlike
  // the checks on single outputs, which leave the earlier ones in place. Too many results are
  // refused just like too few.
  return {
      {.name = "FewerResultsThanOutputs",
       .outputs = J(R"([{"type": "scalar"}, {"type": "scalar"}, {"type": "vector", "dimensions": [2]}])"),
       .result = "(1.0,)",
       .written = {},
       .message = counts(1, 3),
       .log_lines = {"ERROR: " + counts(1, 3)}},
      {.name = "EmptyTupleForTwoOutputs",
       .outputs = J(R"([{"type": "scalar"}, {"type": "vector", "dimensions": [2]}])"),
       .result = "()",
       .written = {},
       .message = counts(0, 2)},
      {.name = "SeriesWithoutTheScalarAfterIt",
       .outputs = J(R"([{"type": "timeseries", "max_points": 2}, {"type": "scalar"}])"),
       .result = "(series([0., 1.], [5., 6.]),)",
       .written = {},
       .message = counts(1, 2)},
      {.name = "MoreResultsThanOutputs",
       .outputs = J(R"([{"type": "scalar"}])"),
       .result = "(1.0, 2.0)",
       .written = {},
       .message = counts(2, 1),
       .log_lines = {"ERROR: " + counts(2, 1)}},
  };
}

INSTANTIATE_TEST_SUITE_P(Counts, OutputsTest, ::testing::ValuesIn(CountCases()), CaseName);

// Every message about an output names it by its "name" when the entry has one, besides its index
// and type.
std::vector<Case> NamedCases() {
  // The middle of the reservation message; the name of the setting to raise follows it.
  const std::string check = " are reserved for it; check its ";
  // The name stands in double quotes between the index and the type. "SeriesShape" fails on shape
  // alone: 2 timestamps and "dimensions" [2] need (2, 2), while its block of 8 + 2 + 6 = 16
  // doubles would fit the 8 + 4 + 8 = 20 reserved. In "TableDimension" the dictionary has no
  // labels or data, so 'table_dim' must be judged before those are looked for. The numeric name 7
  // gives the same text as an entry without a name.
  return {
      {.name = "NotANumber",
       .outputs = J(R"([{"name": "storage", "type": "scalar"}])"),
       .result = "('full',)",
       .written = {},
       .message = "Error: Output #0 \"storage\" ('scalar') returned a value that is not a number: TypeError: ",
       .message_is_prefix = true},
      {.name = "SingleValueForArray",
       .outputs = J(R"([{"name": "storage", "type": "scalar"}, {"name": "levels", "type": "vector", "dimensions": [4]}])"),
       .result = "(1.0, 2.0)",
       .written = {1.0},
       .message = "Error: Output #1 \"levels\" ('vector') needs 4 values, but the function returned float 2.0; return a "
                  "NumPy array of 4 values."},
      {.name = "ShorterArray",
       .outputs = J(R"([{"name": "levels", "type": "vector", "dimensions": [4]}])"),
       .result = "(np.zeros(2),)",
       .written = {},
       .message = "Error: Output #0 \"levels\" ('vector') returned an array of 2 values, but its \"dimensions\" [4] "
                  "describe 4; return an array of shape (4,)."},
      {.name = "SeriesShape",
       .outputs = J(R"([{"name": "flows", "type": "timeseries", "dimensions": [2], "max_points": 4}])"),
       .result = "(series([0., 1.], np.zeros((2, 3))),)",
       .written = {},
       .message = "Error: Output #0 \"flows\" ('timeseries') returned \"data\" of shape (2, 3), but its 2 \"timestamps\" "
                  "and \"dimensions\" [2] need (2, 2)."},
      {.name = "SeriesNotADictionary",
       .outputs = J(R"([{"name": "flows", "type": "timeseries"}])"),
       .result = "([1.0],)",
       .written = {},
       .message = "Error: Output #0 \"flows\" ('timeseries'): Python script was expected to return a dictionary for a "
                  "Time Series output."},
      {.name = "TableDimension",
       .outputs = J(R"([{"name": "rating", "type": "table", "max_elements": 8}])"),
       .result = "({'table_dim': 5},)",
       .written = {},
       .message = "Error: Output #0 \"rating\" ('table'): Invalid 'table_dim' provided. Must be 1, 2, or 3."},
      {.name = "TableBeyondReservation",
       .outputs = J(R"([{"name": "rating", "type": "table", "max_elements": 3}])"),
       .result = "({'table_dim': 1, 'row_labels': [1.], 'data': [2.]},)",
       .written = {},
       .message = "Error: Output #0 \"rating\" ('table') needs 4 doubles but only 3" + check +
                  "\"max_elements\" in the configuration."},
      // A "name" that is not a text is not used.
      {.name = "NameNotAString",
       .outputs = J(R"([{"name": 7, "type": "scalar"}])"),
       .result = "('full',)",
       .written = {},
       .message = "Error: Output #0 ('scalar') returned a value that is not a number: TypeError: ",
       .message_is_prefix = true},
  };
}

INSTANTIATE_TEST_SUITE_P(Named, OutputsTest, ::testing::ValuesIn(NamedCases()), CaseName);

// Each block must fit the doubles reserved for its output; a block that does not is refused
// whole, after the outputs before it have been written.
std::vector<Case> BoundCases() {
  // The setting named after this depends on the type: "dimensions" for arrays, "max_points" for
  // series, "max_elements" for tables. A table with 'table_dim' 1 needs 2 doubles plus a label and
  // a value per row, so 3 rows take 2 + 3 + 3 = 8, which fits a "max_elements" of 8 and fails at
  // 7.
  const std::string check = " are reserved for it; check its ";
  // A series needs 8 doubles, one per timestamp and one per value. With "max_points" 2 that is 12
  // for a scalar series, and 3 points need 14; with "dimensions" [2] it is 8 + 2 + 4 = 14, and 3
  // points need 17. Vector data has the element axis first and time last, so [[4, 5], [6, 7]] is
  // written as 4, 5, 6, 7. The shape is judged before the size: 3 by 2 values for 2 timestamps
  // would also exceed the 12 reserved, yet the message is about the shape.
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
       .message = "Error: Output #1 ('timeseries') returned \"data\" of shape (3, 2), but its 2 \"timestamps\" and "
                  "\"dimensions\" [] need (2,)."},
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

// Two of these cases fix the defaults. Without "max_points" a series reserves 8 + 1 + 1 = 10
// doubles, enough for one point, so two points fail with 12. Without "max_elements" a table
// reserves a single double, and even one row needs 2 + 1 + 1 = 4.
INSTANTIATE_TEST_SUITE_P(Bounds, OutputsTest, ::testing::ValuesIn(BoundCases()),
                         CaseName);

}  // namespace
