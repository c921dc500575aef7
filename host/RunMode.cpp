// tarn-host run: a whole simulation as GoldSim runs one: ReportVersion, ReportArguments,
// Initialize, one Calculate per step with that step's inputs, then Cleanup. Every status is
// checked; the first failure stops the run and is reported with the log's last ERROR lines.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define TARN_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define TARN_ISATTY(fd) isatty(fd)
#endif

#include "Hints.h"
#include "DynamicLibrary.h"
#include "GuardedArray.h"
#include "HostError.h"
#include "LibrarySettings.h"
#include "OutputBlocks.h"
#include "RunOutputs.h"
#include "StepInputs.h"
#include "Version.h"
#include "ToolModes.h"
#include "LibraryPlatform.h"

namespace {

const char* kUsage =
    "usage: tarn-host run [--inputs FILE] [--steps N] [--out FILE] [--plot FILE.png] [--progress | --no-progress]\n"
    "                     [--quiet] LIB\n"
    "  Runs a simulation: ReportVersion, ReportArguments, Initialize, one Calculate per step, Cleanup.\n"
    "  --inputs FILE  the inputs of every step: a .csv file (a header, then one row per step, one\n"
    "                 column per input double, optionally a first column that labels the rows) or a\n"
    "                 .json file (a list of steps, each a list of input items; any input kind); a CSV\n"
    "                 header is matched against the inputs' \"name\"s\n"
    "  --steps N      run the first N steps only (without --inputs: N steps of a library without inputs)\n"
    "  --out FILE     the outputs of every step, as .csv (scalar and array outputs) or .json (any)\n"
    "  --plot FILE.png  draw the outputs over the steps (needs matplotlib in the configured Python)\n"
    "  --progress     show a progress bar even when standard error is not a terminal\n"
    "  --no-progress  never show one (the default when standard error is not a terminal)\n"
    "  --quiet        no summary; only failures are reported\n"
    "exit: 0 every call succeeded, 1 a call failed, 2 usage/input/load error, 3 the library wrote\n"
    "      outside an array\n";

// Preset in each Call before the library runs, so that a library that never writes its status is
// not mistaken for one that reported success.
constexpr int kStatusSentinel = -12345;

// The numbers are what the library receives as its first argument, so they must not be renumbered.
enum Method { kInitialize = 0, kCalculate = 1, kReportVersion = 2, kReportArguments = 3, kCleanup = 99 };

// An empty inputs, out or plot means the option was not given. steps is optional instead, because
// --steps 0 is a valid run: start-up and Cleanup without a Calculate.
struct Options {
  std::string library;
  std::string inputs;
  std::string out;
  std::string plot;
  std::optional<std::int64_t> steps;
  std::optional<bool> progress;  // absent: when standard error is a terminal
  bool quiet = false;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Case-sensitive; callers lower the text first where ".CSV" should count as ".csv".
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Throws HostError on the first word it cannot use. A repeated option overrides the earlier one,
// but a second library is an error.
Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value;
    if (arg.rfind("--", 0) == 0) {
      // Splits at the first '=', so "--out=a=b.csv" names the file "a=b.csv".
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    // Prefers the text after '='; otherwise it consumes the next word by advancing the loop's own
    // i. That word is taken whatever it looks like, which is what lets "--out -" work.
    auto take = [&](const std::string& name) {
      if (value) return *value;
      if (i + 1 == args.size()) throw HostError(name + " needs a value");
      return args[++i];
    };
    if (arg == "--inputs") {
      options.inputs = take(arg);
    } else if (arg == "--out") {
      options.out = take(arg);
    } else if (arg == "--plot") {
      options.plot = take(arg);
      if (!EndsWith(Lower(options.plot), ".png")) throw HostError("--plot needs a .png file, not " + options.plot);
    } else if (arg == "--steps") {
      const std::string text = take(arg);
      std::int64_t n = -1;
      // from_chars reports overflow through ec and stops at the first character it cannot use, so
      // comparing ptr with the end rejects "10x". It accepts a minus sign, hence the separate test
      // for n < 0.
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || ptr != text.data() + text.size() || n < 0) {
        throw HostError("--steps needs a whole number of steps, not \"" + text + "\"");
      }
      options.steps = n;
    } else if (arg == "--progress" || arg == "--no-progress") {
      options.progress = arg == "--progress";
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      // Shows args[i], the word as typed, because arg has lost any "=value" by now; the hint needs
      // the bare option name.
      throw HostError("unknown option " + args[i] +
                      Hints::OptionHint(arg, {"--inputs", "--out", "--plot", "--steps", "--progress", "--no-progress", "--quiet"}));
    } else {
      if (!options.library.empty()) throw HostError("one library only (got " + options.library + " and " + arg + ")");
      options.library = arg;
    }
  }
  if (options.library.empty()) throw HostError("no library given");
  return options;
}

