/*
 * Gives a test its own folder, fills it with a copy of the library, configurations and scripts,
 * and runs the host there as a separate process. The steps travel to the host in calls.json; its
 * exit code, streams and one JSON line per step come back through files that ReadRun turns into a
 * RunResult. The state a Scenario shares between its calls lies mostly on disk, so files must be
 * written before the run that reads them. RunHost and RunPython start tools through the shell in
 * the same way, but return plain text.
 */
#include "Scenario.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace tarn_test {

namespace fs = std::filesystem;

namespace {

// JSON has no number for NaN or infinity, so these arrive as strings. Anything else marks the test
// as failed and yields NaN, which lets the remaining values still be read.
double ToDouble(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  ADD_FAILURE() << "not a double in host output: " << value.dump();
  return std::numeric_limits<double>::quiet_NaN();
}

// A value that isn't an array gives an empty vector and no failure.
std::vector<double> ToDoubles(const json& values) {
  std::vector<double> out;
  if (values.is_array()) {
    for (const json& v : values) out.push_back(ToDouble(v));
  }
  return out;
}

std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scenario";
  // Parameterised tests have slashes in their names, which would nest folders:
  // "Examples/StubsExample.Passes/0" becomes "Examples_StubsExample.Passes_0".
  for (char& c : name) {
    if (c == '/' || c == ' ') c = '_';
  }
  return name;
}

}  // namespace

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, so
// callers can't tell it from an empty file.
std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

json BaseConfig() {
  return json{{"python_path", TARN_PYTHON_HOME},
              {"script_path", "model.py"},
              {"function_name", "calc"},
              {"log_level", 3},
              {"inputs", json::array()},
              {"outputs", json::array()}};
}

// The folder is named after the running test, so a second Scenario in the same test would wipe the
// first one's files. Leftovers of an earlier run go first, and the folder must exist before the
// library is copied into it.
Scenario::Scenario() : dir_(fs::path(TARN_SCENARIO_ROOT) / TestName()) {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  fs::create_directories(dir_);
  AddLibrary("Tarn.so");
}

Scenario::~Scenario() {
  // Folders of failed tests stay behind for inspection.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && !info->result()->Failed()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

Scenario& Scenario::AddLibrary(const std::string& name) {
  fs::copy_file(TARN_LIBRARY_PATH, dir_ / name, fs::copy_options::overwrite_existing);
  return *this;
}

Scenario& Scenario::WriteConfig(const json& config, const std::string& library) {
  return WriteConfigText(config.dump(2), library);
}

Scenario& Scenario::WriteConfigText(const std::string& text, const std::string& library) {
  fs::path config = dir_ / library;
  // The configuration takes the library's name, so Tarn.so gets Tarn.json and each further copy of
  // the library can have its own.
  config.replace_extension(".json");
  // The temporary stream closes at the end of the statement, so the text is on disk before a host
  // starts.
  std::ofstream(config, std::ios::binary) << text;
  return *this;
}

Scenario& Scenario::WriteFile(const std::string& relative, const std::string& content) {
  fs::path path = dir_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return *this;
}

namespace {

// What one host process left in the folder: its output streams and one result per step.
RunResult ReadRun(const fs::path& dir, int exit_code, const std::string& suffix) {
  RunResult result;
  result.exit_code = exit_code;
  result.stdout_text = ReadText(dir / ("stdout" + suffix + ".txt"));
  result.stderr_text = ReadText(dir / ("stderr" + suffix + ".txt"));
  std::istringstream lines(ReadText(dir / ("results" + suffix + ".jsonl")));
  // A host that stopped early leaves fewer lines and so fewer calls. Fields a line lacks keep
  // their defaults, and a missing guard_ok counts as true.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    CallResult call;
    call.raw = json::parse(line);
    if (call.raw.contains("status")) call.status = call.raw["status"].get<int>();
    if (call.raw.contains("outputs")) call.outputs = ToDoubles(call.raw["outputs"]);
    if (call.raw.contains("inputs")) call.inputs = ToDoubles(call.raw["inputs"]);
    call.guard_ok = call.raw.value("guard_ok", true);
    result.calls.push_back(std::move(call));
  }
  return result;
}

// The file names are relative, so the command must follow a cd into the scenario's folder. The
// suffix keeps processes apart: "_0" gives results_0.jsonl, while "" gives results.jsonl. Input
// from /dev/null keeps the host from waiting on the test's own stdin.
std::string HostCommand(const std::vector<std::string>& libraries, const std::string& suffix) {
  std::string command = "timeout 300 " + ShellQuote(TARN_HOST_PATH) + " --calls calls.json --out results" + suffix +
                        ".jsonl";
  for (const std::string& library : libraries) command += " " + ShellQuote(library);
  return command + " </dev/null >stdout" + suffix + ".txt 2>stderr" + suffix + ".txt";
}

}  // namespace

