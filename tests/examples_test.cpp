// The examples in examples/ run through the host as a user runs them (tarn-host run), and
// their outputs are checked against values computed here independently of the scripts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using tarn_test::CopyExample;
using tarn_test::json;
using tarn_test::ReadText;
using tarn_test::RunHost;
using tarn_test::Scenario;
using tarn_test::ShellQuote;
using tarn_test::RunPython;
using tarn_test::ToolRun;

const fs::path kExamples = tarn_test::ExamplesDir();

// Cuts at every comma and knows nothing of quoting. An empty cell in the middle is kept as an
// empty string, but getline yields nothing after a final comma, so "a,b," gives two cells and an
// empty line gives none.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
  return cells;
}

struct Csv {
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;  // every cell as a number
};

// Takes the first line as the header and each later non-blank line as a row of numbers. std::stod
// throws on an empty or non-numeric cell, which fails the test that called this. Rows are not
// checked against the header's width, so callers that index cells rely on the file having the
// columns.
Csv ReadCsv(const fs::path& path) {
  Csv csv;
  std::stringstream text(ReadText(path));
  std::string line;
  std::getline(text, line);
  csv.header = Split(line);
  while (std::getline(text, line)) {
    if (line.empty()) continue;
    std::vector<double> row;
    for (const std::string& cell : Split(line)) row.push_back(std::stod(cell));
    csv.rows.push_back(row);
  }
  return csv;
}

