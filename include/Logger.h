// The library's log file: one per loaded library, opened on the first call.
#pragma once

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

// A line's level, and the most detailed level the log writes: a signed integer with four named
// values. A line above DEBUG is never written, one below ERROR always is.
enum LogLevel : int { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

namespace Logger {

// Opens the log (or falls back to stderr) and sets the level. A second call changes the level only.
void Open(const std::string& path, LogLevel level) noexcept;

// Writes one line "YYYY-MM-DD HH:MM:SS - text" if level passes. Never throws.
void Write(LogLevel level, std::string_view text) noexcept;

namespace detail {
extern std::atomic<LogLevel> g_level;
}

// True when a line of this level would be written; test it before building costly text.
inline bool Enabled(LogLevel level) noexcept {
  return level <= detail::g_level.load(std::memory_order_relaxed);
}

}  // namespace Logger

// A double formatted like printf "%f", built only when the line is written.
struct Fixed {
  double value;
};

namespace log_detail {

inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s ? s : "(null)"); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, char c) { out.push_back(c); }
inline void Append(std::string& out, Fixed f) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%f", f.value);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
inline void Append(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Builds and writes the line; callers have tested the level, inline, so a dropped line costs a
// load and a compare.
template <class... Parts>
void WriteParts(LogLevel level, const char* prefix, const Parts&... parts) noexcept {
  try {
    std::string line(prefix);
    (Append(line, parts), ...);
    Logger::Write(level, line);
  } catch (...) {
    // Out of memory while building a log line: the line is lost, the call goes on.
  }
}

}  // namespace log_detail

// Each builds "PREFIX: " followed by its parts, only when the level is written.
template <class... Parts>
void LogError(const Parts&... parts) noexcept {
  if (Logger::Enabled(LOG_ERROR)) log_detail::WriteParts(LOG_ERROR, "ERROR: ", parts...);
}
template <class... Parts>
void LogWarning(const Parts&... parts) noexcept {
  if (Logger::Enabled(LOG_WARNING)) log_detail::WriteParts(LOG_WARNING, "WARNING: ", parts...);
}
template <class... Parts>
void LogInfo(const Parts&... parts) noexcept {
  if (Logger::Enabled(LOG_INFO)) log_detail::WriteParts(LOG_INFO, "INFO: ", parts...);
}
template <class... Parts>
void LogDebug(const Parts&... parts) noexcept {
  if (Logger::Enabled(LOG_DEBUG)) log_detail::WriteParts(LOG_DEBUG, "DEBUG: ", parts...);
}

// Formats a time as "%Y-%m-%d %X" in the classic locale: "2025-01-31 14:05:09".
std::string FormatLogTimestamp(const std::tm& t);
// The same into a buffer; returns the length written.
std::size_t FormatLogTimestamp(const std::tm& t, char* buffer, std::size_t size) noexcept;