// The shortest text that reads back as the same double; nan, inf, -inf otherwise.
std::string NumberText(double value) {
  // Handled before to_chars, which may put a sign in front of a NaN.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, ptr) : std::to_string(value);
}

// Quotes only where a comma, a quote or a line break would split the cell, and doubles inner
// quotes: a"b becomes "a""b".
std::string CsvCell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The decoded outputs as the --out JSON file holds them: a NaN is JSON's null, which every JSON
// reader takes; the infinities stay "inf" and "-inf".
Json WithNullForNaN(const Json& value) {
  // A NaN arrives here as the string "nan", so only a whole string equal to it is replaced.
  if (value.is_string() && value.get_ref<const std::string&>() == "nan") return nullptr;
  if (!value.is_structured()) return value;
  Json copy = value;
  // Iterating an object gives its values, so the keys stay and only what they hold is rewritten,
  // at every depth.
  for (auto& item : copy) item = WithNullForNaN(item);
  return copy;
}

const char* MethodName(int method) {
  switch (method) {
    case kInitialize: return "Initialize";
    case kCalculate: return "Calculate";
    case kReportVersion: return "ReportVersion";
    case kReportArguments: return "ReportArguments";
    case kCleanup: return "Cleanup";
    default: return "?";
  }
}

// The log's entries whose text starts with "ERROR: ", with the lines that continue them
// (a traceback), the last `count` of them.
std::vector<std::string> LastErrorEntries(const std::string& path, std::size_t count) {
  // A log that cannot be opened yields no lines and thus an empty result, not an error. Binary
  // mode keeps a '\r' on every platform, which the loop strips itself.
  std::ifstream file(LibraryPlatform::PathOf(path), std::ios::binary);
  std::vector<std::vector<std::string>> entries;
  bool in_error = false;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A stamp is 19 characters shaped like YYYY-MM-DD hh:mm:ss, then " - ", so the text starts at
    // 22. The length test must come first: it keeps the fixed positions inside the line.
    const bool stamped = line.size() >= 22 && line.compare(19, 3, " - ") == 0 && line[4] == '-' && line[13] == ':';
    if (stamped) {
      std::string text = line.substr(22);
      // Each stamped line decides anew, so unstamped lines after an entry that is not an error are
      // dropped.
      in_error = text.rfind("ERROR: ", 0) == 0;
      if (in_error) entries.push_back({text});
    } else if (in_error && !entries.empty()) {
      entries.back().push_back(line);
    }
  }
  std::vector<std::string> lines;
  // The limit counts entries, not lines: a traceback of thirty lines is still one entry.
  const std::size_t first = entries.size() > count ? entries.size() - count : 0;
  for (std::size_t e = first; e < entries.size(); ++e) {
    for (const std::string& line : entries[e]) lines.push_back(line);
  }
  return lines;
}

