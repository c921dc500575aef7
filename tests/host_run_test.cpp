// tarn-host run: a CSV header is matched against the inputs' "name"s, the summary covers
// every kind of output, and --plot draws the outputs with the configured Python's matplotlib.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Checks.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using tarn_test::BaseConfig;
using tarn_test::json;
using tarn_test::RunHost;
using tarn_test::Scenario;
using tarn_test::ToolRun;

// Two scalars and a vector of two make four columns. The vector spreads over columns 3 and 4 as
// basin[0] and basin[1].
json NamedInputs() {
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"name": "inflow", "type": "scalar", "dimensions": []},
                                     {"name": "demand", "type": "scalar", "dimensions": []},
                                     {"name": "basin", "type": "vector", "dimensions": [2]}])");
  config["outputs"] = json::parse(R"([{"name": "net", "type": "scalar", "dimensions": []}])");
  return config;
}

// For 5, 2, 0.5, 0.25 the result is 5 - 2 + 0.75 = 3.75. Swapping inflow and demand would change
// it, so the number also shows that the cells reached the right arguments.
constexpr const char* kNetScript = "def calc(inflow, demand, basin):\n    return (inflow - demand + float(basin.sum()),)\n";

struct HeaderCase {
  const char* name;
  const char* csv;
  // Otherwise a part of standard error; it need not be the whole text.
  std::string message;  // empty: the run succeeds
  const char* outputs = "";  // the outputs file then
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure, not the bytes of the struct. It has to stay in the namespace of HeaderCase.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class RunHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RunHeader, MatchesTheInputsNames) {
  const HeaderCase& c = GetParam();
  Scenario s;
  s.WriteConfig(NamedInputs());
  s.WriteScript(kNetScript);
  s.WriteFile("in.csv", c.csv);
  ToolRun run = RunHost(s, "run Tarn.so --inputs in.csv --out out.csv");
  if (c.message.empty()) {
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(tarn_test::ReadText(s.dir() / "out.csv"), c.outputs);
    // The checks below are for refused headers only.
    return;
  }
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_FALSE(s.LogExists());  // refused before the library was called
}

// The ending common to the mismatch messages that are compared in full. It has to change along
// with NamedInputs, whose columns it lists.
const std::string kOrder =
    ". The inputs take 4 columns, in this order: \"inflow\", \"demand\", \"basin[0]\", \"basin[1]\" (one more first "
    "column may label the rows)";

// The inputs take four columns, so a fifth in front is read as a label and its name replaces
// "step" in the outputs. LabelWithAColumnShort also has four columns: a count alone would accept
// it and feed the day in as inflow, so the names have to be compared. InputAsTheLabel has five,
// which makes "inflow" the label although it names an input. Free names are accepted for the
// elements of basin, but "basin[1]" in the place of "basin[0]" is refused, as it names a known
// element in the wrong place.
INSTANTIATE_TEST_SUITE_P(
    Files, RunHeader,
    ::testing::Values(
        HeaderCase{"NamesAndALabel", "day,inflow,demand,basin[0],basin[1]\n1,5,2,0.5,0.25\n", "", "day,net\n1,3.75\n"},
        // The elements of an array may carry names of the author's choosing.
        HeaderCase{"ElementsNamedFreely", "inflow,demand,capacity,area\n5,2,0.5,0.25\n", "", "step,net\n1,3.75\n"},
        HeaderCase{"LabelWithAColumnShort", "day,inflow,basin[0],basin[1]\n1,5,0.5,0.25\n",
                   "in.csv: the header does not match the inputs' \"name\"s: no column \"demand\"; column 1 is \"day\" "
                   "where \"inflow\" belongs; column 2 is \"inflow\" where \"demand\" belongs" +
                       kOrder},
        HeaderCase{"ExtraColumn", "day,inflow,demand,rain,basin[0],basin[1]\n1,5,2,9,0.5,0.25\n",
                   "in.csv: the header does not match the inputs' \"name\"s: 6 columns" + kOrder},
        HeaderCase{"Swapped", "demand,inflow,basin[0],basin[1]\n2,5,0.5,0.25\n",
                   "in.csv: the header does not match the inputs' \"name\"s: column 1 is \"demand\" where \"inflow\" "
                   "belongs; column 2 is \"inflow\" where \"demand\" belongs" +
                       kOrder},
        HeaderCase{"ElementInTheWrongPlace", "inflow,demand,basin[1],basin[0]\n5,2,0.5,0.25\n",
                   "column 3 is \"basin[1]\" where \"basin[0]\" belongs"},
        HeaderCase{"InputAsTheLabel", "inflow,demand,basin[0],basin[1],extra\n5,2,0.5,0.25,1\n",
                   "the first column \"inflow\" is an input, not a label"}),
    tarn_test::CaseName);

