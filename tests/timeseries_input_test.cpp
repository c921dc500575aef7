// Time-series inputs: the block of eight header doubles, T time points and the values,
// handed to the script as a dictionary whose arrays view GoldSim's input memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// No series in these tests holds this value, so a tail read from the wrong offset cannot match by
// chance. It is exact in binary, which allows comparison with ==.
constexpr double kTail = 777.5;  // the scalar input that follows the series

// The script checks, and check_series(d, label) for a time-series dictionary.
const std::string kPrelude = std::string(kCheckPrelude) +
                             R"(# The properties every time-series dictionary has, whatever its shape.
def check_series(d, label):
    check(label + " is a dict", type(d) is dict)
    check(label + " keys in order", list(d.keys()) == ["time_basis", "data_type", "timestamps", "data"])
    check(label + " time_basis is a float", type(d["time_basis"]) is float)
    check(label + " data_type is a float", type(d["data_type"]) is float)
    ts, data = d["timestamps"], d["data"]
    for name, a in (("timestamps", ts), ("data", data)):
        check_view(label + " " + name, a)
    check(label + " timestamps are 1-D", ts.ndim == 1)
    check(label + " data ends in time", data.shape[-1] == ts.size)
    check(label + " data follows the time points", data.ctypes.data == ts.ctypes.data + 8 * ts.size)

)";

// Wraps the fields in the form the host expects for a series argument. Header fields may be left
// out: the first series of HeaderLoggedAtDebug shows what then appears, with ts_id 20,
// format_version -3, num_series 1, and the row and time point counts taken from the data.
json Series(const json& fields) { return json{{"timeseries", fields}}; }

// ---------------------------------------------------------------------------------------
// One series of each shape, followed by a scalar that shows where the block ended.

struct SeriesCase {
  // A case states the layout twice, as the shape Python must see and as offsets into the flat
  // block, so that the two can be checked against each other. The test's output arrays limit a
  // case to 3 dimensions, 4 time points and 12 values.
  const char* name;
  json series;                // the host's "timeseries" item
  std::vector<double> shape;  // expected shape of "data"
  // Equals 8 header doubles plus T time points plus the product of the extents in `shape`. For
  // shape {2, 3} that is 8 + 3 + 6 = 17.
  std::size_t block;          // doubles the block occupies
  const char* probe;          // a Python expression over data, or "None"
  // Counts from the start of the header, with the values in row-major order and time varying
  // fastest. In RowsOnly, data[1, 0] lies at 8 + 3 + 1 * 3 + 0 = 14. It is ignored when the probe
  // is "None".
  std::size_t probe_offset;   // the block offset the probe must read
};

void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.name; }

class TimeSeriesInputTest : public ::testing::TestWithParam<SeriesCase> {};