// How long is left, in whole seconds, minutes or hours: "7 s", "3 min 20 s", "2 h 5 min".
std::string TimeLeftText(double seconds) {
  // Rounded up so that a run with a fraction of a second left does not show 0 s; 59.2 becomes 60
  // and reads "1 min 0 s".
  const auto total = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
  if (total < 60) return std::to_string(total) + " s";
  if (total < 3600) return std::to_string(total / 60) + " min " + std::to_string(total % 60) + " s";
  // Seconds are dropped from an hour on: 7500 gives 7500 / 3600 = 2 and 300 / 60 = 5, "2 h 5 min".
  return std::to_string(total / 3600) + " h " + std::to_string(total % 3600 / 60) + " min";
}

// A progress bar on standard error, redrawn when it changes visibly, with the time left
// estimated from the pace of the steps so far.
class Progress {
 public:
  // A total of 0 disables the bar, which keeps Update from dividing by zero. The clock starts
  // here, so the object should be made just before the first step for the pace to be right.
  Progress(bool enabled, std::size_t total)
      : enabled_(enabled && total > 0), total_(total), start_(std::chrono::steady_clock::now()) {}
  void Update(std::size_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Integer division rounds down, so the bar is full only at the last step: 3 of 8 steps fill 3
    // * 40 / 8 = 15 cells.
    const std::size_t filled = done * kWidth / total_;
    // Skips the redraw unless this is the last step, another cell filled up or 100 ms have gone
    // by, so that quick steps do not spend their time on terminal output.
    if (done != total_ && filled == filled_ && now - last_ < std::chrono::milliseconds(100)) return;
    filled_ = filled;
    last_ = now;
    std::string line = "\r  [" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " +
                       std::to_string(done) + "/" + std::to_string(total_) + " steps";
    if (done > 0 && done < total_) {
      // Average time per step times the steps left: 10 of 40 steps in 20 s leave 30 steps at 2 s,
      // shown as "1 min 0 s".
      const double elapsed = std::chrono::duration<double>(now - start_).count();
      line += ", " + TimeLeftText(elapsed / static_cast<double>(done) * static_cast<double>(total_ - done)) + " left";
    }
    // Blanks over the end of a longer line drawn before.
    const std::size_t length = line.size();
    // The carriage return only moves the cursor back, so the tail of a longer line would stay
    // visible. The length kept is the one before padding.
    if (length < drawn_length_) line.append(drawn_length_ - length, ' ');
    drawn_length_ = length;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }
  // Ends the bar's line, so that what follows starts on a line of its own.
  void Finish() {
    // Does nothing when no bar is on screen, so it can be called before any message and again at
    // the end. A later Update starts a new bar on the new line, which has nothing to blank out.
    if (!drawn_) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    drawn_ = false;
    drawn_length_ = 0;
  }

 private:
  static constexpr std::size_t kWidth = 40;
  bool enabled_;
  std::size_t total_;
  std::chrono::steady_clock::time_point start_;
  // The largest value, which no real cell count equals, so the first Update draws.
  std::size_t filled_ = static_cast<std::size_t>(-1);
  bool drawn_ = false;
  std::size_t drawn_length_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// What one library call left behind, held apart from the guarded arrays, which are gone once
// Invoke returns.
struct Call {
  int status = kStatusSentinel;
  std::vector<double> outputs;
  std::vector<std::int64_t> overrun;  // damaged guard offsets, outputs then inputs
};

// One object per run. Run calls the parts in order and each relies on what the earlier ones
// stored: Prepare fills settings_ and inputs_, Load sets tarn_, and Calculate collects the steps
// that Finish writes out.
class Simulation {
 public:
  Simulation(const Options& options) : options_(options) {}
  int Run();

 private:
  // The run's parts, in order.
  std::size_t Prepare();  // reads and checks everything from files; returns the steps to run
  void Load();
  bool Start();           // ReportVersion, ReportArguments, Initialize
  std::size_t Calculate(std::size_t steps);  // returns the steps done
  int Finish(std::size_t steps_done, bool ok, double seconds);

  Call Invoke(int method, const std::vector<double>& inputs, std::size_t output_size);
  bool Checked(int method, const Call& call, const std::string& what);
  void ReportFailure(const std::string& what);
  void CheckOutputFormat();
  void WriteOutputs(std::size_t steps_done);
  void WriteValueCells(std::ostringstream& text, std::size_t step) const;
  void PrintSummary(std::size_t steps_done, double seconds);
  // With --out - the outputs own standard output, so the summary moves to standard error and
  // cannot mix with them.
  FILE* SummaryStream() const { return options_.out == "-" ? stderr : stdout; }

