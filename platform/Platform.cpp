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
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace Platform {

namespace {
// Any function of this library: its address identifies the module holding our code.
void AnchorFunction() {}
}  // namespace

#if defined(_WIN32)

bool GetLibraryPath(std::string& path) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&AnchorFunction), &module)) {
    return false;
  }
  char buffer[260] = {};
  DWORD length = GetModuleFileNameA(module, buffer, sizeof buffer);
  if (length == 0) return false;
  path.assign(buffer, length < sizeof buffer ? length : sizeof buffer - 1);
  return true;
}

void PinLibrary() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(&AnchorFunction), &module);
}

void ExposeSymbolsGlobally(const void*) {}

LogOpen OpenLogFile(const std::string& path, std::FILE*& file) {
  file = nullptr;
  // Others may read the file (and delete or rename it) while it is written, but not write it:
  // a second writer's open fails with a sharing violation and nothing of the file is touched.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_SHARING_VIOLATION ? LogOpen::InUse : LogOpen::Failed;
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

bool RunAtProcessExit(void (*)()) { return false; }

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

void PinLibrary() {
  std::string self;
  if (!GetLibraryPath(self)) return;
  // Re-opening an already loaded object with RTLD_NODELETE keeps it mapped for good.
  dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void ExposeSymbolsGlobally(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return;
  // Promote the already loaded library to global scope; the handle is kept on purpose.
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

LogOpen OpenLogFile(const std::string& path, std::FILE*& file) {
  file = nullptr;
  // Opened without truncating: the file is emptied only once this process holds its lock.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return LogOpen::Failed;
  // An advisory lock of this open file: another process, or another copy of this library in
  // this process, that opens the file as its log finds it taken. It ends with the process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close(fd);
    return LogOpen::InUse;
  }
  // Where the file system offers no locks the log is used as it is by a single process.
  if (ftruncate(fd, 0) != 0) {
    // Not a regular file (a terminal, a pipe): written as it is.
  }
  file = fdopen(fd, "w");
  if (!file) {
    close(fd);
    return LogOpen::Failed;
  }
  return LogOpen::Opened;
}

long ProcessId() { return static_cast<long>(getpid()); }

bool RunAtProcessExit(void (*handler)()) { return std::atexit(handler) == 0; }

unsigned long ThreadId() noexcept { return static_cast<unsigned long>(pthread_self()); }

bool LocalTime(std::time_t seconds, std::tm& out) { return localtime_r(&seconds, &out) != nullptr; }

#endif

}  // namespace Platform
