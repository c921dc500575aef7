// Lookup tables returned by the script, written as GoldSim lookup-table blocks.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using tarn_test::CaseName;
using tarn_test::json;
using tarn_test::kFatal;
using tarn_test::ReportedError;

// Marks a slot that received no write. The success blocks here hold no negative values, so a slot
// still at -777 can't be mistaken for a written one.
constexpr double kFill = -777.0;

// calc accepts any number of arguments because the cases differ only in what it returns; RESULT
// stands where the result expression belongs. cube hands whole index arrays to the lambda and
// yields a float array in which every cell names its own position: row 1, column 0, layer 1 holds
// 101. A value in the wrong place therefore tells where it came from.
constexpr const char* kScript = R"(import numpy as np
import tarn


class TableDict(dict):
    pass


def cube(rows, cols, layers):
    # Value 100*r + 10*c + l at row r, column c, layer l.
    return np.fromfunction(lambda r, c, l: 100 * r + 10 * c + l, (rows, cols, layers))


def calc(*args):
    return RESULT
)";

// An empty message is what selects the success branch of the test, so a case that expects success
// must fill written, and a refused case must give its message.
struct Case {
  std::string name = {};
  std::string table = {};             // the Python expression of the table item
  // Dimension count, then one count per axis, then the labels of each axis, then the data. Labels
  // 10, 20, 30 with data 1, 2, 3 become 1, 3, 10, 20, 30, 1, 2, 3, which is eight doubles.
  std::vector<double> written = {};   // the block expected (empty when refused)
  std::string message = {};           // empty for success, else the error reported to GoldSim
  bool message_is_prefix = false;     // the message goes on with Python's own error text
  // Given without the "ERROR: " prefix, which the test adds; it is looked at only when message is
  // set.
  std::string logged = {};            // the table's own ERROR line for it, when it writes one
  // The doubles reserved for the whole block, so counts and labels use it up as well as data. It
  // also fixes the length of the output array the test expects.
  int max_elements = 40;
  // Whole log lines, level prefix included, that must appear whether the table is written or
  // refused.
  std::vector<std::string> log_lines = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The 3-D block for cube(R, C, L) with labels 1..R, 1..C, 1..L: the value of row r, column c,
// layer l belongs at 4 + R + C + L + l*R*C + r*C + c.
std::vector<double> CubeBlock(int rows, int cols, int layers) {
  // The header of a 3-D block takes four doubles: the dimension count and the three axis counts.
  std::vector<double> block{3, double(rows), double(cols), double(layers)};
  // Labels follow in the order rows, columns, layers. They count from 1 to agree with the ranges
  // that CubeTable writes.
  for (int n : {rows, cols, layers}) {
    for (int i = 1; i <= n; ++i) block.push_back(i);
  }
  // The data starts here, at 4 + R + C + L. For a 2 by 3 by 4 table that is 13, and with its 24
  // cells the block has 37 doubles.
  const std::size_t start = block.size();
  block.resize(start + static_cast<std::size_t>(rows * cols * layers), kFill);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      for (int l = 0; l < layers; ++l) {
        // The layer varies slowest in the block, whereas NumPy's default order makes it vary
        // fastest, so a plain copy of the array would fail. For 2 by 3 by 4, row 1, column 2,
        // layer 3 lands at 13 + 3*6 + 1*3 + 2 = 36, the last slot, with the value 123.
        block[start + static_cast<std::size_t>(l * rows * cols + r * cols + c)] = 100.0 * r + 10.0 * c + l;
      }
    }
  }
  return block;
}

// The data expression is separate from the sizes, which set the labels alone, so a case can pair
// labels with data of another length or shape.
std::string CubeTable(int rows, int cols, int layers, const std::string& data) {
  // Python's range leaves out its end, hence n + 1: labels(3) gives "list(range(1, 4))", which is
  // 1, 2, 3.
  auto labels = [](int n) { return "list(range(1, " + std::to_string(n + 1) + "))"; };
  return "{'table_dim': 3, 'row_labels': " + labels(rows) + ", 'col_labels': " + labels(cols) +
         ", 'layer_labels': " + labels(layers) + ", 'data': " + data + "}";
}

