// The host compiles the library's own configuration, argument and log code (config/,
// marshal/ArgumentPlan.cpp, log/, and the file reading of platform/Files.cpp) so that its
// tools read a configuration exactly as the library does, with the same messages. That code
// asks the platform layer for the library's path; inside the host the answer is the library
// named on the command line.
#pragma once

#include <string>

namespace LibraryPlatform {

// The library whose configuration the shared code reads from now on (an absolute path).
void SetLibraryPath(const std::string& absolute_path);

}  // namespace LibraryPlatform
