// The host's modes. main() picks one by the first word of the command line; each mode
// takes the remaining words and returns the process exit code.
#pragma once

#include <string>
#include <vector>

// tarn-host [--calls FILE] [--out FILE] LIB [LIB ...]: runs a JSON call sequence.
int RunCallsMode(const std::vector<std::string>& args);

// Usage text of the call-sequence mode.
const char* CallsModeUsage();
