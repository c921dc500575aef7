// The platform functions that the shared configuration and log code calls, for the host.
// The library's own platform layer also reaches into Python, which the host must not link.
#include "LibraryPlatform.h"

#include <cstdio>
#include <ctime>

#include "Platform.h"

namespace {
std::string& LibraryPathValue() {
  static std::string path;
  return path;
}
}  // namespace

namespace LibraryPlatform {
void SetLibraryPath(const std::string& absolute_path) { LibraryPathValue() = absolute_path; }
}  // namespace LibraryPlatform

namespace Platform {

bool GetLibraryPath(std::string& path) {
  if (LibraryPathValue().empty()) return false;
  path = LibraryPathValue();
  return true;
}

std::FILE* OpenLogFile(const std::string& path) { return std::fopen(path.c_str(), "w"); }

#if defined(_WIN32)
bool LocalTime(std::time_t seconds, std::tm& out) { return localtime_s(&out, &seconds) == 0; }
#else
bool LocalTime(std::time_t seconds, std::tm& out) { return localtime_r(&seconds, &out) != nullptr; }
#endif

}  // namespace Platform