// A run whose outputs are a scalar, a time series and a lookup table.
void WriteMixedModel(Scenario& s) {
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"name": "x", "type": "scalar", "dimensions": []}])");
  // The input x sets the number of points in the series, so max_points must stay at or above the
  // largest x in the inputs; here 5 against 10.
  config["outputs"] = json::parse(R"([
    {"name": "level", "type": "scalar", "dimensions": []},
    {"name": "series", "type": "timeseries", "dimensions": [], "max_points": 10},
    {"name": "rating", "type": "table", "max_elements": 20}])");
  s.WriteConfig(config);
  // One input drives all three outputs. For x = 5 the level is 10, the series has times 0 to 4
  // with values 0, 5, 10, 15, 20, and the table is 2 x 3 and filled with 5.
  s.WriteScript(
      "import numpy as np\n"
      "def calc(x):\n"
      "    n = int(x)\n"
      "    series = {'timestamps': np.arange(n, dtype=float), 'data': np.arange(n) * x,\n"
      "              'time_basis': 0.0, 'data_type': 0.0}\n"
      "    table = {'table_dim': 2, 'row_labels': [1.0, 2.0], 'col_labels': [10.0, 20.0, 30.0],\n"
      "             'data': np.full((2, 3), x)}\n"
      "    return (2 * x, series, table)\n");
  // The values differ, so the series changes length from step to step, and there is no label
  // column. Tests that need labels write files of their own with the same x values.
  s.WriteFile("in.csv", "x\n2\n3\n5\n");
}

TEST(RunSummary, CoversTimeSeriesAndTableOutputs) {
  Scenario s;
  WriteMixedModel(s);
  ToolRun run = RunHost(s, "run Tarn.so --inputs in.csv --out out.json");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string out = run.out;
  EXPECT_NE(out.find("  level"), std::string::npos) << out;
  // The range 2..5 comes from the first and last rows; the last step has x = 5, so its values end
  // at 4 * 5 = 20.
  EXPECT_NE(out.find("  series time series, 2..5 points per step; last step: times 0 .. 4, values 0 .. 20\n"),
            std::string::npos)
      << out;
  // The table is filled with a single number, so its smallest and largest values are both 5.
  EXPECT_NE(out.find("  rating lookup table, 2-D; last step: 2 x 3, values 5 .. 5\n"), std::string::npos) << out;
}

// A CSV file holds the value outputs' columns and leaves out the time series and lookup tables,
// saying so; a value output after a time series is read where that step's series ends.
TEST(RunCsvOutputs, LeaveOutTimeSeriesAndTablesAndSaySo) {
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"name": "x", "type": "scalar", "dimensions": []}])");
  // The order matters: level follows a series whose length varies, and pair also has the table
  // before it. Reading either at a fixed place would give wrong numbers in some steps.
  config["outputs"] = json::parse(R"([
    {"name": "series", "type": "timeseries", "dimensions": [], "max_points": 10},
    {"name": "level", "type": "scalar", "dimensions": []},
    {"name": "rating", "type": "table", "max_elements": 20},
    {"name": "pair", "type": "vector", "dimensions": [2]}])");
  s.WriteConfig(config);
  // Only x = 3 puts a NaN in the second element of pair, so one row shows how a CSV cell spells
  // it.
  s.WriteScript(
      "import numpy as np\n"
      "def calc(x):\n"
      "    n = int(x)\n"
      "    series = {'timestamps': np.arange(n, dtype=float), 'data': np.arange(n) * x,\n"
      "              'time_basis': 0.0, 'data_type': 0.0}\n"
      "    table = {'table_dim': 1, 'row_labels': [1.0, 2.0], 'data': np.full(2, x)}\n"
      "    return (series, 2 * x, table, np.array([x, np.nan if x == 3 else -x]))\n");
  s.WriteFile("in.csv", "day,x\nmon,2\ntue,3\nwed,5\n");
  ToolRun run = RunHost(s, "run Tarn.so --inputs in.csv --out out.csv");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // For tue, x = 3 gives level 6 and the pair 3, nan. The label column keeps its name and its
  // text.
  EXPECT_EQ(tarn_test::ReadText(s.dir() / "out.csv"), "day,level,pair[0],pair[1]\nmon,4,2,-2\ntue,6,3,nan\nwed,10,5,-5\n");
  // Outputs are numbered from 0 by their place in the configuration, so rating is #2 although
  // level between them is kept. Leaving them out is a notice only: the run still exits with 0.
  EXPECT_NE(run.err.find("tarn-host run: out.csv leaves out output #0 (series), a time series, output #2 (rating), a "
                         "lookup table, which a CSV row cannot hold; write the outputs to a .json file to keep them\n"),
            std::string::npos)
      << run.err;
}