// ReportArguments, then one Calculate returning (1.0, table, 9.0) for the outputs scalar, table,
// scalar: the first scalar shows what precedes a refused table stays written, the last where
// the table block ends.
class TableTest : public ::testing::TestWithParam<Case> {};

TEST_P(TableTest, WritesBlock) {
  const Case& c = GetParam();
  tarn_test::Scenario s;
  // The table sits between the scalars at index 1, and outputs are numbered from zero, which is
  // why the expected messages speak of Output #1.
  const json outputs = json::array({json{{"type", "scalar"}}, json{{"type", "table"}, {"max_elements", c.max_elements}},
                                    json{{"type", "scalar"}}});
  tarn_test::RunResult r = tarn_test::RunReturning(s, outputs, kScript, "(1.0, " + c.table + ", 9.0)", kFill);
  const std::vector<std::string> log = s.LogLines();

  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // The two calls are the ReportArguments and the Calculate. This has to be an ASSERT because the
  // code below indexes both.
  ASSERT_EQ(r.calls.size(), 2u);
  ASSERT_EQ(r[0].status, 0) << ReportedError(log);
  const tarn_test::CallResult& call = r[1];
  EXPECT_TRUE(call.guard_ok) << call.raw.dump();
  // Each scalar takes one double beside the table's reservation, so the default of 40 gives 42.
  ASSERT_EQ(call.outputs.size(), static_cast<std::size_t>(c.max_elements + 2));

  tarn_test::ExpectOutcome(call, ReportedError(log), c.message, c.message_is_prefix);
  // The leading scalar is expected in both outcomes, because outputs are written in order and it
  // comes before the table is examined.
  std::vector<double> expected{1.0};
  if (c.message.empty()) {
    // The last scalar follows the block directly, not the end of the reserved space. In the
    // OneDimensional case the block fills slots 1 to 8, 9.0 lands in slot 9, and slots 10 to 41
    // keep the fill.
    expected.insert(expected.end(), c.written.begin(), c.written.end());
    expected.push_back(9.0);
  } else if (!c.logged.empty()) {
    EXPECT_TRUE(tarn_test::HasLine(log, "ERROR: " + c.logged));
  }
  // After a refusal expected holds just 1.0 here, so the padding demands that neither a part of
  // the table nor the trailing scalar was written.
  expected.resize(call.outputs.size(), kFill);
  EXPECT_EQ(call.outputs, expected);
  // This line is required for refused tables too, so it has to be logged before the table's
  // contents are judged.
  EXPECT_TRUE(tarn_test::HasLine(log, "--- LookupTableManager: Marshalling Python Lookup Table to GoldSim ---"));
  for (const std::string& line : c.log_lines) EXPECT_TRUE(tarn_test::HasLine(log, line)) << line;
}

