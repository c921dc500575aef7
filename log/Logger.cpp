#include "Logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "Platform.h"
#include "Version.h"

namespace Logger {

namespace detail {
std::atomic<int> g_level{LOG_INFO};
}

namespace {

// Closes the file when the library is unloaded, which also writes buffered INFO/DEBUG lines.
struct LogState {
  std::FILE* file = nullptr;
  bool use_stderr = false;
  std::mutex mutex;
  std::time_t stamp_second = -1;  // the second that `stamp` shows
  char stamp[32] = {};
  std::size_t stamp_length = 0;
  ~LogState() {
    if (file) std::fclose(file);
  }
};

LogState& State() {
  static LogState state;
  return state;
}

// Refreshes the cached timestamp text when the second has changed. Called under the mutex.
void UpdateStamp(LogState& s) {
  std::time_t now = std::time(nullptr);
  if (now == s.stamp_second) return;
  std::tm local{};
  if (!Platform::LocalTime(now, local)) local = std::tm{};
  s.stamp_length = FormatLogTimestamp(local, s.stamp, sizeof s.stamp);
  s.stamp_second = now;
}

void WriteLine(std::FILE* stream, const LogState& s, std::string_view text) {
  std::fwrite(s.stamp, 1, s.stamp_length, stream);
  std::fwrite(" - ", 1, 3, stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

}  // namespace

void Open(const std::string& path, LogLevel level) noexcept {
  LogState& s = State();
  detail::g_level.store(level, std::memory_order_relaxed);
  s.use_stderr = false;
  if (s.file) return;
  s.file = Platform::OpenLogFile(path);
  if (s.file && !std::ferror(s.file)) {
    std::fputs("========================================\n"
               "Tarn: The GoldSim-Python Bridge\n"
               "Version: " TARN_VERSION "\n"
               "========================================\n",
               s.file);
    std::fflush(s.file);
    return;
  }
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  std::fprintf(stderr, "WARNING: Failed to open log file '%s'. Redirecting all logging to stderr.\n", path.c_str());
  std::fflush(stderr);
  s.use_stderr = true;
}

void Write(LogLevel level, std::string_view text) noexcept {
  if (!Enabled(level)) return;
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  UpdateStamp(s);
  if (s.use_stderr) {
    WriteLine(stderr, s, text);
    std::fflush(stderr);
    if (level <= LOG_WARNING) std::fflush(stderr);
    return;
  }
  if (!s.file) return;
  WriteLine(s.file, s, text);
  if (level <= LOG_WARNING) std::fflush(s.file);
}

}  // namespace Logger

std::size_t FormatLogTimestamp(const std::tm& t, char* buffer, std::size_t size) noexcept {
  int n = std::snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                        t.tm_hour, t.tm_min, t.tm_sec);
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

std::string FormatLogTimestamp(const std::tm& t) {
  char buffer[64];
  return std::string(buffer, FormatLogTimestamp(t, buffer, sizeof buffer));
}
