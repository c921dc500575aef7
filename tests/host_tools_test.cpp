// tarn-host's user tools: `check` explains a configuration exactly as the library reads it
// (and rejects what the library rejects, with the library's own reason), and `run` drives a
// whole simulation from an inputs file.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using tarn_test::BaseConfig;
using tarn_test::CaseName;
using tarn_test::CopyExample;
using tarn_test::json;
using tarn_test::ReadText;
using tarn_test::RunHost;
using tarn_test::Scenario;
using tarn_test::ToolRun;

// The text with every run of blanks made one blank, so table rows compare whatever the widths.
std::string Squeezed(const std::string& text) {
  // Only spaces are merged; line ends stay, so a row can still be matched as a line. Leading
  // blanks shrink to one as well: "\n   0  inflow" becomes "\n 0 inflow", the form the tests
  // search for.
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// The text after "Rejected: " on its line, or empty.
std::string RejectionOf(const std::string& report) {
  // The search includes the line end before the word, so the text must start a line and cannot
  // match in the middle of one.
  const auto at = report.find("\nRejected: ");
  if (at == std::string::npos) return {};
  // The marker is 11 characters long, counting its line end and the blank after the colon. On a
  // last line without a line end, find returns npos and substr stops at the end of the text.
  const auto begin = at + 11;
  return report.substr(begin, report.find('\n', begin) - begin);
}

// ---------------------------------------------------------------------------------------------
// check on the examples: the layout, and the counts the library itself reports.

struct ExampleLayout {
  // This is the example's folder name and also the test's name, so it may hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* example;
  std::vector<std::string> rows;  // table rows, blanks squeezed
};

// Makes GoogleTest print the example's name when a case fails; it is found through the namespace
// of its argument.
void PrintTo(const ExampleLayout& layout, std::ostream* os) { *os << layout.example; }

class CheckExample : public ::testing::TestWithParam<ExampleLayout> {};

TEST_P(CheckExample, ExplainsTheLayoutAndAgreesWithTheLibrarysCounts) {
  Scenario s;
  CopyExample(s, GetParam().example);
  ToolRun check = RunHost(s, "check Tarn.so");
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  // Used for the searches only; failures print check.out with its columns intact.
  const std::string report = Squeezed(check.out);
  EXPECT_NE(report.find("\nOK: the library accepts this configuration.\n"), std::string::npos) << check.out;
  // The examples shipped to users must pass without a single warning.
  EXPECT_EQ(report.find("Warnings:"), std::string::npos) << check.out;
  EXPECT_NE(report.find("Config " + (s.dir() / "Tarn.json").string() + "\n"), std::string::npos) << check.out;
  EXPECT_NE(report.find("Log " + (s.dir() / "Tarn_log.txt").string() + ", level 2 (INFO"), std::string::npos)
      << check.out;
  // The blank in front and the line end behind make the match cover a whole line, so a row with
  // further columns at its end would not pass.
  for (const std::string& row : GetParam().rows) EXPECT_NE(report.find("\n " + row + "\n"), std::string::npos) << row << "\n" << check.out;
  EXPECT_FALSE(s.LogExists());  // check never calls the library

  // The library is called only after the log has been looked for, because this call creates it.
  // The counts it returns are then compared with those that check worked out by itself.
  tarn_test::RunResult library = s.Run(json::array({tarn_test::Step(3), tarn_test::Step(99)}));
  ASSERT_EQ(library[0].status, 0) << s.ReadLog();
  // The library returns its counts as doubles. The conversion makes to_string give "6" and not
  // "6.000000", as the report prints whole numbers.
  const auto inputs = static_cast<long long>(library[0].outputs.at(0));
  const auto outputs = static_cast<long long>(library[0].outputs.at(1));
  EXPECT_NE(report.find("Method 3 (ReportArguments) reports " + std::to_string(inputs) + " "), std::string::npos)
      << check.out;
  EXPECT_NE(report.find(" and " + std::to_string(outputs) + " output doubles.\n"), std::string::npos) << check.out;
}

// A row ends with the place of the value and its size in doubles. In reservoir, three scalars take
// places 0 to 2, so the vector of three starts at 3. A time series takes 8 + T + values doubles,
// hence at most 8 + 400 + 400 = 808 for 400 points of a scalar series. What follows an entry of
// variable length has no fixed place, so the row says "after #0" instead of a number.
INSTANTIATE_TEST_SUITE_P(
    Examples, CheckExample,
    ::testing::Values(
        ExampleLayout{"reservoir",
                      {"0 inflow scalar float - 0 1", "2 evaporation scalar float - 2 1",
                       "3 reservoir vector NumPy array (a view) [3] 3 3", "4 shortfall scalar a number - 4 1"}},
        ExampleLayout{"moving_average",
                      {"0 inflow timeseries time-series dict from its header 0 8 + T + values",
                       "1 window scalar float - after #0 1",
                       "0 smoothed timeseries time-series dict scalar series, <= 400 points 0 <= 808",
                       "1 peak scalar a number - after #0 1"}},
        ExampleLayout{"lookup_tables",
                      {"0 level_storage table lookup-table dict - 0 <= 24",
                       "1 spillway_rating table lookup-table dict - after #0 <= 37",
                       "2 evaporation table lookup-table dict - after #1 <= 130"}}),
    [](const auto& p) { return std::string(p.param.example); });

// ---------------------------------------------------------------------------------------------
// check on configurations the library rejects: the same reason, word for word.

struct RejectCase {
  const char* name;
  std::string config_text;  // empty: no configuration file at all
  // The beginning of the reason is enough, as the test also compares the whole reason with the
  // library's log.
  std::string reason_starts;
};

// The text of BaseConfig with `key` set to `value` / with `key` removed.
std::string With(const char* key, const json& value) { return tarn_test::With(BaseConfig(), key, value).dump(); }
std::string Without(const char* key) { return tarn_test::Without(BaseConfig(), key).dump(); }
// The text of BaseConfig without `key`, then `key` with the JSON text `value`, which the JSON
// library could not hold or would take long to write.
std::string WithText(const char* key, const std::string& value) {
  // Removing the last character takes off the closing brace, and the new key and a new brace go in
  // its place: {"a":1} becomes {"a":1, "key": value}. The object must still hold another key, or
  // the comma would make the text invalid.
  std::string text = Without(key);
  text.pop_back();
  return text + ", \"" + key + "\": " + value + "}";
}

// Several cases sit right at a limit. NotJson has 16 characters, so the text ends at column 17.
// HugeMaxElements is 2^32, one more than an unsigned 32-bit number can hold. The number 1e400 is
// beyond the range of a double, so it can only be given as text. In DeeplyNestedInput the outer
// pair of brackets is the list of inputs, which leaves input #0 as 7000 nested lists; the reason
// must still be reported. InputWithoutType has a good first entry, which shows that entries are
// counted from 0.
std::vector<RejectCase> RejectCases() {
  return {
      {"NoConfigurationFile", "", "Error: Could not open config.json"},
      {"NotJson", "{\"python_path\": ", "Error: Tarn.json is not valid JSON: line 1, column 17: the text ends early: "},
      {"NoPythonPath", Without("python_path"), "Error: 'python_path' key is missing from the config file."},
      {"DocumentIsAList", "[1]", "Error: 'python_path' key is missing from the config file."},
      {"PythonPathNotAString", With("python_path", 3), "C++ exception: [json.exception.type_error.302]"},
      {"PythonHomeWithoutStandardLibrary", With("python_path", "/no/such/python"), "Error: Py_InitializeFromConfig failed."},
      {"NoScriptPath", Without("script_path"), "C++ exception: [json.exception.type_error.302] type must be string, but is null"},
      {"FunctionNameNotAString", With("function_name", json::array()), "C++ exception: [json.exception.type_error.302]"},
      {"InputWithoutType", With("inputs", json::parse(R"([{"type": "scalar"}, {"dimensions": []}])")),
       "Error: Input #1 has no \"type\"."},
      {"InputNotAnObject", With("inputs", json::parse("[5]")), "Error: Input #0 is not a JSON object: 5"},
      {"ArrayWithoutDimensions", With("inputs", json::parse(R"([{"type": "vector"}])")),
       "Error: Input #0 ('vector') has no \"dimensions\"."},
      {"NegativeExtent", With("inputs", json::parse(R"([{"type": "matrix", "dimensions": [2, -3]}])")),
       "Error: Input #0 ('matrix') has a negative extent (-3)."},
      {"ScalarOfThreeValues", With("inputs", json::parse(R"([{"type": "scalar", "dimensions": [3]}])")),
       "Error: Input #0 ('scalar') has \"dimensions\" [3]; a scalar takes one value."},
      {"NegativeMaxPoints", With("outputs", json::parse(R"([{"type": "timeseries", "max_points": -1}])")),
       "Error: Output #0 ('timeseries'): \"max_points\" must be a non-negative 32-bit number, not -1."},
      {"HugeMaxElements", With("outputs", json::parse(R"([{"type": "table", "max_elements": 4294967296}])")),
       "Error: Output #0 ('table'): \"max_elements\" must be a non-negative 32-bit number"},
      {"TypeNotAString", With("outputs", json::parse(R"([{"type": 1, "dimensions": []}])")),
       "C++ exception: [json.exception.type_error.302] type must be string, but is number"},
      {"DimensionNotANumber", With("inputs", json::parse(R"([{"type": "vector", "dimensions": ["3"]}])")),
       "C++ exception: [json.exception.type_error.302]"},
      {"OutputsNotAList", With("outputs", 5), "C++ exception: [json.exception.type_error.305]"},
      {"LogLevelAString", With("log_level", "3"),
       "Error: The config file's \"log_level\" is not usable ([json.exception.type_error.302] type must be number, "
       "but is string), so the log level is 0."},
      {"ScriptNameNotAString", With("script_name", 7),
       "Error: The config file's \"script_name\" is not usable ([json.exception.type_error.302] type must be "
       "string, but is number), so the log is "},
      {"NumberOutOfRange", WithText("unused", "1e400"),
       "JSON parse error: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"DeeplyNestedInput", WithText("inputs", "[" + std::string(7000, '[') + std::string(7000, ']') + "]"),
       "Error: Input #0 is not a JSON object: [[[[[[[[[["},
  };
}

// Prints the case's name in a failure; some configurations here are thousands of characters long.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class CheckRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(CheckRejects, WithTheReasonTheLibraryGives) {
  const RejectCase& c = GetParam();
  Scenario s;
  // The script loads without error, so a rejection can only come from the configuration.
  s.WriteScript("def calc(*args):\n    return ()\n");
  // The case with empty text must run with no Tarn.json at all, which is different from an empty
  // one.
  if (!c.config_text.empty()) s.WriteConfigText(c.config_text);

  ToolRun check = RunHost(s, "check Tarn.so");
  // Exit code 1 stands for a configuration that was rejected; a faulty command line gives 2.
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  const std::string reason = RejectionOf(check.out);
  // rfind with position 0 looks only at the start of the text, so this asks whether reason begins
  // with the expected words. Without a "Rejected: " line the reason is empty and the check fails.
  EXPECT_EQ(reason.rfind(c.reason_starts, 0), 0u) << check.out;

  tarn_test::RunResult library = s.Run(json::array({tarn_test::Step(3)}));
  // The process that calls the library has to end normally; the failure shows only in the status
  // the library returns.
  ASSERT_EQ(library.exit_code, 0) << library.stderr_text;
  EXPECT_EQ(library[0].status, 1);
  // The expected line is built from what check printed, not from the table, so any difference in
  // wording between check and the library fails here.
  EXPECT_TRUE(tarn_test::HasLine(s.LogLines(), "ERROR: Fatal error to report to GoldSim: " + reason)) << s.ReadLog();
}

