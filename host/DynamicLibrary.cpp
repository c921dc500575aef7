/*
 * Loads a shared library, finds its function Tarn and releases it, written once over the Win32
 * loader and once over dlopen, with the preprocessor choosing one half. The handle from Open is
 * what FindTarn and Close take, so a pointer from FindTarn must not be called once the library is
 * unloaded. Failures come back as false or null with a reason in error; on success error is left
 * untouched.
 */
#include "DynamicLibrary.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>

#include "Platform.h"
#else
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#endif

namespace DynamicLibrary {

#if defined(_WIN32)

namespace {
std::string LastErrorText() { return Platform::SystemErrorText(GetLastError()); }
}  // namespace

bool AbsolutePath(const std::string& path, std::string& absolute, std::string& error) {
  const std::wstring wide = Platform::Wide(path);
  // With no buffer the call returns the size needed including the closing null; the second call
  // returns the length without it, so length >= size means the path did not fit.
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD length = size ? GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
  if (length == 0 || length >= size || GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) {
    error = path + ": no such file";
    return false;
  }
  full.resize(length);
  absolute = Platform::Utf8(full);
  return true;
}

// Windows searches its DLL path (the program's own folder first) for any relative name, even
// ".\\Tarn.dll": only a full path loads the library the user named.
std::string LoadName(const std::string& path) {
  std::string absolute, ignored;
  return AbsolutePath(path, absolute, ignored) ? absolute : path;
}

void* Open(const std::string& path, std::string& error) {
  HMODULE module = LoadLibraryW(Platform::Wide(path).c_str());
  if (!module) error = path + ": " + LastErrorText();
  return reinterpret_cast<void*>(module);
}

TarnFunction FindTarn(void* handle, std::string& error) {
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(handle), "Tarn");
  if (!symbol) {
    error = "Tarn: " + LastErrorText();
    return nullptr;
  }
  return reinterpret_cast<TarnFunction>(reinterpret_cast<void (*)()>(symbol));
}

bool Close(void* handle, std::string& error) {
  if (FreeLibrary(static_cast<HMODULE>(handle))) return true;
  error = LastErrorText();
  return false;
}

#else

namespace {
// dlerror returns null when nothing has failed since it was last read, and a std::string must not
// be built from null.
std::string DlErrorText() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}
}  // namespace

bool AbsolutePath(const std::string& path, std::string& absolute, std::string& error) {
  const std::size_t slash = path.rfind('/');
  // "flow.so" gives the folder ".", "/flow.so" gives "/" and "lib/flow.so" gives "lib".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Only the folder goes through realpath, because resolving the whole path would replace a link's
  // name by its target's. The result is allocated by realpath and freed below.
  char* resolved = realpath(folder.c_str(), nullptr);
  if (!resolved) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  absolute = resolved;
  std::free(resolved);
  if (absolute.back() != '/') absolute += '/';
  absolute += name;
  return true;
}

std::string LoadName(const std::string& path) { return path.find('/') == std::string::npos ? "./" + path : path; }

void* Open(const std::string& path, std::string& error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) error = DlErrorText();
  return handle;
}

TarnFunction FindTarn(void* handle, std::string& error) {
  // Clears any older error, so that the text read after a failed dlsym belongs to that call.
  dlerror();
  void* symbol = dlsym(handle, "Tarn");
  if (!symbol) {
    error = DlErrorText();
    return nullptr;
  }
  // POSIX guarantees that a symbol's address converts to a function pointer.
  TarnFunction function;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

bool Close(void* handle, std::string& error) {
  if (dlclose(handle) == 0) return true;
  error = DlErrorText();
  return false;
}

#endif

}  // namespace DynamicLibrary