// The tolerance is relative for large values and absolute below a magnitude of 1: an expected
// 20000 allows 2e-5, while 0.5 or 0 allows 1e-9. Without the floor of 1, an expected 0 would
// demand an exact match. The failure is non-fatal, so a loop goes on and reports each value that
// is off.
void ExpectNear(double expected, double actual, const std::string& what) {
  EXPECT_NEAR(expected, actual, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
}

// ---------------------------------------------------------------------------------------------
// Reservoir: a year of daily steps, state kept in the script.

struct Day {
  // Volumes for one step, with storage taken at the end of the day. Evaporation and supply are the
  // amounts really taken after their limits, so supply and shortfall add up to the day's demand.
  double storage, supply, spill, evaporation, shortfall;
};

// The water balance of the example, written out once more: evaporation over the lake's area
// (which shrinks as volume^(2/3)), then inflow, supply up to the demand, spill above capacity.
std::vector<Day> WaterBalance(const Csv& inputs) {
  std::vector<Day> days;
  // Only the first row's starting storage is used; from then on the storage computed for one day
  // feeds the next. The at() calls throw on a file without rows instead of reading past the end.
  double storage = inputs.rows.at(0).at(5);
  for (const auto& row : inputs.rows) {
    const double inflow = row[1], demand = row[2], evaporation = row[3];
    const double capacity = row[4], full_area = row[6];
    Day d{};
    // Uses the storage left by the day before, not today's inflow. At 19000 of 20000 the ratio is
    // 0.95, and 0.95^(2/3) is about 0.966, so a full area of 9.5 shrinks to about 9.18. The outer
    // min keeps the loss from exceeding what the lake holds, so storage cannot go below zero here.
    d.evaporation = std::min(evaporation * full_area * std::pow(storage / capacity, 2.0 / 3.0), storage);
    double available = storage + inflow - d.evaporation;
    // Demand is met before spill is worked out, and the order changes the result. With 20100
    // available, a demand of 150 and a capacity of 20000, supply leaves 19950 and nothing spills;
    // spilling first would lose 100 and end the day at 19850.
    d.supply = std::min(demand, available);
    available -= d.supply;
    d.spill = std::max(available - capacity, 0.0);
    // Sets both the day's result and the running storage that the next pass of the loop starts
    // from.
    storage = d.storage = available - d.spill;
    d.shortfall = demand - d.supply;
    days.push_back(d);
  }
  return days;
}

TEST(ReservoirExample, YearOfDailyStepsMatchesAnIndependentWaterBalance) {
  Scenario s;
  CopyExample(s, "reservoir");
  // The stand-in module beside the script must not shadow the library's own tarn module.
  s.WriteFile("tarn.py", ReadText(fs::path(TARN_SOURCE_DIR) / "scripting" / "tarn.py"));
  ToolRun run = RunHost(s, "run Tarn.so --inputs inputs.csv --out outputs.csv");
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("Ran 365 steps"), std::string::npos) << run.out;
  // One version string, with the number GoldSim receives beside it.
  EXPECT_NE(run.out.find(", Tarn 1.8.8, 1.88 to GoldSim) in "), std::string::npos) << run.out;
  // rfind with position 0 can match only at the start of the text, so this checks that the output
  // begins with the version line and allows more lines after it.
  EXPECT_EQ(RunHost(s, "--version").out.rfind("Tarn 1.8.8 (the library built beside this tarn-host), reported to GoldSim as 1.88\n", 0), 0u);
  EXPECT_EQ(run.err, "");  // no progress bar: standard error is not a terminal

  const Csv inputs = ReadCsv(s.dir() / "inputs.csv");
  const Csv outputs = ReadCsv(s.dir() / "outputs.csv");
  // These fatal size checks come before the loop, which indexes both tables up to 365 without
  // bounds checks.
  ASSERT_EQ(inputs.rows.size(), 365u);
  ASSERT_EQ(outputs.rows.size(), 365u);
  EXPECT_EQ(outputs.header,
            (std::vector<std::string>{"day", "storage", "supply", "spill", "evaporation_loss", "shortfall"}));

  const std::vector<Day> expected = WaterBalance(inputs);
  int spill_days = 0, short_days = 0, first_short_day = 0;
  // The conservation check compares each day with the one before, so day 1 needs the starting
  // storage from the inputs as its predecessor.
  double previous = inputs.rows[0][5];
  for (std::size_t t = 0; t < 365; ++t) {
    const auto& in = inputs.rows[t];
    const auto& out = outputs.rows[t];
    const std::string day = "day " + std::to_string(t + 1);
    ASSERT_EQ(out.size(), 6u) << day;
    EXPECT_EQ(out[0], in[0]) << day;  // the label column is carried over
    ExpectNear(expected[t].storage, out[1], day + " storage");
    ExpectNear(expected[t].supply, out[2], day + " supply");
    ExpectNear(expected[t].spill, out[3], day + " spill");
    ExpectNear(expected[t].evaporation, out[4], day + " evaporation");
    ExpectNear(expected[t].shortfall, out[5], day + " shortfall");
    // Whatever the formulas, water is conserved and bounded.
    EXPECT_NEAR(out[1] - previous, in[1] - out[4] - out[2] - out[3], 1e-6) << day;
    // Supply and shortfall must split the demand exactly, whichever branch the day took.
    EXPECT_NEAR(out[2] + out[5], in[2], 1e-9) << day;
    EXPECT_GE(out[1], 0.0) << day;
    EXPECT_LE(out[1], in[4]) << day;
    previous = out[1];
    spill_days += out[3] > 0;
    // The counter goes up only on short days, because && skips the right side otherwise, and the
    // post-increment is 0 only the first time. So the day is recorded once, counted from 1 as in
    // the script's log message.
    if (out[5] > 0 && short_days++ == 0) first_short_day = static_cast<int>(t + 1);
  }
  // The year exercises every branch of the balance.
  EXPECT_GT(spill_days, 0);
  EXPECT_GT(short_days, 0);

  auto lines = s.LogLines();
  EXPECT_TRUE(tarn_test::HasLine(lines, "INFO: Reservoir: capacity 20000 ML, starting at 19000 ML, 9.5 km2 when full"));
  EXPECT_TRUE(tarn_test::HasLineContaining(lines, "WARNING: Day " + std::to_string(first_short_day) +
                                                      ": demand not met, short by "));
  // One completion line per daily step shows that each day went through its own calculation.
  EXPECT_EQ(tarn_test::CountLines(lines, "INFO: --- Calculation Cycle Complete ---"), 365u);
}

