// Windows behaviour that needs no Python: file reading and the log's share mode, local time,
// the layouts of "python_path", tarn-host's child process, and the real Tarn.dll loaded by
// tarn-host.exe with no Python DLL anywhere. Folder names outside the ANSI code page throughout.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <patchlevel.h>

#include "ChildProcess.h"
#include "Platform.h"
#include "PythonHome.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A name outside every ANSI code page that Windows offers for it.
const std::string kFarFolder = "Mod\xc3\xa8le \xe6\x9d\xb1\xe4\xba\xac";  // "Modèle 東京"

// The name has no dot between the numbers: 3 and 11 give python311.dll. Both numbers come from the
// Python headers at compile time, so no Python needs to be installed where the test runs.
const std::string kPythonDll = "python" + std::to_string(PY_MAJOR_VERSION) + std::to_string(PY_MINOR_VERSION) + ".dll";
const std::string kBuiltFor = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);

// On Windows an fs::path built from a narrow string is read in the ANSI code page, which would
// spoil the folder names used here. The conversion to wide text avoids that, and TextOf is the way
// back.
fs::path PathOf(const std::string& utf8) { return fs::path(Platform::Wide(utf8)); }
std::string TextOf(const fs::path& path) { return Platform::Utf8(path.wstring()); }

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps "\n" and "\r\n" as the caller gave them. The stream is a temporary that
  // closes at the end of the statement, so the content is in the file when the function returns.
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const fs::path& path) {
  // Binary mode again, so that a test can see the "\r\n" in a log. A file that can't be opened
  // gives an empty string, which the searches in the tests then report as missing text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh folder per test, named after it, below `sub` (which may be outside the code page).
fs::path FreshFolder(const std::string& sub = "plain") {
  // There is a current test only while one runs, so this must not be called from a global
  // initializer.
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have a '/' in their names, which would otherwise split the name into
  // nested folders.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // The tests compare this path as text with paths printed by the library and the host, so its
  // separators must all be backslashes.
  const fs::path dir = (PathOf(TARN_SCENARIO_ROOT) / PathOf(name) / PathOf(sub)).make_preferred();
  // Removes what an earlier run left. It also means that a second call with the same `sub` in one
  // test empties the first folder, so a test that needs two folders must pass different names.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Accepts both line ends. Empty lines in between are kept, but a final line end adds no empty
// line, so back() is the last line that was written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// ---- Files ---------------------------------------------------------------------------------

TEST(WindowsFiles, SpecialFilesAreRefusedWithoutBeingRead) {
  const fs::path dir = FreshFolder(kFarFolder);
  const std::wstring pipe_name = L"\\\\.\\pipe\\tarn-test-" + std::to_wstring(GetCurrentProcessId());
  // The pipe must exist for as long as the cases run, otherwise its name would give CannotOpen
  // instead of Fifo. Nothing is ever written to it, so an attempt to read it could wait without
  // end. The process id in the name keeps simultaneous runs apart.
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  struct Case {
    std::string path;
    Platform::FileProblem problem;
  } cases[] = {
      {"NUL", Platform::FileProblem::Device},
      {Platform::Utf8(pipe_name), Platform::FileProblem::Fifo},
      {TextOf(dir), Platform::FileProblem::Folder},
      {TextOf(dir / L"absent.json"), Platform::FileProblem::CannotOpen},
  };
  // The limit of 1 MiB plays no part in these refusals. They must come from the kind of file, and
  // the text must stay empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Platform::FileContent content = Platform::ReadRegularFile(c.path, 1 << 20);
    EXPECT_EQ(content.problem, c.problem);
    EXPECT_TRUE(content.text.empty());
  }
  CloseHandle(pipe);
}

TEST(WindowsFiles, CrlfFileInAFarFolderIsReadByteForByteWithItsStamp) {
  const fs::path file = FreshFolder(kFarFolder) / PathOf("T\xc3\xa4rn.json");
  const std::string text = "{\r\n  \"a\": 1\r\n}\r\n";
  WriteFile(file, text);
  const Platform::FileContent content = Platform::ReadRegularFile(TextOf(file), 1 << 20);
  ASSERT_EQ(content.problem, Platform::FileProblem::None) << content.system_error;
  EXPECT_EQ(content.text, text);
  Platform::FileStamp stamp;
  ASSERT_TRUE(Platform::GetFileStamp(TextOf(file), stamp));
  // The stamp taken along with the read must equal one taken separately by path, or an unchanged
  // file would look changed.
  EXPECT_EQ(stamp, content.stamp);
  EXPECT_EQ(stamp.size, text.size());
  // The text is 16 bytes long, so a limit of 15 is just too small. The read must then refuse the
  // file rather than return part of it.
  EXPECT_EQ(Platform::ReadRegularFile(TextOf(file), text.size() - 1).problem, Platform::FileProblem::TooLarge);
}

TEST(WindowsLog, OpenLogIsReadableButNotTakenTwiceAndIsReplacedWhenFree) {
  const fs::path log = FreshFolder(kFarFolder) / L"Tarn_log.txt";
  WriteFile(log, "an earlier run\n");
  std::FILE* first = nullptr;
  std::string why;
  ASSERT_EQ(Platform::OpenLogFile(TextOf(log), first, why), Platform::LogOpen::Opened) << why;
  EXPECT_EQ(ReadFile(log), "");  // taken, and emptied
  std::fputs("line\n", first);
  // Without the flush the line would still sit in the buffer of this process, and ReadFile would
  // find an empty file.
  std::fflush(first);
  EXPECT_EQ(ReadFile(log), "line\r\n");  // readable by others while written; text mode
  std::FILE* second = nullptr;
  // Being in use is reported apart from other failures, and the file pointer stays null.
  EXPECT_EQ(Platform::OpenLogFile(TextOf(log), second, why), Platform::LogOpen::InUse);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ReadFile(log), "line\r\n");  // untouched by the refused open
  // Closing the first handle frees the name. The next open must succeed and empty the file,
  // because a new log replaces the old one and does not add to it.
  std::fclose(first);
  ASSERT_EQ(Platform::OpenLogFile(TextOf(log), second, why), Platform::LogOpen::Opened) << why;
  std::fclose(second);
  EXPECT_EQ(ReadFile(log), "");
}

