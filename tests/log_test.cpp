// The log file: banner, line format, levels and prefixes, truncation, the stderr fallback,
// flushing and completeness. The timestamp formatter is checked in-process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Checks.h"
#include "Logger.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn_test;

// The stamp is 19 characters and the separator 3, which is why the tests below take substr(0, 19)
// for the time and substr(22) for the rest of a line. Both offsets must change together with this
// pattern.
const std::regex kLineStart(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - )");

// The local time now, as the log writes it, computed independently of the library.
std::string LocalStampNow() {
  // The fields are zero-padded and run from year to second, so comparing two such strings as text
  // also compares their times. The level test relies on this when it checks that each stamp lies
  // between two calls of this function.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Timestamp text

struct StampCase {
  const char* name;
  int year, month, day, hour, minute, second;
  const char* text;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the expected text for a
// failing case instead of the raw bytes of the struct.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.text; }

class LogTestTimestamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(LogTestTimestamp, FormatsDateAndTwentyFourHourTime) {
  const StampCase& c = GetParam();
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 2025-01-31 is stored as year 125, month
  // 0, day 31. The formatter has to add both offsets back.
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  EXPECT_EQ(FormatLogTimestamp(t), c.text);

  char buffer[64];
  // The buffer overload returns the number of characters without the terminator. Building the
  // string from that length checks the count, and the next check on buffer[length] covers the
  // terminator separately.
  std::size_t length = FormatLogTimestamp(t, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, length), c.text);
  EXPECT_EQ(buffer[length], '\0');
}

INSTANTIATE_TEST_SUITE_P(Times, LogTestTimestamp,
                         ::testing::Values(StampCase{"Afternoon", 2025, 1, 31, 14, 5, 9, "2025-01-31 14:05:09"},
                                           StampCase{"Midnight", 2001, 2, 3, 0, 0, 0, "2001-02-03 00:00:00"},
                                           StampCase{"EndOfYear", 1999, 12, 31, 23, 59, 59, "1999-12-31 23:59:59"},
                                           StampCase{"LeapDay", 2024, 2, 29, 12, 0, 1, "2024-02-29 12:00:01"}),
                         CaseName);

TEST(LogTest, TimestampIntoShortBufferIsTruncatedAndTerminated) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 31;
  // Eight bytes leave room for seven characters and the terminator, so "2025-01-31 00:00:00" is
  // cut to "2025-01". The returned length is the 7 characters stored, not the 19 of the full text.
  char buffer[8];
  std::size_t length = FormatLogTimestamp(t, buffer, sizeof buffer);
  EXPECT_EQ(length, 7u);
  EXPECT_STREQ(buffer, "2025-01");
}