TEST(ReservoirExample, NegativeInflowStopsTheRunWithTheScriptsMessage) {
  Scenario s;
  CopyExample(s, "reservoir");
  std::string text = ReadText(s.dir() / "inputs.csv");
  // The leading newline ties the search to the start of a row, so the label 12 is found but not
  // the end of 112.
  const auto row = text.find("\n12,");
  ASSERT_NE(row, std::string::npos);
  // Skips the four characters of the match, the newline, the two digits and the comma, to reach
  // the first character of the inflow cell. The replacement then runs up to the next comma:
  // "\n12,40.5,150" would become "\n12,-3.5,150", with the other columns untouched.
  const auto cell = row + 4;
  text.replace(cell, text.find(',', cell) - cell, "-3.5");
  s.WriteFile("inputs.csv", text);

  ToolRun run = RunHost(s, "run Tarn.so --inputs inputs.csv --out outputs.csv");
  EXPECT_EQ(run.exit_code, 1);
  const std::string message = "Day 12: inflow must not be negative, got -3.5 ML/day";
  // Standard error must name the failing step and its label, and then repeat the script's own
  // error, indented by two spaces, so that a user sees the cause without opening the log.
  EXPECT_NE(run.err.find("step 12 of 365 (day 12): Calculate returned status 1"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("  ERROR: " + message + "\n"), std::string::npos) << run.err;
  // The twelfth day is the run's twelfth Calculate.
  EXPECT_NE(run.err.find("  ERROR: Fatal error to report to GoldSim: Calculate #12: Tarn Error: " + message),
            std::string::npos)
      << run.err;
  // The days before the failure are kept, and the run was cleaned up.
  EXPECT_EQ(ReadCsv(s.dir() / "outputs.csv").rows.size(), 11u);
  auto lines = s.LogLines();
  EXPECT_TRUE(tarn_test::HasLine(lines, "ERROR: " + message));
  EXPECT_TRUE(tarn_test::HasLine(lines, "INFO: Released the Python script; the interpreter keeps running for the next run."));
}

// ---------------------------------------------------------------------------------------------
// Moving average: a time series in, a time series and a scalar out.

TEST(MovingAverageExample, SmoothedSeriesMatchesATrailingAverage) {
  Scenario s;
  CopyExample(s, "moving_average");
  ToolRun run = RunHost(s, "run Tarn.so --inputs inputs.json --out outputs.json");
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;

  const json inputs = json::parse(ReadText(s.dir() / "inputs.json"));
  const json outputs = json::parse(ReadText(s.dir() / "outputs.json"));
  // Both documents are walked by the same step index, so their lengths must agree before any
  // element is read.
  ASSERT_EQ(outputs["steps"].size(), inputs.size());
  for (std::size_t step = 0; step < inputs.size(); ++step) {
    const json& series = inputs[step][0]["timeseries"];
    const auto data = series["data"].get<std::vector<double>>();
    // The window width arrives as a JSON number and is read as a double, then cut to a whole count
    // of points for the index arithmetic below.
    const auto width = static_cast<std::size_t>(inputs[step][1].get<double>());
    const json& result = outputs["steps"][step]["outputs"];
    const std::string where = "step " + std::to_string(step + 1);
    ASSERT_EQ(result.size(), 2u) << where;
    const json& smoothed = result[0];
    EXPECT_EQ(smoothed["timestamps"], series["timestamps"]) << where;
    EXPECT_EQ(smoothed["time_basis"].get<double>(), series["time_basis"].get<double>()) << where;
    EXPECT_EQ(smoothed["data_type"].get<double>(), series["data_type"].get<double>()) << where;
    const auto got = smoothed["data"].get<std::vector<double>>();  // a series of scalars: one level
    ASSERT_EQ(got.size(), data.size()) << where;
    // Starting below every finite value lets a series of only negative averages still give the
    // right peak; starting at 0 would not.
    double peak = -INFINITY;
    for (std::size_t k = 0; k < data.size(); ++k) {
      // The window is shorter at the start of the series. With a width of 7, point 2 averages
      // points 0 to 2, and point 9 averages points 3 to 9. Comparing k + 1 with the width first
      // matters because the subtraction is unsigned and would wrap round to a huge index.
      const std::size_t first = k + 1 >= width ? k + 1 - width : 0;
      // Each window is summed afresh, so no rounding error carries over from one point to the next
      // as it would in a running sum.
      double sum = 0.0;
      for (std::size_t j = first; j <= k; ++j) sum += data[j];
      const double average = sum / static_cast<double>(k + 1 - first);
      ExpectNear(average, got[k], where + " point " + std::to_string(k));
      peak = std::max(peak, average);
    }
    ExpectNear(peak, result[1].get<double>(), where + " peak");
  }
  EXPECT_TRUE(tarn_test::HasLineContaining(s.LogLines(), "INFO: Smoothed 120 points over a window of 7; peak "));
}

// ---------------------------------------------------------------------------------------------
// Lookup tables of one, two and three dimensions.

struct TableInputs {
  // The order matters: the tests fill this by position from columns 1 to 6 of inputs.csv, so
  // moving a field would silently swap inputs.
  double width, coefficient, pan, bed, full_level, full_storage;
};

// The axis points of the tables. The loops below use their lengths as literal bounds (6 heads, 4
// openings, 3 temperatures, 3 winds), and the raw output offsets follow from them too, so a change
// here must be made there as well.
constexpr double kHeads[] = {0.0, 0.25, 0.5, 1.0, 1.5, 2.0};
constexpr double kOpenings[] = {0.25, 0.5, 0.75, 1.0};
constexpr double kTemperatures[] = {5.0, 15.0, 25.0};
constexpr double kWinds[] = {0.0, 2.0, 4.0};

// Months count from 1. The seasonal factor is highest in month 1, at 1.5, and lowest in month 7,
// at 0.5. For month 1, temperature 15 and wind 2 the result is pan * 1.5 * 0.9 * 1.5, which is
// 2.025 times pan.
double Evaporation(const TableInputs& in, int month, double temperature, double wind) {
  const double season = 1.0 + 0.5 * std::cos(2.0 * M_PI * (month - 1.0) / 12.0);
  return in.pan * season * (0.3 + 0.04 * temperature) * (1.0 + 0.25 * wind);
}

// A fatal assertion in here leaves only this function, not the test that called it, so the
// remaining steps are still checked. The sizes are asserted first because indexing a const json
// array past its end is undefined.
void ExpectTables(const TableInputs& in, const json& tables, const std::string& where) {
  ASSERT_EQ(tables.size(), 3u) << where;
  const json& level = tables[0];
  EXPECT_EQ(level["table_dim"], 1) << where;
  ASSERT_EQ(level["row_labels"].size(), 11u) << where;
  ASSERT_EQ(level["data"].size(), 11u) << where;
  for (int i = 0; i <= 10; ++i) {
    // Eleven evenly spaced levels from the bed to full, both ends included. With a bed at 100 and
    // full at 120, i = 5 gives level 110, where the relative depth of 0.5 makes the storage
    // 0.5^2.5, about 0.177 of the full storage.
    const double h = in.bed + (in.full_level - in.bed) * i / 10.0;
    ExpectNear(h, level["row_labels"][i].get<double>(), where + " level label");
    ExpectNear(in.full_storage * std::pow((h - in.bed) / (in.full_level - in.bed), 2.5),
               level["data"][i].get<double>(), where + " storage at level " + std::to_string(i));
  }
  const json& rating = tables[1];
  EXPECT_EQ(rating["table_dim"], 2) << where;
  EXPECT_EQ(rating["row_labels"].get<std::vector<double>>(), std::vector<double>(std::begin(kHeads), std::end(kHeads)));
  EXPECT_EQ(rating["col_labels"].get<std::vector<double>>(),
            std::vector<double>(std::begin(kOpenings), std::end(kOpenings)));
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 4; ++c) {
      ExpectNear(in.coefficient * in.width * std::pow(kHeads[r], 1.5) * kOpenings[c],
                 rating["data"][r][c].get<double>(), where + " rating");
    }
  }
  const json& evaporation = tables[2];
  EXPECT_EQ(evaporation["table_dim"], 3) << where;
  ASSERT_EQ(evaporation["row_labels"].size(), 12u);
  EXPECT_EQ(evaporation["layer_labels"].get<std::vector<double>>(), std::vector<double>(std::begin(kWinds), std::end(kWinds)));
  // In the JSON form the cells nest as month, temperature, wind. The month runs from 1 for the
  // formula and is shifted to a zero-based row for the lookup.
  for (int m = 1; m <= 12; ++m) {
    for (int c = 0; c < 3; ++c) {
      for (int l = 0; l < 3; ++l) {
        ExpectNear(Evaporation(in, m, kTemperatures[c], kWinds[l]), evaporation["data"][m - 1][c][l].get<double>(),
                   where + " evaporation");
      }
    }
  }
}

