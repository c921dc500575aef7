#include "LibrarySettings.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "Config.h"
#include "Hints.h"
#include "LibraryPlatform.h"
#include "Settings.h"

namespace fs = std::filesystem;

namespace {

using Hints::Quoted;

// An exception as the library's exported function turns it into GoldSim's fatal error.
std::string AsLibraryMessage(const std::exception& e) { return std::string("C++ exception: ") + e.what(); }

// The extents of a "dimensions" value that the library's checks have accepted.
std::vector<std::int64_t> ExtentsOf(const json& dimensions) {
  std::vector<std::int64_t> extents;
  if (!dimensions.is_array()) return extents;
  for (const json& element : dimensions) {
    // Floats are tested first because is_number accepts them as well. [2.9, true, 4] gives the
    // extents 2, 1 and 4.
    if (element.is_number_float()) {
      extents.push_back(static_cast<std::int64_t>(std::trunc(element.get<double>())));
    } else if (element.is_boolean()) {
      extents.push_back(element.get<bool>() ? 1 : 0);
    } else if (element.is_number()) {
      extents.push_back(element.get<std::int64_t>());
    }
  }
  return extents;
}

void CollectWarnings(const json& config, LibrarySettings& settings) {
  if (!config.is_object()) return;
  std::vector<std::string>& warnings = settings.warnings;
  // The keys and entries as the library's log names them.
  warnings = Hints::ConfigWarnings(config);
  if (auto it = config.find("log_level"); it != config.end() && it->is_number()) {
    const double level = it->get<double>();
    if (!(level > -1.0 && level < 4.0)) {
      warnings.push_back("\"log_level\" " + ConfigExcerpt(*it) + " is outside 0..3, so the library writes errors only "
                         "(level 0).");
    } else if (level != std::trunc(level)) {
      warnings.push_back("\"log_level\" " + ConfigExcerpt(*it) + " is not a whole number; the library uses " +
                         std::to_string(settings.log_level) + ".");
    }
  }
  if (settings.script_known) {
    std::error_code ignored;
    if (settings.module_name.find_first_of("/\\.") != std::string::npos) {
      warnings.push_back("\"script_path\" " + Quoted(settings.script_path) + " is imported as the module " +
                         Quoted(settings.module_name) +
                         ", which Python cannot import by that name; give the script's file name only "
                         "and keep the script in the model's folder.");
    } else {
      const fs::path beside = LibraryPlatform::PathOf(settings.library_path).parent_path() / LibraryPlatform::PathOf(settings.script_path);
      if (!fs::exists(beside, ignored) && !fs::exists(LibraryPlatform::PathOf(settings.script_path), ignored)) {
        warnings.push_back("The script " + Quoted(settings.script_path) +
                           " is neither beside the library nor in the current folder; Python must find the "
                           "module " + Quoted(settings.module_name) + " on its own path.");
      }
    }
  }
}

std::string NameOf(const json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("name");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void DescribeEntries(const json& config, LibrarySettings& settings) {
  // settings.plan must be set by now. Its entries stand in the order of the JSON arrays, so one
  // index serves both.
  const ArgumentPlan& plan = *settings.plan;
  const json::array_t& inputs = Settings::Inputs(config);
  const json::array_t& outputs = Settings::Outputs(config);
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    settings.input_names.push_back(NameOf(inputs[i]));
    settings.input_shapes.push_back(plan.inputs[i].shape);
  }
  for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
    const json& entry = outputs[i];
    settings.output_names.push_back(NameOf(entry));
    auto dims = entry.find("dimensions");
    // No "dimensions" means an empty shape, which ElementNames turns into the bare name when the
    // count is 1.
    std::vector<std::int64_t> shape = dims == entry.end() ? std::vector<std::int64_t>() : ExtentsOf(*dims);
    if (plan.outputs[i].kind == OutputKind::TimeSeries && shape.size() > 2) shape.resize(2);  // further extents are not read
    settings.output_shapes.push_back(std::move(shape));
  }
}

}  // namespace

std::int32_t LibrarySettings::ReportedInputs() const {
  if (!plan) return 0;
  // -1 takes the place of the count when there is a time-series input; without a plan both
  // functions give 0.
  return plan->has_timeseries_input() ? -1 : static_cast<std::int32_t>(plan->input_doubles);
}

std::int32_t LibrarySettings::ReportedOutputs() const {
  return plan ? static_cast<std::int32_t>(plan->output_doubles) : 0;
}

std::string EntryLabel(const LibrarySettings& settings, bool input, std::size_t index) {
  const auto& names = input ? settings.input_names : settings.output_names;
  // The bound matters when no plan was made: the lists are then empty and the label falls back to
  // the number.
  if (index < names.size() && !names[index].empty()) return names[index];
  return std::string(input ? "input #" : "output #") + std::to_string(index);
}

