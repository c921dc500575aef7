// Runs the host program against a fresh copy of the library in a folder of its own, so every
// scenario is a new process with its own configuration, script and log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn_test {

using json = nlohmann::json;

// A configuration naming this machine's Python, the script model.py and its function calc,
// at log level DEBUG, with no inputs or outputs.
json BaseConfig();

// One result line of the host.
struct CallResult {
  json raw;
  int status = -1;
  std::vector<double> outputs;
  std::vector<double> inputs;  // when the call asked for "report_inputs"
  bool guard_ok = true;
};

struct RunResult {
  int exit_code = -1;
  std::vector<CallResult> calls;  // one per step, in order
  std::string stdout_text;
  std::string stderr_text;
  const CallResult& operator[](std::size_t i) const { return calls.at(i); }
};

class Scenario {
 public:
  // A fresh folder named after the running test, holding a copy of the library as Tarn.so.
  Scenario();
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Copies the built library into the folder under another name (a second copy, say).
  Scenario& AddLibrary(const std::string& name);
  // Writes the configuration beside the library: Tarn.so reads Tarn.json.
  Scenario& WriteConfig(const json& config, const std::string& library = "Tarn.so");
  Scenario& WriteConfigText(const std::string& text, const std::string& library = "Tarn.so");
  // Any other file (scripts mostly), relative to the folder; folders are created.
  Scenario& WriteFile(const std::string& relative, const std::string& content);
  // Shorthand for the default script file model.py.
  Scenario& WriteScript(const std::string& content) { return WriteFile("model.py", content); }

  // Runs later hosts with a stack of this many KiB for their main thread (Windows gives 1024).
  Scenario& LimitStack(int kib) {
    stack_kib_ = kib;
    return *this;
  }

  // Runs the host in the folder with the given steps and libraries (index 0, 1, ...).
  RunResult Run(const json& steps, const std::vector<std::string>& libraries = {"Tarn.so"});
  // Runs `processes` hosts at once in the folder, each with the same steps; one result each.
  std::vector<RunResult> RunConcurrently(const json& steps, int processes,
                                         const std::vector<std::string>& libraries = {"Tarn.so"});

  // The log's text, and its lines without the timestamp ("YYYY-MM-DD HH:MM:SS - ").
  std::string ReadLog(const std::string& name = "Tarn_log.txt") const;
  std::vector<std::string> LogLines(const std::string& name = "Tarn_log.txt") const;
  bool LogExists(const std::string& name = "Tarn_log.txt") const;

 private:
  std::filesystem::path dir_;
  int stack_kib_ = 0;  // 0: the system's default
};

// Step builders for the host's call sequence.
json Step(int method);
json Calculate(const json& inputs, int output_size = -1);

// True when some line equals text exactly / contains the text.
bool HasLine(const std::vector<std::string>& lines, const std::string& text);
bool HasLineContaining(const std::vector<std::string>& lines, const std::string& text);
// The number of lines that equal text exactly.
std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text);

// The whole content of a file, empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
// The text in single quotes for the shell.
std::string ShellQuote(const std::string& text);

// What one run of tarn-host as a user tool (check, run) gave.
struct ToolRun {
  int exit_code = -1;
  std::string out, err;
};

// Runs `env tarn-host ARGS <stdin_file` in the scenario's folder.
ToolRun RunHost(const Scenario& s, const std::string& args, const std::string& env = "",
                const std::string& stdin_file = "/dev/null");

// Runs `python3 ARGS <DEV_NULL` in `dir` with scripting/ on PYTHONPATH and `env`
// ("NAME=value ...") added; standard output and error together in `out`.
ToolRun RunPython(const std::string& args, const std::filesystem::path& dir, const std::string& env = "");

// "3.11" for the Python this build uses.
std::string PythonMajorMinor();
// A Python home in the scenario's folder: this machine's Python (its program and standard
// library, linked in) without its package folders, so NumPy and the rest are missing.
std::string BarePythonHome(const Scenario& s);

// The examples/ folder of the source tree.
std::filesystem::path ExamplesDir();
// Copies an example's files into the scenario, its configuration pointed at this machine's Python.
json CopyExample(Scenario& s, const std::string& name);

}  // namespace tarn_test