// The script copies what it sees into a flat result, and the test compares that with the input
// array the host reports. Expected values therefore come from the memory itself, while the case
// supplies only shape and offsets.
TEST_P(TimeSeriesInputTest, BlockBecomesDictionaryOfViews) {
  const SeriesCase& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({Entry("timeseries"), Entry("scalar")});
  // The outputs occupy 26 doubles: failures at 0, ndim at 1, shape at 2 to 4, T at 5, timestamps
  // at 6 to 9, data at 10 to 21, then time_basis, data_type, probe and tail at 22 to 25. The
  // indices used below depend on this order and these sizes.
  config["outputs"] = json::array({Entry("scalar"), Entry("scalar"), ArrayEntry("shape", {3}), Entry("scalar"),
                                   ArrayEntry("timestamps", {4}), ArrayEntry("data", {12}), Entry("scalar"),
                                   Entry("scalar"), Entry("scalar"), Entry("scalar")});
  // Outputs have fixed sizes while the cases differ, so the script fills unused places with -1.
  // The case's probe expression is spliced into the source and evaluated there; it tests indexing
  // on several axes, which the flattened copy alone would not show.
  s.WriteConfig(config).WriteScript(kPrelude + R"(
def calc(d, tail):
    begin()
    check_series(d, "series")
    check("tail is a float", type(tail) is float)
    ts, data = d["timestamps"], d["data"]
    shape = np.array(list(data.shape) + [-1] * (3 - data.ndim), dtype=float)
    times = np.full(4, -1.0)
    times[:ts.size] = ts
    flat = np.full(12, -1.0)
    flat[:data.size] = data.ravel()
    probe = )" + std::string(c.probe) + R"(
    probe = -1.0 if probe is None else float(probe)
    return (failures(), float(data.ndim), shape, float(ts.size), times, flat,
            d["time_basis"], d["data_type"], probe, tail)
)");
  json step = Calculate(json::array({Series(c.series), kTail}));
  // Makes the host return the input array with the result; without it `r[1].inputs` could not
  // serve as the reference.
  step["report_inputs"] = true;
  RunResult r = s.Run(json::array({Step(3), step}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  auto lines = s.LogLines();
  // The second number is the 26 doubles declared by the outputs above. The first is -1 for this
  // configuration, which has a time series among its inputs.
  EXPECT_EQ(r[0].outputs, (std::vector<double>{-1.0, 26.0}));
  ASSERT_EQ(r[1].status, 0) << Dump(lines);
  const std::vector<double>& in = r[1].inputs;
  // The extra double is the tail. This must stop the test on a mismatch, because the comparisons
  // below index `in` by offsets derived from `c.block`.
  ASSERT_EQ(in.size(), c.block + 1) << "the host built a block of another length than the case expects";
  ASSERT_EQ(in[c.block], kTail);
  const std::vector<double>& out = r[1].outputs;
  ASSERT_EQ(out.size(), 26u);
  // The script's own checks come first: a non-zero count means a type, key order or memory layout
  // was wrong, and FailedChecks puts the details in the failure text.
  EXPECT_EQ(out[0], 0.0) << FailedChecks(lines);

  // Time is the last axis in each shape, so T is the last extent. For {2, 0} it is 0, although
  // there are two rows.
  const std::size_t T = c.shape.back() >= 0 ? static_cast<std::size_t>(c.shape.back()) : 0;
  EXPECT_EQ(out[1], static_cast<double>(c.shape.size())) << "ndim of data";
  for (std::size_t d = 0; d < 3; ++d) {
    // A two-dimensional case such as {2, 3} must give 2, 3, -1, so a surplus dimension is noticed
    // too.
    EXPECT_EQ(out[2 + d], d < c.shape.size() ? c.shape[d] : -1.0) << "extent " << d;
  }
  EXPECT_EQ(out[5], static_cast<double>(T)) << "number of time points";
  // Time points start right after the 8 header doubles, at offset 8.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(out[6 + k], k < T ? in[8 + k] : -1.0) << "timestamp " << k;
  // What remains after header and time points are the values: 18 - 8 - 2 = 8 for RowsAndColumns.
  // With no time points the block is only the header and this is 0, so the loop expects nothing
  // but filler.
  const std::size_t values = c.block - 8 - T;
  for (std::size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(out[10 + k], k < values ? in[8 + T + k] : -1.0) << "value " << k << " (block offset " << 8 + T + k << ")";
  }
  // Header slots 2 and 3 hold time_basis and data_type, following ts_id and format_version.
  EXPECT_EQ(out[22], in[2]) << "time_basis";
  EXPECT_EQ(out[23], in[3]) << "data_type";
  // The script reports -1 for a case without a probe, since an empty array has no element to
  // index.
  EXPECT_EQ(out[24], std::string(c.probe) == "None" ? -1.0 : in[c.probe_offset]) << c.probe;
  EXPECT_EQ(out[25], kTail) << "the scalar after the series is read right after the block";
  EXPECT_TRUE(HasLine(lines, "DEBUG:   Input #0: Type='timeseries'")) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, "DEBUG:   Input #1: Type='scalar'"));
}

// Taking rows as vectors of double lets the cases use integer literals while the JSON receives
// floating-point numbers. Rows may be empty, and their lengths are not compared.
json Rows(std::initializer_list<std::vector<double>> rows) {
  json out = json::array();
  for (const auto& row : rows) out.push_back(row);
  return out;
}