RunResult Scenario::Run(const json& steps, const std::vector<std::string>& libraries) {
  std::ofstream(dir_ / "calls.json") << steps.dump();
  // Without this, a host that dies before it opens its output would seem to have produced the
  // previous run's results.
  fs::remove(dir_ / "results.jsonl");
  // The limit, in KiB, is set in the shell that starts the host, which inherits it; the test
  // process keeps its own. Zero leaves the limit alone.
  const std::string stack = stack_kib_ ? "ulimit -s " + std::to_string(stack_kib_) + " && " : "";
  const int raw = std::system(("cd " + ShellQuote(dir_.string()) + " && " + stack + HostCommand(libraries, "")).c_str());
  // A death by signal is mapped to 128 plus its number, as shells report it, so a segmentation
  // fault (11) gives 139 whether or not the shell passed it on.
  return ReadRun(dir_, WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), "");
}

std::vector<RunResult> Scenario::RunConcurrently(const json& steps, int processes,
                                                 const std::vector<std::string>& libraries) {
  std::ofstream(dir_ / "calls.json") << steps.dump();
  std::string command = "cd " + ShellQuote(dir_.string()) + " && { ";
  for (int i = 0; i < processes; ++i) {
    const std::string suffix = "_" + std::to_string(i);
    // Each host runs in a background subshell that saves its exit code to a file, because a plain
    // wait doesn't return the codes of the single jobs. That wait holds std::system back until the
    // hosts have ended, so the files can be read afterwards.
    command += "(" + HostCommand(libraries, suffix) + "; echo $? >exit" + suffix + ".txt) & ";
  }
  command += "wait; }";
  std::system(command.c_str());
  std::vector<RunResult> runs;
  for (int i = 0; i < processes; ++i) {
    const std::string suffix = "_" + std::to_string(i);
    const std::string code = ReadText(dir_ / ("exit" + suffix + ".txt"));
    // An empty or absent exit file gives -1, which no process can return as its exit code.
    runs.push_back(ReadRun(dir_, code.empty() ? -1 : std::atoi(code.c_str()), suffix));
  }
  return runs;
}

std::string Scenario::ReadLog(const std::string& name) const { return ReadText(dir_ / name); }

bool Scenario::LogExists(const std::string& name) const { return fs::exists(dir_ / name); }

std::vector<std::string> Scenario::LogLines(const std::string& name) const {
  std::vector<std::string> out;
  std::istringstream text(ReadLog(name));
  // Lines without the time stamp, such as the later lines of a message that spans several, are
  // kept whole.
  for (std::string line; std::getline(text, line);) {
    // "YYYY-MM-DD HH:MM:SS - " is 22 characters.
    if (line.size() >= 22 && line.compare(19, 3, " - ") == 0) line.erase(0, 22);
    out.push_back(line);
  }
  return out;
}

json Step(int method) { return json{{"method", method}}; }

json Calculate(const json& inputs, int output_size) {
  json step{{"method", 1}, {"inputs", inputs}};
  // A negative size leaves the field out of the step; 0 is written as a real size.
  if (output_size >= 0) step["output_size"] = output_size;
  return step;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) { return CountLines(lines, text) > 0; }