  // A reference, so the options must outlive the simulation.
  const Options& options_;
  std::string library_;  // absolute path
  LibrarySettings settings_;
  PreparedInputs inputs_;
  // Filled for CSV runs too, because the summary and the plot read it.
  std::vector<Json> decoded_;                 // per step done, JSON output
  // Filled only when every output is a value output, so that a raw output array is exactly one
  // row.
  std::vector<std::vector<double>> columns_;  // per step done, CSV output
  bool csv_out_ = false;
  bool csv_from_decoded_ = false;             // CSV output of the value outputs among others
  std::ofstream out_file_;
  TarnFunction tarn_ = nullptr;
  double version_ = 0.0;
  // Kept apart from failure_ because it selects its own exit code, ahead of an ordinary failed
  // call.
  bool guard_violation_ = false;
  // Empty until a call fails. It also silences later bad statuses and goes into the JSON file as
  // "failure".
  std::string failure_;
};

// Each call gets fresh guarded arrays. The outputs start as NaN, so an element the library does
// not write shows up as NaN and not as a left-over number.
Call Simulation::Invoke(int method, const std::vector<double>& inputs, std::size_t output_size) {
  GuardedArray input_array(inputs);
  GuardedArray output_array(output_size, std::nan(""));
  Call call;
  tarn_(method, &call.status, input_array.data(), output_array.data());
  call.outputs = output_array.Values();
  call.overrun = output_array.DamagedGuards();
  for (auto offset : input_array.DamagedGuards()) call.overrun.push_back(offset);
  return call;
}

void Simulation::ReportFailure(const std::string& what) {
  failure_ = what;
  std::fprintf(stderr, "tarn-host run: %s\n", what.c_str());
  const std::vector<std::string> errors = LastErrorEntries(settings_.log_path, 5);
  if (errors.empty()) {
    std::fprintf(stderr, "The log (%s) holds no ERROR line.\n", settings_.log_path.c_str());
  } else {
    std::fprintf(stderr, "The log's last ERROR lines (%s):\n", settings_.log_path.c_str());
    for (const std::string& line : errors) std::fprintf(stderr, "  %s\n", line.c_str());
  }
  std::fflush(stderr);
}

// True when the call succeeded; otherwise reports it (the first failure only).
bool Simulation::Checked(int method, const Call& call, const std::string& what) {
  // Tested before the status: a call that damaged a guard has failed even if it returned 0. This
  // is reported even after an earlier failure.
  if (!call.overrun.empty()) {
    guard_violation_ = true;
    std::string offsets;
    for (auto offset : call.overrun) offsets += (offsets.empty() ? "" : ", ") + std::to_string(offset);
    ReportFailure(what + ": the library wrote outside its arrays (at offsets " + offsets + ")");
    return false;
  }
  if (call.status == 0) return true;
  // Cleanup also runs after a failed step; its own bad status must not replace the message that
  // explains the run.
  if (!failure_.empty()) return false;
  std::string status = call.status == kStatusSentinel ? "no status (the library did not set it)"
                                                       : "status " + std::to_string(call.status);
  ReportFailure(what + ": " + MethodName(method) + " returned " + status);
  return false;
}

// One step's value outputs as CSV cells, read from the decoded outputs; an output that could
// not be read leaves its cells empty.
void Simulation::WriteValueCells(std::ostringstream& text, std::size_t step) const {
  const Json& outputs = decoded_[step];
  // A lambda cannot name itself, so it is passed to itself for the recursion. Walking the lists in
  // order makes the last index vary fastest, as in the column names.
  auto write = [&text](const Json& value, const auto& self) -> void {
    if (value.is_array()) {
      for (const Json& element : value) self(element, self);
    } else {
      text << ',' << NumberText(DoubleFromJson(value, "an output"));
    }
  };
  for (std::size_t i = 0; i < settings_.plan->outputs.size(); ++i) {
    const OutputSpec& argument = settings_.plan->outputs[i];
    if (argument.kind != OutputKind::Value) continue;
    if (i >= outputs.size() || outputs[i].is_null()) {
      // One empty cell per element keeps the columns after it under their headers: a 2 by 3 output
      // leaves six.
      for (std::int64_t k = 0; k < argument.count; ++k) text << ',';
    } else {
      write(outputs[i], write);
    }
  }
}

// Builds the whole text first and writes it at once. It is also called after a failed run, with
// just the steps that succeeded. It needs settings_.plan, so the configuration must have been
// accepted.
void Simulation::WriteOutputs(std::size_t steps_done) {
  if (options_.out.empty()) return;
  std::ostringstream text;
  if (csv_out_) {
    const std::string label = inputs_.label_header.empty() ? "step" : inputs_.label_header;
    text << CsvCell(label);
    for (const std::string& name : ValueColumnNames(settings_)) text << ',' << CsvCell(name);
    text << '\n';
    for (std::size_t s = 0; s < steps_done; ++s) {
      // Without labels from the input file the rows are numbered from 1, under the header "step".
      text << CsvCell(inputs_.label_header.empty() ? std::to_string(s + 1) : inputs_.steps[s].label);
      if (csv_from_decoded_) {
        WriteValueCells(text, s);
      } else {
        for (double v : columns_[s]) text << ',' << NumberText(v);
      }
      text << '\n';
    }
  } else {
    // One line per step, so that the file stays readable and diffable.
    Json outputs = Json::array();
    for (std::size_t i = 0; i < settings_.plan->outputs.size(); ++i) {
      Json entry = Json::object();
      entry["index"] = i;
      if (!settings_.output_names[i].empty()) entry["name"] = settings_.output_names[i];
      entry["type"] = settings_.plan->outputs[i].type;
      outputs.push_back(std::move(entry));
    }
    // The outer object is put together by hand to control the line breaks; dump() still does the
    // quoting, which a path with backslashes needs.
    text << "{\"library\": " << Json(settings_.library_path).dump() << ",\n";
    text << " \"outputs\": " << outputs.dump() << ",\n";
    // Present only when a call failed, so a reader can tell a partial file from a full one.
    if (!failure_.empty()) text << " \"failure\": " << Json(failure_).dump() << ",\n";
    text << " \"steps\": [";
    for (std::size_t s = 0; s < steps_done; ++s) {
      Json step = Json::object();
      step["step"] = s + 1;
      if (!inputs_.steps[s].label.empty()) step["label"] = inputs_.steps[s].label;
      step["outputs"] = WithNullForNaN(decoded_[s]);
      // The comma goes before every step but the first, so the list is valid JSON wherever the
      // steps end.
      text << (s ? ",\n  " : "\n  ") << step.dump();
    }
    text << (steps_done ? "\n ]}\n" : "]}\n");
  }
  const std::string content = text.str();
  if (options_.out == "-") {
    std::fwrite(content.data(), 1, content.size(), stdout);
    std::fflush(stdout);
    return;
  }
  out_file_ << content;
  // Flushed before the test, because a full disk may show only when the buffer is written.
  out_file_.flush();
  if (!out_file_) throw HostError(options_.out + ": cannot write the outputs");
}

// The library's version as the modeller knows it, with the number GoldSim receives beside it:
// "Tarn 1.8.8, 1.88 to GoldSim". A library of another build is named by its number only.
std::string VersionText(double reported) {
  char number[32];
  // 15 significant digits give 1.88 as "1.88"; 17 would show 1.8799999999999999.
  std::snprintf(number, sizeof number, "%.15g", reported);
  if (reported == kTarnVersionNumber) return std::string("Tarn ") + TARN_VERSION + ", " + number + " to GoldSim";
  return std::string("a library reporting ") + number + " to GoldSim, not this tarn-host's Tarn " + TARN_VERSION;
}

// Finish calls this only after every check has passed, which is what makes the "status 0" in the
// text true.
void Simulation::PrintSummary(std::size_t steps_done, double seconds) {
  FILE* out = SummaryStream();
  std::fprintf(out, "Ran %zu step%s of %s (%s in %s, %s) in %.2f s; every call returned status 0.\n",
               steps_done, steps_done == 1 ? "" : "s", settings_.library_path.c_str(), settings_.function_name.c_str(),
               settings_.script_path.c_str(), VersionText(version_).c_str(), seconds);
  PrintOutputSummary(out, settings_, decoded_);
  if (!options_.out.empty() && options_.out != "-") std::fprintf(out, "Outputs: %s\n", options_.out.c_str());
  if (!options_.plot.empty()) std::fprintf(out, "Plot:    %s\n", options_.plot.c_str());
  std::fprintf(out, "Log:     %s\n", settings_.log_path.c_str());
  std::fflush(out);
}

// Which output file the outputs go to, checked against the configuration's outputs.
void Simulation::CheckOutputFormat() {
  const std::string out = Lower(options_.out);
  if (options_.out.empty() || options_.out == "-") {
    // Standard output has no extension to go by, so the outputs decide: CSV if all of them are
    // values, JSON otherwise.
    csv_out_ = OnlyValueOutputs(*settings_.plan);
  } else if (EndsWith(out, ".csv")) {
    // A time series or a lookup table does not fit in a CSV row: the file holds the other
    // outputs' columns, and the run says which outputs it leaves out.
    std::string left_out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < settings_.plan->outputs.size(); ++i) {
      if (settings_.plan->outputs[i].kind == OutputKind::Value) continue;
      left_out += (left_out.empty() ? "" : ", ") + std::string("output #") + std::to_string(i) + " (" +
                  EntryLabel(settings_, false, i) + "), a " +
                  (settings_.plan->outputs[i].kind == OutputKind::TimeSeries ? "time series" : "lookup table");
      ++count;
    }
    if (count > 0) {
      // The raw array also holds the time-series and table blocks, so the value cells have to be
      // picked from the decoded outputs.
      csv_from_decoded_ = true;
      std::fprintf(stderr, "tarn-host run: %s leaves out %s, which a CSV row cannot hold; write the outputs to a .json "
                   "file to keep %s\n", options_.out.c_str(), left_out.c_str(), count == 1 ? "it" : "them");
    }
    csv_out_ = true;
  } else if (!EndsWith(out, ".json")) {
    throw HostError(options_.out + ": the outputs file must end in .csv or .json");
  }
}

