// The few things that differ between Windows and POSIX hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#if defined(_MSC_VER) && defined(_M_X64)
#include <intrin.h>
#elif defined(__x86_64__)
#include <x86intrin.h>
#endif

#if defined(_WIN32)
#define TARN_EXPORT __declspec(dllexport)
#define TARN_CALL __cdecl
#else
#define TARN_EXPORT __attribute__((visibility("default")))
#define TARN_CALL
#endif

namespace Platform {

// Full path of the file this library was loaded from. False when the system cannot tell.
bool GetLibraryPath(std::string& path);

// Keeps this library mapped for the rest of the process, from its first call: its log stays
// open across a host's unload and reload, and code elsewhere in the process keeps pointers
// into it.
void PinLibrary();

// Makes the symbols of the already loaded shared library that holds `symbol` visible to
// libraries loaded later, whatever flags the host loaded us with (extension modules look their
// runtime's symbols up globally). Nothing to do on Windows, which resolves imports per module.
void ExposeSymbolsGlobally(const void* symbol);

enum class LogOpen { Opened, InUse, Failed };

// Opens a file as this process's log, for writing text: InUse when another process (or another
// copy of this library) has it open as its log, and then nothing of the file is touched.
// Otherwise it is truncated and stays this open file's alone, readable by other programs.
LogOpen OpenLogFile(const std::string& path, std::FILE*& file);

// This process's id.
long ProcessId();

// Thread-safe conversion of seconds since the epoch to local calendar time.
bool LocalTime(std::time_t seconds, std::tm& out);

// A steadily rising count for timing calls, as cheap as the processor allows: its time-stamp
// counter on x86-64 (constant-rate on every x86-64 processor of the last fifteen years), the
// steady clock's nanoseconds elsewhere. Its rate is found by comparing it with the steady clock.
inline std::uint64_t Ticks() noexcept {
#if defined(_M_X64) || defined(__x86_64__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

}  // namespace Platform