TEST(WindowsLog, PipesAndDevicesAreRefusedAsTheLog) {
  // A pipe or a device is never a log, as a FIFO or a device is not on POSIX: the open answers at
  // once and says why.
  const std::wstring pipe_name = L"\\\\.\\pipe\\tarn-log-" + std::to_wstring(GetCurrentProcessId());
  // An inbound pipe carries data from the client to this end, so a client may open it for writing,
  // as a log is opened. The refusal therefore has to come from the check of the file type and not
  // from a denied direction.
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {{"NUL", "device"}, {Platform::Utf8(pipe_name), "pipe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::FILE* file = nullptr;
    std::string why;
    EXPECT_EQ(Platform::OpenLogFile(c.path, file, why), Platform::LogOpen::Failed);
    EXPECT_EQ(file, nullptr);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
  }
  CloseHandle(pipe);
}

// ---- Local time ----------------------------------------------------------------------------

TEST(WindowsTime, LocalTimeAgreesWithTheWindowsTimeZone) {
  // Now, and a winter and a summer instant: a daylight-saving rule the C runtime reads
  // differently from Windows would show in one of them.
  const std::time_t now = std::time(nullptr);
  // The two fixed instants lie 181 days apart, so in a zone with daylight saving they normally
  // fall on different sides of the change.
  for (const std::time_t seconds : {now, std::time_t{1768478400}, std::time_t{1784116800}}) {
    SCOPED_TRACE(seconds);
    std::tm local{};
    ASSERT_TRUE(Platform::LocalTime(seconds, local));
    ULARGE_INTEGER ticks;
    // A FILETIME counts steps of 100 ns from 1601, and 11644473600 seconds lie between that and
    // the start of Unix time. For 1768478400 the sum is 13412952000 seconds, or 134129520000000000
    // steps.
    ticks.QuadPart = (static_cast<std::uint64_t>(seconds) + 11644473600ULL) * 10000000ULL;
    FILETIME utc{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME utc_parts{}, windows{};
    ASSERT_TRUE(FileTimeToSystemTime(&utc, &utc_parts));
    // A null time zone stands for the one currently set in Windows, which is the reference the C
    // runtime's answer is held against.
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc_parts, &windows));
    // std::tm counts years from 1900 and months from 0, while SYSTEMTIME holds both as written in
    // a calendar.
    EXPECT_EQ(local.tm_year + 1900, windows.wYear);
    EXPECT_EQ(local.tm_mon + 1, windows.wMonth);
    EXPECT_EQ(local.tm_mday, windows.wDay);
    EXPECT_EQ(local.tm_hour, windows.wHour);
    EXPECT_EQ(local.tm_min, windows.wMinute);
  }
}

