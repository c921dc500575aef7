// GoldSim's flat input array as the script function receives it: scalars as floats, array
// entries as float64 NumPy arrays that view GoldSim's memory in place.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// Sends known doubles through a configured input list, has a small Python script hand back what it
// received, and compares that with what was sent. A test writes a config and a script into a
// Scenario, runs a start step followed by Calculate steps, and reads its results from r[1] on,
// because r[0] belongs to the start step. All outputs of a call come back as one flat run of
// doubles, so the order and size of the configured outputs fix the offsets used in the
// expectations. Exit code and call count are asserted before results are indexed, and the log
// supplies both diagnostics and further expectations.
json Scalar() { return json{{"type", "scalar"}, {"dimensions", json::array()}}; }

// The three basic kinds over x0..x7: a float, a (3,) and a (2, 2) array in row-major order.
TEST(InputsTest, ScalarVectorMatrixAsTheScriptSeesThem) {
  // Values that expose a lossy path: 0.1 has no exact binary form, -2.5e-300 would underflow to
  // zero in single precision, and -0.0 and infinity are easily lost in conversion. The entries
  // take 1 + 3 + 4 = 8 doubles.
  const std::vector<double> x{1.5, 0.1, -2.5e-300, 4.0, 5.0, -0.0, std::numeric_limits<double>::infinity(), 8.25};
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({Scalar(), ArrayEntry("vector", {3}), ArrayEntry("matrix", {2, 2})});
  // Ten doubles come back: the failure count at 0, the eight values at 1 to 8, and the gap at 9.
  config["outputs"] = json::array({Scalar(), ArrayEntry("values", {8}), Scalar()});
  // Row-major float64 with two columns means 2 * 8 = 16 bytes from row to row and 8 from column to
  // column, hence strides (16, 8). The gap is a difference of byte addresses divided by 8, so it
  // counts doubles.
  s.WriteConfig(config).WriteScript(std::string(kCheckPrelude) + R"(
def calc(*args):
    begin()
    check("three arguments", len(args) == 3)
    s, v, m = args
    check("scalar is a float", type(s) is float)
    for name, a, shape in (("vector", v, (3,)), ("matrix", m, (2, 2))):
        check_view(name, a)
        check(name + " shape", a.shape == shape)
    check("matrix strides", m.strides == (16, 8))
    check("inputs do not overlap", not np.shares_memory(v, m))
    values = np.array([s, v[0], v[1], v[2], m[0, 0], m[0, 1], m[1, 0], m[1, 1]])
    # Both arrays lie in the one input array: the matrix starts right after the vector.
    gap = (m.ctypes.data - v.ctypes.data) / 8.0
    return (failures(), values, gap)
)");
  // x[6] is infinity, which JSON cannot write as a number, so it travels as the string "inf"; the
  // comparison with x[6] below shows it arrived as infinity.
  json calculate = Calculate(json::array({x[0], json::array({x[1], x[2], x[3]}),
                                          json::array({json::array({x[4], x[5]}), json::array({"inf", x[7]})})}));
  RunResult r = s.Run(json::array({Step(3), calculate}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  auto lines = s.LogLines();
  ASSERT_EQ(r[1].status, 0) << Dump(lines);
  ASSERT_EQ(r[1].outputs.size(), 10u);
  EXPECT_EQ(r[1].outputs[0], 0.0) << FailedChecks(lines);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(r[1].outputs[1 + i], x[i]) << "x" << i;
  // -0.0 == 0.0 holds, so the loop above cannot tell them apart; the sign bit can. Offset 6 is
  // x[5], one further on because of the failure count.
  EXPECT_TRUE(std::signbit(r[1].outputs[6])) << "-0.0 must arrive as -0.0";
  // The vector begins at double 1 and the matrix at double 4, so 4 - 1 = 3.
  EXPECT_EQ(r[1].outputs[9], 3.0) << "the matrix view must start 3 doubles after the vector view";
  EXPECT_TRUE(HasLine(lines, "DEBUG: Preparing 3 input argument(s) for Python.")) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, "DEBUG:   Input #0: Type='scalar'"));
  EXPECT_TRUE(HasLine(lines, "DEBUG:   Input #1: Type='vector'"));
  EXPECT_TRUE(HasLine(lines, "DEBUG:   Input #2: Type='matrix'"));
}

// Runs of scalars broken by an array and a time series, at every level: below DEBUG a run of
// scalars is made in one loop, at DEBUG entry by entry with a line each.
class InputsTestLevels : public ::testing::TestWithParam<int> {};