// The cases come from a function because many of their texts are put together at run time.
INSTANTIATE_TEST_SUITE_P(Configurations, CheckRejects, ::testing::ValuesIn(RejectCases()),
                         CaseName);

// ---------------------------------------------------------------------------------------------
// check's warnings: legal, but probably not what was meant.

TEST(CheckWarnings, NameWhatIsLegalButLikelyAMistake) {
  Scenario s;
  json config = BaseConfig();
  // The misspelt key at the top level is meant to be reported and then ignored.
  config["log_levl"] = 2;
  config["inputs"] = json::parse(R"([
    {"type": "Scalar", "dimensions": []},
    {"type": "table", "dimensions": [2]},
    {"type": "scalar", "dimensions": [], "max_points": 5}])");
  // Each entry has one oddity, and its index is the number the warnings below use. An entry added
  // in the middle would shift those numbers and the total of doubles checked further down.
  config["outputs"] = json::parse(R"([
    {"type": "timeseries"},
    {"type": "table"},
    {"type": "Time_Series", "dimensions": []},
    {"type": "scalar", "dimensions": [], "dimension": [2]},
    {"type": "table", "max_elements": 10, "max_points": 3},
    {"type": "Table", "dimensions": [4]}])");
  s.WriteConfig(config);
  s.WriteScript("def calc(*args):\n    return ()\n");

  ToolRun check = RunHost(s, "check Tarn.so");
  // Warnings alone do not make a plain check fail.
  EXPECT_EQ(check.exit_code, 0) << check.out;
  // Some of these are only the beginning of a message. They are searched for in check's report and
  // again in the library's log, so both have to use the same words.
  const std::vector<std::string> warnings = {
           std::string("The key \"log_levl\" is not one the library reads; it is ignored."),
           std::string("Input #0 has \"type\" \"Scalar\", which is not \"scalar\": types are exact and case-sensitive, "
                       "so the library passes it as an array shaped by \"dimensions\"."),
           std::string("Input #1 has \"type\" \"table\": lookup tables are outputs only"),
           std::string("Input #2 has \"max_points\", which inputs do not use."),
           std::string("Output #0 ('timeseries') has no \"max_points\": room is reserved for 1 time point only"),
           std::string("Output #1 ('table') has no \"max_elements\": 1 double is reserved for it"),
           std::string("Output #2 has \"type\" \"Time_Series\", which is not \"timeseries\""),
           std::string("Output #3 has the key \"dimension\", which the library does not read."),
           std::string("Output #4 has \"max_points\", which only a 'timeseries' output uses."),
           std::string("Output #5 has \"type\" \"Table\", which is not \"table\": types are exact and case-sensitive, "
                       "so the library writes it as a scalar or array value."),
  };
  for (const std::string& warning : warnings) {
    EXPECT_NE(check.out.find("  - " + warning), std::string::npos) << warning << "\n" << check.out;
  }
  // The input "Scalar" is a 0-d array of one double, the output "Table" four doubles.
  EXPECT_NE(Squeezed(check.out).find("\n 0 - Scalar NumPy array (a view) [] 0 1\n"), std::string::npos) << check.out;
  // The place is "after #4" because the table in front of it has a variable length.
  EXPECT_NE(Squeezed(check.out).find("\n 5 - Table a NumPy array [4] after #4 4\n"), std::string::npos) << check.out;

  // Legal indeed: the library accepts it and reports what check says.
  tarn_test::RunResult library = s.Run(json::array({tarn_test::Step(3)}));
  ASSERT_EQ(library[0].status, 0) << s.ReadLog();
  // Inputs: 1 for the 0-d array, 2 for the table read as an array of two, 1 for the scalar,
  // together 4. Outputs: 8 + 1 + 1 = 10 for a series with room for one point, 1 for the table
  // without max_elements, 1 each for the 0-d array and the scalar, 10 for the table with
  // max_elements, 4 for the array, together 27.
  EXPECT_EQ(library[0].outputs, (std::vector<double>{4, 10 + 1 + 1 + 1 + 10 + 4}));
  // And its log warns as check does, with the same words.
  for (const std::string& warning : warnings) {
    EXPECT_TRUE(tarn_test::HasLineContaining(s.LogLines(), "WARNING: " + warning)) << warning << "\n" << s.ReadLog();
  }
  // The same 4 and 27 as the library returned above, this time from check's own report.
  EXPECT_NE(check.out.find("reports 4 input doubles and 27 output doubles."), std::string::npos) << check.out;
}