// ---- "python_path" -------------------------------------------------------------------------

// A Windows installation's files, as far as the rules look: Lib\encodings, python.exe, the DLL.
void MakeInstallation(const fs::path& home, const std::string& dll = kPythonDll) {
  // The files are all empty, since the rules only look at which names exist. Nothing made here
  // could be run or loaded.
  WriteFile(home / L"Lib" / L"encodings" / L"__init__.py", "");
  WriteFile(home / L"python.exe", "");
  WriteFile(home / PathOf(dll), "");
}

TEST(WindowsPythonHome, EachLayoutResolvesInAFarFolder) {
  const fs::path root = FreshFolder(kFarFolder);
  const fs::path installation = root / PathOf("Pyth\xc3\xb6n");
  MakeInstallation(installation);
  const fs::path venv = root / L"venv";
  // "home" leads from the virtual environment to its base installation. The file has Windows line
  // ends, so a reader that kept the "\r" would return a home that differs from the expected text.
  WriteFile(venv / L"pyvenv.cfg", "home = " + TextOf(installation) + "\r\ninclude-system-site-packages = false\r\n");
  WriteFile(venv / L"Scripts" / L"python.exe", "");
  fs::create_directories(venv / L"Lib" / L"site-packages");
  const fs::path conda = root / L"conda";
  MakeInstallation(conda);
  // Library\bin is what sets this prefix apart from a plain installation. It must show up in the
  // DLL directories, which stay empty for the other layouts.
  fs::create_directories(conda / L"Library" / L"bin");
  fs::create_directories(conda / L"Lib" / L"site-packages");

  // For the virtual environment `home` is the base installation, while `environment` and
  // `executable` lie in the environment itself. The other layouts have no environment, and naming
  // python.exe must give the same answer as naming its folder.
  struct Case {
    std::string name;
    fs::path python_path, home, environment, executable;
    std::vector<std::string> dll_directories;
  } cases[] = {
      {"installation", installation, installation, {}, installation / L"python.exe", {}},
      {"its python.exe", installation / L"python.exe", installation, {}, installation / L"python.exe", {}},
      {"venv", venv, installation, venv, venv / L"Scripts" / L"python.exe", {}},
      {"conda-style prefix", conda, conda, {}, conda / L"python.exe", {TextOf(conda / L"Library" / L"bin")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PythonHome::Interpreter r = PythonHome::Resolve(TextOf(c.python_path));
    ASSERT_TRUE(r.usable()) << r.error << " " << r.detail;
    EXPECT_EQ(r.home, TextOf(c.home));
    EXPECT_EQ(r.environment, c.environment.empty() ? "" : TextOf(c.environment));
    EXPECT_EQ(r.executable, TextOf(c.executable));
    EXPECT_EQ(r.dll_directories, c.dll_directories);
    // No file made here has a version inside it. Only the DLL's name carries one, and the virtual
    // environment reaches it through its home.
    EXPECT_EQ(r.versions, std::vector<std::string>{kBuiltFor});
  }
}

// ---- tarn-host's child process -------------------------------------------------------------

TEST(WindowsChild, ArgumentsFolderAndEnvironmentReachTheChildAsGiven) {
  const fs::path dir = FreshFolder(kFarFolder);
  // A Windows process gets one command line, so each argument must be quoted such that the C
  // runtime splits it back unchanged. The hard cases are an empty argument, quotes, and
  // backslashes before a quote. The last one ends in two backslashes and needs quotes for its
  // space, so the two must become four before the closing quote.
  const std::vector<std::string> arguments = {
      "plain", "with space", "", "a\"quote", "trailing\\", "two\\\\\"quoted", "back\\slash", "\\\\server\\share\\",
      "tab\there", kFarFolder, "\"", "end \\\\"};
  std::vector<std::string> argv = {TARN_ECHO_CHILD_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // RunChild is given no folder, so the child starts in the one that is current for this process.
  fs::current_path(dir);
  // The value holds a space and a second '=', so only the first '=' may separate the name from the
  // value.
  const ChildResult r = RunChild(argv, {"TARN_ECHO=v\xc3\xa4lue =x", "Path=" + TextOf(dir)}, 60);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 7);
  // The order follows the child's own output: the arguments, then the folder, then TARN_ECHO. No
  // argument contains a line end, so each takes exactly one line, and the child's fixed exit code
  // of 7 shows that it ran to its end.
  std::vector<std::string> expected = arguments;
  expected.push_back(TextOf(dir));
  expected.push_back("v\xc3\xa4lue =x");
  EXPECT_EQ(Lines(r.out), expected);
}

TEST(WindowsChild, MissingProgramIsReported) {
  // A program that can't be started must be reported through `started` and an error naming it, not
  // as an exit code.
  const ChildResult missing = RunChild({TextOf(FreshFolder(kFarFolder) / L"absent.exe")}, {}, 10);
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.start_error.find("absent.exe: "), std::string::npos) << missing.start_error;
}

// ---- The real Tarn.dll, with no Python DLL anywhere -----------------------------------------

struct HostRun {
  ChildResult child;
  std::vector<json> steps;
};

// Runs tarn-host.exe in `dir` over `libraries` (file names in `dir`) with the given steps.
HostRun RunHost(const fs::path& dir, const json& steps, const std::vector<std::string>& libraries = {"Tarn.dll"}) {
  WriteFile(dir / L"calls.json", steps.dump());
  // The host gets "calls.json" and the libraries as relative names, so the current folder has to
  // be the model's before it starts. The setting holds for the whole process and is not put back
  // afterwards.
  fs::current_path(dir);
  std::vector<std::string> argv = {TARN_HOST_PATH, "--calls", "calls.json"};
  // Named as given, relative to the model's folder: the host's own folder holds a Tarn.dll too.
  for (const std::string& library : libraries) argv.push_back(library);
  HostRun run;
  run.child = RunChild(argv, {}, 60);
  for (const std::string& line : Lines(run.child.out)) {
    // The host prints one JSON object per step. Other lines are passed over, so they don't shift
    // the step numbers, and a damaged object makes the parser throw and the test fail.
    if (!line.empty() && line[0] == '{') run.steps.push_back(json::parse(line));
  }
  return run;
}

json Config(const fs::path& python_path) {
  return {{"python_path", TextOf(python_path)}, {"script_path", "model.py"}, {"function_name", "calc"},
          {"log_level", 3}, {"inputs", json::array()}, {"outputs", json::array()}};
}

// A folder holding a copy of Tarn.dll under `name` and its configuration, whose "python_path"
// names an installation's folder with everything but Python's DLL.
fs::path ModelFolder(const std::string& sub, const std::string& name = "Tarn", const std::string& line_end = "\n") {
  const fs::path dir = FreshFolder(sub);
  // The library's name decides the names of its files: a copy called X.dll belongs with X.json and
  // X_log.txt, so `name` is used for the configuration as well.
  fs::copy_file(PathOf(TARN_LIBRARY_PATH), dir / PathOf(name + ".dll"));
  const fs::path home = dir / PathOf("Pyth\xc3\xb6n \xe6\x9d\xb1");
  MakeInstallation(home);
  // With the DLL gone the folder still looks like an installation, so the run gets past the check
  // of the layout and fails at loading the DLL, which is what the tests are after.
  fs::remove(home / PathOf(kPythonDll));
  std::string text = Config(home).dump(2);
  // dump(2) ends its lines with "\n" only. Line ends inside strings are escaped in JSON, so the
  // replacement touches nothing but the layout of the file.
  text = std::regex_replace(text, std::regex("\n"), line_end);
  WriteFile(dir / PathOf(name + ".json"), text);
  return dir;
}

// The results keep this order: steps[0] is the version, steps[1] the initialization and steps[2]
// the cleanup. The version comes first to show that it needs neither a configuration that works
// nor Python.
const json kVersionThenInitialize = json::array({{{"method", 2}}, {{"method", 0}}, {{"method", 99}}});

TEST(WindowsLibrary, LoadsWithoutPythonReportsItsVersionAndNamesTheMissingDll) {
  for (const std::string& sub : {std::string("plain"), kFarFolder}) {
    SCOPED_TRACE(sub);
    const fs::path dir = ModelFolder(sub);
    const HostRun run = RunHost(dir, kVersionThenInitialize);
    ASSERT_TRUE(run.child.started) << run.child.start_error;
    // A call that fails inside the library doesn't make the host fail. The host ends with 0, and
    // the error is in the status of the step.
    ASSERT_EQ(run.child.exit_code, 0) << run.child.err;
    ASSERT_EQ(run.steps.size(), 3u) << run.child.out << run.child.err;
    EXPECT_EQ(run.steps[0]["status"], 0);
    EXPECT_DOUBLE_EQ(run.steps[0]["outputs"][0].get<double>(), 1.88);
    EXPECT_EQ(run.steps[1]["status"], 1);
    EXPECT_EQ(run.steps[2]["status"], 0);  // Cleanup: nothing was started
    const std::string log = ReadFile(dir / L"Tarn_log.txt");
    const std::string home = TextOf(dir / PathOf("Pyth\xc3\xb6n \xe6\x9d\xb1"));
    EXPECT_NE(log.find("Reading config file: " + TextOf(dir / L"Tarn.json")), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: Error: Could not load " + kPythonDll + " from the Python home '" + home + "': "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Set \"python_path\" to a Python " + kBuiltFor + " installation"), std::string::npos) << log;
    EXPECT_NE(log.find("Python interpreter was not initialized. No cleanup needed."), std::string::npos) << log;
  }
}

