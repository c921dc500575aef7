#include "Logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "Platform.h"
#include "Version.h"

namespace Logger {

namespace detail {
std::atomic<LogLevel> g_level{LOG_INFO};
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

// The name of this process's own log when `path` is in use: the process id before the extension
// ("Tarn_log.txt" gives "Tarn_log_4242.txt"), and a count after it for a further copy of the
// library in the same process ("Tarn_log_4242_2.txt").
std::string OwnLogPath(const std::string& path, long pid, int attempt) {
  std::size_t name = path.find_last_of("/\\");
  name = name == std::string::npos ? 0 : name + 1;
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= name) dot = path.size();
  std::string own = path.substr(0, dot);
  own.append("_").append(std::to_string(pid));
  if (attempt > 1) own.append("_").append(std::to_string(attempt));
  own.append(path, dot, std::string::npos);
  return own;
}

// Opens the log at `path`, or this process's own when another process has that one. `opened`
// is the path of the file opened, or of the last one tried.
Platform::LogOpen OpenOwnLog(const std::string& path, std::FILE*& file, std::string& opened) {
  constexpr int kCopiesPerProcess = 8;
  opened = path;
  Platform::LogOpen result = Platform::OpenLogFile(path, file);
  const long pid = Platform::ProcessId();
  for (int attempt = 1; result == Platform::LogOpen::InUse && attempt <= kCopiesPerProcess; ++attempt) {
    opened = OwnLogPath(path, pid, attempt);
    result = Platform::OpenLogFile(opened, file);
  }
  return result;
}

}  // namespace

void Open(const std::string& path, LogLevel level) noexcept {
  LogState& s = State();
  detail::g_level.store(level, std::memory_order_relaxed);
  s.use_stderr = false;
  if (s.file) return;
  std::FILE* file = nullptr;
  std::string opened;
  Platform::LogOpen result = Platform::LogOpen::Failed;
  try {
    result = OpenOwnLog(path, file, opened);
  } catch (...) {
    result = Platform::LogOpen::Failed;  // out of memory for a file name
  }
  if (result == Platform::LogOpen::Opened && file && !std::ferror(file)) {
    s.file = file;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (opened != path) {
      // The first line says whose log this is and why it is not the configured one.
      UpdateStamp(s);
      std::fprintf(file, "%s - WARNING: The log file '%s' is in use by another process or library "
                         "copy; this process (id %ld) writes its log to this file instead.\n",
                   s.stamp, path.c_str(), Platform::ProcessId());
    }
    std::fputs("========================================\n"
               "Tarn: The GoldSim-Python Bridge\n"
               "Version: " TARN_VERSION "\n"
               "========================================\n",
               s.file);
    std::fflush(s.file);
    return;
  }
  if (file) std::fclose(file);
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