TEST_P(InputsTestLevels, EveryEntryGetsItsOwnDoubles) {
  Scenario s;
  json config = BaseConfig();
  config["log_level"] = GetParam();
  // The scalars form runs of two, three and two. Those after the vector and the time series get
  // their right values only if the position moved past exactly what the array or series took.
  config["inputs"] = json::array({Scalar(), Scalar(), ArrayEntry("vector", {2}), Scalar(), Scalar(), Scalar(),
                                  Entry("timeseries"), Scalar(), Scalar()});
  // 7 + 2 + 2 + 1 = 12 doubles; the last is 1.0 if the scalars are floats and the series is a
  // dict.
  config["outputs"] = json::array({ArrayEntry("scalars", {7}), ArrayEntry("vector", {2}), ArrayEntry("data", {2}),
                                   Scalar()});
  s.WriteConfig(config).WriteScript(R"(import numpy as np

def calc(a, b, v, c, d, e, series, f, g):
    scalars = [a, b, c, d, e, f, g]
    kinds = all(type(x) is float for x in scalars) and type(series) is dict
    return (np.array(scalars), np.array(v), np.array(series["data"]), 1.0 if kinds else 0.0)
)");
  const json series = {{"timeseries", {{"timestamps", {1.0, 2.0}}, {"data", {30.5, 40.5}}, {"time_basis", 1.0},
                                       {"data_type", 2.0}}}};
  RunResult r = s.Run(json::array(
      {Step(3), Calculate(json::array({1.5, -2.0, json::array({3.25, 4.0}), 5.0, 6.5, -7.0, series, 8.0, 9.75}))}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  ASSERT_EQ(r[1].status, 0) << Dump(s.LogLines());
  // Grouped by kind, not in input order: the seven scalars first, then the vector 3.25, 4.0, then
  // the series data 30.5, 40.5, then the flag.
  EXPECT_EQ(r[1].outputs, (std::vector<double>{1.5, -2.0, 5.0, 6.5, -7.0, 8.0, 9.75, 3.25, 4.0, 30.5, 40.5, 1.0}));
}

// The expected doubles are the same at each level, so a difference between the two ways of making
// scalars fails at some levels and not at others.
INSTANTIATE_TEST_SUITE_P(Table, InputsTestLevels, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& level) { return "Level" + std::to_string(level.param); });

// ---------------------------------------------------------------------------------------
// The array made for one entry, followed by a scalar that shows how many doubles it took.

struct ShapeCase {
  const char* name;
  // Goes into the config unchanged, including its capitals: "Scalar" is treated as an array type,
  // unlike "scalar".
  const char* type;
  // As written in the config, which may differ from the resulting shape: 2.9 here gives an extent
  // of 2.
  json dimensions;
  std::vector<double> shape;  // expected array shape
  // Must stay at or below 6, the length of the "flat" output, and shape may have at most three
  // extents, the length of "shape".
  std::size_t consumed;       // doubles the entry takes
};

// GoogleTest finds this overload by argument type and uses it to print the parameter; without it a
// struct is shown as raw bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class InputsTestShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(InputsTestShape, ArrayEntryShapeAndExtent) {
  const ShapeCase& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({ArrayEntry(c.type, c.dimensions), Scalar()});
  // Offsets in the result: 0 failure count, 1 ndim, 2 to 4 shape, 5 to 10 elements, 11 the tail
  // scalar; 12 in all.
  config["outputs"] = json::array({Scalar(), Scalar(), ArrayEntry("shape", {3}), ArrayEntry("flat", {6}), Scalar()});
  // Shape and elements are padded with -1 to a fixed length so that one output configuration
  // serves every case. No input is negative, so a -1 among the elements means the array ended
  // there. An array with base None that does not own its data refers to memory NumPy knows no
  // owner for.
  s.WriteConfig(config).WriteScript(std::string(kCheckPrelude) + R"(
def calc(a, tail):
    begin()
    check("ndarray", type(a) is np.ndarray)
    check("float64", a.dtype == np.float64)
    check("C-contiguous", a.flags.c_contiguous)
    check("view without owner", not a.flags.owndata and a.base is None)
    check("tail is a float", type(tail) is float)
    shape = np.array(list(a.shape) + [-1] * (3 - a.ndim), dtype=float)
    flat = np.full(6, -1.0)
    flat[:a.size] = a.ravel()
    return (failures(), float(a.ndim), shape, flat, tail)
)");
  std::vector<double> inputs;
  // The values 101 to 110 are distinct, so the tail reveals its own index: after a (2, 3) matrix
  // it must be 107, which is inputs[6].
  for (int i = 0; i < 10; ++i) inputs.push_back(101.0 + i);
  RunResult r = s.Run(json::array({Step(3), Calculate(json(inputs))}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  auto lines = s.LogLines();
  ASSERT_EQ(r[1].status, 0) << Dump(lines);
  ASSERT_EQ(r[1].outputs.size(), 12u);
  EXPECT_EQ(r[1].outputs[0], 0.0) << FailedChecks(lines);
  EXPECT_EQ(r[1].outputs[1], static_cast<double>(c.shape.size())) << "ndim";
  for (std::size_t d = 0; d < 3; ++d) {
    EXPECT_EQ(r[1].outputs[2 + d], d < c.shape.size() ? c.shape[d] : -1.0) << "extent " << d;
  }
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r[1].outputs[5 + i], i < c.consumed ? inputs[i] : -1.0) << "element " << i;
  }
  // With a zero extent this is inputs[0], the same double the empty array points at.
  EXPECT_EQ(r[1].outputs[11], inputs[c.consumed]) << "the next input starts right after the array";
}

