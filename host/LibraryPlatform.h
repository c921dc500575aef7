// The host compiles the library's own configuration, argument and log code (config/,
// marshal/ArgumentPlan.cpp, log/, and the file reading of platform/Files.cpp) so that its
// tools read a configuration exactly as the library does, with the same messages. That code
// asks the platform layer for the library's path; inside the host the answer is the library
// named on the command line.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace LibraryPlatform {

// Paths are UTF-8 text throughout the host. These make them the standard library's paths and
// files without the ANSI code page that a narrow path means on Windows.
std::filesystem::path PathOf(const std::string& utf8);
std::string TextOf(const std::filesystem::path& path);
std::FILE* OpenFile(const std::string& utf8, const char* mode);

// The library whose configuration the shared code reads from now on (an absolute path).
void SetLibraryPath(const std::string& absolute_path);

}  // namespace LibraryPlatform