// Counts through the indexes like an odometer. Base Q with shape {2, 3} and count 6 gives Q[0][0],
// Q[0][1], Q[0][2], then Q[1][0] to Q[1][2]. count should be the product of the extents: a larger
// one wraps the indexes to zero and repeats names.
std::vector<std::string> ElementNames(const std::string& base, const std::vector<std::int64_t>& shape, std::int64_t count) {
  if (shape.empty() && count == 1) return {base};
  std::vector<std::string> names;
  std::vector<std::int64_t> index(shape.size(), 0);
  for (std::int64_t n = 0; n < count; ++n) {
    std::string name = base;
    for (std::int64_t at : index) name += "[" + std::to_string(at) + "]";
    names.push_back(std::move(name));
    // The test comes before the decrement, so the unsigned d reaches 0 without wrapping. A raised
    // index that stays in range stops the carry; otherwise it returns to 0 and the next one to the
    // left goes up.
    for (std::size_t d = index.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  return names;
}

namespace {

// Reads what the library reads, in its order. False when no document could be read.
bool ReadAsTheLibraryDoes(LibrarySettings& settings) {

  // The first call of the library reads the file once, for the log's settings and the document.
  ResetConfig();
  const FirstReading first = ReadConfigOnFirstCall();
  settings.log_path = first.log.path;
  settings.log_level = first.log.level;

  // Then Initialize (for method 3 or 0) reads the file again while the document is empty, and
  // refuses a log setting that the first call had to replace.
  if (ConfigIsEmpty(Config())) {
    std::string error = LoadConfig();
    if (!error.empty()) {
      settings.rejection = error;
      return false;
    }
  }
  const json& config = Config();
  // The first fault is the library's reason; the ones after it are what the library would
  // meet once that is fixed (it stops at the first).
  auto fault = [&settings](std::string text) {
    if (settings.rejection.empty()) {
      settings.rejection = std::move(text);
    } else {
      settings.further_faults.push_back(std::move(text));
    }
  };
  if (!first.log.fault.empty()) fault(first.log.fault);
  try {
    settings.release_gil_between_calls = Settings::ReleaseGilBetweenCalls(config);  // read first, as Initialize does
    std::int64_t thread_timeout_ms = 0;  // then the threads' wait, as Initialize does
    std::string bad_timeout;
    if (!Settings::CleanupThreadTimeoutMs(config, thread_timeout_ms, bad_timeout)) fault(bad_timeout);
    std::string missing;
    if (!Settings::PythonPath(config, settings.python_path, missing)) {
      fault(missing);
      return true;
    }
  } catch (const std::exception& e) {
    fault(AsLibraryMessage(e));
    return true;
  }
  // The library's own rules for what "python_path" may name.
  settings.interpreter = PythonHome::Resolve(settings.python_path);
#if defined(_WIN32)
  // The library loads Python's DLL from the home itself, and fails without it.
  if (settings.interpreter.usable() &&
      !fs::exists(LibraryPlatform::PathOf(settings.interpreter.home) / PythonHome::LibraryName())) {
    settings.interpreter.error = PythonHome::LibraryMissingMessage(settings.interpreter.home, "there is no such file");
  }
#endif
  if (!settings.interpreter.usable()) {
    if (settings.rejection.empty()) settings.rejection_detail = settings.interpreter.detail;
    fault(settings.interpreter.error);
  }
  try {
    settings.script_path = Settings::ScriptPath(config);
    settings.function_name = Settings::FunctionName(config);
    settings.module_name = Settings::ModuleName(settings.script_path);
    settings.script_known = true;
  } catch (const std::exception& e) {
    fault(AsLibraryMessage(e));
  }
  // Method 3 then counts the arguments, checking every entry.
  try {
    const ArgumentPlan& plan = GetArgumentPlan();
    if (plan.error.empty()) {
      settings.plan = plan;
      DescribeEntries(config, settings);
    } else {
      fault(plan.error);
    }
  } catch (const std::exception& e) {
    fault(AsLibraryMessage(e));
  }
  return true;
}

}  // namespace

LibrarySettings ReadLibrarySettings(const std::string& absolute_library_path) {
  // Must come before GetConfigFilePath, because the shared code asks for the library's path to
  // find the configuration.
  LibraryPlatform::SetLibraryPath(absolute_library_path);
  LibrarySettings settings;
  settings.library_path = absolute_library_path;
  settings.config_path = GetConfigFilePath();
  settings.log_path = DefaultLogPathFromConfigPath(settings.config_path);
  if (!ReadAsTheLibraryDoes(settings)) return settings;
  try {
    CollectWarnings(Config(), settings);
  } catch (const std::exception&) {
    // A document odd enough to trip the warnings is one the library has rejected already.
  }
  return settings;
}