// The logger's own rules that the exported function never exercises (it opens the log once).
// The logger is process-wide, so the calls run in a child process and the parent reads the files.
TEST(LogTest, SecondOpenChangesTheLevelOnlyAndLevelsOutsideTheTableAreFixed) {
  const fs::path dir = fs::path(TARN_SCENARIO_ROOT) / "LogTest.SecondOpen";
  // Files left by an interrupted earlier run would spoil the check that the second log is never
  // created, so the folder starts empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string first = (dir / "first_log.txt").string();
  const std::string second = (dir / "second_log.txt").string();
  // The statement must end in std::exit(0), since merely running off its end fails a death test.
  // In the child, the first write comes before any file is open and the INFO line is above
  // WARNING, so neither reaches the file. The second Open raises the level to DEBUG but keeps the
  // first file. Level 4 is still above DEBUG and is dropped, while level -1 is below every
  // threshold and is written.
  EXPECT_EXIT(
      {
        Logger::Write(LOG_ERROR, "ERROR: before open");
        Logger::Open(first, LOG_WARNING);
        Logger::Write(LOG_INFO, "INFO: above warning");
        Logger::Write(LOG_WARNING, "WARNING: at warning");
        Logger::Open(second, LOG_DEBUG);
        Logger::Write(LOG_DEBUG, "DEBUG: after second open");
        Logger::Write(static_cast<LogLevel>(4), "level four");
        Logger::Write(static_cast<LogLevel>(-1), "level minus one");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(ReadText(first))) {
    // Banner lines carry no stamp and are kept whole; cutting 22 characters from them would break
    // the comparison with kBanner.
    lines.push_back(std::regex_search(line, kLineStart) ? line.substr(22) : line);
  }
  std::vector<std::string> expected = kBanner;
  // Comparing the whole list also proves the absences: the line before Open, the INFO line and the
  // level 4 line must not appear anywhere.
  expected.insert(expected.end(), {"WARNING: at warning", "DEBUG: after second open", "level minus one"});
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(fs::exists(second));
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Levels, prefixes, banner and line format over a whole run

struct LevelCase {
  const char* name;
  bool present;     // false: no "log_level" key
  // This is kept as JSON rather than int so that a case can put a fraction or a boolean in the
  // configuration.
  json configured;
  // The level the logger is expected to end up with, which differs from the configured value when
  // that is absent, out of range or not an integer.
  int effective;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << (c.present ? c.configured.dump() : "(absent)"); }

class LogTestLevel : public ::testing::TestWithParam<LevelCase> {};

// The level of a log line from its prefix; -1 for a line of no known form.
int LevelOf(const std::string& line) {
  // rfind with position 0 can match only at the start of the line, so a prefix quoted later in a
  // message does not count.
  if (line.rfind("ERROR: ", 0) == 0) return LOG_ERROR;
  if (line.rfind("WARNING: ", 0) == 0) return LOG_WARNING;
  if (line.rfind("INFO: ", 0) == 0) return LOG_INFO;
  if (line.rfind("--- ", 0) == 0) return LOG_INFO;  // the unprefixed section headers
  if (line.rfind("DEBUG: ", 0) == 0) return LOG_DEBUG;
  return -1;
}

TEST_P(LogTestLevel, WritesExactlyTheLinesTheLevelLetThrough) {
  const LevelCase& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  // The key is removed first so that the absent case really runs without it, whatever the base
  // configuration holds.
  config.erase("log_level");
  if (c.present) config["log_level"] = c.configured;
  config["inputs"] = json::array({{{"type", "timeseries"}}});
  // The limits set the room needed: the time series takes 8 leading values plus 2 for each of up
  // to 3 points, which is 14, and the table takes up to 6. Together they make the output_size of
  // 20 passed to the call below.
  config["outputs"] = json::array({{{"type", "timeseries"}, {"dimensions", json::array()}, {"max_points", 3}},
                                   {{"type", "table"}, {"max_elements", 6}}});
  s.WriteConfig(config);
  s.WriteScript(
      "import numpy as np\n"
      "import tarn\n"
      "def calc(series):\n"
      "    tarn.log('script warning', 1)\n"
      "    tarn.log('script info', 2)\n"
      "    tarn.log('script debug', 3)\n"
      "    tarn.log('script default')\n"
      "    table = {'table_dim': 1, 'row_labels': np.array([1.0, 2.0]), 'data': np.array([10.0, 20.0])}\n"
      "    return ({'timestamps': series['timestamps'], 'data': series['data'] * 2.0,\n"
      "             'time_basis': series['time_basis'], 'data_type': series['data_type']}, table)\n");
  json series = {{"timeseries",
                  {{"timestamps", {0.0, 1.0}}, {"data", {5.0, 6.0}}, {"time_basis", 0.0}, {"data_type", 1.0}}}};
  // The two stamps bracket the run. They have a resolution of one second, so the later comparisons
  // must include equality: a short run can start, log and end within the same second.
  const std::string start = LocalStampNow();
  RunResult r = s.Run(json::array(
      {Call(0), Call(1, {{"inputs", json::array({series})}, {"output_size", 20}}), Call(99)}));
  const std::string end = LocalStampNow();
  ASSERT_TRUE(HostRanCleanly(r, 3));
  // A failed call would write ERROR lines, and the ERROR case below expects nothing but the
  // banner, so success is required before the log is examined.
  for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(r[i].status, 0) << "call " << i;
  // The script doubles 5 and 6 to 10 and 12. The table's 1, 2, 1, 2, 10, 20 follows directly after
  // the two points actually returned, not after room for three, so the last two of the 20 values
  // are 0.
  EXPECT_EQ(r[1].outputs,
            (std::vector<double>{20, -3, 0, 1, 0, 0, 1, 2, 0, 1, 10, 12, 1, 2, 1, 2, 10, 20, 0, 0}));

  const std::string text = s.ReadLog();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::vector<std::string> raw = SplitLines(text);
  ASSERT_GE(raw.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(raw.begin(), raw.begin() + 4), kBanner);
  // Only the four banner lines may lack a stamp. This check needs the raw lines, because LogLines,
  // used further down, returns them with the stamps already removed.
  for (std::size_t i = 4; i < raw.size(); ++i) {
    ASSERT_TRUE(std::regex_search(raw[i], kLineStart)) << "line " << i << ": " << raw[i];
    const std::string stamp = raw[i].substr(0, 19);
    EXPECT_LE(start, stamp) << raw[i];
    EXPECT_LE(stamp, end) << raw[i];
  }

  const int level = c.effective;
  const auto lines = s.LogLines();
  if (level == LOG_ERROR) {
    EXPECT_EQ(lines, kBanner) << "a run without failures at ERROR leaves only the banner";
  }
  for (std::size_t i = 4; i < lines.size(); ++i) {
    const int line_level = LevelOf(lines[i]);
    // This check is needed beside the next one: an unknown line gives -1, which would pass the
    // comparison with any level.
    EXPECT_NE(line_level, -1) << "line without a known prefix: " << lines[i];
    EXPECT_LE(line_level, level) << lines[i];
  }

  // Comparing two booleans tests both directions: the line must be there when the level admits it
  // and must be missing otherwise. The same form is used for the three checks that follow.
  EXPECT_EQ(HasLine(lines, "WARNING: script warning"), level >= LOG_WARNING);
  EXPECT_EQ(HasLine(lines, "INFO: script info"), level >= LOG_INFO);
  // The script gave no level for this message, so the check pins INFO as the default of tarn.log.
  EXPECT_EQ(HasLine(lines, "INFO: script default"), level >= LOG_INFO);
  EXPECT_EQ(HasLine(lines, "DEBUG: script debug"), level >= LOG_DEBUG);
  EXPECT_EQ(CountLines(lines, "DEBUG: Tarn called with MethodID: 0"), level >= LOG_DEBUG ? 1u : 0u);
  EXPECT_EQ(CountLines(lines, "DEBUG: Tarn called with MethodID: 1"), level >= LOG_DEBUG ? 1u : 0u);
  EXPECT_EQ(CountLines(lines, "DEBUG: Tarn called with MethodID: 99"), level >= LOG_DEBUG ? 1u : 0u);

  // Five headers carry no prefix, three go through the INFO prefix; none below INFO.
  for (const char* header : {"--- Initializing Python Manager ---", "--- Python Manager initialization successful ---",
                             "--- TimeSeriesManager: Marshalling GoldSim Time Series to Python ---",
                             "--- TimeSeriesManager: Marshalling Python Time Series to GoldSim ---",
                             "--- LookupTableManager: Marshalling Python Lookup Table to GoldSim ---"}) {
    // The run initializes once and calculates once with a single series in, a single series out
    // and one table, so each header is due exactly once. Adding inputs or outputs to the
    // configuration would change these counts.
    EXPECT_EQ(CountLines(lines, header), level >= LOG_INFO ? 1u : 0u) << header;
    EXPECT_FALSE(HasLine(lines, std::string("INFO: ") + header)) << header;
  }
  for (const char* header :
       {"--- Finalizing Python Manager ---", "--- Executing Calculation Cycle ---", "--- Calculation Cycle Complete ---"}) {
    EXPECT_EQ(CountLines(lines, std::string("INFO: ") + header), level >= LOG_INFO ? 1u : 0u) << header;
    // HasLine has to compare whole lines for this to hold, since at INFO and above the log does
    // contain the header after its prefix.
    EXPECT_FALSE(HasLine(lines, header)) << header;
  }
}

// The last four cases fix how odd values are read: an absent key and 7 both fall back to ERROR,
// 2.7 is cut to 2 and gives INFO rather than being rounded up to DEBUG, and true counts as 1,
// which is WARNING.
INSTANTIATE_TEST_SUITE_P(Levels, LogTestLevel,
                         ::testing::Values(LevelCase{"Error", true, json(0), LOG_ERROR},
                                           LevelCase{"Warning", true, json(1), LOG_WARNING},
                                           LevelCase{"Info", true, json(2), LOG_INFO},
                                           LevelCase{"Debug", true, json(3), LOG_DEBUG},
                                           LevelCase{"Absent", false, json(), LOG_ERROR},
                                           LevelCase{"OutOfRange", true, json(7), LOG_ERROR},
                                           LevelCase{"Fraction", true, json(2.7), LOG_INFO},
                                           LevelCase{"True", true, json(true), LOG_WARNING}),
                         CaseName);

// ---------------------------------------------------------------------------------------------
// The file itself

TEST(LogTest, ExistingLogIsReplacedByTheNewRun) {
  Scenario s;
  s.WriteConfig(BaseConfig());
  std::string old_log;
  // Each line is 51 characters, so the old log is about 25 KB, far longer than the new one. If the
  // file were overwritten from the start without being truncated, the old tail would remain and
  // the comparison would fail.
  for (int i = 0; i < 500; ++i) old_log += "2001-01-01 00:00:00 - INFO: line of an earlier run\n";
  s.WriteFile("Tarn_log.txt", old_log);
  // No script is written, and the expected log has no Python headers: the version call is answered
  // without Python having been initialized.
  RunResult r = s.Run(json::array({Call(2, {{"output_size", 1}})}));
  ASSERT_TRUE(HostRanCleanly(r, 1));

  std::vector<std::string> expected = kBanner;
  expected.push_back("DEBUG: Tarn called with MethodID: 2");
  expected.push_back("INFO: Reporting version to GoldSim: 1.8.8");
  EXPECT_EQ(s.LogLines(), expected);
}

TEST(LogTest, MissingLogFolderRedirectsEveryLineToStandardError) {
  Scenario s;
  json config = BaseConfig();
  // The log path is built from the script name, so this points it to nodir/x_log.txt in a folder
  // that does not exist. The checks below also require that the logger does not create that
  // folder.
  config["script_name"] = "nodir/x";
  s.WriteConfig(config);
  // The calculation is requested without the initializing Call(0), so it must fail. This puts
  // ERROR and DEBUG lines on the fallback path as well as the lines of a successful call.
  RunResult r = s.Run(json::array({Call(2, {{"output_size", 1}}), Call(1, {{"output_size", 1}})}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].status, 1);
  EXPECT_FALSE(fs::exists(s.dir() / "nodir"));
  EXPECT_FALSE(s.LogExists());

  const std::vector<std::string> err = SplitLines(r.stderr_text);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err[0],
            "WARNING: Failed to open log file 'nodir/x_log.txt' (No such file or directory). Redirecting all logging "
            "to stderr.");
  std::vector<std::string> texts;
  // The notice at index 0 has no stamp, so the format check starts at the line after it.
  for (std::size_t i = 1; i < err.size(); ++i) {
    ASSERT_TRUE(std::regex_search(err[i], kLineStart)) << "stderr line " << i << ": " << err[i];
    texts.push_back(err[i].substr(22));
  }
  const std::string message = "Error: Python function not loaded.";
  // A single failure is logged twice at ERROR, first as the bare message and then with "Calculate
  // #1: " in front. The message itself begins with "Error: ", so the first of them reads "ERROR:
  // Error: Python function not loaded."
  const std::vector<std::string> expected = {"DEBUG: Tarn called with MethodID: 2",
                                             "INFO: Reporting version to GoldSim: 1.8.8",
                                             "DEBUG: Tarn called with MethodID: 1",
                                             "INFO: --- Executing Calculation Cycle ---",
                                             "ERROR: " + message,
                                             "DEBUG: Sending error to GoldSim: " + message,
                                             "ERROR: Fatal error to report to GoldSim: Calculate #1: " + message,
                                             "DEBUG: Status set to: 1",
                                             "DEBUG: Error sent to GoldSim successfully"};
  EXPECT_EQ(texts, expected) << "no banner, every line in the usual format";
}

TEST(LogTest, EmbeddedLineBreaksAreWrittenAsTheyAre) {
  Scenario s;
  json config = BaseConfig();
  config["log_level"] = 1;
  config["outputs"] = json::array({{{"type", "scalar"}}});
  s.WriteConfig(config);
  // The doubled backslashes leave \n for Python to interpret, so the line breaks arise inside the
  // script's strings and do not split its source.
  s.WriteScript(
      "import tarn\n"
      "def calc():\n"
      "    tarn.log('first\\nsecond\\n  third', 1)\n"
      "    tarn.error('broken\\nacross lines')\n"
      "    return (1.0,)\n");
  RunResult r = s.Run(json::array({Call(0), Call(1, {{"output_size", 1}})}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  // The script goes on to return a value after tarn.error, yet the call must still report failure.
  EXPECT_EQ(r[1].status, 1);

  const std::string text = s.ReadLog();
  // The match runs over the whole text because splitting it would separate the parts of one
  // message. Continuation lines must follow without a stamp and with their leading spaces kept.
  // The line break at the front of the pattern ties the stamp to the start of a line.
  const std::regex warning(R"(\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - WARNING: first\nsecond\n  third\n)");
  EXPECT_TRUE(std::regex_search(text, warning)) << text;
  const std::regex fatal(
      R"(\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - ERROR: Fatal error to report to GoldSim: Calculate #1: Tarn Error: broken\nacross lines\n)");
  EXPECT_TRUE(std::regex_search(text, fatal)) << text;
}

TEST(LogTest, LongDebugRunKeepsEveryLine) {
  constexpr int kCalls = 2000;
  Scenario s;
  s.WriteConfig(ScalarConfig());
  s.WriteScript(
      "import tarn\n"
      "count = 0\n"
      "def calc(x):\n"
      "    global count\n"
      "    count += 1\n"
      "    tarn.log('tick %d ' % count + 'x' * 100, 3)\n"
      "    return (x + count,)\n");
  RunResult r = s.Run(
      json::array({Call(0), Call(1, {{"inputs", {0.5}}, {"output_size", 1}, {"repeat", kCalls}}), Call(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 3));
  // The default of -1 makes the check fail if the host reported no failure count at all, instead
  // of taking that for zero failures.
  EXPECT_EQ(r[1].raw.value("failures", -1), 0);
  // The counter lives in the script module, so the last of the 2000 calls returns 0.5 + 2000 =
  // 2000.5. Any other value would mean that calls were skipped or the module was reloaded.
  EXPECT_EQ(r[1].outputs, (std::vector<double>{0.5 + kCalls}));

  const auto lines = s.LogLines();
  // Split the log at each Calculate's call line: every block is the first one with its own tick.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "DEBUG: Tarn called with MethodID: 1") starts.push_back(i);
  }
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kCalls));
  // Zero stands for not found. The assertion after the loop then fails, because the cleanup line
  // must come after the last calculation.
  std::size_t cleanup = 0;
  for (std::size_t i = starts.back(); i < lines.size(); ++i) {
    if (lines[i] == "DEBUG: Tarn called with MethodID: 99") cleanup = i;
  }
  ASSERT_GT(cleanup, starts.back());
  // The cleanup position serves as the end of the last block, so that block(n) can read starts[n +
  // 1] for every n from 0 to kCalls - 1.
  starts.push_back(cleanup);

  const std::string padding(100, 'x');
  // Only the tick line with the number due in this block is reduced to a common form; block(0)
  // expects "tick 1". A tick that is cut short or carries another number stays as it is and makes
  // the block differ from the first one.
  auto block = [&](int n) {
    std::vector<std::string> b(lines.begin() + static_cast<std::ptrdiff_t>(starts[n]),
                               lines.begin() + static_cast<std::ptrdiff_t>(starts[n + 1]));
    for (auto& line : b) {
      if (line == "DEBUG: tick " + std::to_string(n + 1) + " " + padding) line = "DEBUG: tick";
    }
    return b;
  };
  const std::vector<std::string> first = block(0);
  // All later blocks are compared with the first, so a line missing from every block would go
  // unnoticed unless the first is checked by itself.
  ASSERT_TRUE(HasLine(first, "DEBUG: tick"));
  ASSERT_TRUE(HasLine(first, "INFO: --- Calculation Cycle Complete ---"));
  for (int n = 1; n < kCalls; ++n) {
    ASSERT_EQ(block(n), first) << "calculation " << n + 1;
  }
  EXPECT_EQ(lines.back(), "INFO: Tarn session finished successfully");
}

TEST(LogTest, ErrorAndWarningLinesAreInTheFileAtOnce) {
  Scenario s;
  json config = BaseConfig();
  config["outputs"] = json::array({{{"type", "scalar"}}, {{"type", "scalar"}}});
  s.WriteConfig(config);
  s.WriteScript(
      "import tarn\n"
      "def seen(text):\n"
      "    with open('Tarn_log.txt') as f:\n"
      "        return 1.0 if text in f.read() else 0.0\n"
      "def calc():\n"
      "    tarn.log('probe error', 0)\n"
      "    error_seen = seen(' - ERROR: probe error\\n')\n"
      "    tarn.log('probe warning', 1)\n"
      "    warning_seen = seen(' - WARNING: probe warning\\n')\n"
      "    return (error_seen, warning_seen)\n");
  // The script reads the log while the process that writes it is still running, so a line held in
  // a buffer would not be found. The searched text includes the line break, which requires the
  // complete line. The results come back as outputs, because the script cannot use the test's
  // assertions.
  RunResult r = s.Run(json::array({Call(0), Call(1, {{"output_size", 2}})}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[1].outputs, (std::vector<double>{1.0, 1.0})) << "1.0 where the script found its line in the file";
}

// ---------------------------------------------------------------------------------------------
// One log per process: a log in use by another process is left alone

// The first line of a log that a process writes because the configured one is in use.
const std::regex kOwnLogNote(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - WARNING: The log file '(.*)' is in use by another process or library )"
    R"(copy; this process \(id (\d+)\) writes its log to this file instead\.$)");

// The logs in the folder whose names start with `stem`: "stem.txt" and "stem_PID.txt".
std::vector<fs::path> LogsNamed(const fs::path& dir, const std::string& stem) {
  // The stem goes into the pattern unescaped, so it must not contain characters with a special
  // meaning in a regular expression.
  const std::regex name(stem + R"((_\d+)?\.txt)");
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (std::regex_match(entry.path().filename().string(), name)) logs.push_back(entry.path());
  }
  // Directory order is unspecified. After sorting, "Tarn_log.txt" precedes "Tarn_log_123.txt",
  // because '.' sorts before '_'; the test of a held log relies on this when it reads logs[1] as
  // the process's own log.
  std::sort(logs.begin(), logs.end());
  return logs;
}

TEST(LogTest, ConcurrentProcessesOnOneFolderEachKeepEveryLineInALogOfTheirOwn) {
  // The script below waits for the literal number 8, so kProcesses must be changed together with
  // it. With fewer processes, each import would wait out its 60-second deadline.
  constexpr int kProcesses = 8, kCalls = 1000;
  Scenario s;
  s.WriteConfig(ScalarConfig());
  // Every process waits at its import until all have opened their logs, so that all run at once.
  s.WriteScript(R"PY(import os
import time
import tarn

PID = os.getpid()
open("arrived_%d" % PID, "w").close()
deadline = time.monotonic() + 60
while sum(n.startswith("arrived_") for n in os.listdir(".")) < 8 and time.monotonic() < deadline:
    time.sleep(0.005)
tarn.log("process %d" % PID)
count = 0

def calc(x):
    global count
    count += 1
    tarn.log("process %d call %d" % (PID, count), 3)
    return (x,)
)PY");
  const json steps =
      json::array({Call(0), Call(1, {{"inputs", {0.5}}, {"output_size", 1}, {"repeat", kCalls}}), Call(99)});
  const std::vector<RunResult> runs = s.RunConcurrently(steps, kProcesses);
  for (const RunResult& r : runs) {
    ASSERT_TRUE(HostRanCleanly(r, 3));
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[1].raw.value("failures", -1), 0);
  }

  const std::vector<fs::path> logs = LogsNamed(s.dir(), "Tarn_log");
  // One process gets the configured name and the other seven get names with their id.
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(kProcesses));
  std::set<std::string> processes;
  for (const fs::path& log : logs) {
    SCOPED_TRACE(log.filename().string());
    const Lines lines = SplitLines(ReadText(log));
    // Index of the first banner line: 0 in the log with the configured name, 1 where the note
    // about the log in use comes first.
    std::size_t banner = 0;
    // The match results keep iterators into lines[0], so lines must stay alive and unchanged while
    // note is read further down.
    std::smatch note;
    if (log.filename() != "Tarn_log.txt") {
      ASSERT_FALSE(lines.empty());
      ASSERT_TRUE(std::regex_match(lines[0], note, kOwnLogNote)) << lines[0];
      EXPECT_EQ(note[1].str(), (s.dir() / "Tarn_log.txt").string());
      EXPECT_EQ(log.filename().string(), "Tarn_log_" + note[2].str() + ".txt");
      banner = 1;
    }
    ASSERT_GE(lines.size(), banner + kBanner.size());
    EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(banner),
                    lines.begin() + static_cast<std::ptrdiff_t>(banner + kBanner.size())),
              kBanner);
    std::string pid;
    std::vector<int> calls;
    std::size_t torn = 0, foreign = 0;
    const std::regex call_line(R"(DEBUG: process (\d+) call (\d+))");
    for (std::size_t i = banner + kBanner.size(); i < lines.size(); ++i) {
      // A line without a stamp would be the trace of a write that was split or mixed with another,
      // since no message in this run contains a line break.
      if (!std::regex_search(lines[i], kLineStart)) {
        ++torn;
        continue;
      }
      const std::string text = lines[i].substr(22);
      std::smatch m;
      // Each process writes this line once, at import and before its first call, so it names the
      // owner of the log. The prefix is 14 characters long, and the rest is the id.
      if (StartsWith(text, "INFO: process ")) {
        EXPECT_TRUE(pid.empty()) << "a second process in this log: " << text;
        pid = text.substr(14);
      } else if (std::regex_match(text, m, call_line)) {
        // A call line that appears before the owner is known also counts as foreign, because pid
        // is still empty then.
        if (m[1].str() != pid) ++foreign;
        calls.push_back(std::stoi(m[2].str()));
      }
    }
    EXPECT_EQ(torn, 0u) << "lines without their start";
    EXPECT_EQ(foreign, 0u) << "lines of another process";
    ASSERT_FALSE(pid.empty());
    if (banner) {
      // The id in the note, the one in the file name and the one Python reports must all agree.
      EXPECT_EQ(pid, note[2].str());
    }
    std::vector<int> expected(kCalls);
    for (int i = 0; i < kCalls; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
    // Equality with 1 to 1000 rules out lost, repeated and reordered lines in one comparison.
    EXPECT_EQ(calls, expected) << "every call's line, once, in order";
    EXPECT_EQ(lines.back().substr(22), "INFO: Tarn session finished successfully");
    processes.insert(pid);
  }
  // Eight different owners in eight logs show that no process spread its lines over two files.
  EXPECT_EQ(processes.size(), static_cast<std::size_t>(kProcesses));
}