// The cases fix what counts as the same table. Nested and flat data give one block, read row by
// row. The Fortran-ordered array lies in memory as 11, 21, 12, 22, 13, 23 and holds 32-bit
// integers, so it passes only if it is converted to doubles and read in logical order. Labels are
// flattened too: [[1, 2], [3, 4]] counts as four rows, and a bare 5.0 as one. Keys the dimension
// doesn't use may hold anything, even objects that are no numbers.
std::vector<Case> WrittenCases() {
  return {
      {.name = "OneDimensional",
       .table = "{'table_dim': 1, 'row_labels': [10, 20, 30], 'data': [1, 2, 3]}",
       .written = {1, 3, 10, 20, 30, 1, 2, 3},
       .log_lines = {"DEBUG:   Marshalling 1D Lookup Table."}},
      {.name = "TwoDimensionalRowByRow",
       .table = "{'table_dim': 2, 'row_labels': [1, 2], 'col_labels': [5, 6, 7], "
                "'data': [[11, 12, 13], [21, 22, 23]]}",
       .written = {2, 2, 3, 1, 2, 5, 6, 7, 11, 12, 13, 21, 22, 23},
       .log_lines = {"DEBUG:   Marshalling 2D Lookup Table."}},
      {.name = "TwoDimensionalFlatData",
       .table = "{'table_dim': 2, 'row_labels': [1, 2], 'col_labels': [5, 6, 7], 'data': list(range(6))}",
       .written = {2, 2, 3, 1, 2, 5, 6, 7, 0, 1, 2, 3, 4, 5}},
      {.name = "TwoDimensionalFortranOrderedIntegers",
       .table = "{'table_dim': 2, 'row_labels': np.array([1, 2]), 'col_labels': np.array([5., 6., 7.]), "
                "'data': np.asfortranarray(np.array([[11, 12, 13], [21, 22, 23]], dtype=np.int32))}",
       .written = {2, 2, 3, 1, 2, 5, 6, 7, 11, 12, 13, 21, 22, 23}},
      // data[r][c][l] for R = C = L = 2, layer by layer: (0,0,0) (0,1,0) (1,0,0) (1,1,0) (0,0,1) ...
      {.name = "ThreeDimensionalCube",
       .table = CubeTable(2, 2, 2, "cube(2, 2, 2)"),
       .written = {3, 2, 2, 2, 1, 2, 1, 2, 1, 2, 0, 10, 100, 110, 1, 11, 101, 111},
       .log_lines = {"DEBUG:   Marshalling 3D Lookup Table.", "DEBUG:   3D Table dimensions: 2 rows, 2 cols, 2 layers"}},
      {.name = "ThreeDimensionalNonCubic",
       .table = CubeTable(2, 3, 4, "cube(2, 3, 4)"),
       .written = CubeBlock(2, 3, 4),
       .log_lines = {"DEBUG:   3D Table dimensions: 2 rows, 3 cols, 4 layers"}},
      {.name = "ThreeDimensionalNestedList",
       .table = CubeTable(3, 2, 2, "cube(3, 2, 2).tolist()"),
       .written = CubeBlock(3, 2, 2)},
      {.name = "ThreeDimensionalFlatData",
       .table = CubeTable(2, 3, 4, "cube(2, 3, 4).ravel().tolist()"),
       .written = CubeBlock(2, 3, 4)},
      {.name = "NestedLabelsCountEveryElement",
       .table = "{'table_dim': 1, 'row_labels': [[1, 2], [3, 4]], 'data': [5, 6, 7, 8]}",
       .written = {1, 4, 1, 2, 3, 4, 5, 6, 7, 8}},
      {.name = "NumberAsLabels",
       .table = "{'table_dim': 1, 'row_labels': 5.0, 'data': (7,)}",
       .written = {1, 1, 5, 7}},
      {.name = "OneDimensionalNeedsNoOtherLabels",
       .table = "{'table_dim': 1, 'row_labels': [1, 2], 'col_labels': 'junk', 'layer_labels': None, "
                "'data': [3, 4], 'note': object()}",
       .written = {1, 2, 1, 2, 3, 4}},
      {.name = "TwoDimensionalNeedsNoLayerLabels",
       .table = "{'table_dim': 2, 'row_labels': [1], 'col_labels': [2], 'layer_labels': 'junk', 'data': [3]}",
       .written = {2, 1, 1, 1, 2, 3}},
      {.name = "NumpyIntegerTableDim",
       .table = "{'table_dim': np.int64(1), 'row_labels': [1, 2], 'data': [3, 4]}",
       .written = {1, 2, 1, 2, 3, 4}},
      {.name = "DictSubclass",
       .table = "TableDict(table_dim=1, row_labels=[1, 2], data=[3, 4])",
       .written = {1, 2, 1, 2, 3, 4}},
  };
}

// CaseName turns each case into the test's suffix. GoogleTest wants such names unique within a
// suite and made of letters, digits and underscores, so a new case needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Written, TableTest, ::testing::ValuesIn(WrittenCases()), CaseName);

