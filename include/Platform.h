// The few things that differ between Windows and POSIX hosts.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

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
// open across a host's unload and reload, and the interpreter holds pointers into its code.
void PinLibrary();

// Makes the Python runtime this library links against visible to extension modules
// (NumPy's look CPython's symbols up globally), whatever flags the host loaded us with.
void ExposePythonSymbols();

// True when `home` holds the standard library of Python major.minor in the installation layout
// of this platform (its encodings package or the zipped library); `looked_for` names the places.
bool PythonHomeHasStandardLibrary(const std::string& home, int major, int minor, std::string& looked_for);

enum class LogOpen { Opened, InUse, Failed };

// Opens a file as this process's log, for writing text: InUse when another process (or another
// copy of this library) has it open as its log, and then nothing of the file is touched.
// Otherwise it is truncated and stays this open file's alone, readable by other programs.
LogOpen OpenLogFile(const std::string& path, std::FILE*& file);

// This process's id.
long ProcessId();

// Thread-safe conversion of seconds since the epoch to local calendar time.
bool LocalTime(std::time_t seconds, std::tm& out);

}  // namespace Platform