TEST(CheckWarnings, ScriptThatPythonCannotImportByItsName) {
  Scenario s;
  json config = BaseConfig();
  // The script is imported by its path without the ending, and a name with a slash in it is not
  // one that Python finds in a subfolder.
  config["script_path"] = "scripts/model.py";
  s.WriteConfig(config);
  ToolRun check = RunHost(s, "check Tarn.so");
  // The import that check then tries fails as the library's would.
  EXPECT_EQ(check.exit_code, 1) << check.out;
  EXPECT_EQ(RejectionOf(check.out).rfind("Error: Failed to load Python script 'scripts/model.py': there is no "
                                          "scripts/model.py in the current folder (",
                                          0),
            0u)
      << check.out;
  // The warning is given in addition to the rejection, since it explains why the import cannot
  // work.
  EXPECT_NE(check.out.find("\"script_path\" \"scripts/model.py\" is imported as the module \"scripts/model\""),
            std::string::npos)
      << check.out;

  // The second half uses the same folder with another configuration; this script is in neither of
  // the places where it is looked for.
  config["script_path"] = "elsewhere.py";
  s.WriteConfig(config);
  check = RunHost(s, "check Tarn.so");
  EXPECT_NE(check.out.find("The script \"elsewhere.py\" is neither beside the library nor in the current folder"),
            std::string::npos)
      << check.out;
  // This machine's Python home is a good one, and check names its version.
  EXPECT_NE(check.out.find(std::string("Python    ") + TARN_PYTHON_HOME + " (the interpreter's home; standard library of Python 3."),
            std::string::npos)
      << check.out;
}