// Throws HostError for whatever can be found wrong before the library is loaded. The step count
// comes from the input file, cut down by --steps, or from --steps alone.
std::size_t Simulation::Prepare() {
  std::string error;
  if (!DynamicLibrary::AbsolutePath(options_.library, library_, error)) throw HostError("cannot load " + error);
  settings_ = ReadLibrarySettings(library_);

  std::optional<InputFile> input_file;
  if (!options_.inputs.empty()) input_file = ReadInputFile(options_.inputs);
  std::size_t steps = 0;
  if (input_file) {
    steps = input_file->StepCount();
    if (options_.steps) {
      // More steps than the file has is an error, not a shorter run. The cast is fine because
      // ParseOptions refuses negative numbers.
      if (static_cast<std::uint64_t>(*options_.steps) > steps) {
        throw HostError("--steps " + std::to_string(*options_.steps) + ", but " + input_file->name + " has " +
                        std::to_string(steps) + " steps");
      }
      steps = static_cast<std::size_t>(*options_.steps);
    }
  } else if (options_.steps) {
    steps = static_cast<std::size_t>(*options_.steps);
  } else {
    throw HostError("give the inputs with --inputs FILE, or the number of steps with --steps N");
  }

  // A configuration the library rejects is left to the library to report; otherwise the
  // inputs, the output format and the plot's needs are checked against it now.
  if (settings_.accepted()) {
    if (input_file) {
      inputs_ = PrepareInputs(*input_file, settings_, steps);
    } else {
      // Also true for the -1 that stands for a time-series input.
      if (settings_.ReportedInputs() != 0) {
        throw HostError("the configuration's inputs take " + std::to_string(settings_.ReportedInputs()) +
                        " doubles per step; give them with --inputs FILE");
      }
      // Empty entries, so that Calculate can index a step's inputs and label without asking
      // whether there was a file.
      inputs_.steps.resize(steps);
    }
    CheckOutputFormat();
    if (!options_.plot.empty()) {
      // Asked now, so that a long simulation is not run first and the plot found impossible
      // afterwards.
      if (const std::string problem = PlotUnavailable(settings_); !problem.empty()) throw HostError(problem);
    }
  }
  if (!options_.out.empty() && options_.out != "-") {
    // Opening empties an existing file, so it comes after the checks above: a mistyped option
    // leaves earlier results alone. It still comes before the library is loaded, so an unwritable
    // path costs no simulation.
    out_file_.open(LibraryPlatform::PathOf(options_.out), std::ios::binary | std::ios::trunc);
    if (!out_file_) throw HostError(options_.out + ": cannot open for writing");
  }
  return steps;
}

