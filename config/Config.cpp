#include "Config.h"

#include <algorithm>
#include <cctype>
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

// Where a parse error lies: its line and column (from 1, in characters), and the line's text.
struct TextPosition {
  std::size_t line = 1, column = 1;
  std::string text;
};

TextPosition PositionOf(const std::string& text, std::size_t at) {
  TextPosition p;
  at = std::min(at, text.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      start = i + 1;
    }
  }
  for (std::size_t i = start; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++p.column;  // a character's first byte
  }
  std::size_t end = text.find('\n', start);
  p.text = text.substr(start, (end == std::string::npos ? text.size() : end) - start);
  if (!p.text.empty() && p.text.back() == '\r') p.text.pop_back();
  return p;
}

// The line quoted, and a caret under the column (tabs kept, so that it lines up).
std::string Quote(const TextPosition& p) {
  constexpr std::size_t kLongest = 160;
  std::string line = p.text, caret;
  std::size_t column = p.column;
  if (line.size() > kLongest) {  // a window around the column
    const std::size_t from = column > kLongest / 2 ? column - kLongest / 2 : 0;
    line = (from ? "..." : "") + line.substr(from, kLongest) + "...";
    column = column - from + (from ? 3 : 0);
  }
  std::size_t seen = 1;
  for (std::size_t i = 0; i < line.size() && seen < column; ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    caret += line[i] == '\t' ? '\t' : ' ';
    ++seen;
  }
  return "\n    " + line + "\n    " + caret + "^";
}

// The JSON library's own words for the error: what follows "line L, column C: ".
std::string LibraryWords(const std::string& what) {
  const std::size_t column = what.find("column ");
  const std::size_t colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// A parse error in a modeller's words: the usual mistakes named (a trailing comma, a comment, a
// single backslash in a Windows path, single quotes), where they are, and the line quoted.
std::string ParseErrorMessage(const std::string& text, const json::parse_error& e, const std::string& path) {
  std::size_t at = e.byte > 0 ? static_cast<std::size_t>(e.byte) - 1 : 0;
  if (at >= text.size()) at = text.size();
  const char here = at < text.size() ? text[at] : '\0';
  const std::string what = e.what();
  std::string reason;
  std::size_t before = at;
  while (before > 0 && std::isspace(static_cast<unsigned char>(text[before - 1]))) --before;
  if ((here == '}' || here == ']') && before > 0 && text[before - 1] == ',') {
    at = before - 1;
    reason = std::string("a comma after the last item of ") + (here == '}' ? "an object" : "a list") +
             " (a trailing comma), which JSON does not allow: remove it";
  } else if ((here == '/' && at + 1 < text.size() && (text[at + 1] == '/' || text[at + 1] == '*')) || here == '#') {
    reason = "a comment, which JSON does not allow: remove it";
  } else if (here == '\'') {
    reason = "text in single quotes; JSON takes double quotes (\"...\") only";
  } else if (what.find("backslash") != std::string::npos || what.find("'\\u'") != std::string::npos) {
    const std::size_t backslash = text.rfind('\\', at);
    if (backslash != std::string::npos) at = backslash;
    reason = "a single backslash, which starts an escape in JSON; write a Windows path with doubled backslashes "
             "(C:\\\\Python311) or with forward slashes (C:/Python311)";
  } else if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    reason = "the file holds no JSON (it is empty)";
  } else if (at >= text.size()) {
    reason = "the text ends early: " + LibraryWords(what);
  } else {
    reason = LibraryWords(what);
  }
  const TextPosition p = PositionOf(text, at);
  const std::size_t slash = path.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string message = "Error: " + file + " is not valid JSON: line " + std::to_string(p.line) + ", column " +
                        std::to_string(p.column) + ": " + reason + ".";
  if (!text.empty()) message += Quote(p);
  return message;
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
    } catch (const json::parse_error& e) {
      // Said by the call that fails for it, once: no note of its own.
      reading.error = ParseErrorMessage(content.text, e, path);
      return reading;
    } catch (const std::exception& e) {
      // Every other error of the JSON library (a number out of range), and running out of memory.
      reading.error = std::string("JSON parse error: ") + e.what();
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
