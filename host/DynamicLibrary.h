// Loading a library and finding its entry point: the only code that differs between a
// Windows host (LoadLibraryA, GetProcAddress) and a POSIX one (dlopen, dlsym).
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

// The absolute, symlink-free path of an existing file. False with error set otherwise.
bool AbsolutePath(const std::string& path, std::string& absolute, std::string& error);

// Loads the library at an absolute path with every symbol bound now and kept local to it.
// Null with error set on failure.
void* Open(const std::string& absolute_path, std::string& error);

// The library's exported function Tarn. Null with error set when it has none.
TarnFunction FindTarn(void* handle, std::string& error);

// Drops the host's reference to the library. False with error set on failure.
bool Close(void* handle, std::string& error);

}  // namespace DynamicLibrary