void Simulation::Load() {
  std::string error;
  void* handle = DynamicLibrary::Open(library_, error);
  if (!handle) throw HostError("cannot load library: " + error);
  tarn_ = DynamicLibrary::FindTarn(handle, error);
  if (!tarn_) throw HostError(library_ + " has no function Tarn: " + error);
}

// Returns false when a call failed, which Checked has then reported, and throws when the library
// and the configuration disagree. Calculate relies on that comparison for the size of its output
// array.
bool Simulation::Start() {
  Call version = Invoke(kReportVersion, {}, 2);
  if (!Checked(kReportVersion, version, "before the first step")) return false;
  version_ = version.outputs[0];
  Call counts = Invoke(kReportArguments, {}, 2);
  if (!Checked(kReportArguments, counts, "before the first step")) return false;
  // The library and the host read the same file; they can only disagree if it changed.
  std::string mismatch;
  if (!settings_.accepted()) {
    mismatch = "the library accepted a configuration that tarn-host cannot read: " + settings_.rejection;
  } else if (counts.outputs[0] != settings_.ReportedInputs() || counts.outputs[1] != settings_.ReportedOutputs()) {
    // A count the library left unwritten is still NaN, which differs from every number, so it ends
    // up here too.
    mismatch = "the library reports " + NumberText(counts.outputs[0]) + " inputs and " + NumberText(counts.outputs[1]) +
               " outputs, but its configuration describes " + std::to_string(settings_.ReportedInputs()) + " and " +
               std::to_string(settings_.ReportedOutputs());
  }
  if (!mismatch.empty()) {
    // The throw skips the Cleanup in Run, so it is done here. Its result is ignored because the
    // mismatch is what gets reported.
    Invoke(kCleanup, {}, 2);
    throw HostError(mismatch);
  }
  return Checked(kInitialize, Invoke(kInitialize, {}, 2), "before the first step");
}

