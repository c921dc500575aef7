#include "Config.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "Logger.h"
#include "Platform.h"
#include "Settings.h"

namespace {

json g_config;  // null until a document has been loaded
std::uint64_t g_generation = 0;

// Reads and parses the configuration file; null when it cannot be opened or is not JSON.
json ReadConfigQuietly() {
  std::ifstream file(GetConfigFilePath());
  if (!file.is_open()) return json();
  try {
    return json::parse(file);
  } catch (const json::parse_error&) {
    return json();
  }
}

std::string CutBeforeLastDot(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

}  // namespace

json& Config() { return g_config; }

std::uint64_t ConfigGeneration() { return g_generation; }

bool ConfigIsEmpty(const json& doc) {
  return doc.is_null() || (doc.is_object() && doc.empty()) || (doc.is_array() && doc.empty());
}

const json& ConfigValue(const json& doc, const char* key) {
  static const json null_value;
  if (doc.is_object()) {
    auto it = doc.find(key);
    return it == doc.end() ? null_value : *it;
  }
  if (doc.is_null()) return null_value;
  throw json::type_error::create(305, std::string("cannot use operator[] with a string argument with ") + doc.type_name(),
                                 &doc);
}

void ThrowNotIndexable(const json& value) {
  throw json::type_error::create(305, std::string("cannot use operator[] with a numeric argument with ") + value.type_name(),
                                 &value);
}

std::string ConfigPathFromLibraryPath(const std::string& library_path) {
  return CutBeforeLastDot(library_path) + ".json";
}

std::string DefaultLogPathFromConfigPath(const std::string& config_path) {
  return CutBeforeLastDot(config_path) + "_log.txt";
}

std::string GetConfigFilePath() {
  std::string library_path;
  if (!Platform::GetLibraryPath(library_path)) return ".json";
  return ConfigPathFromLibraryPath(library_path);
}

std::string GetLogFilePath() { return Settings::LogFilePath(ReadConfigQuietly(), GetConfigFilePath()); }

int LogLevelFromJson(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    return v <= 3 ? static_cast<int>(v) : 0;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return v >= 0 && v <= 3 ? static_cast<int>(v) : 0;
  }
  if (value.is_number_float()) {
    // Truncated toward zero; anything that would not land in 0..3 (NaN included) gives 0.
    double v = value.get<double>();
    return v > -1.0 && v < 4.0 ? static_cast<int>(v) : 0;
  }
  return value.get<int>();  // raises "type must be number, but is ..."
}

int GetLogLevel() { return Settings::LogLevel(ReadConfigQuietly()); }

std::string LoadConfig() {
  std::string path = GetConfigFilePath();
  LogDebug("Reading config file: ", path);
  std::ifstream file(path);
  if (!file.is_open()) {
    LogError("Error: Could not open config.json at path: ", path);
    return "Error: Could not open config.json";
  }
  LogDebug("Config file opened successfully.");
  std::stringstream text;
  text << file.rdbuf();
  try {
    g_config = json::parse(text.str());
  } catch (const json::parse_error& e) {
    LogError("JSON parse error: ", e.what());
    return std::string("JSON parse error: ") + e.what();
  }
  ++g_generation;
  LogDebug("Config file parsed successfully.");
  return {};
}