std::vector<Case> RefusedCases() {
  // What the table says, and the same as reported for the output it is about.
  const std::string invalid_dim = "Error: Invalid 'table_dim' provided. Must be 1, 2, or 3.";
  // Most refusals start with the output's index and type, while the line in logged is the same
  // complaint without them.
  const std::string output = "Error: Output #1 ('table'): ";
  // Ends with the key that is reported first. With both "data" and "row_labels" absent the
  // expected key is "data", so the order of the key checks is part of what is tested.
  const std::string missing = output + "Python dictionary is missing required key: ";
  // Supplies all three label keys with one value each and one data value, which would fit any
  // valid dimension. That leaves table_dim as the single reason for the refusal.
  auto bad_dim = [&](const char* name, const char* dim) {
    return Case{.name = name,
                .table = std::string("{'table_dim': ") + dim + ", 'row_labels': [1], 'col_labels': [2], "
                         "'layer_labels': [3], 'data': [4]}",
                .message = output + "Invalid 'table_dim' provided. Must be 1, 2, or 3.",
                .logged = invalid_dim};
  };
  // The capacity cases count the whole block. The 5 by 6 table needs 1 + 2 + 11 + 30 = 44 doubles
  // against 40, although its 30 data values alone would fit. The 2 by 3 by 4 cube needs 4 + 9 + 24
  // = 37 against 36, so it fails by a single double. Conversion failures are compared by prefix
  // because the rest of the text is Python's own.
  return {
      bad_dim("TableDimFour", "4"),
      bad_dim("TableDimZero", "0"),
      bad_dim("TableDimNegative", "-1"),
      // Not 1 once cut to 32 bits, as Windows' 32-bit long would.
      bad_dim("TableDimBeyond32Bits", "2**32 + 1"),
      bad_dim("TableDimBeyond64Bits", "2**64 + 1"),
      bad_dim("TableDimFloat", "2.0"),
      bad_dim("TableDimString", "'x'"),
      bad_dim("TableDimNone", "None"),
      {.name = "MissingTableDim",
       .table = "{'row_labels': [1], 'data': [2]}",
       .message = output + "Python dictionary for Table is missing required key 'table_dim'.",
       .logged = "Error: Python dictionary for Table is missing required key 'table_dim'."},
      {.name = "TupleInsteadOfDict",
       .table = "(1, [1], [2])",
       .message = output + "Python script was expected to return a dictionary for a Lookup Table output.",
       .logged = "Error: Python script was expected to return a dictionary for a Lookup Table output."},
      {.name = "OneDimensionalMissingRowsAndData", .table = "{'table_dim': 1}", .message = missing + "data"},
      {.name = "OneDimensionalMissingRows", .table = "{'table_dim': 1, 'data': [1]}", .message = missing + "row_labels"},
      {.name = "TwoDimensionalMissingColsDespiteLayers",
       .table = "{'table_dim': 2, 'row_labels': [1], 'layer_labels': [2], 'data': [3]}",
       .message = missing + "col_labels"},
      {.name = "ThreeDimensionalMissingLayers",
       .table = "{'table_dim': 3, 'row_labels': [1], 'col_labels': [2], 'data': [3]}",
       .message = missing + "layer_labels"},
      {.name = "StringLabels",
       .table = "{'table_dim': 1, 'row_labels': ['a', 'b'], 'data': [1, 2]}",
       .message = output + "Lookup table 'row_labels' cannot be read as a float64 array: ",
       .message_is_prefix = true},
      {.name = "RaggedData",
       .table = "{'table_dim': 2, 'row_labels': [1, 2], 'col_labels': [3, 4], 'data': [[1, 2], [3]]}",
       .message = output + "Lookup table 'data' cannot be read as a float64 array: ",
       .message_is_prefix = true},
      {.name = "ObjectLayerLabels",
       .table = "{'table_dim': 3, 'row_labels': [1], 'col_labels': [2], 'layer_labels': [object()], 'data': [3]}",
       .message = output + "Lookup table 'layer_labels' cannot be read as a float64 array: ",
       .message_is_prefix = true},
      {.name = "ComplexColumnLabels",
       .table = "{'table_dim': 2, 'row_labels': [1], 'col_labels': np.array([1j]), 'data': [3]}",
       .message = output + "Lookup table 'col_labels' cannot be read as a float64 array: ",
       .message_is_prefix = true},
      {.name = "OneDimensionalDataShorterThanRows",
       .table = "{'table_dim': 1, 'row_labels': [1, 2, 3], 'data': [4, 5]}",
       .message = output + "Lookup table 'data' holds 2 values, but the 1-D table's labels need 3."},
      {.name = "ThreeDimensionalDataShorterThanCells",
       .table = CubeTable(2, 2, 2, "list(range(7))"),
       .message = output + "Lookup table 'data' holds 7 values, but the 3-D table's labels need 8."},
      {.name = "TwoDimensionalDataBeyondMaxElements",
       .table = "{'table_dim': 2, 'row_labels': list(range(5)), 'col_labels': list(range(6)), 'data': list(range(30))}",
       .message = "Error: Output #1 ('table') needs 44 doubles but only 40 are reserved for it; check its "
                  "\"max_elements\" in the configuration."},
      {.name = "ThreeDimensionalBeyondMaxElements",
       .table = CubeTable(2, 3, 4, "cube(2, 3, 4)"),
       .message = "Error: Output #1 ('table') needs 37 doubles but only 36 are reserved for it; check its "
                  "\"max_elements\" in the configuration.",
       .max_elements = 36},
  };
}