// The doubles taken are the product of the extents: 2 * 1 * 2 = 4 for the cube, 0 for a zero
// extent, and 1 for no extents at all. A braced list such as {3} becomes a JSON array, but {}
// would become null, so the empty case needs json::array().
INSTANTIATE_TEST_SUITE_P(
    Shapes, InputsTestShape,
    ::testing::Values(ShapeCase{"EmptyDimensionsGiveZeroDimensional", "vector", json::array(), {}, 1},
                      ShapeCase{"FractionalExtentTruncated", "vector", {2.9}, {2}, 2},
                      ShapeCase{"CapitalScalarIsAnArray", "Scalar", json::array(), {}, 1},
                      ShapeCase{"CapitalScalarWithExtent", "Scalar", {3}, {3}, 3},
                      ShapeCase{"Matrix", "matrix", {2, 3}, {2, 3}, 6},
                      ShapeCase{"ThreeDimensions", "cube", {2, 1, 2}, {2, 1, 2}, 4},
                      ShapeCase{"ZeroExtentTakesNothing", "vector", {0}, {0}, 0}),
    CaseName);

// ---------------------------------------------------------------------------------------
// No inputs: the function is called with no arguments at all.

struct NoInputsCase {
  const char* name;
  // False erases "inputs" from the config; true leaves what BaseConfig() put there, so the
  // EmptyList case depends on that being an empty list.
  bool key_present;
};

void PrintTo(const NoInputsCase& c, std::ostream* os) { *os << c.name; }

class InputsTestNone : public ::testing::TestWithParam<NoInputsCase> {};