// A plain test may share its name with the parameterized suite, because the instantiated cases are
// listed under Configurations/CheckRejects.
TEST(CheckRejects, AlsoNamesTheFaultsBehindTheFirst) {
  Scenario s;
  json config = BaseConfig();
  // The first of two faults: this folder is never created. The second is the input without a type,
  // which the library would meet only after Python has started.
  config["python_path"] = (s.dir() / "no_python").string();
  config["inputs"] = json::parse(R"([{"dimensions": []}])");
  s.WriteConfig(config);
  ToolRun check = RunHost(s, "check Tarn.so");
  EXPECT_EQ(check.exit_code, 1);
  // The reason is compared whole, so the remarks about the Python home and the second fault must
  // stand outside the "Rejected: " line, where they cannot differ from the library's text.
  EXPECT_EQ(RejectionOf(check.out), "Error: Py_InitializeFromConfig failed.") << check.out;
  EXPECT_NE(check.out.find("(The Python home '" + (s.dir() / "no_python").string() + "' holds no standard library"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("\nOnce that is fixed, the library would stop at: Error: Input #0 has no \"type\".\n"),
            std::string::npos)
      << check.out;
}

// ---------------------------------------------------------------------------------------------
// run: inputs are read and checked completely before the library is first called.

constexpr const char* kSumScript = "def calc(x, v):\n    return (x + float(v.sum()),)\n";

// Three doubles per step: x, then the two elements of v. The inputs have no names, so the CSV
// files below may use any header with three columns.
json SumConfig() {
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"type": "scalar", "dimensions": []}, {"type": "vector", "dimensions": [2]}])");
  config["outputs"] = json::parse(R"([{"name": "total", "type": "scalar", "dimensions": []}])");
  return config;
}

