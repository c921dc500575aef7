// Windows and POSIX implementations of what the library asks of its operating system.
#include "Platform.h"

#if defined(_WIN32)
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace Platform {

namespace {
// Any function of this library: its address identifies the module holding our code.
void AnchorFunction() {}
}  // namespace

#if defined(_WIN32)

bool GetLibraryPath(std::string& path) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&AnchorFunction), &module)) {
    return false;
  }
  // Long paths need more than MAX_PATH; the buffer grows until the whole name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return false;
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  path = Utf8(buffer);
  return true;
}

bool PinLibrary() {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&AnchorFunction), &module) != 0;
}

void ExposeSymbolsGlobally(const void*) {}

LogOpen OpenLogFile(const std::string& path, std::FILE*& file, std::string& why) {
  file = nullptr;
  // Others may read the file (and delete or rename it) while it is written, but not write it:
  // a second writer's open fails with a sharing violation and nothing of the file is touched.
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return LogOpen::InUse;
    why = "error " + std::to_string(code);
    return LogOpen::Failed;
  }
  const DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK) {  // a pipe or a device: not a log
    CloseHandle(handle);
    why = type == FILE_TYPE_PIPE ? "it is a pipe, not a regular file" : "it is a device, not a regular file";
    return LogOpen::Failed;
  }
  SetEndOfFile(handle);  // taken: now replace what an earlier run left
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_TEXT);
  if (fd == -1) {
    CloseHandle(handle);
    return LogOpen::Failed;
  }
  file = _fdopen(fd, "w");
  if (!file) {
    _close(fd);
    return LogOpen::Failed;
  }
  return LogOpen::Opened;
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

unsigned long ThreadId() noexcept { return static_cast<unsigned long>(GetCurrentThreadId()); }

bool LocalTime(std::time_t seconds, std::tm& out) { return localtime_s(&out, &seconds) == 0; }

#else

bool GetLibraryPath(std::string& path) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&AnchorFunction), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return false;
  }
  // The name the host loaded us under, which may be a link to the file (flow.so -> Tarn.so
  // reads flow.json). A relative name is made absolute while the current folder still holds,
  // by resolving its folder only.
  path = info.dli_fname;
  if (path[0] != '/') {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) != nullptr) {
      path = std::string(resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
    }
  }
  return true;
}

bool PinLibrary() {
  std::string self;
  if (!GetLibraryPath(self)) return false;
  // Re-opening an already loaded object with RTLD_NODELETE keeps it mapped for good.
  return dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

void ExposeSymbolsGlobally(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return;
  // Promote the already loaded library to global scope; the handle is kept on purpose.
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

namespace {

// What a path that is not a regular file is, for the reason a log refuses it.
const char* NotARegularFile(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder, not a file";
  if (S_ISFIFO(mode)) return "it is a FIFO (named pipe), not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  return "it is a device, not a regular file";
}

bool IsNullDevice(const struct stat& info) {
  struct stat null_device {};
  return S_ISCHR(info.st_mode) && stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
         info.st_rdev == null_device.st_rdev;
}

}  // namespace

LogOpen OpenLogFile(const std::string& path, std::FILE*& file, std::string& why) {
  file = nullptr;
  // Only a regular file is opened: a FIFO would block the call until a reader came, a device
  // may block, refuse every write or act on being opened. Looked at before opening, so that
  // nothing else is opened at all, and again on the open file, which is the one that counts.
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !IsNullDevice(info)) {
    why = NotARegularFile(info.st_mode);
    return LogOpen::Failed;
  }
  // Opened without truncating: the file is emptied only once this process holds its lock.
  // O_NONBLOCK: a FIFO put there since is refused (ENXIO) instead of waited for.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    why = errno == ENXIO ? NotARegularFile(S_IFIFO) : errno == EISDIR ? NotARegularFile(S_IFDIR) : std::strerror(errno);
    return LogOpen::Failed;
  }
  if (fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && !IsNullDevice(info))) {
    why = NotARegularFile(info.st_mode);
    close(fd);
    return LogOpen::Failed;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // An advisory lock of this open file: another process, or another copy of this library in
  // this process, that opens the file as its log finds it taken. It ends with the process.
  if (S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close(fd);
    return LogOpen::InUse;
  }
  // Where the file system offers no locks the log is used as it is by a single process.
  if (S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    // A file that cannot be emptied is written over from its start.
  }
  file = fdopen(fd, "w");
  if (!file) {
    why = std::strerror(errno);
    close(fd);
    return LogOpen::Failed;
  }
  return LogOpen::Opened;
}

long ProcessId() { return static_cast<long>(getpid()); }

unsigned long ThreadId() noexcept { return static_cast<unsigned long>(pthread_self()); }

bool LocalTime(std::time_t seconds, std::tm& out) { return localtime_r(&seconds, &out) != nullptr; }

#endif

}  // namespace Platform