// NaN and inf reach the run as GoldSim gets them: the summary counts them per column, with the
// first step, and keeps min, mean and max to the finite values; the JSON file holds null for NaN.
TEST(RunSummary, CountsNaNAndInfPerColumn) {
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"name": "x", "type": "scalar"}])");
  config["outputs"] = json::parse(R"([{"name": "ratio", "type": "scalar"}, {"name": "pair", "type": "vector",
                                       "dimensions": [2]}])");
  s.WriteConfig(config);
  // The four rows give the ratios 1, NaN, 1/3, NaN and the pairs (1, 1), (0, 0), (3, inf), (0, 0).
  // The test on x is needed because Python raises ZeroDivisionError for 1.0 / 0.0 and the step
  // would have no NaN to report.
  s.WriteScript("import numpy as np\n"
                "def calc(x):\n"
                "    return (1.0 / x if x else float('nan'), np.array([x, np.inf if x > 2 else x]))\n");
  s.WriteFile("in.csv", "x\n1\n0\n3\n0\n");
  ToolRun run = RunHost(s, "run Tarn.so --inputs in.csv --out out.json");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Steps are counted from 1 here, so the zero in the second row is step 2.
  EXPECT_NE(run.out.find("  ratio: NaN in 2 of 4 steps, the first at step 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  pair[1]: inf in 1 of 4 steps, the first at step 3\n"), std::string::npos) << run.out;
  // A column with finite values throughout gets no such line.
  EXPECT_EQ(run.out.find("  pair[0]:"), std::string::npos) << run.out;
  // ratio over 1, 1/3: min 0.333333, max 1.
  EXPECT_NE(run.out.find("0.333333              1"), std::string::npos) << run.out;
  const json out = json::parse(tarn_test::ReadText(s.dir() / "out.json"));
  // The JSON array counts from 0, so index 1 is step 2.
  EXPECT_TRUE(out["steps"][1]["outputs"][0].is_null()) << out.dump();
  // JSON has no number for infinity, so it is written as the string "inf" and stays distinct from
  // the null of a NaN.
  EXPECT_EQ(out["steps"][2]["outputs"][1], json::parse(R"([3.0, "inf"])")) << out.dump();
}

// --progress draws the bar on standard error with the time left, estimated from the steps so
// far; the last drawing has no estimate and blanks the longer line before it.
TEST(RunProgress, ShowsTheTimeLeft) {
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"name": "x", "type": "scalar"}])");
  config["outputs"] = json::parse(R"([{"name": "y", "type": "scalar"}])");
  s.WriteConfig(config);
  // The sleep gives each step a known least duration, without which the estimate could not be
  // checked against a number.
  s.WriteScript("import time\ndef calc(x):\n    time.sleep(0.4)\n    return (x,)\n");
  s.WriteFile("in.csv", "x\n1\n2\n3\n");
  ToolRun run = RunHost(s, "run Tarn.so --inputs in.csv --progress");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The bar is 40 characters wide: a third of it is 13.3, drawn as 13 marks and 27 dashes. The
  // carriage return makes each drawing start over on the same line.
  const std::string bar = "\r  [" + std::string(13, '#') + std::string(27, '-') + "] 1/3 steps, ";
  const std::size_t first = run.err.find(bar);
  ASSERT_NE(first, std::string::npos) << run.err;
  // 0.4 s a step, two steps to go: about a second.
  const std::size_t left = run.err.find(" s left", first);
  ASSERT_NE(left, std::string::npos) << run.err;
  // The text between the bar and " s left" has to be the number alone. Text that does not start
  // with a number makes std::stoi throw, which fails the test as well.
  const int seconds = std::stoi(run.err.substr(first + bar.size(), left - first - bar.size()));
  // Two steps of at least 0.4 s leave 0.8 s or more, which must show as 1 or higher. The upper
  // bound is wide so that a slow machine does not fail the test.
  EXPECT_GE(seconds, 1) << run.err;
  EXPECT_LE(seconds, 30) << run.err;
  const std::string last = "\r  [" + std::string(40, '#') + "] 3/3 steps";
  const std::size_t end = run.err.find(last);
  ASSERT_NE(end, std::string::npos) << run.err;
  // The search starts at the last drawing, since the earlier ones do contain "left".
  EXPECT_EQ(run.err.find("left", end), std::string::npos) << run.err;
  // A carriage return does not erase what was drawn. The final text is shorter, so without these
  // blanks the end of the old estimate would remain visible.
  EXPECT_EQ(run.err.substr(end + last.size(), 6), "      ") << run.err;
}