TEST(LookupTablesExample, TablesMatchTheirFormulasInGoldSimsLayout) {
  Scenario s;
  CopyExample(s, "lookup_tables");
  ToolRun run = RunHost(s, "run Tarn.so --inputs inputs.csv --out outputs.json");
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;

  const Csv inputs = ReadCsv(s.dir() / "inputs.csv");
  const json outputs = json::parse(ReadText(s.dir() / "outputs.json"));
  ASSERT_EQ(outputs["steps"].size(), inputs.rows.size());
  for (std::size_t step = 0; step < inputs.rows.size(); ++step) {
    const auto& row = inputs.rows[step];
    ExpectTables({row[1], row[2], row[3], row[4], row[5], row[6]}, outputs["steps"][step]["outputs"],
                 "step " + std::to_string(step + 1));
  }

  // The same first step through the call sequence, read straight from GoldSim's output array:
  // the 3-D table arrives as one row-major month x temperature table per wind speed.
  const auto& row = inputs.rows[0];
  // Calculate is the third call, hence raw[2] below. The last three inputs go in as one nested
  // array, while the CSV file holds them in separate columns.
  tarn_test::RunResult raw = s.Run(json::array({tarn_test::Step(3), tarn_test::Step(0),
                                                tarn_test::Calculate(json::array({row[1], row[2], row[3],
                                                                                  json::array({row[4], row[5], row[6]})})),
                                                tarn_test::Step(99)}));
  ASSERT_EQ(raw.exit_code, 0) << raw.stderr_text;
  ASSERT_EQ(raw[2].status, 0);
  const std::vector<double>& out = raw[2].outputs;
  // The total is the three tables laid end to end. The first takes 2 header values, 11 labels and
  // 11 cells, 24 in all; the second takes 3 + 6 + 4 + 24 = 37; the third takes 4 + 12 + 3 + 3 +
  // 108 = 130. Together they make 191.
  ASSERT_EQ(out.size(), 191u);
  const std::size_t third = 24 + 37;  // the first two tables fill their reservations exactly
  // The third table's header: its dimension, then the counts of rows, columns and layers. Checking
  // it first confirms the offset before any cell is compared.
  ASSERT_EQ(std::vector<double>(out.begin() + third, out.begin() + third + 4), (std::vector<double>{3, 12, 3, 3}));
  const TableInputs in{row[1], row[2], row[3], row[4], row[5], row[6]};
  // Skips the header and the three runs of labels, so the cells start at 61 + 22 = 83 and their
  // 108 values end exactly at 191.
  const std::size_t values = third + 4 + 12 + 3 + 3;
  for (int l = 0; l < 3; ++l) {
    for (int m = 1; m <= 12; ++m) {
      for (int c = 0; c < 3; ++c) {
        // Here the layer varies slowest, unlike in the JSON form. One wind speed covers 12 * 3 =
        // 36 cells and one month covers 3, so wind 1, month 2, temperature 0 is at 83 + 36 + 3 =
        // 122.
        ExpectNear(Evaporation(in, m, kTemperatures[c], kWinds[l]), out[values + l * 36 + (m - 1) * 3 + c],
                   "raw evaporation table");
      }
    }
  }
  EXPECT_EQ(out[0], 1.0);   // the 1-D table's header
  EXPECT_EQ(out[1], 11.0);
  EXPECT_EQ(out[24], 2.0);  // the 2-D table follows the 1-D one's 24 doubles
}