INSTANTIATE_TEST_SUITE_P(Refused, TableTest, ::testing::ValuesIn(RefusedCases()), CaseName);

// The labels say how many values GoldSim reads, so "data" must hold exactly that many, and a
// "data" shaped like the table must have the labels' counts along its axes.
std::vector<Case> SizeCases() {
  const std::string data = "Error: Output #1 ('table'): Lookup table 'data' ";
  // Labels that call for six values. The braces are left out so that each case can append its own
  // "data".
  const std::string two_by_three = "'table_dim': 2, 'row_labels': [1, 2], 'col_labels': [5, 6, 7]";
  // The shape cases hold the right number of values, 6 or 24, so a check of the count alone would
  // let them through. The "(transposed?)" hint is expected when the shape is the exact reverse of
  // the needed one, as (4, 3, 2) is of (2, 3, 4). The shape (2, 4, 3) merely swaps two axes and
  // gets the message without the hint.
  return {
      {.name = "OneDimensionalMoreDataThanRows",
       .table = "{'table_dim': 1, 'row_labels': [10, 20, 30], 'data': [1, 2, 3, 4]}",
       .message = data + "holds 4 values, but the 1-D table's labels need 3."},
      {.name = "TwoDimensionalMoreDataThanCells",
       .table = "{" + two_by_three + ", 'data': list(range(8))}",
       .message = data + "holds 8 values, but the 2-D table's labels need 6."},
      {.name = "TwoDimensionalFewerDataThanCells",
       .table = "{" + two_by_three + ", 'data': [4, 3, 2, 1]}",
       .message = data + "holds 4 values, but the 2-D table's labels need 6."},
      {.name = "ThreeDimensionalMoreDataThanCells",
       .table = CubeTable(2, 2, 2, "list(range(9))"),
       .message = data + "holds 9 values, but the 3-D table's labels need 8."},
      {.name = "TwoDimensionalTransposed",
       .table = "{" + two_by_three + ", 'data': np.zeros((3, 2))}",
       .message = data + "has shape (3, 2), but the 2-D table's 2 'row_labels' and 3 'col_labels' need (2, 3) "
                         "(transposed?)."},
      {.name = "ThreeDimensionalReversed",
       .table = CubeTable(2, 3, 4, "cube(4, 3, 2)"),
       .message = data + "has shape (4, 3, 2), but the 3-D table's 2 'row_labels', 3 'col_labels' and 4 "
                         "'layer_labels' need (2, 3, 4) (transposed?)."},
      {.name = "ThreeDimensionalLayersAndColumnsSwapped",
       .table = CubeTable(2, 3, 4, "cube(2, 4, 3)"),
       .message = data + "has shape (2, 4, 3), but the 3-D table's 2 'row_labels', 3 'col_labels' and 4 "
                         "'layer_labels' need (2, 3, 4)."},
  };
}

