// What the script says besides tarn.log: its standard output and standard error, Python's
// logging and warnings, all written to the log. Installed when the script is loaded and taken
// down at cleanup; everything here runs on the interpreter's thread.
#pragma once

// Python's object type, declared as Python.h does, so callers need not include Python.
typedef struct _object PyObject;

namespace ScriptOutput {

// Lines longer than this many bytes (UTF-8) are cut in the log, and the cut is marked.
inline constexpr unsigned kMaxLineBytes = 64 * 1024;

// Makes sys.stdout (lines at INFO) and sys.stderr (lines at WARNING) write to the log, with
// `echo` also to the process's own streams, and connects logging and warnings. Idempotent.
void Install(bool echo);

// Makes this copy of the library's streams sys.stdout and sys.stderr again where another copy's
// are in place (several copies share one interpreter).
void Activate();

namespace detail {
extern bool g_pending;  // a partial line is held, or echoed text awaits a flush
void FlushPending() noexcept;
}  // namespace detail

// At the end of every call that ran the script: writes the partial lines held so far as
// whole lines. Free when the script printed nothing.
inline void EndOfCall() noexcept {
  if (detail::g_pending) detail::FlushPending();
}

// Where the library prints a traceback besides the log: sys.stderr, or the process's own
// standard error in place of the log stream (whose lines would repeat it in the log). Borrowed.
PyObject* TracebackStream();

// Writes what is held, then gives sys.stdout and sys.stderr back and disconnects logging and
// warnings.
void Uninstall() noexcept;

}  // namespace ScriptOutput
