// Windows and POSIX implementations of what the library asks of its operating system.
#include "Platform.h"

#include <filesystem>

#if defined(_WIN32)
#include <windows.h>

#include <share.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <Python.h>  // for the address of one of libpython's functions
#endif

namespace Platform {

namespace {
bool AnyExists(const std::filesystem::path& first, const std::filesystem::path& second, std::string& looked_for) {
  looked_for = first.string() + " or " + second.string();
  std::error_code ignored;
  return std::filesystem::exists(first, ignored) || std::filesystem::exists(second, ignored);
}
}  // namespace

bool PythonHomeHasStandardLibrary(const std::string& home, int major, int minor, std::string& looked_for) {
  const std::filesystem::path root(home);
  const std::string digits = std::to_string(major) + std::to_string(minor);
#if defined(_WIN32)
  return AnyExists(root / "Lib" / "encodings" / "__init__.py", root / ("python" + digits + ".zip"), looked_for);
#else
  const std::string version = std::to_string(major) + "." + std::to_string(minor);
  return AnyExists(root / "lib" / ("python" + version) / "encodings" / "__init__.py",
                   root / "lib" / ("python" + digits + ".zip"), looked_for);
#endif
}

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

void ExposePythonSymbols() {
  // Windows resolves imports per module; nothing to do.
}

std::FILE* OpenLogFile(const std::string& path) { return _fsopen(path.c_str(), "w", _SH_DENYNO); }

bool LocalTime(std::time_t seconds, std::tm& out) { return localtime_s(&out, &seconds) == 0; }

#else

bool GetLibraryPath(std::string& path) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&AnchorFunction), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return false;
  }
  // A host may have loaded us by a relative name; resolve it while the directory still holds.
  char resolved[PATH_MAX];
  if (info.dli_fname[0] != '/' && realpath(info.dli_fname, resolved) != nullptr) {
    path = resolved;
  } else {
    path = info.dli_fname;
  }
  return true;
}

void PinLibrary() {
  std::string self;
  if (!GetLibraryPath(self)) return;
  // Re-opening an already loaded object with RTLD_NODELETE keeps it mapped for good.
  dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void ExposePythonSymbols() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Py_IsInitialized), &info) == 0 || info.dli_fname == nullptr) return;
  // Promote the already loaded libpython to global scope; the handle is kept on purpose.
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

std::FILE* OpenLogFile(const std::string& path) { return std::fopen(path.c_str(), "w"); }

bool LocalTime(std::time_t seconds, std::tm& out) { return localtime_r(&seconds, &out) != nullptr; }

#endif

}  // namespace Platform