// ---------------------------------------------------------------------------------------------
// The stand-in tarn module (scripting/tarn.py) outside GoldSim, and what it recorded
// (scripting/tarn_stand_in.py).

class StandInModule : public ::testing::TestWithParam<std::string> {};

// Each example ships tests of its script that run on the stand-in, with pytest or without.
TEST_P(StandInModule, RunsTheExampleScriptsTests) {
  const fs::path folder = kExamples / GetParam();
  std::string test_file;
  // Directory order is unspecified and a later match replaces an earlier one, so the choice is
  // definite only while a folder holds a single test_*.py.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("test_", 0) == 0 && entry.path().extension() == ".py") test_file = name;
  }
  ASSERT_FALSE(test_file.empty()) << "no test_*.py in " << folder;
  ToolRun run = RunPython(test_file, folder);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Every test the file defines ran and passed.
  const std::size_t defined = tarn_test::CountPrefixed(tarn_test::SplitLines(ReadText(folder / test_file)), "def test_");
  // Without this, a file that defines no tests could satisfy the check below with "0 passed, 0
  // failed".
  ASSERT_GT(defined, 0u);
  // The newline before the count makes the whole number match: "13 passed" must not be accepted
  // when 3 tests are defined.
  EXPECT_TRUE(run.out.ends_with("\n" + std::to_string(defined) + " passed, 0 failed\n")) << run.out;
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Examples, StandInModule, ::testing::Values("reservoir", "moving_average", "lookup_tables"));

