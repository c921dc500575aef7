// The platform functions that the shared configuration and log code calls, for the host.
// The library's own platform layer also reaches into Python, which the host must not link.
#include "LibraryPlatform.h"

#include <cstdio>
#include <ctime>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "Platform.h"

namespace {
std::string& LibraryPathValue() {
  static std::string path;
  return path;
}
}  // namespace

namespace LibraryPlatform {

void SetLibraryPath(const std::string& absolute_path) { LibraryPathValue() = absolute_path; }

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string TextOf(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::FILE* OpenFile(const std::string& utf8, const char* mode) {
#if defined(_WIN32)
  return _wfopen(Platform::Wide(utf8).c_str(), Platform::Wide(mode).c_str());
#else
  return std::fopen(utf8.c_str(), mode);
#endif
}

}  // namespace LibraryPlatform

namespace Platform {

bool GetLibraryPath(std::string& path) {
  if (LibraryPathValue().empty()) return false;
  path = LibraryPathValue();
  return true;
}

// The host's tools open no log; the logger links against these all the same.
LogOpen OpenLogFile(const std::string& path, std::FILE*& file, std::string& why) {
  file = LibraryPlatform::OpenFile(path, "w");
  if (!file) why = "cannot be opened";
  return file ? LogOpen::Opened : LogOpen::Failed;
}

#if defined(_WIN32)
long ProcessId() { return static_cast<long>(_getpid()); }
bool LocalTime(std::time_t seconds, std::tm& out) { return localtime_s(&out, &seconds) == 0; }
#else
long ProcessId() { return static_cast<long>(getpid()); }
bool LocalTime(std::time_t seconds, std::tm& out) { return localtime_r(&seconds, &out) != nullptr; }
#endif

}  // namespace Platform