struct InputProblem {
  const char* name;
  // An empty name means that no file is written, for the cases that are about the command line
  // alone.
  const char* file;      // written into the scenario
  const char* content;
  const char* args;      // after "run Tarn.so"
  const char* message;   // in standard error
  // Needed for the two time series cases, as SumConfig has only values that fit in a CSV row.
  bool timeseries = false;  // use the moving-average example instead of the scalar/vector one
};

// Prints the case's name in a failure.
void PrintTo(const InputProblem& p, std::ostream* os) { *os << p.name; }

class RunInputProblems : public ::testing::TestWithParam<InputProblem> {};

TEST_P(RunInputProblems, AreReportedBeforeTheLibraryIsCalled) {
  const InputProblem& p = GetParam();
  Scenario s;
  if (p.timeseries) {
    CopyExample(s, "moving_average");
  } else {
    s.WriteConfig(SumConfig());
    s.WriteScript(kSumScript);
  }
  if (*p.file) s.WriteFile(p.file, p.content);
  ToolRun run = RunHost(s, std::string("run Tarn.so ") + p.args);
  // Exit code 2 marks a fault in what the user gave; a failure inside the library ends with 1.
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find(p.message), std::string::npos) << run.err;
  EXPECT_FALSE(s.LogExists());  // the library's first call would have created its log
}

