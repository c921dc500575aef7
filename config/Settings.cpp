/*
 * Looks up single settings in a parsed JSON document, filling in a default where a key may be
 * absent. Functions with an error parameter return false and a message for the problems they check
 * themselves. A value of the wrong JSON type elsewhere raises a json exception, which the caller
 * must be ready to catch. The input and output lists are returned as references into the document,
 * so they hold only while it stays unchanged.
 */
#include "Settings.h"

#include <cmath>

namespace Settings {

namespace {

// A missing key, null and {} count as an empty list; the static array gives them a reference that
// outlives the call. Any other non-array, such as 3, throws.
const json::array_t& Entries(const json& config, const char* key) {
  static const json::array_t none;
  const json& list = ConfigValue(config, key);
  if (list.is_array()) return list.get_ref<const json::array_t&>();
  if (list.is_null() || (list.is_object() && list.empty())) return none;
  ThrowNotIndexable(list);
}

}  // namespace

bool PythonPath(const json& config, std::string& path, std::string& error) {
  if (!config.is_object() || !config.contains("python_path")) {
    error = "Error: 'python_path' key is missing from the config file.";
    return false;
  }
  // A value that is present but not text, null included, throws here and leaves error unset.
  path = config["python_path"].get<std::string>();
  return true;
}

bool ReleaseGilBetweenCalls(const json& config) {
  if (!config.is_object()) return false;  // the missing "python_path" is reported instead
  auto it = config.find("release_gil_between_calls");
  // An explicit null throws here, whereas EchoOutput takes it as false.
  return it != config.end() && it->get<bool>();
}

bool CleanupThreadTimeoutMs(const json& config, std::int64_t& ms, std::string& error) {
  ms = kDefaultCleanupThreadTimeoutMs;
  if (!config.is_object()) return true;  // the missing "python_path" is reported instead
  const json& value = ConfigValue(config, "cleanup_thread_timeout_ms");
  if (value.is_null()) return true;
  // Whole milliseconds (written 1000 or 1e3), a day at most: longer waits are a mistake.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= kMaxCleanupThreadTimeoutMs) {
      ms = static_cast<std::int64_t>(value.get<std::uint64_t>());
      return true;
    }
  } else if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= kMaxCleanupThreadTimeoutMs) {
      ms = number;
      return true;
    }
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // 1e3 passes as 1000, while 1.5 differs from its truncation 1 and is refused. The range is
    // tested before the cast, which is undefined for a double that does not fit.
    if (number >= 0.0 && number <= static_cast<double>(kMaxCleanupThreadTimeoutMs) && number == std::trunc(number)) {
      ms = static_cast<std::int64_t>(number);
      return true;
    }
  }
  error = "Error: \"cleanup_thread_timeout_ms\" must be a whole number of milliseconds from 0 to " +
          std::to_string(kMaxCleanupThreadTimeoutMs) + " (a day), not " + ConfigExcerpt(value) + ".";
  return false;
}

// A missing key reads as null, and converting null to a string throws, so this setting has no
// default.
std::string ScriptPath(const json& config) { return ConfigValue(config, "script_path").get<std::string>(); }

std::string FunctionName(const json& config) { return ConfigValue(config, "function_name").get<std::string>(); }

std::string ModuleName(const std::string& script_path) {
  // "run.py" gives "run"; without ".py" the search returns npos and the whole text is kept.
  return script_path.substr(0, script_path.find(".py"));
}

std::string LogFilePath(const json& config, const std::string& config_path) {
  if (config.is_object()) {
    auto it = config.find("script_name");
    // A non-string "script_name" throws; LogSettingsFrom catches that and keeps the default path.
    if (it != config.end()) return it->get<std::string>() + "_log.txt";
  }
  return DefaultLogPathFromConfigPath(config_path);
}

int LogLevel(const json& config) {
  if (config.is_object()) {
    auto it = config.find("log_level");
    if (it != config.end()) return LogLevelFromJson(*it);
  }
  return 0;
}

bool EchoOutput(const json& config) {
  const json& value = ConfigValue(config, "echo_output");
  return !value.is_null() && value.get<bool>();
}

bool NonFiniteOutputs(const json& config, bool& fail, std::string& error) {
  fail = false;
  const json& value = ConfigValue(config, "non_finite_outputs");
  if (value.is_null()) return true;
  if (value.is_string() && (value == "warn" || value == "fail")) {
    fail = value == "fail";
    return true;
  }
  error = "Error: \"non_finite_outputs\" must be \"warn\" or \"fail\", not " + ConfigExcerpt(value) + ".";
  return false;
}

const json::array_t& Inputs(const json& config) { return Entries(config, "inputs"); }

const json::array_t& Outputs(const json& config) { return Entries(config, "outputs"); }

}  // namespace Settings
