// Loading a library and finding its entry point: the only code that differs between a
// Windows host (LoadLibraryW, GetProcAddress) and a POSIX one (dlopen, dlsym).
#pragma once

#include <string>

#if defined(_WIN32)
#define TARN_HOST_CALL __cdecl
#else
#define TARN_HOST_CALL
#endif

// The library's exported function, as GoldSim calls it.
using TarnFunction = void(TARN_HOST_CALL*)(int method_id, int* status, double* inputs, double* outputs);

namespace DynamicLibrary {

// The absolute path of an existing file, its folder resolved and its own name kept: a link
// flow.so -> Tarn.so stays flow.so, the name the library is loaded under. False with error
// set otherwise.
bool AbsolutePath(const std::string& path, std::string& absolute, std::string& error);

// The name to load a library by as the user gave it: relative names stay relative (the
// library sees them so), but always name a folder, so that the system does not search its
// library path instead of the current folder. On Windows, which searches for any relative
// name, the full path.
std::string LoadName(const std::string& path);

// Loads the library with every symbol bound now and kept local to it. Null with error set on
// failure.
void* Open(const std::string& path, std::string& error);

// The library's exported function Tarn. Null with error set when it has none.
TarnFunction FindTarn(void* handle, std::string& error);

// Drops the host's reference to the library. False with error set on failure.
bool Close(void* handle, std::string& error);

}  // namespace DynamicLibrary