// Rows and steps are counted from 1 without the header, and the column's name is given with its
// number. In JsonStepTooShort the second step has 1 + 1 = 2 doubles where 3 are needed. In
// TimeSeriesHeaderPastTheEnd the header announces 50 points, which take 8 + 50 + 50 = 108 doubles,
// but the step holds only the ten raw ones and the 4 after them, 11 in all. Trusting that header
// would mean reading past the end of the step.
INSTANTIATE_TEST_SUITE_P(
    Files, RunInputProblems,
    ::testing::Values(
        InputProblem{"TooFewColumns", "in.csv", "a,b\n1,2\n", "--inputs in.csv",
                     "in.csv: 2 columns, but the configuration's inputs take 3 per step: input #0 (1), input #1 (2)"},
        InputProblem{"NotANumber", "in.csv", "a,b,c\n1,x,3\n", "--inputs in.csv",
                     "in.csv row 1 column 2 (b): \"x\" is not a number"},
        InputProblem{"EmptyCell", "in.csv", "a,b,c\n1,2,3\n4,,6\n", "--inputs in.csv",
                     "in.csv row 2 column 2 (b): an empty cell is not a number"},
        InputProblem{"RaggedRow", "in.csv", "a,b,c\n1,2\n", "--inputs in.csv", "in.csv row 1: 2 cells, but the header has 3"},
        InputProblem{"MoreStepsThanRows", "in.csv", "a,b,c\n1,2,3\n", "--inputs in.csv --steps 5",
                     "--steps 5, but in.csv has 1 steps"},
        InputProblem{"JsonStepTooShort", "in.json", "[[1, [2, 3]], [1, [2]]]", "--inputs in.json",
                     "in.json step 2: the step holds 2 doubles, but the configuration's inputs take 3"},
        InputProblem{"UnknownExtension", "in.txt", "1,2,3\n", "--inputs in.txt", "in.txt: the inputs file must end in .csv or .json"},
        InputProblem{"NoInputsGiven", "", "", "", "give the inputs with --inputs FILE, or the number of steps with --steps N"},
        InputProblem{"StepsWithoutInputs", "", "", "--steps 3",
                     "the configuration's inputs take 3 doubles per step; give them with --inputs FILE"},
        InputProblem{"TimeSeriesFromCsv", "in.csv", "a,b\n1,2\n", "--inputs in.csv",
                     "input #0 (inflow) is a time series, which a CSV row cannot hold; give the inputs as a .json file", true},
        InputProblem{"TimeSeriesHeaderPastTheEnd", "in.json", "[[{\"raw\": [20, -3, 0, 0, 0, 0, 1, 50, 1, 2]}, 4]]",
                     "--inputs in.json",
                     "in.json step 1: input #0's time-series header announces 50 points (108 doubles), but only 11 doubles are left "
                     "in the step", true}),
    CaseName);

