// The few things that differ between Windows and POSIX hosts.
#pragma once

#include <chrono>
#include <cstddef>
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

// For the per-call path: a function always inlined into its caller, and one kept out of line
// (a message, a rare case) so that its caller stays small.
#if defined(_MSC_VER) && !defined(__clang__)
#define TARN_ALWAYS_INLINE __forceinline
#define TARN_NOINLINE __declspec(noinline)
#define TARN_COLD __declspec(noinline)
#else
#define TARN_ALWAYS_INLINE [[gnu::always_inline]] inline
#define TARN_NOINLINE [[gnu::noinline]]
#define TARN_COLD [[gnu::cold, gnu::noinline]]
#endif

namespace Platform {

// Full path of the file this library was loaded from. False when the system cannot tell.
bool GetLibraryPath(std::string& path);

// Keeps this library mapped for the rest of the process, from its first call: its log stays
// open across a host's unload and reload, and code elsewhere in the process keeps pointers
// into it. False when the system refused, and an unload may still unmap the library.
bool PinLibrary();

// Makes the symbols of the already loaded shared library that holds `symbol` visible to
// libraries loaded later, whatever flags the host loaded us with (extension modules look their
// runtime's symbols up globally). Nothing to do on Windows, which resolves imports per module.
void ExposeSymbolsGlobally(const void* symbol);

// When a file was last written and how long it was: a different stamp means a changed file.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the system's finest unit
  bool operator==(const FileStamp&) const = default;
};

// Why a file could not be read whole.
enum class FileProblem { None, CannotOpen, Folder, Fifo, Device, TooLarge, ReadError };

struct FileContent {
  FileProblem problem = FileProblem::None;
  std::string text;          // the whole file, when there is no problem
  std::string system_error;  // the system's text for CannotOpen and ReadError
  std::uint64_t size = 0;    // the size seen, for TooLarge
  FileStamp stamp;
};

// Reads the whole of a regular file of at most `limit` bytes. Anything that is not a regular
// file is refused without being read, and without blocking: a folder, a FIFO, or a device
// (any other kind of file, which no path opens as a file).
FileContent ReadRegularFile(const std::string& path, std::uint64_t limit);

// The stamp of the file at path now; false when there is no such file.
bool GetFileStamp(const std::string& path, FileStamp& stamp);

enum class LogOpen { Opened, InUse, Failed };

// Opens a file as this process's log, for writing text: InUse when another process (or another
// copy of this library) has it open as its log, and then nothing of the file is touched.
// Otherwise it is truncated and stays this open file's alone, readable by other programs.
// Only a regular file (or a new one) is opened, and opening never waits: a FIFO, a device or a
// folder at `path` is Failed at once. With Failed, `why` says why: the system's text, or what
// the path is. The null device is taken as it is, a log that discards every line.
LogOpen OpenLogFile(const std::string& path, std::FILE*& file, std::string& why);

// Writes `size` bytes to a file opened by OpenLogFile, past any buffer of the stream, and
// returns how many reached the file; when fewer, `error` is the system's text.
std::size_t WriteLogFile(std::FILE* file, const char* data, std::size_t size, std::string& error);

// Starts a thread of its own running `run`, with a stack of `stack_bytes`; false when the
// system refused. Nothing waits for it to end.
bool StartThread(void (*run)(), std::size_t stack_bytes);

// Has `forget` called when the calling thread ends (once for each thread that asked). POSIX
// keeps it in a thread-specific key, not in the library's own thread storage: each copy of the
// library with such storage takes a slot of every thread's dynamic storage table, and
// LeakSanitizer misreads a large table at exit. False when the system refused.
bool AtThreadExit(void (*forget)());

// Has these called around every fork of the process, in the forking thread: prepare before,
// then parent in the parent and child in the new process. Nothing on Windows, which has no fork.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// Python's DLL. A Windows build that links it as a delayed import (TARN_DELAYED_PYTHON) loads it
// itself from the configured installation, so nothing of Python may be called before
// LoadPython has loaded it and bound every import. Elsewhere Python is linked at load.
#if defined(TARN_DELAYED_PYTHON)
bool PythonLoaded() noexcept;
#else
constexpr bool PythonLoaded() noexcept { return true; }
#endif

// Loads Python's DLL from `folder` (UTF-8) and binds every function and datum this library
// imports from it; true at once when it is loaded already. False when the DLL at `file` could
// not be loaded (`reason`, the system's text) or lacks a name this library imports (`missing`).
bool LoadPython(const std::string& folder, std::string& file, std::string& reason, std::string& missing);

// The name of the Python DLL this library is linked against ("python314.dll"); empty where
// Python is not loaded from a DLL of its own.
std::string PythonLibraryName();

#if defined(_WIN32)
// The one conversion between the library's UTF-8 text and the UTF-16 of Windows' wide
// functions. Invalid input becomes U+FFFD, never an exception.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

// The system's text for a Windows error code, in UTF-8, without its line end or full stop.
std::string SystemErrorText(unsigned long code);
#endif

// This process's id.
long ProcessId();

// Has `handler` run when the process ends through exit() or main's return, with the library still
// loaded (it is pinned). POSIX only: on Windows the C runtime would run it from DllMain, under
// the loader lock, where no Python may run; there nothing is registered and false is returned.
bool RunAtProcessExit(void (*handler)());

// The calling thread's id, as CPython records it in a thread state's thread_id.
unsigned long ThreadId() noexcept;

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
