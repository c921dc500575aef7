// The log keeps every line: a path that is not a regular file is refused without blocking, a
// killed or hanging run leaves its lines on disk, any number of copies share a log name, a
// failed write is counted and said, and any text can be logged, each entry cut at 64 KiB.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Checks.h"
#include "Logger.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn_test;

const std::regex kStamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - )");

// The lines of stderr that carry a timestamp, without it.
Lines StampedLines(const std::string& text) {
  Lines out;
  for (const std::string& line : SplitLines(text)) {
    if (std::regex_search(line, kStamped)) out.push_back(line.substr(22));
  }
  return out;
}

// Runs the host in the scenario's folder as `sh -c 'PREPARE; exec tarn-host ...'`, so that
// PREPARE sees the host's own process id as $$; killed after `seconds`. The host's exit code,
// 137 when it was killed.
struct KilledRun {
  int exit_code = -1;
  std::string err;
};

KilledRun RunHostKilledAfter(const Scenario& s, const json& steps, int seconds, const std::string& prepare = "true",
                             const std::vector<std::string>& libraries = {"Tarn.so"}) {
  std::ofstream(s.dir() / "calls.json") << steps.dump();
  std::string host = "exec " + ShellQuote(TARN_HOST_PATH) + " --calls calls.json --out results.jsonl";
  for (const std::string& library : libraries) host += " " + ShellQuote(library);
  const std::string command = "cd " + ShellQuote(s.dir().string()) + " && timeout -s KILL " + std::to_string(seconds) +
                              " sh -c " + ShellQuote(prepare + " && " + host) +
                              " </dev/null >stdout.txt 2>stderr.txt";
  const int raw = std::system(command.c_str());
  KilledRun run;
  run.exit_code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  run.err = ReadText(s.dir() / "stderr.txt");
  return run;
}