// Data is (T), (rows, T), (columns, T) or (rows, columns, T), a count of zero or less leaving its
// axis out. Thus num_rows -1 with num_cols 3 and two time points gives (3, 2). Fractions are cut
// off: 2.9 rows and 3.7 time points mean 2 and 3. With rows but no time points the row axis stays,
// giving (2, 0). The last case puts odd values in the fields that must not affect the shape.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TimeSeriesInputTest,
    ::testing::Values(
        SeriesCase{"ScalarSeries",
                   {{"timestamps", {1.0, 2.0, 3.0}}, {"data", {10.5, 20.5, 30.5}}, {"time_basis", 1.0},
                    {"data_type", 2.0}},
                   {3},
                   14,
                   "data[2]",
                   13},
        SeriesCase{"RowsOnly",
                   {{"timestamps", {0.5, 1.5, 2.5}},
                    {"data", Rows({{1, 2, 3}, {4, 5, 6}})},
                    {"time_basis", 0.0},
                    {"data_type", 4.0}},
                   {2, 3},
                   17,
                   "data[1, 0]",
                   14},
        SeriesCase{"RowsAndColumns",
                   {{"timestamps", {0.0, 1.0}},
                    {"data", json::array({Rows({{1, 2}, {3, 4}}), Rows({{5, 6}, {7, 8}})})},
                    {"time_basis", 1.0},
                    {"data_type", 1.0}},
                   {2, 2, 2},
                   18,
                   "data[1, 0, 1]",
                   15},
        SeriesCase{"ColumnsOnly",
                   {{"timestamps", {1.0, 2.0}},
                    {"data", Rows({{1, 2}, {3, 4}, {5, 6}, {7, 8}})},
                    {"num_rows", 0},
                    {"num_cols", 4}},
                   {4, 2},
                   18,
                   "data[3, 1]",
                   17},
        SeriesCase{"NegativeRowsMeanAbsent",
                   {{"timestamps", {1.0, 2.0, 3.0}}, {"data", {7.0, 8.0, 9.0}}, {"num_rows", -2}},
                   {3},
                   14,
                   "data[0]",
                   11},
        SeriesCase{"NegativeColumnsMeanAbsent",
                   {{"timestamps", {1.0, 2.0, 3.0}}, {"data", Rows({{1, 2, 3}, {4, 5, 6}})}, {"num_cols", -5}},
                   {2, 3},
                   17,
                   "data[1, 2]",
                   16},
        SeriesCase{"NegativeRowsWithColumns",
                   {{"timestamps", {1.0, 2.0}}, {"data", Rows({{1, 2}, {3, 4}, {5, 6}})}, {"num_rows", -1},
                    {"num_cols", 3}},
                   {3, 2},
                   16,
                   "data[2, 0]",
                   14},
        SeriesCase{"FractionalCountsTruncated",
                   {{"timestamps", {1.0, 2.0, 3.0}}, {"data", Rows({{1, 2, 3}, {4, 5, 6}})}, {"num_rows", 2.9},
                    {"num_time_points", 3.7}},
                   {2, 3},
                   17,
                   "data[1, 1]",
                   15},
        SeriesCase{"NoTimePoints", {{"timestamps", json::array()}, {"data", json::array()}}, {0}, 8, "None", 0},
        SeriesCase{"NoTimePointsWithRows",
                   {{"timestamps", json::array()}, {"data", json::array({json::array(), json::array()})}},
                   {2, 0},
                   8,
                   "None",
                   0},
        SeriesCase{"HeaderFieldsOnlyLogged",
                   {{"timestamps", {5.0, 6.0}},
                    {"data", {-1.0, -2.0}},
                    {"ts_id", 7.5},
                    {"format_version", 99.0},
                    {"num_series", -4.0},
                    {"time_basis", 3.25},
                    {"data_type", -1.0}},
                   {2},
                   12,
                   "data[1]",
                   11}),
    CaseName);

// ---------------------------------------------------------------------------------------