TEST(RunTool, ReadsEveryRowFromStandardInputThoughPythonMakesItUnbuffered) {
  Scenario s;
  s.WriteConfig(SumConfig());
  s.WriteScript(kSumScript);
  std::string csv = "x,v0,v1\n";
  constexpr int kRows = 2000;
  // The values are multiples of 0.25, which both a double and the six decimals of to_string hold
  // exactly. That is why the results can be compared for equality below.
  for (int i = 0; i < kRows; ++i) csv += std::to_string(i) + ",0.5," + std::to_string(i * 0.25) + "\n";
  s.WriteFile("in.csv", csv);

  // The last argument names the file fed to standard input, which "--inputs -" reads; "--out -"
  // sends the outputs to standard output. The environment variable asks Python for unbuffered
  // streams, and the rows must arrive complete in spite of it.
  ToolRun run = RunHost(s, "run Tarn.so --inputs - --out -", "PYTHONUNBUFFERED=1", (s.dir() / "in.csv").string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::stringstream lines(run.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "step,total");
  int rows = 0;
  while (std::getline(lines, line)) {
    const auto comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    // Steps are numbered from 1 while rows starts at 0.
    EXPECT_EQ(line.substr(0, comma), std::to_string(rows + 1));
    // The fourth row, with rows = 3, must give 3 + 0.5 + 0.75 = 4.25. A lost or repeated row would
    // show up here as a wrong sum or step number.
    EXPECT_EQ(std::stod(line.substr(comma + 1)), rows + 0.5 + rows * 0.25) << line;
    ++rows;
  }
  // The loop ends quietly when the lines run out, so only this count notices rows missing at the
  // end.
  EXPECT_EQ(rows, kRows);
  // With the outputs on standard output, the summary goes to standard error.
  EXPECT_NE(run.err.find("Ran 2000 steps of "), std::string::npos) << run.err;
}

TEST(RunTool, ScriptThatFailsToImportIsReportedWithItsTraceback) {
  Scenario s;
  s.WriteConfig(SumConfig());
  // The error is raised while the module is being imported, so calc is never defined.
  s.WriteScript("raise ValueError('basin file missing')\n");
  s.WriteFile("in.csv", "x,v0,v1\n1,2,3\n");
  ToolRun run = RunHost(s, "run Tarn.so --inputs in.csv --out out.csv");
  // The inputs are in order and the library is the one to fail, hence 1 and not 2.
  EXPECT_EQ(run.exit_code, 1);
  // The script is loaded when the library is asked for its argument counts, so the failure comes
  // ahead of the first step.
  EXPECT_NE(run.err.find("tarn-host run: before the first step: ReportArguments returned status 1\n"), std::string::npos)
      << run.err;
  // The lines of the library's log are repeated on standard error, indented by two blanks, so the
  // user sees the traceback without opening the log.
  EXPECT_NE(run.err.find("  ERROR: Python exception: Traceback (most recent call last):\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\n  ValueError: basin file missing\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("  ERROR: Fatal error to report to GoldSim: Error: Failed to load Python script 'model.py'."),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(tarn_test::HasLine(s.LogLines(), "INFO: --- Finalizing Python Manager ---"));  // cleaned up all the same
  // The header is written even though no step ran, which leaves a valid file with no rows.
  EXPECT_EQ(ReadText(s.dir() / "out.csv"), "step,total\n");
}

TEST(RunTool, ArrayOutputsGetAColumnPerElementAndKeepTheirShapeInJson) {
  Scenario s;
  json config = BaseConfig();
  config["inputs"] = json::parse(R"([{"type": "matrix", "dimensions": [2, 3]}])");
  config["outputs"] = json::parse(R"([{"name": "m", "type": "matrix", "dimensions": [2, 3]},
                                      {"type": "scalar", "dimensions": []}])");
  s.WriteConfig(config);
  // The second value is the first element of the second row. It is 4 in the first step, which
  // would be 2 if the matrix were filled column by column.
  s.WriteScript("def calc(m):\n    return m * 10, m[1, 0]\n");
  // A CSV row fills the matrix row by row: a, b, c are the first row and d, e, f the second.
  s.WriteFile("in.csv", "a,b,c,d,e,f\n1,2,3,4,5,6\n0.1,0,0,-1,0,0\n");

  ToolRun run = RunHost(s, "run Tarn.so --inputs in.csv --out out.csv");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The output without a name is called output_1 after its place, counted from 0. Whole results
  // are written without decimals, so 0.1 * 10 appears as 1.
  EXPECT_EQ(ReadText(s.dir() / "out.csv"),
            "step,m[0][0],m[0][1],m[0][2],m[1][0],m[1][1],m[1][2],output_1\n"
            "1,10,20,30,40,50,60,4\n"
            "2,1,0,0,-10,0,0,-1\n");

  run = RunHost(s, "run Tarn.so --inputs in.csv --out out.json");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json out = json::parse(ReadText(s.dir() / "out.json"));
  // JSON keeps the matrix as two lists of three, where the CSV file spreads it over six columns.
  EXPECT_EQ(out["steps"][0]["outputs"], json::parse("[[[10, 20, 30], [40, 50, 60]], 4]"));
  EXPECT_EQ(out["outputs"][0]["name"], "m");
  EXPECT_EQ(out["outputs"][1]["type"], "scalar");
}

// A bare tarn-host lists the modes; a misspelt mode or option is named with the one meant.
TEST(HostCommandLine, ListsTheModesAndNamesTheWordMeant) {
  Scenario s;
  ToolRun bare = RunHost(s, "");
  // With no arguments the list of modes goes to standard output, but the exit code is still that
  // of a faulty command line.
  EXPECT_EQ(bare.exit_code, 2);
  for (const char* mode : {"\n  check ", "\n  run ", "\n  init ", "--calls FILE"}) {
    EXPECT_NE(bare.out.find(mode), std::string::npos) << mode << "\n" << bare.out;
  }
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"chek Tarn.so", "tarn-host: 'chek' is neither a mode nor a library file. Did you mean 'check'?"},
      {"run --inptus inputs.csv Tarn.so", "tarn-host run: unknown option --inptus (did you mean '--inputs'?)"},
      {"check --jsn Tarn.so", "tarn-host check: unknown option --jsn (did you mean '--json'?)"},
      {"init --ouput y .", "tarn-host init: unknown option --ouput (did you mean '--output'?)"},
      {"--cals x.json Tarn.so", "tarn-host: unknown option --cals (did you mean '--calls'?)"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunHost(s, c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args;
    // Only the first line is compared, so further help may follow it. With no line end at all,
    // find returns npos and substr gives the whole text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message) << c.args;
  }
  // A file of a mode's name is still a library for the call sequence.
  s.WriteFile("chek", "not a library");
  // The same word was taken for a misspelt mode above, when no such file existed. The file is not
  // a real library, so the call may well fail; only the absence of the suggestion is checked.
  ToolRun file = RunHost(s, "chek");
  EXPECT_EQ(file.err.find("Did you mean"), std::string::npos) << file.err;
}

}  // namespace