INSTANTIATE_TEST_SUITE_P(Sizes, TableTest, ::testing::ValuesIn(SizeCases()), CaseName);

// A table refused for a Python-side conversion error leaves nothing behind: the calls after it
// in the same run work.
TEST_F(TableTest, RefusedTableLeavesNextCallsWorking) {
  tarn_test::Scenario s;
  json config = tarn_test::BaseConfig();
  config["inputs"] = json::array({json{{"type", "scalar"}}});
  // The good tables need 1 + 1 + 2 + 2 = 6 doubles, so they fill the reservation exactly and the
  // output can be compared whole.
  config["outputs"] = json::array({json{{"type", "table"}, {"max_elements", 6}}});
  s.WriteConfig(config);
  s.WriteScript(R"(import numpy as np
import tarn

def calc(choice):
    if choice == 0:
        return ({'table_dim': 'x', 'row_labels': [1], 'data': [2]},)
    if choice == 1:
        return ({'table_dim': 1, 'row_labels': [1, 2], 'data': [[1, 2], [3]]},)
    return ({'table_dim': 1, 'row_labels': [1, 2], 'data': [choice, choice + 1]},)
)");
  // ReportArguments takes index 0, which puts the first Calculate at r[1].
  json steps = json::array({tarn_test::Step(3)});
  // Refused and good tables alternate, so each kind of refusal is followed at once by a call that
  // must succeed: 0 gives a bad table_dim, 1 gives ragged data, and 5 and 7 give valid tables.
  for (double choice : {0.0, 5.0, 1.0, 7.0}) steps.push_back(tarn_test::Calculate(json::array({choice})));
  tarn_test::RunResult r = s.Run(steps);
  const std::vector<std::string> log = s.LogLines();

  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 5u);
  EXPECT_EQ(r[1].status, 1);
  EXPECT_EQ(r[2].status, 0) << ReportedError(log);
  // One dimension, two rows, the labels 1 and 2, then choice and choice + 1.
  EXPECT_EQ(r[2].outputs, (std::vector<double>{1, 2, 1, 2, 5, 6}));
  EXPECT_EQ(r[3].status, 1);
  EXPECT_EQ(r[4].status, 0) << ReportedError(log);
  EXPECT_EQ(r[4].outputs, (std::vector<double>{1, 2, 1, 2, 7, 8}));
  for (std::size_t i = 1; i < r.calls.size(); ++i) EXPECT_TRUE(r[i].guard_ok) << r[i].raw.dump();
  // The table is the sole output in this configuration, so it is number 0 here.
  const std::string output = "Error: Output #0 ('table'): ";
  // Calculates are numbered from 1 and successful ones count too, so the two refusals are numbers
  // 1 and 3.
  EXPECT_EQ(tarn_test::CountLines(
                log, kFatal + tarn_test::InCalculate(1, output + "Invalid 'table_dim' provided. Must be 1, 2, or 3.")),
            1u);
  EXPECT_TRUE(tarn_test::HasLineContaining(
      log, kFatal + tarn_test::InCalculate(3, output + "Lookup table 'data' cannot be read as a float64 array: ")));
  // Python keeps a raised exception pending until it is fetched or cleared. One left over from a
  // refused table would show up as a script failure in the next call.
  EXPECT_FALSE(tarn_test::HasLineContaining(log, "Python exception")) << "a conversion error leaked into a later call";
}

}  // namespace