// Two series back to back, then a scalar: each block starts where the previous one ended.
TEST(TimeSeriesInputTestSequence, TwoSeriesThenScalar) {
  // Checks how the position advances across variable-length blocks. The first series takes 8 + 2 +
  // 4 = 14 doubles, so the second header must start at offset 14; a miscount would shift both the
  // second series and the scalar.
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({Entry("timeseries"), Entry("timeseries"), Entry("scalar")});
  config["outputs"] = json::array({Entry("scalar"), ArrayEntry("first", {4}), ArrayEntry("times", {3}),
                                   ArrayEntry("second", {3}), Entry("scalar"), Entry("scalar")});
  // The gap is measured in addresses, from the end of the first data to the second series'
  // timestamps, and divided by 8 bytes to give doubles. Only the second header lies between, so
  // 8.0 is expected.
  s.WriteConfig(config).WriteScript(kPrelude + R"(
def calc(a, b, x):
    begin()
    check_series(a, "first")
    check_series(b, "second")
    check("first shape", a["data"].shape == (2, 2))
    check("second shape", b["data"].shape == (3,))
    # The second header lies right after the first block's last value.
    gap = (b["timestamps"].ctypes.data - (a["data"].ctypes.data + a["data"].nbytes)) / 8.0
    return (failures(), a["data"].ravel(), b["timestamps"], b["data"], x, gap)
)");
  // The values name their row and column, 11 to 22, so a swapped axis would appear as 11, 21, 12,
  // 22.
  json first = Series({{"timestamps", {1.0, 2.0}}, {"data", json::array({{11.0, 12.0}, {21.0, 22.0}})}});
  json second = Series({{"timestamps", {0.5, 0.75, 1.0}}, {"data", {-1.0, -2.0, -3.0}}, {"time_basis", 2.0}});
  RunResult r = s.Run(json::array({Step(3), Calculate(json::array({first, second, 42.0}))}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  auto lines = s.LogLines();
  ASSERT_EQ(r[1].status, 0) << Dump(lines);
  EXPECT_EQ(r[1].outputs[0], 0.0) << FailedChecks(lines);
  // 13 doubles in output order: failures, the first series' four values, the second's time points
  // and values, the scalar, and the gap.
  const std::vector<double> expected{0.0, 11, 12, 21, 22, 0.5, 0.75, 1.0, -1, -2, -3, 42.0, 8.0};
  EXPECT_EQ(r[1].outputs, expected);
}

// The arrays are GoldSim's memory: writes into them change GoldSim's input array.
TEST(TimeSeriesInputTestSequence, WritesIntoArraysReachTheInputArray) {
  // Changes single elements, a whole row and a time point, then examines the input array after the
  // call. If the arrays were copies, the reported inputs would keep their old values.
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({Entry("timeseries")});
  config["outputs"] = json::array({Entry("scalar")});
  s.WriteConfig(config).WriteScript(R"(
def calc(d):
    d["data"][1, 2] = -42.0
    d["data"][0] *= 10.0
    d["timestamps"][0] = 0.25
    d["time_basis"] = 99.0   # a float in the dictionary, not a view
    return (float(d["data"].sum()),)
)");
  json step = Calculate(json::array(
      {Series({{"timestamps", {1.0, 2.0, 3.0}}, {"data", json::array({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}})},
               {"time_basis", 1.0}, {"data_type", 3.0}})}));
  // The inputs are reported as they stand after the call, which is what makes the script's writes
  // visible.
  step["report_inputs"] = true;
  RunResult r = s.Run(json::array({Step(3), step}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  ASSERT_EQ(r[1].status, 0) << Dump(s.LogLines());
  // Eight header doubles, three time points, then two rows of three. data[1, 2] is at 8 + 3 + 5 =
  // 16, the last place, and holds -42; row 0 is multiplied by 10; the first time point is 0.25.
  // Slot 2 is still 1, because replacing time_basis only changes the dictionary.
  const std::vector<double> expected{20, -3, 1, 3, 2, 0, 1, 3, 0.25, 2, 3, 10, 20, 30, 4, 5, -42};
  EXPECT_EQ(r[1].inputs, expected);
  // The sum is 27, calculated by the script after its writes, so it shows that the script sees the
  // same changed memory.
  EXPECT_EQ(r[1].outputs, std::vector<double>{10 + 20 + 30 + 4 + 5 - 42});
}

// The header is logged field by field: the first four like "%f", the counts as integers.
TEST(TimeSeriesInputTestSequence, HeaderLoggedAtDebug) {
  // Uses two series with differing headers: one mostly left to the host's defaults, one with each
  // field set. The model has no outputs, so the script returns an empty tuple and the call passes
  // an output count of 0.
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({Entry("timeseries"), Entry("timeseries")});
  config["outputs"] = json::array();
  s.WriteConfig(config).WriteScript("def calc(a, b):\n    return ()\n");
  json first = Series({{"timestamps", {1.0, 2.0, 3.0}},
                       {"data", json::array({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}})},
                       {"time_basis", 1.0},
                       {"data_type", 2.5}});
  // These values exercise the formatting. 1e6 must appear as 1000000.000000 and not in exponent
  // form, 0.9 and 7.9 are cut to 0 and 7, and -3 rows is logged as it was given although the shape
  // treats it as absent.
  json second = Series({{"timestamps", {1.0}},
                        {"data", {9.0}},
                        {"ts_id", 1234.5678},
                        {"format_version", -0.125},
                        {"time_basis", -7.0},
                        {"data_type", 1e6},
                        {"num_rows", -3},
                        {"num_cols", 0.9},
                        {"num_series", 7.9},
                        {"num_time_points", 1}});
  RunResult r = s.Run(json::array({Step(3), Calculate(json::array({first, second}), 0)}));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u);
  auto lines = s.LogLines();
  ASSERT_EQ(r[1].status, 0) << Dump(lines);

  const std::string banner = "--- TimeSeriesManager: Marshalling GoldSim Time Series to Python ---";
  // Nine lines per series: the eight header fields in their memory order, then the success line.
  // Reordering the log statements breaks this test even when the values are right.
  const std::vector<std::vector<std::string>> expected{
      {"DEBUG:   TS Metadata: ts_id = 20.000000", "DEBUG:   TS Metadata: format_version = -3.000000",
       "DEBUG:   TS Metadata: time_basis = 1.000000", "DEBUG:   TS Metadata: data_type = 2.500000",
       "DEBUG:   TS Metadata: num_rows = 2", "DEBUG:   TS Metadata: num_cols = 0",
       "DEBUG:   TS Metadata: num_series = 1", "DEBUG:   TS Metadata: num_time_points = 3",
       "DEBUG:   TS Marshalling: Successfully created Python dictionary."},
      {"DEBUG:   TS Metadata: ts_id = 1234.567800", "DEBUG:   TS Metadata: format_version = -0.125000",
       "DEBUG:   TS Metadata: time_basis = -7.000000", "DEBUG:   TS Metadata: data_type = 1000000.000000",
       "DEBUG:   TS Metadata: num_rows = -3", "DEBUG:   TS Metadata: num_cols = 0",
       "DEBUG:   TS Metadata: num_series = 7", "DEBUG:   TS Metadata: num_time_points = 1",
       "DEBUG:   TS Marshalling: Successfully created Python dictionary."}};
  // Each banner is followed by exactly its series' lines, in order.
  std::size_t series = 0;
  // Finds each banner by comparing the whole line, then requires the nine lines directly behind
  // it. Anything logged in between shifts the comparison and fails.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != banner) continue;
    // Stops before a third banner would index beyond `expected`; the check after the loop covers
    // the opposite case of too few banners.
    ASSERT_LT(series, expected.size()) << Dump(lines);
    for (std::size_t k = 0; k < expected[series].size(); ++k) {
      // Guards the read of `lines` when the log ends in the middle of a series.
      ASSERT_LT(i + 1 + k, lines.size()) << Dump(lines);
      EXPECT_EQ(lines[i + 1 + k], expected[series][k]);
    }
    ++series;
  }
  EXPECT_EQ(series, 2u) << "one banner per series, without a level prefix\n" << Dump(lines);
}

