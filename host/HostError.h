// The one error type of the host: a usage, parse or load problem that ends the run with exit 2.
#pragma once

#include <stdexcept>
#include <string>

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Exit codes of every mode.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;           // bad command line, call sequence or library
inline constexpr int kExitGuardViolation = 3;  // the library wrote outside an array
