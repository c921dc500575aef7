#include "DynamicLibrary.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>
#else
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#endif

namespace DynamicLibrary {

#if defined(_WIN32)

namespace {
std::string LastErrorText() {
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length ? std::string(text, length) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}
}  // namespace

bool AbsolutePath(const std::string& path, std::string& absolute, std::string& error) {
  char buffer[MAX_PATH];
  if (!_fullpath(buffer, path.c_str(), sizeof buffer) ||
      GetFileAttributesA(buffer) == INVALID_FILE_ATTRIBUTES) {
    error = path + ": no such file";
    return false;
  }
  absolute = buffer;
  return true;
}

void* Open(const std::string& absolute_path, std::string& error) {
  HMODULE module = LoadLibraryA(absolute_path.c_str());
  if (!module) error = absolute_path + ": " + LastErrorText();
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
std::string DlErrorText() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}
}  // namespace

bool AbsolutePath(const std::string& path, std::string& absolute, std::string& error) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  absolute = resolved;
  std::free(resolved);
  return true;
}

void* Open(const std::string& absolute_path, std::string& error) {
  void* handle = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) error = DlErrorText();
  return handle;
}

TarnFunction FindTarn(void* handle, std::string& error) {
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
