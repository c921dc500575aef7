// The call-sequence mode: read the whole sequence, load the libraries, make the calls and
// write one JSON result line per step.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Hints.h"
#include "CallSequence.h"
#include "DynamicLibrary.h"
#include "GuardedArray.h"
#include "HostError.h"
#include "JsonDouble.h"
#include "Modes.h"
#include "LibraryPlatform.h"

namespace {

// What the library finds in the status word if it writes nothing there.
constexpr int kStatusSentinel = -12345;

constexpr int kReportArguments = 3;
constexpr int kCalculate = 1;
// Room given to every method other than Calculate when the step names no size.
constexpr std::size_t kDefaultOutputSize = 2;

struct Options {
  std::string calls_path = "-";
  std::string out_path;  // empty: standard output
  std::vector<std::string> libraries;
};

struct Library {
  std::string path;       // absolute
  std::string load_name;  // as given on the command line
  void* handle = nullptr;
  TarnFunction tarn = nullptr;
  // The output count the library last reported through ReportArguments, when usable.
  std::optional<std::size_t> reported_outputs;
  // GoldSim keeps one input and one output array per element and hands the same memory to
  // every Calculate call: these are kept between method-1 calls while their sizes stay the
  // same, so a script that holds on to an input view reads live host memory on later calls.
  std::optional<GuardedArray> calculate_inputs;
  std::optional<GuardedArray> calculate_outputs;
};

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_positionals || arg == "-" || arg.empty() || arg[0] != '-') {
      options.libraries.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    std::string* target = nullptr;
    std::string name = arg;
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "--calls") target = &options.calls_path;
    else if (name == "--out") target = &options.out_path;
    else throw HostError("unknown option " + arg + Hints::OptionHint(name, {"--calls", "--out"}));
    if (!value) {
      if (i + 1 == args.size()) throw HostError(name + " needs a file name");
      value = args[++i];
    }
    *target = *value;
  }
  if (options.libraries.empty()) throw HostError("no library given");
  for (const auto& lib : options.libraries) {
    if (lib == "check" || lib == "run") {
      throw HostError("'" + lib + "' is a subcommand and must be the first word; write ./" + lib + " for a file");
    }
  }
  if (options.out_path == "-") options.out_path.clear();
  return options;
}

std::string ReadCallSequence(const std::string& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad()) throw HostError("cannot read the call sequence from standard input");
  } else {
    std::ifstream file(LibraryPlatform::PathOf(path), std::ios::binary);
    if (!file) throw HostError(path + ": cannot open the call sequence");
    text << file.rdbuf();
    if (file.bad()) throw HostError(path + ": cannot read the call sequence");
  }
  return text.str();
}

void Load(Library& library) {
  std::string error;
  library.handle = DynamicLibrary::Open(library.load_name, error);
  if (!library.handle) throw HostError("cannot load library: " + error);
  library.tarn = DynamicLibrary::FindTarn(library.handle, error);
  if (!library.tarn) throw HostError(library.path + " has no function Tarn: " + error);
}

// Result lines go out one at a time and are flushed at once, so that a crash in a later
// call still leaves every earlier line behind.
class ResultWriter {
 public:
  explicit ResultWriter(const std::string& path) {
    if (path.empty()) {
      file_ = stdout;
    } else {
      file_ = LibraryPlatform::OpenFile(path, "w");
      if (!file_) throw HostError(path + ": cannot open for writing");
      owned_ = true;
    }
  }
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;
  ~ResultWriter() {
    if (owned_) std::fclose(file_);
  }

  void Write(const Json& line) {
    const std::string text = line.dump() + "\n";
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
      throw HostError("cannot write a result line");
    }
  }

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
};

std::size_t OutputSizeFor(const Step& step, const Library& library) {
  if (step.output_size) return static_cast<std::size_t>(*step.output_size);
  if (step.method == kCalculate) return library.reported_outputs.value_or(0);
  return kDefaultOutputSize;
}

// A count as ReportArguments gives it: a whole number that fits GoldSim's 32-bit counts.
std::optional<std::size_t> UsableCount(double value) {
  if (!std::isfinite(value) || value < 0 || value != std::trunc(value) || value > 2147483647.0) return std::nullopt;
  return static_cast<std::size_t>(value);
}

Json JsonFromOffsets(const std::set<std::int64_t>& offsets) {
  Json list = Json::array();
  for (auto offset : offsets) list.push_back(offset);
  return list;
}

// The kept array refilled with values, or a new one when there is none of that size.
GuardedArray& KeptArray(std::optional<GuardedArray>& kept, const std::vector<double>& values) {
  if (kept && kept->size() == values.size()) {
    std::copy(values.begin(), values.end(), kept->data());
    return *kept;
  }
  return kept.emplace(values);
}

GuardedArray& KeptArray(std::optional<GuardedArray>& kept, std::size_t size, double fill) {
  if (kept && kept->size() == size) {
    std::fill(kept->data(), kept->data() + size, fill);
    return *kept;
  }
  return kept.emplace(size, fill);
}