std::size_t Simulation::Calculate(std::size_t steps) {
  const auto output_size = static_cast<std::size_t>(settings_.ReportedOutputs());
  // --progress or --no-progress overrides the terminal test, and --quiet overrides both.
  const bool show = options_.progress.value_or(TARN_ISATTY(2) != 0) && !options_.quiet;
  Progress progress(show, steps);
  bool decode_reported = false;
  std::size_t steps_done = 0;
  for (std::size_t s = 0; s < steps; ++s) {
    const StepInput& step = inputs_.steps[s];
    Call call = Invoke(kCalculate, step.values, output_size);
    std::string where = "step " + std::to_string(s + 1) + " of " + std::to_string(steps);
    // With the label header "day" and the label "2" this reads "step 3 of 10 (day 2)"; without a
    // header, "step 3 of 10 (2)".
    if (!step.label.empty()) where += " (" + (inputs_.label_header.empty() ? "" : inputs_.label_header + " ") + step.label + ")";
    // Must come before Checked, whose message would otherwise continue the bar's line.
    if (call.status != 0 || !call.overrun.empty()) progress.Finish();
    // Leaves before anything is stored, so steps_done always matches the number of entries in
    // decoded_.
    if (!Checked(kCalculate, call, where)) break;
    if (csv_out_ && !csv_from_decoded_) columns_.push_back(call.outputs);
    DecodedOutputs decoded = DecodeOutputs(call.outputs, settings_);
    // An unreadable output does not fail the run: the step counts as done, with null from that
    // output on.
    if (!decoded.problem.empty() && (!csv_out_ || csv_from_decoded_) && !decode_reported) {
      decode_reported = true;  // once: a script that returns too few results does so every step
      progress.Finish();
      std::fprintf(stderr, "tarn-host run: %s: cannot read %s\n", where.c_str(), decoded.problem.c_str());
    }
    // The vector becomes a single JSON array, one element per output, which is the form
    // WriteValueCells indexes.
    decoded_.push_back(std::move(decoded.outputs));
    ++steps_done;
    progress.Update(steps_done);
  }
  progress.Finish();
  return steps_done;
}