// Runs the host in the background and kills it 2 s after the script has made the file
// "hanging" (or when it ends by itself); the host's exit code, 137 when it was killed.
int RunHostKilledWhileHanging(const Scenario& s, const json& steps) {
  std::ofstream(s.dir() / "calls.json") << steps.dump();
  const std::string script = ShellQuote(TARN_HOST_PATH) +
                             " --calls calls.json --out results.jsonl Tarn.so </dev/null >stdout.txt 2>stderr.txt & "
                             "pid=$!; while kill -0 $pid 2>/dev/null && [ ! -e hanging ]; do sleep 0.05; done; "
                             "[ -e hanging ] && sleep 2 && kill -9 $pid; wait $pid";
  const int raw = std::system(("cd " + ShellQuote(s.dir().string()) + " && timeout -s KILL 120 sh -c " +
                               ShellQuote(script))
                                  .c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// ---------------------------------------------------------------------------------------------
// A log path that is not a regular file: refused at once, every line goes to stderr

enum class LogPath { Configured, OwnLog };

struct NotAFileCase {
  const char* name;
  LogPath where;
  const char* make;  // shell command that puts the thing at $LOG
  const char* why;
};

void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class LogKeepsTestNotAFile : public ::testing::TestWithParam<NotAFileCase> {};

TEST_P(LogKeepsTestNotAFile, IsRefusedAtOnceWithItsReasonAndEveryLineGoesToStandardError) {
  const NotAFileCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript("import tarn\ndef calc(x):\n    tarn.log('script line')\n    return (x,)\n");
  // For the per-process log, the configured one is held as another process's log would be.
  const std::string log = c.where == LogPath::Configured ? "Tarn_log.txt" : "Tarn_log_$$.txt";
  int held = -1;
  if (c.where == LogPath::OwnLog) {
    s.WriteFile("Tarn_log.txt", "held\n");
    held = ::open((s.dir() / "Tarn_log.txt").c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  // A FIFO that nobody reads would block an open that waits for its reader; the host is killed
  // after 20 s, far past "at once".
  const KilledRun r = RunHostKilledAfter(s, json::array({Call(2, {{"output_size", 1}}), Step(0), Calc(2.0)}), 20,
                                         std::string("LOG=") + log + "; " + c.make);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (held >= 0) ::close(held);
  ASSERT_EQ(r.exit_code, 0) << "killed: the log's open blocked (" << seconds << " s)\n" << r.err;
  const Lines err = SplitLines(r.err);
  ASSERT_FALSE(err.empty());
  const std::regex warning("WARNING: Failed to open log file '" + s.dir().string() +
                           (c.where == LogPath::Configured ? "/Tarn_log" : "/Tarn_log_\\d+") + "\\.txt' \\(" +
                           std::regex_replace(c.why, std::regex(R"([()])"), R"(\$&)") +
                           "\\)\\. Redirecting all logging to stderr\\.");
  EXPECT_TRUE(std::regex_match(err[0], warning)) << err[0];
  const Lines entries = StampedLines(r.err);
  EXPECT_TRUE(HasLine(entries, "INFO: Reporting version to GoldSim: 1.8.8")) << r.err;
  EXPECT_TRUE(HasLine(entries, "INFO: script line")) << r.err;
  if (c.where == LogPath::OwnLog) {
    EXPECT_EQ(s.ReadLog("Tarn_log.txt"), "held\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LogKeepsTestNotAFile,
    ::testing::Values(
        NotAFileCase{"Fifo", LogPath::Configured, "mkfifo \"$LOG\"", "it is a FIFO (named pipe), not a regular file"},
        NotAFileCase{"Device", LogPath::Configured, "ln -s /dev/full \"$LOG\"", "it is a device, not a regular file"},
        NotAFileCase{"Folder", LogPath::Configured, "mkdir \"$LOG\"", "it is a folder, not a file"},
        NotAFileCase{"OwnLogFifo", LogPath::OwnLog, "mkfifo \"$LOG\"", "it is a FIFO (named pipe), not a regular file"},
        NotAFileCase{"OwnLogDevice", LogPath::OwnLog, "ln -s /dev/full \"$LOG\"", "it is a device, not a regular file"},
        NotAFileCase{"OwnLogFolder", LogPath::OwnLog, "mkdir \"$LOG\"", "it is a folder, not a file"}),
    CaseName);

// The null device is the one device taken as a log: it discards every line, as asked.
TEST(LogKeepsTest, LogLinkedToTheNullDeviceDiscardsEveryLine) {
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript("import tarn\ndef calc(x):\n    tarn.log('script line')\n    return (x,)\n");
  fs::create_symlink("/dev/null", s.dir() / "Tarn_log.txt");
  RunResult r = s.Run(json::array({Step(0), Calc(2.0)}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  EXPECT_EQ(r[1].outputs, std::vector<double>{2.0});
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_TRUE(fs::is_symlink(s.dir() / "Tarn_log.txt"));
}

// ---------------------------------------------------------------------------------------------
// The tail reaches the disk

// The banner is in the file before the first call goes on, at a level that writes nothing else.
TEST(LogKeepsTest, ScriptReadingTheLogAtImportSeesTheBanner) {
  Scenario s;
  s.WriteConfig(With(ScalarConfig(), "log_level", 0));
  s.WriteScript(
      "with open('Tarn_log.txt') as log:\n"
      "    SEEN = log.read()\n"
      "def calc(x):\n"
      "    return (1.0 if SEEN.startswith('========================================\\nTarn: The GoldSim-Python "
      "Bridge\\nVersion: ') else 0.0,)\n");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0)}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  EXPECT_EQ(r[1].outputs, std::vector<double>{1.0}) << "1.0 when the script found the banner";
}

struct KillCase {
  const char* name;
  int level;
  const char* last;       // calc's statements at step 50, after its line "entering step 50"
  const char* last_line;  // the log's last line
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class LogKeepsTestKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(LogKeepsTestKilled, LeavesEveryLineWrittenBeforeTheHangOnDisk) {
  const KillCase& c = GetParam();
  Scenario s;
  s.WriteConfig(With(ScalarConfig(), "log_level", c.level));
  s.WriteScript(std::string("import os, signal, time\nimport tarn\nstep = 0\ndef calc(x):\n"
                            "    global step\n"
                            "    step += 1\n"
                            "    tarn.log('entering step %d' % step)\n"
                            "    if step == 50:\n"
                            "        open('hanging', 'w').close()\n") +
                c.last + "\n    return (x,)\n");
  const json steps = json::array({Step(0), Call(1, {{"inputs", {1.0}}, {"output_size", 1}, {"repeat", 100}})});
  EXPECT_EQ(RunHostKilledWhileHanging(s, steps), 137) << ReadText(s.dir() / "stderr.txt");
  const Lines lines = s.LogLines();
  std::vector<int> steps_seen;
  for (const std::string& line : lines) {
    if (StartsWith(line, "INFO: entering step ")) steps_seen.push_back(std::stoi(line.substr(20)));
  }
  std::vector<int> expected;
  for (int i = 1; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(steps_seen, expected) << Dump(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), c.last_line) << Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, LogKeepsTestKilled,
    ::testing::Values(KillCase{"HangAtInfo", 2, "        while True: pass", "INFO: entering step 50"},
                      KillCase{"SleepAtDebug", 3, "        time.sleep(60)", "INFO: entering step 50"},
                      KillCase{"KillAfterWarning", 2,
                               "        tarn.log('last words', 1)\n        os.kill(os.getpid(), signal.SIGKILL)",
                               "WARNING: last words"}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Any number of copies sharing one log name

TEST(LogKeepsTest, TwelveCopiesSharingALogNameEachWriteALogOfTheirOwn) {
  constexpr int kCopies = 12;
  Scenario s;
  json config = With(ScalarConfig(), "script_name", "shared");
  s.WriteScript("import tarn\ndef calc(x):\n    tarn.log('copy %g' % x)\n    return (x,)\n");
  std::vector<std::string> libraries;
  json steps = json::array();
  for (int i = 0; i < kCopies; ++i) {
    const std::string name = "Copy" + std::to_string(i) + ".so";
    s.AddLibrary(name).WriteConfig(config, name);
    libraries.push_back(name);
  }
  for (int i = 0; i < kCopies; ++i) steps.push_back(Call(0, {{"lib", i}}));
  for (int i = 0; i < kCopies; ++i) steps.push_back(Calc(i, 0.0, i));
  RunResult r = s.Run(steps, libraries);
  ASSERT_TRUE(HostRanCleanly(r, 2 * kCopies));
  EXPECT_EQ(r.stderr_text.find("Failed to open log file"), std::string::npos) << r.stderr_text;
  EXPECT_TRUE(StampedLines(r.stderr_text).empty()) << "no copy logs to stderr:\n" << r.stderr_text;

  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(s.dir())) {
    if (std::regex_match(entry.path().filename().string(), std::regex(R"(shared_log(_\d+(_\d+)?)?\.txt)"))) {
      logs.push_back(entry.path());
    }
  }
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(kCopies));
  std::vector<bool> seen(kCopies, false);
  for (const fs::path& log : logs) {
    const Lines lines = s.LogLines(log.filename().string());
    int copies = 0;
    for (int i = 0; i < kCopies; ++i) {
      if (HasLine(lines, "INFO: copy " + std::to_string(i))) {
        ++copies;
        seen[static_cast<std::size_t>(i)] = true;
      }
    }
    EXPECT_EQ(copies, 1) << log.filename() << "\n" << Dump(lines);
  }
  for (int i = 0; i < kCopies; ++i) EXPECT_TRUE(seen[static_cast<std::size_t>(i)]) << "copy " << i;
}

// ---------------------------------------------------------------------------------------------
// Writes that fail: counted, said once on stderr, said in the log when writing works again

// The descriptor this process holds open on `path`, or -1.
int DescriptorOf(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == path) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

TEST(LogKeepsTest, WritesToAFullDeviceAreCountedAndSaidOnceWritingWorksAgain) {
  const fs::path dir = fs::path(TARN_SCENARIO_ROOT) / "LogKeepsTest.FullDevice";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path log = fs::canonical(dir) / "log.txt";
  EXPECT_EXIT(
      {
        Logger::Open(log.string(), LOG_DEBUG);
        const int fd = DescriptorOf(log);
        const int saved = ::dup(fd);
        const int full = ::open("/dev/full", O_WRONLY);
        if (fd < 0 || saved < 0 || full < 0 || ::dup2(full, fd) < 0) std::exit(2);
        for (int i = 0; i < 5; ++i) LogDebug("lost line ", i);
        LogError("lost error");  // written at once: the five before it with it
        LogError("lost again");
        ::dup2(saved, fd);
        LogWarning("back");
        std::exit(Logger::LostLines() == 7 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      "WARNING: Could not write to log file '.*log\\.txt' \\(No space left on device\\)\\. The lines that cannot be "
      "written are counted; the log says how many once writing works again\\.");
  Lines lines;
  for (const std::string& line : SplitLines(ReadText(log))) {
    lines.push_back(std::regex_search(line, kStamped) ? line.substr(22) : line);
  }
  Lines expected = kBanner;
  expected.insert(expected.end(), {"WARNING: 7 log lines were lost: the log file could not be written (No space "
                                   "left on device).",
                                   "WARNING: back"});
  EXPECT_EQ(lines, expected);
  fs::remove_all(dir);
}

// A folder mounted as a small tmpfs for the length of one test.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ = std::system(("mount -t tmpfs -o size=" + size + " tarn-test " + ShellQuote(dir_.string()) +
                            " >/dev/null 2>&1")
                               .c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) std::system(("umount -l " + ShellQuote(dir_.string()) + " >/dev/null 2>&1").c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST(LogKeepsTest, FullDiskIsSaidOnceOnStandardErrorAndTheLostLinesInTheLogAndTheSummary) {
  constexpr int kCalls = 10'000;
  Scenario s;
  SmallDisk disk(s.dir() / "disk", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  // Most of the disk is taken by a file that the script removes once the run has filled the rest;
  // it frees more than the lines the log may hold in memory when writing works again (64 KiB).
  s.WriteFile("disk/filler", std::string(192 * 1024, 'f'));
  s.WriteConfig(With(ScalarConfig(), "script_name", "disk/run"));
  s.WriteScript(R"(import os
import tarn

def calc(x):
    if x < 0:
        os.remove("disk/filler")
        tarn.log("space again")
    else:
        tarn.log("call %d %s" % (x, "x" * 100), 3)
    return (x,)
)");
  json run = Calc(1.0);
  run["repeat"] = kCalls;
  RunResult r = s.Run(json::array({Step(0), run, Calc(-1.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 4));
  EXPECT_EQ(r[1].raw.value("failures", -1), 0);
  EXPECT_EQ(r[3].status, 0);

  // Each spell of failed writes is said once on stderr when it starts, and in the log when it
  // ends (the filler's removal ends the last one): the notes' counts add up to the summary's.
  const std::string said = "WARNING: Could not write to log file 'disk/run_log.txt' (No space left on device).";
  EXPECT_EQ(r.stderr_text.find(said), 0u) << r.stderr_text;
  std::size_t spells = 0;
  for (std::size_t at = r.stderr_text.find(said); at != std::string::npos; at = r.stderr_text.find(said, at + 1)) ++spells;

  const Lines lines = s.LogLines("disk/run_log.txt");
  const std::regex note(R"(WARNING: (\d+) log lines? (was|were) lost: the log file could not be written \(No space left on device\)\.)");
  std::size_t notes = 0, last = 0;
  unsigned long lost = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, note)) {
      ++notes;
      last = i;
      lost += std::stoul(m[1].str());
    }
  }
  EXPECT_GE(notes, 1u) << Dump(lines);
  EXPECT_EQ(notes, spells) << r.stderr_text;
  EXPECT_GT(lost, 1000u);
  const Lines after(lines.begin() + static_cast<std::ptrdiff_t>(last), lines.end());
  EXPECT_TRUE(HasLine(after, "INFO: space again")) << Dump(after);
  EXPECT_TRUE(HasLineContaining(after, "; " + std::to_string(lost) +
                                           " log lines lost since the log was opened (the log file could not be written)"))
      << Dump(after);
}

// ---------------------------------------------------------------------------------------------
// Any text, one cap per entry

constexpr std::size_t kTenMegabytes = 10 * 1024 * 1024;

struct TextCase {
  const char* name;
  std::string statement;  // calc's statement (indented four blanks) with TEXT the text
  bool fails;             // the call fails
  std::string line;       // a log line that carries the text, TEXT in place of the text as logged
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class LogKeepsTestText : public ::testing::TestWithParam<TextCase> {};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A lone surrogate, as os.fsdecode gives for a byte of a file name that is not UTF-8.
TEST_P(LogKeepsTestText, LoneSurrogateIsWrittenAsAnEscape) {
  const TextCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig());
  s.WriteScript("import os, sys\nimport tarn\nTEXT = 'name ' + os.fsdecode(b'\\xff')\ndef calc(x):\n    " +
                c.statement + "\n    return (x,)\n");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0)}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  EXPECT_EQ(r[1].status, c.fails ? 1 : 0);
  const Lines lines = s.LogLines();
  EXPECT_TRUE(HasLine(lines, Replace(c.line, "TEXT", "name \\udcff"))) << Dump(lines);
  EXPECT_FALSE(HasLineContaining(lines, "could not be formatted")) << Dump(lines);
  EXPECT_FALSE(HasLineContaining(lines, "UnicodeEncodeError")) << Dump(lines);
}

// Ten megabytes: one entry of 64 KiB, marked as cut; other lines quote an excerpt.
TEST_P(LogKeepsTestText, TenMegabytesMakeOneCutEntry) {
  const TextCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig());
  s.WriteScript("import sys\nimport tarn\nTEXT = 'y' * " + std::to_string(kTenMegabytes) + "\ndef calc(x):\n    " +
                c.statement + "\n    return (x,)\n");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0)}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  EXPECT_EQ(r[1].status, c.fails ? 1 : 0);
  const std::string log = s.ReadLog();
  EXPECT_LT(log.size(), 160u * 1024u) << "the log holds the text once, cut, and excerpts";
  EXPECT_LT(r.stderr_text.size(), 80u * 1024u);
  const std::size_t cut = log.find(" [line cut: ");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(log.find(" [line cut: ", cut + 1), std::string::npos) << "one entry in full";
  const Lines lines = s.LogLines();
  std::size_t long_lines = 0;
  for (const std::string& line : lines) long_lines += line.size() > Logger::kMaxEntryBytes / 2;
  EXPECT_EQ(long_lines, 1u) << "the text in full once, up to the cut";
  if (c.fails) {
    const std::string fatal = ReportedError(lines);
    EXPECT_NE(fatal.find(" [excerpt: the first 8192 of "), std::string::npos) << fatal.substr(0, 200);
    EXPECT_LT(fatal.size(), 9u * 1024u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LogKeepsTestText,
    ::testing::Values(TextCase{"Log", "tarn.log(TEXT)", false, "INFO: TEXT"},
                      TextCase{"LogWarning", "tarn.log(TEXT, 1)", false, "WARNING: TEXT"},
                      TextCase{"Error", "tarn.error(TEXT)", true, "ERROR: TEXT"},
                      TextCase{"Print", "print(TEXT)", false, "INFO: TEXT"},
                      TextCase{"PrintToStandardError", "print(TEXT, file=sys.stderr)", false, "WARNING: TEXT"},
                      TextCase{"Exception", "raise ValueError(TEXT)", true, "ValueError: TEXT"}),
    CaseName);

// Tracebacks: file names that are not UTF-8, and a traceback module that cannot be used.
TEST(LogKeepsTest, TracebackThroughAFolderNamedInAnotherEncodingIsLoggedWithEscapes) {
  Scenario s;
  s.WriteConfig(ScalarConfig());
  s.WriteFile("caf\xe9/helper.py", "def fail():\n    raise ValueError('from the helper')\n");
  s.WriteScript(
      "import os, sys\n"
      "sys.path.insert(0, os.fsdecode(b'caf\\xe9'))\n"
      "import helper\n"
      "def calc(x):\n"
      "    helper.fail()\n");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0)}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  EXPECT_EQ(r[1].status, 1);
  const Lines lines = s.LogLines();
  EXPECT_TRUE(HasLineContaining(lines, "caf\\udce9/helper.py\", line 2, in fail")) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, "ValueError: from the helper")) << Dump(lines);
}

TEST(LogKeepsTest, TracebackIsFormattedWithoutTheTracebackModule) {
  Scenario s;
  s.WriteConfig(ScalarConfig());
  s.WriteScript(
      "import sys\n"
      "def calc(x):\n"
      "    sys.modules['traceback'] = None\n"
      "    raise ValueError('no traceback module')\n");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0)}));
  ASSERT_TRUE(HostRanCleanly(r, 2));
  EXPECT_EQ(r[1].status, 1);
  const Lines lines = s.LogLines();
  EXPECT_TRUE(HasLine(lines, "ERROR: Python exception: Traceback (most recent call last):")) << Dump(lines);
  EXPECT_TRUE(HasLineContaining(lines, "model.py\", line 4, in calc")) << Dump(lines);
  EXPECT_TRUE(HasLine(lines, "ValueError: no traceback module")) << Dump(lines);
  EXPECT_EQ(ReportedError(lines), InCalculate(1, "Python exception occurred (see log for details): ValueError: no "
                                                 "traceback module"));
}

// A library file whose name is not UTF-8: its paths are written with escapes.
TEST(LogKeepsTest, PathsThatAreNotUtf8AreWrittenWithEscapes) {
  Scenario s;
  const std::string library = "caf\xe9.so";
  s.AddLibrary(library).WriteConfig(ScalarConfig(), library);
  s.WriteScript("def calc(x):\n    return (x,)\n");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0)}), {library});
  ASSERT_TRUE(HostRanCleanly(r, 2));
  const Lines lines = s.LogLines("caf\xe9_log.txt");
  EXPECT_TRUE(HasLine(lines, "DEBUG: Reading config file: " + fs::canonical(s.dir()).string() + "/caf\\xe9.json"))
      << Dump(lines);
}

}  // namespace