// ---------------------------------------------------------------------------------------
// A header whose counts cannot describe a block: the call fails before the script runs, and
// the next call with a sound header works.

struct BadHeaderCase {
  const char* name;
  // Keys here replace or join those of a sound series with two time points, so each case needs
  // only the fields it spoils.
  json overrides;     // header fields replacing what the data implies
  const char* field;  // the field the error names, or "" when the message names none
};

void PrintTo(const BadHeaderCase& c, std::ostream* os) { *os << c.name; }

class TimeSeriesInputTestBadHeader : public ::testing::TestWithParam<BadHeaderCase> {};

// Makes a failing call and then a good one in the same host run. This shows that the error is
// reported, that the output array is left alone, and that nothing from the failed attempt disturbs
// the next calculation.
TEST_P(TimeSeriesInputTestBadHeader, FailsWithoutCallingTheScript) {
  const BadHeaderCase& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::array({Entry("scalar"), Entry("timeseries")});
  config["outputs"] = json::array({Entry("scalar")});
  // The log line is how the test learns whether the function was entered, since a failed call
  // gives no result to inspect.
  s.WriteConfig(config).WriteScript(R"(
import tarn

def calc(x, d):
    tarn.log("calc was called")
    return (x + float(d["data"].sum()),)
)");
  json bad = {{"timestamps", {1.0, 2.0}}, {"data", {3.0, 4.0}}};
  // The data arrays are not altered, so the header's counts contradict them and the conversion has
  // to decide from the header alone.
  for (const auto& [key, value] : c.overrides.items()) bad[key] = value;
  // Passes three output doubles, filled with -7 beforehand, though the configuration declares only
  // one. All three must still be -7 afterwards, which proves that the failure wrote no partial
  // result.
  json failing = Calculate(json::array({1.0, Series(bad)}), 3);
  failing["fill"] = -7.0;
  json good = Calculate(json::array({1.0, Series({{"timestamps", {1.0, 2.0}}, {"data", {3.0, 4.0}}})}), 1);
  RunResult r = s.Run(json::array({Step(3), failing, good}));
  // A rejected header fails the call and not the process: the host must still exit normally with
  // three calls recorded.
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 3u);
  auto lines = s.LogLines();
  EXPECT_EQ(r[1].status, 1) << Dump(lines);
  EXPECT_EQ(r[1].outputs, std::vector<double>(3, -7.0));
  EXPECT_TRUE(r[1].guard_ok);
  EXPECT_TRUE(HasLine(lines, "ERROR: Error: Failed to marshal inputs for Python.")) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, kFatal + InCalculate(1, "Error: Failed to marshal inputs for Python.")));
  const std::string prefix = "ERROR: Input #1 ('timeseries') could not be passed to Python: ";
  std::string named;
  for (const std::string& line : lines) {
    // rfind with position 0 can match only at the start of the line, so it acts as a prefix test.
    // Should several lines match, the last one is kept.
    if (line.rfind(prefix, 0) == 0) named = line;
  }
  ASSERT_FALSE(named.empty()) << "no line starting with: " << prefix << "\n" << Dump(lines);
  // A line equal to the prefix would carry no explanation, so something must follow it.
  EXPECT_GT(named.size(), prefix.size()) << "the line gives a reason";
  // An empty `field` has the terminating zero as its first character, which skips the search for a
  // name.
  if (*c.field) {
    EXPECT_NE(named.find(c.field), std::string::npos) << named;
  }
  // Exactly one entry is required, not just at most one: the good call proves that the log line
  // works, so its absence from the failing call means something.
  EXPECT_EQ(CountLines(lines, "INFO: calc was called"), 1u) << "only the good call reaches the script\n"
                                                             << Dump(lines);
  EXPECT_EQ(r[2].status, 0) << Dump(lines);
  // The script adds x to the sum of the data: 1 + 3 + 4 = 8.
  EXPECT_EQ(r[2].outputs, std::vector<double>{8.0});
}