bool HasLineContaining(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line == text;
  return n;
}

// args and env go into the command unquoted, so they can hold several words or NAME=value pairs,
// and the caller must quote where needed. stdin_file is resolved after the cd, so a relative name
// means the scenario's folder.
ToolRun RunHost(const Scenario& s, const std::string& args, const std::string& env, const std::string& stdin_file) {
  const fs::path& dir = s.dir();
  std::string command = "cd " + ShellQuote(dir.string()) + " && " + env + " timeout 300 " + ShellQuote(TARN_HOST_PATH) +
                        " " + args + " <" + ShellQuote(stdin_file) + " >tool_stdout.txt 2>tool_stderr.txt";
  const int raw = std::system(command.c_str());
  ToolRun run;
  run.exit_code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  run.out = ReadText(dir / "tool_stdout.txt");
  run.err = ReadText(dir / "tool_stderr.txt");
  return run;
}

ToolRun RunPython(const std::string& args, const fs::path& dir, const std::string& env) {
  // The output goes to the scenario root, not into dir, which may be a source folder; the process
  // number keeps test processes running side by side apart. Both streams land in this file, so err
  // stays empty.
  const fs::path out = fs::path(TARN_SCENARIO_ROOT) / ("python_" + std::to_string(::getpid()) + ".txt");
  fs::create_directories(out.parent_path());
  // env follows PYTHONPATH, so a value given there for the same variable wins. Without bytecode,
  // Python leaves no __pycache__ beside the scripts.
  const std::string command = "cd " + ShellQuote(dir.string()) + " && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=" +
                              ShellQuote((fs::path(TARN_SOURCE_DIR) / "scripting").string()) + " " + env +
                              " timeout 300 " + ShellQuote(TARN_PYTHON_EXECUTABLE) + " " + args + " </dev/null >" +
                              ShellQuote(out.string()) + " 2>&1";
  const int raw = std::system(command.c_str());
  ToolRun run;
  run.exit_code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  run.out = ReadText(out);
  fs::remove(out);
  return run;
}

std::string PythonMajorMinor() {
  // canonical follows links such as python3 to the real file, and substr(6) drops "python",
  // leaving "3.11". The real file's name must therefore carry the version.
  return fs::canonical(TARN_PYTHON_EXECUTABLE).filename().string().substr(6);  // python3.11
}

// Builds a Python home that has the standard library but not the packages installed in
// site-packages or dist-packages. Links replace copies, and removing the scenario's folder deletes
// the links, not their targets. Call it once per scenario, since create_symlink throws when the
// link exists.
std::string BarePythonHome(const Scenario& s) {
  const std::string version = PythonMajorMinor();
  const fs::path home = s.dir() / "bare_python";
  const fs::path lib = home / "lib" / ("python" + version);
  fs::create_directories(lib);
  fs::create_directories(home / "bin");
  for (const auto& entry : fs::directory_iterator(fs::path(TARN_PYTHON_HOME) / "lib" / ("python" + version))) {
    const std::string name = entry.path().filename().string();
    if (name == "site-packages" || name == "dist-packages") continue;
    fs::create_symlink(entry.path(), lib / name);
  }
  fs::create_symlink(fs::canonical(TARN_PYTHON_EXECUTABLE), home / "bin" / ("python" + version));
  return home.string();
}

fs::path ExamplesDir() { return fs::path(TARN_SOURCE_DIR) / "examples"; }

json CopyExample(Scenario& s, const std::string& name) {
  // Subfolders of the example are skipped.
  for (const auto& entry : fs::directory_iterator(ExamplesDir() / name)) {
    if (entry.is_regular_file()) s.WriteFile(entry.path().filename().string(), ReadText(entry.path()));
  }
  json config = json::parse(ReadText(ExamplesDir() / name / "Tarn.json"));
  // The example's own path gives way to the Python the tests are configured with; the other
  // settings stay as they are.
  config["python_path"] = TARN_PYTHON_HOME;
  s.WriteConfig(config);
  return config;
}

}  // namespace tarn_test