// One script that uses every part of tarn's interface, run by the library and by the
// stand-in: both give the same messages at the same levels and raise the same exceptions.
constexpr const char* kInterfaceScript = R"PY(
import tarn

def calc():
    for level in (0, 1, 2, 3, 7, -1):
        tarn.log(f"level {level}", level)
    tarn.log("default level")
    for name, bad in (("keyword", lambda: tarn.log("kw", level=3)), ("number", lambda: tarn.log(5)),
                      ("error number", lambda: tarn.error(5))):
        try:
            bad()
        except TypeError:
            tarn.log("TypeError for " + name)
    try:
        tarn.error("boom")
    except RuntimeError as e:
        tarn.log("RuntimeError: " + str(e))
    return ()

if __name__ == "__main__":
    try:
        calc()
    finally:
        import tarn_stand_in
        print("pending:", tarn_stand_in.pending_error)
)PY";

TEST(StandInModuleParity, SameMessagesAndExceptionsAsTheLibrarysModule) {
  Scenario s;
  s.WriteConfig(tarn_test::BaseConfig());
  s.WriteScript(kInterfaceScript);
  tarn_test::RunResult run = s.Run(json::array({tarn_test::Step(0), tarn_test::Calculate(json::array(), 0)}));
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run[1].status, 1);  // tarn.error fails the call even when the script catches it

  // The library's log holds other lines too, so only those the script caused are kept. The level
  // prefix is stripped for the test but the whole line is stored, so the comparison covers levels
  // as well as texts. "boom" must match in full, which leaves out longer lines that merely quote
  // it.
  std::vector<std::string> from_library;
  for (const std::string& line : s.LogLines()) {
    for (const char* prefix : {"ERROR: ", "WARNING: ", "INFO: ", "DEBUG: "}) {
      const std::string text = line.rfind(prefix, 0) == 0 ? line.substr(std::string(prefix).size()) : "";
      if (text.rfind("level ", 0) == 0 || text.rfind("default", 0) == 0 || text.rfind("TypeError", 0) == 0 ||
          text == "boom" || text.rfind("RuntimeError", 0) == 0) {
        from_library.push_back(line);
      }
    }
  }
  // Runs the same script directly with Python, so its __main__ block makes the call that the
  // library made through Calculate.
  ToolRun stand_in = RunPython("model.py", s.dir());
  ASSERT_EQ(stand_in.exit_code, 0) << stand_in.out;
  std::vector<std::string> from_stand_in;
  std::stringstream lines(stand_in.out);
  for (std::string line; std::getline(lines, line);) {
    // The pending line is printed only by the script's __main__ block and has no counterpart in
    // the log, so it is left out here and checked by itself at the end.
    if (line.rfind("pending: ", 0) != 0) from_stand_in.push_back(line);
  }
  EXPECT_EQ(from_stand_in, from_library);
  // Six level messages, the default one, three TypeErrors, "boom" and the caught RuntimeError make
  // 12. The fixed count also stops two equally incomplete lists from passing as equal.
  EXPECT_EQ(from_library.size(), 12u);
  EXPECT_NE(stand_in.out.find("pending: boom\n"), std::string::npos) << stand_in.out;
}