// JSON has no number for NaN or infinity, so those counts are given as strings. 1e12 and 3e9
// exceed 2147483647, the largest 32-bit signed integer. In the last case each count just fits, but
// their product, about 1e28, is far beyond 64 bits, so no single field is to blame and none is
// expected in the message. The cases that spoil rows or columns set num_time_points to 2, keeping
// that count sound.
INSTANTIATE_TEST_SUITE_P(
    Headers, TimeSeriesInputTestBadHeader,
    ::testing::Values(BadHeaderCase{"NegativeTimePoints", {{"num_time_points", -1}}, "num_time_points"},
                      BadHeaderCase{"NaNTimePoints", {{"num_time_points", "nan"}}, "num_time_points"},
                      BadHeaderCase{"InfiniteTimePoints", {{"num_time_points", "inf"}}, "num_time_points"},
                      BadHeaderCase{"HugeTimePoints", {{"num_time_points", 1e12}}, "num_time_points"},
                      BadHeaderCase{"NaNRows", {{"num_rows", "nan"}, {"num_time_points", 2}}, "num_rows"},
                      BadHeaderCase{"HugeColumns", {{"num_cols", 3e9}, {"num_time_points", 2}}, "num_cols"},
                      BadHeaderCase{"CountsBeyondAddressing",
                                    {{"num_rows", 2147483647.0},
                                     {"num_cols", 2147483647.0},
                                     {"num_time_points", 2147483647.0}},
                                    ""}),
    CaseName);

}  // namespace
