#include "Logger.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "NoDestructor.h"
#include "Platform.h"
#include "Version.h"

namespace Logger {

namespace detail {
std::atomic<LogLevel> g_level{LOG_INFO};
}

namespace {

// Lines are gathered here and written in one piece: when it is full, at an ERROR or WARNING
// line, or by the flusher at most kFlushDelay after the first line of the piece.
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr auto kFlushDelay = std::chrono::milliseconds(50);
// Per-process names tried when the configured log is in use ("Tarn_log_4242_7.txt"): far more
// copies of the library than any process loads.
constexpr int kOwnLogNames = 100000;

// Never destroyed: the flusher may still run while the process ends. The file stays open to
// the end of the process; lines still gathered then are written by CloseAtExit.
struct LogState {
  std::FILE* file = nullptr;
  bool use_stderr = false;
  std::string path;  // of the open file
  std::mutex mutex;
  std::condition_variable wake;  // the flusher's: a first line is gathered
  bool flusher = false;          // a flusher thread writes what is gathered
  bool flusher_idle = false;     // it waits for a first line
  bool closed = false;           // the process is ending: every line is written at once
  std::time_t stamp_second = -1;  // the second that `stamp` shows
  char stamp[32] = {};
  std::size_t stamp_length = 0;
  // Writes that failed (a full disk): the lines lost since the log last said so, and in all.
  std::uint64_t lost = 0;
  std::uint64_t lost_total = 0;
  bool failure_said = false;  // on stderr, once per spell of failures
  bool torn = false;          // the file ends inside a line
  std::string failure;        // the system's text for the last failed write
  std::size_t used = 0;
  char buffer[kBufferBytes];
};

LogState& State() {
  static NoDestructor<LogState> state;
  return *state;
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

// ---------------------------------------------------------------------------------------------
// Text that is not UTF-8

bool IsAscii(const char* p, std::size_t n) noexcept {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    bits |= word;
  }
  for (; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

// The length of the well-formed UTF-8 sequence at p (at most n bytes), 0 for a byte that starts none.
std::size_t SequenceLength(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto follows = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < n && p[i] >= low && p[i] <= high;
  };
  if (c >= 0xC2 && c <= 0xDF) return follows(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    return follows(1, low, high) && follows(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    return follows(1, low, high) && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

bool IsUtf8(std::string_view text) noexcept {
  if (IsAscii(text.data(), text.size())) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = SequenceLength(p + i, text.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The text with every byte that is not part of a UTF-8 character written as "\xNN".
std::string EscapeNonUtf8(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = SequenceLength(p + i, text.size() - i);
    if (length) {
      out.append(text.data() + i, length);
      i += length;
    } else {
      const char escape[4] = {'\\', 'x', kHex[p[i] >> 4], kHex[p[i] & 15]};
      out.append(escape, 4);
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing to the file, under the mutex

std::uint64_t CountLines(const char* data, std::size_t size) noexcept {
  std::uint64_t lines = 0;
  for (const char* end = data + size; (data = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data))));
       ++data) {
    ++lines;
  }
  return lines;
}

// Writes a piece of whole lines; lines that do not reach the file are counted as lost, and the
// first failure of a spell is said on stderr (GoldSim shows no stderr, the log says it later).
bool Emit(LogState& s, const char* data, std::size_t size) noexcept {
  std::string error;
  const std::size_t written = Platform::WriteLogFile(s.file, data, size, error);
  if (written == size) return true;
  const std::uint64_t lines = CountLines(data + written, size - written);
  s.lost += lines;
  s.lost_total += lines;
  if (written > 0) s.torn = data[written - 1] != '\n';
  try {
    s.failure = error;
  } catch (...) {
  }
  if (!s.failure_said) {
    s.failure_said = true;
    std::fprintf(stderr,
                 "WARNING: Could not write to log file '%s' (%s). The lines that cannot be written are counted; "
                 "the log says how many once writing works again.\n",
                 s.path.c_str(), error.c_str());
    std::fflush(stderr);
  }
  return false;
}

// After lost lines, the next piece is preceded by a line that says how many; false while the
// file still takes nothing.
bool SayLost(LogState& s) noexcept {
  try {
    std::string note = s.torn ? "\n" : "";
    note.append(s.stamp, s.stamp_length);
    note += " - WARNING: " + std::to_string(s.lost) + " log line" + (s.lost == 1 ? " was" : "s were") +
            " lost: the log file could not be written (" + s.failure + ").\n";
    std::string error;
    const std::size_t written = Platform::WriteLogFile(s.file, note.data(), note.size(), error);
    if (written == note.size()) {
      s.lost = 0;
      s.torn = false;
      s.failure_said = false;
      return true;
    }
    if (written > 0) s.torn = note[written - 1] != '\n';
  } catch (...) {
  }
  return false;
}

void FlushLocked(LogState& s) noexcept {
  if (s.used == 0 || !s.file) return;
  if (s.lost > 0 && !SayLost(s)) {
    const std::uint64_t lines = CountLines(s.buffer, s.used);
    s.lost += lines;
    s.lost_total += lines;
  } else {
    Emit(s, s.buffer, s.used);
  }
  s.used = 0;
}

void Gather(LogState& s, const char* data, std::size_t size) noexcept {
  std::memcpy(s.buffer + s.used, data, size);
  s.used += size;
}

// A line longer than the buffer, written on its own after what is gathered.
void EmitLong(LogState& s, std::string_view text) noexcept {
  FlushLocked(s);
  try {
    std::string line(s.stamp, s.stamp_length);
    line.append(" - ").append(text).push_back('\n');
    if (s.lost > 0 && !SayLost(s)) {
      ++s.lost;
      ++s.lost_total;
      return;
    }
    Emit(s, line.data(), line.size());
  } catch (...) {
    ++s.lost;  // out of memory for the line
    ++s.lost_total;
  }
}

// ---------------------------------------------------------------------------------------------
// The flusher: a thread that writes what is gathered kFlushDelay after its first line, so that
// a process killed, or hanging in the script, has every line on disk but those of its last
// moments. It waits without a timeout while nothing is gathered, and touches nothing but the
// log's state, which is never destroyed.

void FlushLoop() noexcept {
  LogState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // Once the log is closed at the end of the process, every line is written at once, and the
    // flusher waits for good: a thread that ends while the process ends would race with what
    // runs last (a leak checker stopping every thread, say).
    if (s.used == 0 || s.closed) {
      s.flusher_idle = true;
      s.wake.wait(lock);
      s.flusher_idle = false;
      continue;
    }
    s.wake.wait_for(lock, kFlushDelay);
    FlushLocked(s);
  }
}

// Around a fork: the child has no flusher, and the lines gathered before the fork are the
// parent's to write.
void BeforeFork() { State().mutex.lock(); }
void AfterForkInParent() { State().mutex.unlock(); }
void AfterForkInChild() {
  LogState& s = State();
  s.used = 0;
  s.flusher = false;
  s.flusher_idle = false;
  s.mutex.unlock();
}

void StartFlusher(LogState& s) noexcept {
  // A small stack: the flusher calls little besides write.
  constexpr std::size_t kFlusherStack = 256 * 1024;
  s.flusher = Platform::StartThread(&FlushLoop, kFlusherStack);  // else every line is written at once
  if (s.flusher) Platform::AtFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
}

// At the end of the process (or an unload of a library that could not stay mapped): writes what
// is gathered. On Windows every other thread has ended by then, perhaps the flusher inside the
// lock, so the lock is waited for a while only.
struct CloseAtExit {
  ~CloseAtExit() {
    LogState& s = State();
    for (int tries = 0; !s.mutex.try_lock(); ++tries) {
      if (tries == 500) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FlushLocked(s);
    s.closed = true;
    s.mutex.unlock();
  }
} g_close_at_exit;

// ---------------------------------------------------------------------------------------------
// Opening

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

// Opens the log at `path`, or this process's own when another process or copy has that one.
// `opened` is the path of the file opened, or of the last one tried.
Platform::LogOpen OpenOwnLog(const std::string& path, std::FILE*& file, std::string& opened, std::string& why) {
  opened = path;
  Platform::LogOpen result = Platform::OpenLogFile(path, file, why);
  const long pid = Platform::ProcessId();
  for (int attempt = 1; result == Platform::LogOpen::InUse && attempt <= kOwnLogNames; ++attempt) {
    opened = OwnLogPath(path, pid, attempt);
    result = Platform::OpenLogFile(opened, file, why);
  }
  if (result == Platform::LogOpen::InUse) {
    why = "it is in use, and so are " + std::to_string(kOwnLogNames) + " names for this process's own log";
  }
  return result;
}

}  // namespace

void Open(const std::string& path, LogLevel level, bool flush_in_background) noexcept {
  LogState& s = State();
  detail::g_level.store(level, std::memory_order_relaxed);
  s.use_stderr = false;
  if (s.file) return;
  std::FILE* file = nullptr;
  std::string opened, why;
  Platform::LogOpen result = Platform::LogOpen::Failed;
  try {
    result = OpenOwnLog(path, file, opened, why);
    if (result == Platform::LogOpen::Opened) s.path = opened;
  } catch (...) {
    result = Platform::LogOpen::Failed;  // out of memory for a file name
  }
  if (result == Platform::LogOpen::Opened && file) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.file = file;
    UpdateStamp(s);
    if (opened != path) {
      // The first line says whose log this is and why it is not the configured one.
      char note[4096];
      const int n = std::snprintf(note, sizeof note,
                                  "%s - WARNING: The log file '%s' is in use by another process or library "
                                  "copy; this process (id %ld) writes its log to this file instead.\n",
                                  s.stamp, path.c_str(), Platform::ProcessId());
      if (n > 0) Gather(s, note, static_cast<std::size_t>(n) < sizeof note ? static_cast<std::size_t>(n) : sizeof note - 1);
    }
    static constexpr char kBanner[] =
        "========================================\n"
        "Tarn: The GoldSim-Python Bridge\n"
        "Version: " TARN_VERSION "\n"
        "========================================\n";
    Gather(s, kBanner, sizeof kBanner - 1);
    FlushLocked(s);  // the banner is in the file before the first call goes on
    if (flush_in_background) StartFlusher(s);
    return;
  }
  if (file) std::fclose(file);
  const std::string& tried = opened.empty() ? path : opened;
  std::fprintf(stderr, "WARNING: Failed to open log file '%s' (%s). Redirecting all logging to stderr.\n",
               tried.c_str(), why.empty() ? "unknown reason" : why.c_str());
  std::fflush(stderr);
  s.use_stderr = true;
}

void Write(LogLevel level, std::string_view text) noexcept {
  if (!Enabled(level)) return;
  LogState& s = State();
  std::string escaped;
  if (!IsUtf8(text)) {
    try {
      escaped = EscapeNonUtf8(text);
    } catch (...) {
      return;  // out of memory for the line
    }
    text = escaped;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  UpdateStamp(s);
  if (s.use_stderr) {
    std::fwrite(s.stamp, 1, s.stamp_length, stderr);
    std::fwrite(" - ", 1, 3, stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return;
  }
  if (!s.file) return;
  const std::size_t size = s.stamp_length + 3 + text.size() + 1;
  if (size > kBufferBytes - s.used) {
    if (size > kBufferBytes) {
      EmitLong(s, text);
      return;
    }
    FlushLocked(s);
  }
  const bool first = s.used == 0;
  char* out = s.buffer + s.used;
  std::memcpy(out, s.stamp, s.stamp_length);
  out += s.stamp_length;
  std::memcpy(out, " - ", 3);
  std::memcpy(out + 3, text.data(), text.size());
  out[3 + text.size()] = '\n';
  s.used += size;
  if (level <= LOG_WARNING || !s.flusher || s.closed) {
    FlushLocked(s);
  } else if (first && s.flusher_idle) {
    s.wake.notify_one();
  }
}

void Flush() noexcept {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  FlushLocked(s);
}

std::uint64_t LostLines() noexcept {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lost_total;
}

std::string AsEntry(std::string_view text) {
  const std::size_t cut = CutPoint(text, kMaxEntryBytes);
  std::string entry(text.substr(0, cut));
  if (cut < text.size()) {
    entry += " [line cut: " + std::to_string(text.size()) + " bytes, the first " + std::to_string(cut) + " logged]";
  }
  return entry;
}

std::string Excerpt(std::string_view text) {
  // A little longer is quoted whole: it may be an excerpt already, with a prefix before it.
  constexpr std::size_t kRoom = 512;
  if (text.size() <= kExcerptBytes + kRoom) return std::string(text);
  const std::size_t cut = CutPoint(text, kExcerptBytes);
  std::string excerpt(text.substr(0, cut));
  if (cut < text.size()) {
    excerpt += " [excerpt: the first " + std::to_string(cut) + " of " + std::to_string(text.size()) + " bytes]";
  }
  return excerpt;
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