TEST_P(InputsTestNone, FunctionCalledWithoutArguments) {
  Scenario s;
  json config = BaseConfig();
  if (!GetParam().key_present) config.erase("inputs");
  config["outputs"] = json::array({Scalar()});
  // Taking *args lets a surplus argument show up as a wrong count instead of a Python call error.
  s.WriteConfig(config).WriteScript(R"(
def calc(*args):
    return (float(len(args)),)
)");
  RunResult r = s.Run(json::array({Step(3), Calculate(json::array())}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  auto lines = s.LogLines();
  ASSERT_EQ(r[1].status, 0) << Dump(lines);
  EXPECT_EQ(r[1].outputs, std::vector<double>{0.0});
  EXPECT_TRUE(HasLine(lines, "DEBUG: Preparing 0 input argument(s) for Python.")) << Dump(lines);
  EXPECT_FALSE(HasLineContaining(lines, "  Input #")) << Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(Empty, InputsTestNone,
                         ::testing::Values(NoInputsCase{"EmptyList", true}, NoInputsCase{"MissingKey", false}),
                         CaseName);

// ---------------------------------------------------------------------------------------
// The arrays are GoldSim's own memory: what the script writes into them is what GoldSim
// finds in its input array afterwards.

TEST(InputsTest, WritesIntoInputViewsReachTheHostArray) {
  Scenario s;
  json config = BaseConfig();
  // Positions in the host array: the scalar at 0, the vector at 1 to 3, the matrix at 4 to 7, and
  // the zero-dimensional array at 8.
  config["inputs"] = json::array(
      {Scalar(), ArrayEntry("vector", {3}), ArrayEntry("matrix", {2, 2}), ArrayEntry("single", json::array())});
  config["outputs"] = json::array({Scalar()});
  // Each array is changed in place, through an element, a whole row, or z[()], which is how a
  // zero-dimensional array is assigned. A plain "v = ..." would only rebind the name and leave the
  // host's doubles alone.
  s.WriteConfig(config).WriteScript(R"(
import numpy as np

def calc(s, v, m, z):
    v[0] += 100.0
    v[2] = 30.5
    m[1, 0] = -6.25
    m[0] *= 2.0
    z[()] = 9.0
    s = 123.0   # a float is a copy; rebinding it changes nothing
    return (float(v.sum() + m.sum() + z),)
)");
  json step = Calculate(json::array({1.0, json::array({2.0, 3.0, 4.0}), json::array({5.0, 6.0, 7.0, 8.0}), 9.5}));
  step["report_inputs"] = true;
  RunResult r = s.Run(json::array({Step(3), step}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  ASSERT_EQ(r[1].status, 0) << Dump(s.LogLines());
  // v[0] is 2 + 100 = 102 and v[2] is 30.5; row 0 of the matrix doubles from 5, 6 to 10, 12; m[1,
  // 0] is position 4 + 2 = 6. The scalar at 0 keeps its 1.0.
  const std::vector<double> expected{1.0, 102.0, 3.0, 30.5, 10.0, 12.0, -6.25, 8.0, 9.0};
  EXPECT_EQ(r[1].inputs, expected);
  double sum = 0.0;
  // Starts at 1 because the script leaves the scalar out of its total. The values are multiples of
  // 0.25, so the sum, 168.25, is exact in whatever order it is added and can be compared for
  // equality.
  for (std::size_t i = 1; i < expected.size(); ++i) sum += expected[i];
  EXPECT_EQ(r[1].outputs, std::vector<double>{sum}) << "the script's arrays saw its own writes";
  EXPECT_TRUE(r[1].guard_ok);
}

// Each call sees the input array of that call, not a view kept from an earlier one.
TEST(InputsTest, EachCallViewsItsOwnInputArray) {
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({ArrayEntry("vector", {2}), Scalar()});
  config["outputs"] = json::array({ArrayEntry("vector", {3})});
  s.WriteConfig(config).WriteScript(R"(
import numpy as np

def calc(v, s):
    return (np.array([v[0], v[1], s]),)
)");
  // Both calls happen in one run with different values throughout, so a view left over from the
  // first would return 1, 2, 3 again in r[2].
  RunResult r = s.Run(json::array({Step(3), Calculate(json::array({json::array({1.0, 2.0}), 3.0})),
                                   Calculate(json::array({json::array({-4.0, 5.5}), 6.0}))}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[1].outputs, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[2].outputs, (std::vector<double>{-4.0, 5.5, 6.0}));
}

// Every message about an input names it by its "name" when the entry has one, besides its index
// and type: the kept-view warning, an input that cannot be passed, a configuration fault.
struct NamedInputCase {
  const char* name;
  json input;         // the one input entry
  std::string body;   // calc(a)'s body, indented four blanks
  json value;         // the input's value for the host
  // Also selects the expected output: 1.0 from the script on 0, the untouched fill value
  // otherwise.
  int status;
  std::string line;   // the start of the log line that names the input
};

void PrintTo(const NamedInputCase& c, std::ostream* os) { *os << c.name; }

class InputsTestNamed : public ::testing::TestWithParam<NamedInputCase> {};

TEST_P(InputsTestNamed, MessagesNameTheInput) {
  const NamedInputCase& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({c.input});
  config["outputs"] = json::array({Scalar()});
  s.WriteConfig(config).WriteScript("kept = []\n\ndef calc(a):\n" + c.body);
  json calculate = Calculate(json::array({c.value}), 1);
  // A value the script never returns, so finding it afterwards shows that a failed call wrote no
  // output.
  calculate["fill"] = -7.0;
  RunResult r = s.Run(json::array({Step(0), calculate}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  const Lines lines = s.LogLines();
  EXPECT_EQ(r[1].status, c.status) << Dump(lines);
  EXPECT_EQ(r[1].outputs, std::vector<double>{c.status == 0 ? 1.0 : -7.0});
  // Compared as a prefix, since a case may give only the start of a message, and counted so that a
  // repeated message fails too.
  EXPECT_EQ(CountPrefixed(lines, c.line), 1u) << c.line << "\n" << Dump(lines);
}

// Keeping a view only warns and the call still succeeds, whereas the other two cases return 1. The
// time series is refused for its num_time_points of -1, the scalar for having dimensions.
INSTANTIATE_TEST_SUITE_P(
    Table, InputsTestNamed,
    ::testing::Values(
        NamedInputCase{"KeptView", J(R"({"name": "levels", "type": "vector", "dimensions": [2]})"),
                       "    kept.append(a)\n    return (1.0,)\n", json::array({1.0, 2.0}), 0,
                       "WARNING: Input #0 \"levels\" ('vector') is still referenced after the call."},
        NamedInputCase{"SeriesThatCannotBePassed", J(R"({"name": "rain", "type": "timeseries"})"),
                       "    return (1.0,)\n",
                       J(R"({"timeseries": {"timestamps": [1, 2], "data": [3, 4], "num_time_points": -1}})"), 1,
                       "ERROR: Input #0 \"rain\" ('timeseries') could not be passed to Python: "},
        NamedInputCase{"ConfigurationFault", J(R"({"name": "inflow", "type": "scalar", "dimensions": [3]})"),
                       "    return (1.0,)\n", 1.0, 1,
                       kFatal + InCalculate(1, "Error: Input #0 \"inflow\" ('scalar') has \"dimensions\" [3]; a scalar "
                                               "takes one value.")}),
    CaseName);

// Whether a script kept a view of a time-series input after the call: the dictionary itself,
// one of its two arrays or a view derived from one warns (once); what the script takes out of
// the dictionary as a copy, replaces or removes, and a dictionary handed back as the output, do
// not.
struct KeptSeriesCase {
  const char* name;
  std::string body;  // calc(ts)'s body, indented four blanks; `kept` is a global list
  bool warns;
};

void PrintTo(const KeptSeriesCase& c, std::ostream* os) { *os << c.name; }

class InputsTestKeptSeries : public ::testing::TestWithParam<KeptSeriesCase> {};

TEST_P(InputsTestKeptSeries, WarnsOnlyForWhatViewsGoldSimsMemory) {
  const KeptSeriesCase& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({Entry("timeseries")});
  // Room for three points, as many as the input series has, so the HandedBack case can return its
  // input unchanged.
  config["outputs"] = json::array({J(R"({"type": "timeseries", "max_points": 3})")});
  s.WriteConfig(config).WriteScript("import numpy as np\n\nkept = []\n\ndef calc(ts):\n" + c.body);
  json series = {{"timestamps", {1.0, 2.0, 3.0}}, {"data", {4.0, 5.0, 6.0}}};
  json input = json::object();
  input["timeseries"] = series;
  json call = Calculate(json::array({input}));
  // The call is repeated with the same script state, so a script that keeps something does so
  // again, yet the warning may appear only once.
  call["repeat"] = 3;
  RunResult r = s.Run(json::array({Step(3), call}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  const Lines lines = s.LogLines();
  EXPECT_EQ(r[1].status, 0) << Dump(lines);
  // The default of -1 makes a missing "failures" entry fail the test instead of passing as zero.
  EXPECT_EQ(r[1].raw.value("failures", -1), 0) << Dump(lines);
  EXPECT_EQ(CountPrefixed(lines, "WARNING: Input #0 ('timeseries') is still referenced after the call."), c.warns ? 1u : 0u)
      << Dump(lines);
}

// Builds new arrays for the return value, so a warning in a case using it can come only from what
// the lines before it kept.
constexpr const char* kSeriesOut =
    "    return ({'timestamps': np.array([1.0, 2.0, 3.0]), 'data': np.array([4.0, 5.0, 6.0]), "
    "'time_basis': 0.0, 'data_type': 1.0},)\n";

// A slice holds a reference to the array it was cut from, so keeping ts['timestamps'][1:] keeps
// the input's array alive. np.array(...) and ts['data'] * 2.0 allocate memory of their own, and
// the time basis is a plain number. The std::string on the left is needed because two C strings
// cannot be joined with +.
INSTANTIATE_TEST_SUITE_P(
    Table, InputsTestKeptSeries,
    ::testing::Values(
        KeptSeriesCase{"Nothing", kSeriesOut, false},
        KeptSeriesCase{"TheDictionary", std::string("    kept.append(ts)\n") + kSeriesOut, true},
        KeptSeriesCase{"TheData", std::string("    kept.append(ts['data'])\n") + kSeriesOut, true},
        KeptSeriesCase{"AViewOfTheTimestamps", std::string("    kept.append(ts['timestamps'][1:])\n") + kSeriesOut, true},
        KeptSeriesCase{"ACopy", std::string("    kept.append(np.array(ts['data']))\n") + kSeriesOut, false},
        KeptSeriesCase{"TheTimeBasis", std::string("    kept.append(ts['time_basis'])\n") + kSeriesOut, false},
        KeptSeriesCase{"ReplacedAndRemoved",
                       std::string("    ts['data'] = ts['data'] * 2.0\n    del ts['timestamps']\n") + kSeriesOut, false},
        KeptSeriesCase{"HandedBack", "    return (ts,)\n", false}),
    CaseName);

}  // namespace
