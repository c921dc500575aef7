// Reading a small file whole, and writing the log, on Windows and POSIX. Nothing here reaches
// into Python, so tarn-host compiles this file too and reads a configuration as the library does.
#include "Platform.h"

#if defined(_WIN32)
#include <windows.h>

#include <cerrno>
#include <cstring>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace Platform {

namespace {
// The file is read through a buffer of this size into text reserved at the announced size
// (files under /proc and the like announce none, and a file may grow while it is read).
constexpr std::size_t kReadPiece = 16 * 1024;
}  // namespace

#if defined(_WIN32)

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  if (length > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length ? Utf8(std::wstring(text, length)) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                              message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

namespace {

// Joins the two 32-bit halves into one count of 100-nanosecond steps: high 1 and low 5 give
// 4294967301.
std::int64_t Ticks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// Closes the handle on every way out of the reader; it is set up only after the open succeeded.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { CloseHandle(handle); }
};

}  // namespace

FileContent ReadRegularFile(const std::string& path, std::uint64_t limit) {
  FileContent content;
  const std::wstring wide = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    content.problem = FileProblem::Folder;
    return content;
  }
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    content.problem = FileProblem::CannotOpen;
    content.system_error = SystemErrorText(GetLastError());
    return content;
  }
  HandleCloser closer{file};
  switch (GetFileType(file)) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_PIPE: content.problem = FileProblem::Fifo; return content;
    default: content.problem = FileProblem::Device; return content;
  }
  LARGE_INTEGER size{};
  FILETIME written{};
  if (!GetFileSizeEx(file, &size) || !GetFileTime(file, nullptr, nullptr, &written)) {
    content.problem = FileProblem::ReadError;
    content.system_error = SystemErrorText(GetLastError());
    return content;
  }
  content.size = static_cast<std::uint64_t>(size.QuadPart);
  if (content.size > limit) {
    content.problem = FileProblem::TooLarge;
    return content;
  }
  content.stamp = {content.size, Ticks(written)};
  std::string& text = content.text;
  text.reserve(static_cast<std::size_t>(content.size));
  char piece[kReadPiece];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, piece, static_cast<DWORD>(sizeof piece), &got, nullptr)) {
      content.problem = FileProblem::ReadError;
      content.system_error = SystemErrorText(GetLastError());
      text.clear();
      return content;
    }
    if (got == 0) break;
    if (text.size() + got > limit) {  // it grew while being read
      content.problem = FileProblem::TooLarge;
      content.size = text.size() + got;
      text.clear();
      return content;
    }
    text.append(piece, got);
  }
  return content;
}

std::size_t WriteLogFile(std::FILE* file, const char* data, std::size_t size, std::string& error) {
  // The stream is in text mode, which stores each newline as carriage return and line feed.
  const std::size_t written = std::fwrite(data, 1, size, file);
  if (std::fflush(file) != 0 || written < size) {
    error = std::strerror(errno);
    std::clearerr(file);
  }
  return written;
}

void AtFork(void (*)(), void (*)(), void (*)()) {}

namespace {
DWORD WINAPI RunThread(LPVOID run) {
  reinterpret_cast<void (*)()>(run)();
  return 0;
}
}  // namespace

bool StartThread(void (*run)(), std::size_t stack_bytes) {
  HANDLE thread = CreateThread(nullptr, stack_bytes, &RunThread, reinterpret_cast<LPVOID>(run),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return false;
  CloseHandle(thread);
  return true;
}

bool AtThreadExit(void (*forget)()) {
  // A DLL's own thread storage is static on Windows: its destructor runs as the thread ends.
  struct Forget {
    void (*call)() = nullptr;
    ~Forget() {
      if (call) call();
    }
  };
  static thread_local Forget at_exit;
  at_exit.call = forget;
  return true;
}

bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
  stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp.modified = Ticks(data.ftLastWriteTime);
  return true;
}

#else

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { close(fd); }
};

// One count of nanoseconds: 2 seconds and 5 nanoseconds give 2000000005.
std::int64_t Nanoseconds(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

}  // namespace

FileContent ReadRegularFile(const std::string& path, std::uint64_t limit) {
  FileContent content;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    content.problem = FileProblem::CannotOpen;
    content.system_error = std::strerror(errno);
    return content;
  }
  FdCloser closer{fd};
  struct stat info {};
  // Asks the open descriptor, not the path, so type, size and time belong to the very file that is
  // read, even if the path is replaced meanwhile.
  if (fstat(fd, &info) != 0) {
    content.problem = FileProblem::ReadError;
    content.system_error = std::strerror(errno);
    return content;
  }
  if (!S_ISREG(info.st_mode)) {
    content.problem = S_ISDIR(info.st_mode)    ? FileProblem::Folder
                      : S_ISFIFO(info.st_mode) ? FileProblem::Fifo
                                               : FileProblem::Device;
    return content;
  }
  content.size = static_cast<std::uint64_t>(info.st_size);
  if (content.size > limit) {
    content.problem = FileProblem::TooLarge;
    return content;
  }
  content.stamp = {content.size, Nanoseconds(info)};
  std::string& text = content.text;
  text.reserve(static_cast<std::size_t>(content.size));
  char piece[kReadPiece];
  for (;;) {
    const ssize_t got = read(fd, piece, sizeof piece);
    // A signal arrived before any byte was read; nothing is lost by asking again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      content.problem = FileProblem::ReadError;
      content.system_error = std::strerror(errno);
      text.clear();
      return content;
    }
    if (got == 0) break;
    const std::size_t length = static_cast<std::size_t>(got);
    if (text.size() + length > limit) {  // it grew while being read
      content.problem = FileProblem::TooLarge;
      content.size = text.size() + length;
      text.clear();
      return content;
    }
    text.append(piece, length);
  }
  // An empty file also ends here, with empty text and no problem set. The size stays the one
  // announced at opening, which can differ from the text's length.
  return content;
}

std::size_t WriteLogFile(std::FILE* file, const char* data, std::size_t size, std::string& error) {
  const int fd = fileno(file);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t got = write(fd, data + written, size - written);
    if (got < 0 && errno == EINTR) continue;  // a signal's handler ran: nothing was written
    if (got <= 0) {
      error = got < 0 ? std::strerror(errno) : "nothing written";
      break;
    }
    written += static_cast<std::size_t>(got);
  }
  return written;
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

namespace {
void* RunThread(void* run) {
  reinterpret_cast<void (*)()>(run)();
  return nullptr;
}
}  // namespace

bool StartThread(void (*run)(), std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, &RunThread, reinterpret_cast<void*>(run)) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

namespace {
void (*g_forget_at_thread_exit)() = nullptr;
void ForgetAtThreadExit(void*) {
  if (g_forget_at_thread_exit) g_forget_at_thread_exit();
}
}  // namespace

bool AtThreadExit(void (*forget)()) {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, &ForgetAtThreadExit) == 0;
  if (!made) return false;
  g_forget_at_thread_exit = forget;
  // Any value but null has the destructor called when the thread ends.
  return pthread_setspecific(key, reinterpret_cast<void*>(1)) == 0;
}

bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  struct stat info {};
  // Follows symbolic links, as open does, so the stamp is that of the file a read would reach.
  if (stat(path.c_str(), &info) != 0) return false;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modified = Nanoseconds(info);
  return true;
}

#endif

}  // namespace Platform