TEST(LogTest, LogHeldByAnotherProcessIsNeitherTruncatedNorWritten) {
  Scenario s;
  s.WriteConfig(BaseConfig());
  const std::string earlier = "2001-01-01 00:00:00 - INFO: a line of the process that holds this log\n";
  s.WriteFile("Tarn_log.txt", earlier);
  const json steps = json::array({Call(2, {{"output_size", 1}})});
  {
    // This test's process holds the log as a running library holds its own.
    const int fd = ::open((s.dir() / "Tarn_log.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the call fail at once instead of waiting if the lock is already taken. The
    // lock lasts until the descriptor is closed, so the run below has to take place before that.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult r = s.Run(steps);
    ::close(fd);
    ASSERT_TRUE(HostRanCleanly(r, 1));
    EXPECT_EQ(r[0].status, 0);
  }
  EXPECT_EQ(s.ReadLog("Tarn_log.txt"), earlier);
  const std::vector<fs::path> logs = LogsNamed(s.dir(), "Tarn_log");
  ASSERT_EQ(logs.size(), 2u);
  const Lines own = SplitLines(ReadText(logs[1]));
  // Seven lines are the note, the four banner lines and the two lines of the version call.
  ASSERT_EQ(own.size(), 7u) << Dump(own);
  std::smatch note;
  ASSERT_TRUE(std::regex_match(own[0], note, kOwnLogNote)) << own[0];
  EXPECT_EQ(logs[1].filename().string(), "Tarn_log_" + note[2].str() + ".txt");
  EXPECT_EQ(Lines(own.begin() + 1, own.begin() + 5), kBanner);
  EXPECT_EQ(own[6].substr(22), "INFO: Reporting version to GoldSim: 1.8.8");

  // Once the other process lets go, the log is this process's again, replaced as usual.
  RunResult again = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(again, 1));
  // The expected list has no note at its front and no trace of the earlier line, so the configured
  // file was both taken back and emptied.
  Lines expected = kBanner;
  expected.insert(expected.end(), {"DEBUG: Tarn called with MethodID: 2", "INFO: Reporting version to GoldSim: 1.8.8"});
  EXPECT_EQ(s.LogLines(), expected);
}

}  // namespace