// A test written against the stand-in must not pass while the script fails in the library for
// a missing name: the stand-in has exactly the library module's names, and the same level
// constants, which tarn.log takes.
constexpr const char* kNamesScript = R"PY(
import tarn

def report(say):
    names = sorted(n for n in vars(tarn) if not (n.startswith("__") and n.endswith("__")))
    say("names: " + " ".join(names))
    say("levels: " + " ".join(f"{n}={getattr(tarn, n)!r}" for n in ("ERROR", "WARNING", "INFO", "DEBUG")))
    tarn.log("at warning", tarn.WARNING)
    tarn.log("at debug", tarn.DEBUG)

def calc():
    report(tarn.log)
    return ()

if __name__ == "__main__":
    report(print)
)PY";

TEST(StandInModuleParity, OffersExactlyTheNamesAndLevelsOfTheLibrarysModule) {
  Scenario s;
  s.WriteConfig(tarn_test::BaseConfig());
  s.WriteScript(kNamesScript);
  tarn_test::RunResult run = s.Run(json::array({tarn_test::Step(0), tarn_test::Calculate(json::array(), 0)}));
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run[1].status, 0);
  // Python sorts capitals before small letters, hence the constants ahead of the functions. A name
  // added to or removed from either module changes this line and fails the test.
  const std::string names = "names: DEBUG ERROR INFO WARNING error log";
  const std::string levels = "levels: ERROR=0 WARNING=1 INFO=2 DEBUG=3";
  const auto lines = s.LogLines();
  EXPECT_TRUE(tarn_test::HasLine(lines, "INFO: " + names)) << tarn_test::Dump(lines);
  EXPECT_TRUE(tarn_test::HasLine(lines, "INFO: " + levels));
  EXPECT_TRUE(tarn_test::HasLine(lines, "WARNING: at warning"));
  EXPECT_TRUE(tarn_test::HasLine(lines, "DEBUG: at debug"));

  ToolRun stand_in = RunPython("model.py", s.dir());
  ASSERT_EQ(stand_in.exit_code, 0) << stand_in.out;
  // The first two lines have no level prefix because this run reports them through print, while
  // the last two still go through tarn.log. Comparing the whole output also rules out any extra
  // line.
  EXPECT_EQ(stand_in.out, names + "\n" + levels + "\nWARNING: at warning\nDEBUG: at debug\n");
}

}  // namespace
