#include "Config.h"

#include <cmath>
#include <exception>
#include <optional>

#include "Logger.h"
#include "Platform.h"
#include "Settings.h"

namespace config_detail {
std::uint64_t g_generation = 0;
}

namespace {

using config_detail::g_generation;

json g_config;  // null until a document has been loaded
std::string g_log_settings_fault;
// The file Config came from and its stamp when it was read.
std::string g_loaded_path;
Platform::FileStamp g_loaded_stamp;

// The longest excerpt of a value that a message quotes.
constexpr std::size_t kExcerptLength = 80;

std::string CutBeforeLastDot(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

// One reading of the file.
struct ConfigReading {
  bool parsed = false;
  json document;  // when parsed
  Platform::FileStamp stamp;
  std::vector<LogNote> notes;  // after "Reading config file: "
  std::string error;           // the text returned when not parsed
};

std::string Problem(const Platform::FileContent& content) {
  switch (content.problem) {
    case Platform::FileProblem::Folder: return "it is a folder, not a file";
    case Platform::FileProblem::Fifo: return "it is a FIFO (named pipe), not a regular file";
    case Platform::FileProblem::Device: return "it is a device, not a regular file";
    case Platform::FileProblem::TooLarge:
      return "it holds " + std::to_string(content.size) + " bytes, more than the limit of " + kConfigFileLimitText;
    case Platform::FileProblem::ReadError: return "read error: " + content.system_error;
    default: return content.system_error;
  }
}

ConfigReading ReadConfigFile(const std::string& path) noexcept {
  ConfigReading reading;
  try {
    Platform::FileContent content = Platform::ReadRegularFile(path, kConfigFileLimit);
    if (content.problem == Platform::FileProblem::CannotOpen) {
      reading.notes.push_back({true, "Error: Could not open config.json at path: " + path});
      reading.error = "Error: Could not open config.json";
      return reading;
    }
    if (content.problem != Platform::FileProblem::None) {
      const std::string why = Problem(content);
      reading.notes.push_back({true, "Error: Could not read config.json at path: " + path + " (" + why + ")"});
      reading.error = "Error: Could not read config.json (" + why + ")";
      return reading;
    }
    reading.notes.push_back({false, "Config file opened successfully."});
    try {
      reading.document = json::parse(content.text);
    } catch (const std::exception& e) {
      // Every error of the JSON library (a number out of range too), and running out of memory.
      reading.error = std::string("JSON parse error: ") + e.what();
      reading.notes.push_back({true, reading.error});
      return reading;
    }
    reading.parsed = true;
    reading.stamp = content.stamp;
    reading.notes.push_back({false, "Config file parsed successfully."});
  } catch (const std::exception& e) {
    reading = ConfigReading();
    reading.error = std::string("Error: Could not read config.json (") + e.what() + ")";
    reading.notes.push_back({true, reading.error});
  }
  return reading;
}

// The first call's reading when it parsed, until LoadConfig takes it over instead of reading
// the file again.
std::optional<ConfigReading> g_first_reading;

void Keep(ConfigReading& reading, const std::string& path) {
  g_config = std::move(reading.document);
  g_loaded_path = path;
  g_loaded_stamp = reading.stamp;
  ++g_generation;
}

// Writes at most `limit` characters of value's JSON text into out; false when cut short. Each
// level of nesting writes a character before it descends, so the depth reached is bounded by
// the limit as well.
bool AppendExcerpt(const json& value, std::string& out, std::size_t limit) {
  if (out.size() >= limit) return false;
  if (value.is_array() || value.is_object()) {
    const bool object = value.is_object();
    out.push_back(object ? '{' : '[');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      if (object) {
        if (!AppendExcerpt(json(it.key()), out, limit)) return false;
        out.push_back(':');
      }
      if (!AppendExcerpt(it.value(), out, limit)) return false;
    }
    out.push_back(object ? '}' : ']');
    return true;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > limit) {
      out += json(text.substr(0, limit)).dump(-1, ' ', false, json::error_handler_t::replace);
      return false;
    }
  }
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  return true;
}

}  // namespace

json& Config() { return g_config; }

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

LogSettings LogSettingsFrom(const json& document, const std::string& config_path) {
  LogSettings settings;
  settings.path = DefaultLogPathFromConfigPath(config_path);
  try {
    settings.path = Settings::LogFilePath(document, config_path);
  } catch (const json::exception& e) {
    settings.fault = std::string("Error: The config file's \"script_name\" is not usable (") + e.what() +
                     "), so the log is " + settings.path + ".";
  }
  try {
    settings.level = Settings::LogLevel(document);
  } catch (const json::exception& e) {
    if (settings.fault.empty()) {
      settings.fault = std::string("Error: The config file's \"log_level\" is not usable (") + e.what() +
                       "), so the log level is 0.";
    }
  }
  return settings;
}

FirstReading ReadConfigOnFirstCall() {
  FirstReading first;
  try {
    const std::string path = GetConfigFilePath();
    ConfigReading reading = ReadConfigFile(path);
    first.log = LogSettingsFrom(reading.document, path);
    g_log_settings_fault = first.log.fault;
    if (reading.parsed) {
      g_first_reading = std::move(reading);
    } else {
      // Why the log is at its default place and level; the start of the Python manager reads
      // the file again and reports what it finds then.
      first.notes.push_back({false, "Reading config file: " + path});
      first.notes.insert(first.notes.end(), reading.notes.begin(), reading.notes.end());
    }
    if (!first.log.fault.empty()) first.notes.push_back({true, first.log.fault});
  } catch (const std::exception&) {
    // Out of memory for a path: the log goes where it can.
  }
  return first;
}

void WriteNotes(const std::vector<LogNote>& notes) {
  for (const LogNote& note : notes) {
    if (note.error) {
      LogError(note.text);
    } else {
      LogDebug(note.text);
    }
  }
}

const std::string& LogSettingsFault() { return g_log_settings_fault; }

std::string LoadConfig() {
  const std::string path = GetConfigFilePath();
  LogDebug("Reading config file: ", path);
  ConfigReading reading;
  if (g_first_reading.has_value()) {
    reading = std::move(*g_first_reading);
    g_first_reading.reset();
  } else {
    reading = ReadConfigFile(path);
  }
  WriteNotes(reading.notes);
  if (!reading.parsed) return reading.error;
  Keep(reading, path);
  return {};
}

bool ConfigFileChanged() {
  Platform::FileStamp now;
  return !g_loaded_path.empty() && Platform::GetFileStamp(g_loaded_path, now) && !(now == g_loaded_stamp);
}

void ResetConfig() {
  g_first_reading.reset();
  g_config = json();
  ++g_generation;
  g_log_settings_fault.clear();
  g_loaded_path.clear();
  g_loaded_stamp = {};
}

std::string ConfigExcerpt(const json& value) {
  std::string out;
  if (AppendExcerpt(value, out, kExcerptLength) && out.size() <= kExcerptLength) return out;
  std::size_t cut = kExcerptLength;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  out.resize(cut);
  return out + "...";
}