TEST(WindowsLibrary, AnotherVersionsDllOrAMissingExportIsReportedNotCrashed) {
  // The neighbouring minor version, so for 3.11 this is python310.dll.
  const std::string other = "python" + std::to_string(PY_MAJOR_VERSION) + std::to_string(PY_MINOR_VERSION - 1) + ".dll";
  struct Case {
    std::string dll;
    std::string message;
  } cases[] = {
      {other, "ERROR: Error: this Tarn is built for Python " + kBuiltFor + "; "},
      {kPythonDll, "has no 'Py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dll);
    // The DLL's name is part of the folder's name, so the second case doesn't wipe the folder of
    // the first.
    const fs::path dir = ModelFolder(kFarFolder + " " + c.dll);
    fs::copy_file(PathOf(TARN_FAKE_PYTHON_PATH), dir / PathOf("Pyth\xc3\xb6n \xe6\x9d\xb1") / PathOf(c.dll));
    const HostRun run = RunHost(dir, kVersionThenInitialize);
    ASSERT_EQ(run.child.exit_code, 0) << run.child.err;
    ASSERT_EQ(run.steps.size(), 3u) << run.child.out << run.child.err;
    EXPECT_EQ(run.steps[1]["status"], 1);
    const std::string log = ReadFile(dir / L"Tarn_log.txt");
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

TEST(WindowsLibrary, RenamedCopyReadsItsOwnCrlfConfigurationAndWritesItsOwnLog) {
  const std::string name = "Flow mod\xc3\xa8l";
  const fs::path dir = ModelFolder(kFarFolder, name, "\r\n");
  const HostRun run = RunHost(dir, kVersionThenInitialize, {name + ".dll"});
  ASSERT_EQ(run.steps.size(), 3u) << run.child.out << run.child.err;
  EXPECT_EQ(run.steps[1]["status"], 1);
  const std::string log = ReadFile(dir / PathOf(name + "_log.txt"));
  EXPECT_NE(log.find("Reading config file: " + TextOf(dir / PathOf(name + ".json"))), std::string::npos) << log;
  // This line shows that the configuration with "\r\n" line ends was parsed, so the failure of
  // step 1 has its cause further on.
  EXPECT_NE(log.find("INFO: Config read successfully."), std::string::npos) << log;
  // The renamed copy must not fall back to the default name for its log.
  EXPECT_FALSE(fs::exists(dir / L"Tarn_log.txt"));
}

TEST(WindowsLibrary, LogHeldByAnotherProcessLeavesItWholeAndGivesAPerProcessLog) {
  const fs::path dir = ModelFolder(kFarFolder);
  std::FILE* held = nullptr;
  std::string why;
  // This process takes the log just as another run of the library would, and keeps it until the
  // host has finished.
  ASSERT_EQ(Platform::OpenLogFile(TextOf(dir / L"Tarn_log.txt"), held, why), Platform::LogOpen::Opened) << why;
  std::fputs("the other process's line\n", held);
  std::fflush(held);
  const HostRun run = RunHost(dir, kVersionThenInitialize);
  std::fclose(held);
  ASSERT_EQ(run.steps.size(), 3u) << run.child.out << run.child.err;
  EXPECT_EQ(ReadFile(dir / L"Tarn_log.txt"), "the other process's line\r\n");
  std::vector<fs::path> own;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    // The run that found the log taken must have made exactly one log of its own, with a number in
    // its name.
    if (std::regex_match(TextOf(entry.path().filename()), std::regex("Tarn_log_[0-9]+\\.txt"))) own.push_back(entry);
  }
  ASSERT_EQ(own.size(), 1u);
  const std::vector<std::string> lines = Lines(ReadFile(own[0]));
  ASSERT_FALSE(lines.empty());
  // The first line has to name the log that was taken, so a reader of the second file knows why it
  // exists.
  EXPECT_NE(lines.front().find(TextOf(dir / L"Tarn_log.txt")), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("Tarn session finished successfully"), std::string::npos) << lines.back();
}

TEST(WindowsLibrary, TwoProcessesOnOneFolderEachKeepAWholeLog) {
  const fs::path dir = ModelFolder(kFarFolder);
  // Enough DEBUG lines that the two runs overlap; each log must still end with its own close.
  const json steps = json::array({{{"method", 2}, {"repeat", 3000}}, {{"method", 0}}, {{"method", 99}}});
  // The file and the current folder are set once, before the second thread starts. RunHost does
  // both on each call, so two calls at once would write the same file.
  WriteFile(dir / L"calls.json", steps.dump());
  fs::current_path(dir);
  const std::vector<std::string> argv = {TARN_HOST_PATH, "--calls", "calls.json", TextOf(dir / L"Tarn.dll")};
  // Sized beforehand, so that each thread writes an element of its own and nothing moves while
  // both run. The elements are read only after the join.
  std::vector<ChildResult> results(2);
  {
    std::thread other([&] { results[1] = RunChild(argv, {}, 60); });
    results[0] = RunChild(argv, {}, 60);
    other.join();
  }
  for (const ChildResult& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  int logs = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = TextOf(entry.path().filename());
    // The number is optional in the pattern, so it matches the shared name as well as a
    // per-process one.
    if (!std::regex_match(name, std::regex("Tarn_log(_[0-9]+)?\\.txt"))) continue;
    SCOPED_TRACE(name);
    ++logs;
    const std::string log = ReadFile(entry.path());
    EXPECT_NE(log.find("Could not load " + kPythonDll), std::string::npos);
    const std::vector<std::string> lines = Lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Tarn session finished successfully"), std::string::npos) << lines.back();
  }
  // One log is enough, because the runs may not overlap after all. The later one then replaces the
  // log of the earlier, and the checks in the loop hold for what is left.
  EXPECT_GE(logs, 1);
}

}  // namespace

namespace {

TEST(WindowsHostCheck, RefusesAFarFolderWhoseHomeLacksPythonsDllAsTheLibraryWould) {
  const fs::path dir = ModelFolder(kFarFolder);
  // With the script in place, a missing model.py can't be the reason for the refusal.
  WriteFile(dir / L"model.py", "def calc():\n    return ()\n");
  fs::current_path(dir);
  const ChildResult r = RunChild({TARN_HOST_PATH, "check", "Tarn.dll"}, {}, 60);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string home = TextOf(dir / PathOf("Pyth\xc3\xb6n \xe6\x9d\xb1"));
  // The message may come on either output of the host, so both are searched. The path of the
  // configuration is expected on standard output alone.
  EXPECT_NE((r.out + r.err).find("Error: Could not load " + kPythonDll + " from the Python home '" + home + "'"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find(TextOf(dir / L"Tarn.json")), std::string::npos) << r.out;
}

}  // namespace

namespace {

TEST(WindowsHostRun, StopsAtTheMissingDllInAFarFolderAndSaysWhy) {
  const fs::path dir = ModelFolder(kFarFolder);
  // The literal is split because a hex escape takes in every hex digit that follows, and the next
  // letter is an 'e'. In "r\xc3\xa9sultats.csv" an 's' follows, so no split is needed there.
  WriteFile(dir / PathOf("entr\xc3\xa9" "es.csv"), "step\r\n1\r\n2\r\n");
  fs::current_path(dir);
  const ChildResult r = RunChild({TARN_HOST_PATH, "run", "Tarn.dll", "--inputs", "entr\xc3\xa9" "es.csv", "--out",
                                  "r\xc3\xa9sultats.csv", "--no-progress"},
                                 {}, 60);
  ASSERT_TRUE(r.started) << r.start_error;
  // The folder has no model.py, and still the missing DLL is what must be reported.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Could not load " + kPythonDll), std::string::npos) << r.out << r.err;
}

}  // namespace