// The outputs are written before the exit code is chosen, so a failed run keeps its finished
// steps. Damaged guards outrank a failed call, and plot and summary follow only a full success.
int Simulation::Finish(std::size_t steps_done, bool ok, double seconds) {
  if (settings_.accepted()) WriteOutputs(steps_done);
  if (guard_violation_) return kExitGuardViolation;
  if (!ok) return kExitRejected;
  if (!options_.plot.empty()) {
    StepAxis axis;
    // Without a label header the axis keeps its defaults.
    if (!inputs_.label_header.empty()) {
      axis.header = inputs_.label_header;
      for (std::size_t s = 0; s < steps_done; ++s) axis.labels.push_back(inputs_.steps[s].label);
    }
    std::string left_out;
    const std::string problem = DrawPlot(settings_, decoded_, axis, options_.plot, left_out);
    if (!left_out.empty()) {
      std::fprintf(stderr, "tarn-host run: --plot %s leaves out %s: lookup tables are not drawn\n",
                   options_.plot.c_str(), left_out.c_str());
    }
    if (!problem.empty()) {
      std::fprintf(stderr, "tarn-host run: --plot %s: %s\n", options_.plot.c_str(), problem.c_str());
      // The outputs are already written by now; a plot that fails changes only the exit code and
      // leaves out the summary.
      return kExitUsage;
    }
  }
  if (!options_.quiet) PrintSummary(steps_done, seconds);
  return kExitOk;
}

int Simulation::Run() {
  // Everything the run needs from files is read before the library is called.
  const std::size_t steps = Prepare();
  Load();
  const auto start = std::chrono::steady_clock::now();  // Python's start-up included
  bool ok = Start();
  const std::size_t steps_done = ok ? Calculate(steps) : 0;
  // Calculate returns fewer steps when one fails, so the comparison is how that failure gets here.
  ok = ok && steps_done == steps;
  // GoldSim calls Cleanup at the end of a run, also after a failed one.
  const bool cleaned = Checked(kCleanup, Invoke(kCleanup, {}, 2), "at the end of the run");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A failing Cleanup alone is enough to fail the run, even when every step succeeded.
  return Finish(steps_done, ok && cleaned, seconds);
}

}  // namespace

int RunRunMode(const std::vector<std::string>& args) {
  // Looked for before parsing, so help is shown even if the other words are wrong.
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  try {
    const Options options = ParseOptions(args);
    Simulation simulation(options);
    return simulation.Run();
  } catch (const HostError& e) {
    std::fprintf(stderr, "tarn-host run: %s\n", e.what());
    // The full usage appears only for an empty command line; elsewhere it would push the actual
    // message out of sight.
    if (args.empty()) std::fputs(kUsage, stderr);
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-host run: %s\n", e.what());
    return kExitUsage;
  }
}
