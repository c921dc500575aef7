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

// Keeps this library mapped for the rest of the process: the running interpreter holds
// pointers into its code (the tarn module's functions), so it must never be unloaded.
void PinLibrary();

// Makes the Python runtime this library links against visible to extension modules
// (NumPy's look CPython's symbols up globally), whatever flags the host loaded us with.
void ExposePythonSymbols();

// True when `home` holds the standard library of Python major.minor in the installation layout
// of this platform (its encodings package or the zipped library); `looked_for` names the places.
bool PythonHomeHasStandardLibrary(const std::string& home, int major, int minor, std::string& looked_for);

// Opens a file for writing text, truncating it, readable by other programs while open.
std::FILE* OpenLogFile(const std::string& path);

// Thread-safe conversion of seconds since the epoch to local calendar time.
bool LocalTime(std::time_t seconds, std::tm& out);

}  // namespace Platform