// Makes the call of one step (repeated as asked) and returns its result line.
Json RunCall(const Step& step, std::size_t index, Library& library, bool& library_misbehaved) {
  const std::size_t output_size = OutputSizeFor(step, library);
  const std::int64_t calls = step.repeat.value_or(1);

  int status = kStatusSentinel;
  std::int64_t failures = 0;
  std::set<std::int64_t> output_overrun;
  std::set<std::int64_t> input_overrun;
  std::vector<double> outputs;
  std::vector<double> inputs;
  std::optional<std::string> escaped;

  for (std::int64_t call = 0; call < calls; ++call) {
    // Every call starts from the step's values; Calculate reuses the library's kept arrays
    // (refilled here), every other method gets fresh ones.
    std::optional<GuardedArray> fresh_inputs;
    std::optional<GuardedArray> fresh_outputs;
    GuardedArray& input_array = step.method == kCalculate
                                    ? KeptArray(library.calculate_inputs, step.inputs)
                                    : fresh_inputs.emplace(step.inputs);
    GuardedArray& output_array = step.method == kCalculate
                                     ? KeptArray(library.calculate_outputs, output_size, step.fill)
                                     : fresh_outputs.emplace(output_size, step.fill);
    status = kStatusSentinel;
    auto call_library = [&] {
      try {
        library.tarn(step.method, &status, input_array.data(), output_array.data());
      } catch (const std::exception& e) {
        escaped = std::string("exception escaped from Tarn: ") + e.what();
      } catch (...) {
        escaped = "unknown exception escaped from Tarn";
      }
    };
    if (step.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
    if (step.on_new_thread) {
      // A thread of its own, joined before anything else happens.
      std::thread caller(call_library);
      caller.join();
    } else {
      call_library();
    }
    if (status != 0) ++failures;
    const auto output_damage = output_array.DamagedGuards();
    const auto input_damage = input_array.DamagedGuards();
    for (auto offset : output_damage) output_overrun.insert(offset);
    for (auto offset : input_damage) input_overrun.insert(offset);
    if (call + 1 == calls) {
      outputs = output_array.Values();
      inputs = input_array.Values();
    }
    // A damaged array is reported once and replaced, so later calls are checked afresh.
    if (!output_damage.empty() && step.method == kCalculate) library.calculate_outputs.reset();
    if (!input_damage.empty() && step.method == kCalculate) library.calculate_inputs.reset();
  }

  // Calculate's default output size comes from what ReportArguments said last.
  if (step.method == kReportArguments && status == 0 && outputs.size() >= 2) {
    library.reported_outputs = UsableCount(outputs[1]);
  }

  const bool guard_ok = output_overrun.empty() && input_overrun.empty();
  if (!guard_ok || escaped) library_misbehaved = true;

  Json line;
  line["index"] = index;
  line["lib"] = step.lib;
  line["method"] = step.method;
  line["status"] = status;
  line["outputs"] = JsonFromDoubles(outputs);
  if (step.report_inputs) line["inputs"] = JsonFromDoubles(inputs);
  if (step.repeat) line["failures"] = failures;
  line["guard_ok"] = guard_ok;
  if (!output_overrun.empty()) line["overrun"] = JsonFromOffsets(output_overrun);
  if (!input_overrun.empty()) line["input_overrun"] = JsonFromOffsets(input_overrun);
  if (escaped) line["exception"] = *escaped;
  if (step.label) line["label"] = *step.label;
  return line;
}

Json RunUnload(const Step& step, std::size_t index, Library& library) {
  Json line;
  line["index"] = index;
  line["unload"] = step.lib;
  std::string error;
  if (!DynamicLibrary::Close(library.handle, error)) line["error"] = error;
  library.handle = nullptr;
  library.tarn = nullptr;
  if (step.label) line["label"] = *step.label;
  return line;
}

Json RunReload(const Step& step, std::size_t index, Library& library, std::optional<std::string>& failure) {
  Json line;
  line["index"] = index;
  line["reload"] = step.lib;
  try {
    Load(library);
    line["ok"] = true;
  } catch (const HostError& e) {
    line["ok"] = false;
    line["error"] = e.what();
    failure = e.what();
  }
  if (step.label) line["label"] = *step.label;
  return line;
}

int Run(const std::vector<std::string>& args) {
  const Options options = ParseOptions(args);

  // The whole sequence is read before any call: the library's embedded interpreter may take
  // over standard input and drop whatever is still buffered.
  const std::vector<Step> steps = ParseCallSequence(ReadCallSequence(options.calls_path), options.libraries.size());

  ResultWriter writer(options.out_path);

  std::vector<Library> libraries(options.libraries.size());
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    std::string error;
    if (!DynamicLibrary::AbsolutePath(options.libraries[i], libraries[i].path, error)) {
      throw HostError("cannot load " + error);
    }
    libraries[i].load_name = DynamicLibrary::LoadName(options.libraries[i]);
    Load(libraries[i]);
  }

  bool library_misbehaved = false;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const Step& step = steps[index];
    Library& library = libraries[static_cast<std::size_t>(step.lib)];
    switch (step.kind) {
      case StepKind::Call:
        writer.Write(RunCall(step, index, library, library_misbehaved));
        break;
      case StepKind::Unload:
        writer.Write(RunUnload(step, index, library));
        break;
      case StepKind::Reload: {
        std::optional<std::string> failure;
        writer.Write(RunReload(step, index, library, failure));
        if (failure) throw HostError(*failure);
        break;
      }
    }
  }
  return library_misbehaved ? kExitGuardViolation : kExitOk;
}

}  // namespace

const char* CallsModeUsage() {
  return "usage: tarn-host [--calls FILE] [--out FILE] LIB [LIB ...]\n"
         "  --calls FILE  JSON call sequence (default or \"-\": standard input)\n"
         "  --out FILE    result lines, one JSON object per step (default: standard output)\n"
         "exit: 0 all calls made, 2 usage/parse/load error, 3 a library wrote outside an array\n";
}

int RunCallsMode(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      std::fputs(CallsModeUsage(), stdout);
      return kExitOk;
    }
  }
  try {
    return Run(args);
  } catch (const HostError& e) {
    std::fprintf(stderr, "tarn-host: %s\n", e.what());
    if (args.empty()) std::fputs(CallsModeUsage(), stderr);
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-host: %s\n", e.what());
    return kExitUsage;
  }
}
