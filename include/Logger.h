// The library's log file: one per loaded library, opened on the first call.
#pragma once

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

// A line's level, and the most detailed level the log writes: a signed integer with four named
// values. A line above DEBUG is never written, one below ERROR always is.
enum LogLevel : int { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

namespace Logger {

// The most a log entry holds (a message, a traceback, a printed line); longer ones are cut.
inline constexpr std::size_t kMaxEntryBytes = 64 * 1024;
// The most of a message that a line quotes when another line has written it in full.
inline constexpr std::size_t kExcerptBytes = 8 * 1024;

// Opens the log (or falls back to stderr) and sets the level. A second call changes the level only.
// Lines below WARNING are gathered in memory and written within 50 ms by a thread of the
// logger's (`flush_in_background`, for a library that stays mapped while it runs), otherwise
// each at once. ERROR and WARNING lines are written at once.
void Open(const std::string& path, LogLevel level, bool flush_in_background = true) noexcept;

// Writes one line "YYYY-MM-DD HH:MM:SS - text" if level passes. Never throws. Bytes that are not
// UTF-8 are written as backslash escapes ("\xff").
void Write(LogLevel level, std::string_view text) noexcept;

// Writes what is gathered now.
void Flush() noexcept;

// The lines that could not be written to the file (a full disk), since the log was opened.
std::uint64_t LostLines() noexcept;

// Where to cut a UTF-8 text to at most `limit` bytes without splitting a character.
inline std::size_t CutPoint(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The text as one entry of the log: at most kMaxEntryBytes of it, marked
// " [line cut: TOTAL bytes, the first N logged]" when cut, as printed lines are.
std::string AsEntry(std::string_view text);

// The start of a text written in full elsewhere: at most kExcerptBytes of it, marked
// " [excerpt: the first N of TOTAL bytes]" when cut (a text a little longer is quoted whole).
std::string Excerpt(std::string_view text);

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

// A line being built: on the stack while it is short, on the heap past that.
class LineText {
 public:
  LineText() = default;
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;
  void append(const char* data, std::size_t size) {
    if (heap_.empty() && size <= sizeof stack_ - size_) {
      std::memcpy(stack_ + size_, data, size);
      size_ += size;
    } else {
      Spill(data, size);
    }
  }
  std::string_view view() const { return heap_.empty() ? std::string_view(stack_, size_) : std::string_view(heap_); }

 private:
  void Spill(const char* data, std::size_t size) {
    if (heap_.empty()) heap_.assign(stack_, size_);
    heap_.append(data, size);
  }
  char stack_[480];
  std::size_t size_ = 0;
  std::string heap_;
};

inline void Append(LineText& out, std::string_view s) { out.append(s.data(), s.size()); }
inline void Append(LineText& out, const char* s) { Append(out, std::string_view(s ? s : "(null)")); }
inline void Append(LineText& out, const std::string& s) { out.append(s.data(), s.size()); }
inline void Append(LineText& out, char c) { out.append(&c, 1); }
inline void Append(LineText& out, Fixed f) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%f", f.value);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
inline void Append(LineText& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Builds and writes the line; callers have tested the level, inline, so a dropped line costs a
// load and a compare.
template <class... Parts>
void WriteParts(LogLevel level, const char* prefix, const Parts&... parts) noexcept {
  try {
    LineText line;
    Append(line, prefix);
    (Append(line, parts), ...);
    Logger::Write(level, line.view());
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