// A PNG file starts with an eight-byte signature that has the letters PNG in its second to fourth
// bytes. A file that is absent or shorter than eight bytes leaves the stream in a failed state, so
// the result is false.
bool IsPng(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[8] = {};
  file.read(magic, 8);
  return file && std::string(magic + 1, 3) == "PNG";
}

TEST(RunPlot, DrawsTheOutputsWithMatplotlib) {
  Scenario s;
  WriteMixedModel(s);
  // There is no --out here: a plot can be the only result of a run.
  ToolRun run = RunHost(s, "run Tarn.so --inputs in.csv --plot outputs.png");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(IsPng(s.dir() / "outputs.png"));
  EXPECT_NE(run.out.find("Plot:    outputs.png\n"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(s.dir() / "outputs.plot.json"));  // its data file is gone
  EXPECT_NE(run.err.find("tarn-host run: --plot outputs.png leaves out output #2 (rating): lookup tables are not drawn\n"),
            std::string::npos)
      << run.err;
}

// With a label column, the value outputs are drawn against the labels: numbers where they all
// are numbers, else each label at its step's place.
TEST(RunPlot, DrawsAgainstTheLabelColumn) {
  Scenario s;
  WriteMixedModel(s);
  // This drawing has no label column and is the one the other two are compared with.
  ASSERT_EQ(RunHost(s, "run Tarn.so --inputs in.csv --plot steps.png").exit_code, 0);
  // All three files hold the x values 2, 3, 5, so the label axis is the only thing that can make
  // the drawings differ. These labels are all numbers; those of days.csv are not.
  s.WriteFile("years.csv", "year,x\n1990,2\n2000,3\n2010,5\n");
  ToolRun years = RunHost(s, "run Tarn.so --inputs years.csv --plot years.png");
  ASSERT_EQ(years.exit_code, 0) << years.err;
  s.WriteFile("days.csv", "day,x\nmon,2\ntue,3\nwed,5\n");
  ToolRun days = RunHost(s, "run Tarn.so --inputs days.csv --plot days.png");
  ASSERT_EQ(days.exit_code, 0) << days.err;
  for (const char* png : {"steps.png", "years.png", "days.png"}) EXPECT_TRUE(IsPng(s.dir() / png)) << png;
  // The axis differs: the drawings do.
  const std::string steps = tarn_test::ReadText(s.dir() / "steps.png");
  EXPECT_NE(tarn_test::ReadText(s.dir() / "years.png"), steps);
  EXPECT_NE(tarn_test::ReadText(s.dir() / "days.png"), steps);
}

TEST(RunPlot, WithoutMatplotlibSaysHowToInstallItBeforeTheRun) {
  Scenario s;
  WriteMixedModel(s);
  // WriteMixedModel does not return its configuration, so it is read back and only the Python home
  // is replaced.
  json config = json::parse(tarn_test::ReadText(s.dir() / "Tarn.json"));
  config["python_path"] = tarn_test::BarePythonHome(s);
  s.WriteConfig(config);
  ToolRun run = RunHost(s, "run Tarn.so --inputs in.csv --plot outputs.png");
  EXPECT_EQ(run.exit_code, 2);
  // The interpreter's own error is quoted in the message. The text is compared only up to the
  // Debian command.
  EXPECT_NE(run.err.find("--plot needs matplotlib, which the Python at '" + config["python_path"].get<std::string>() +
                         "' cannot import (ModuleNotFoundError: No module named 'matplotlib'). Install it: on Debian "
                         "apt-get install python3-matplotlib"),
            std::string::npos)
      << run.err;
  // No log means that the missing module was noticed before the library was called, so no
  // simulation is run only to lose its plot at the end.
  EXPECT_FALSE(s.LogExists());
  EXPECT_FALSE(fs::exists(s.dir() / "outputs.png"));
}

}  // namespace
