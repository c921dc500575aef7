#include "InterpreterLock.h"

#include <Python.h>

#include <cstdlib>

#include "InterpreterEntry.h"
#include "Platform.h"

#if PY_VERSION_HEX < 0x030D0000
namespace interpreter_detail {

void Remember(PyThreadState* state) {
  // Forgets the state when this thread ends: its id may be given to a new thread while the state
  // stays the current one. The library stays mapped for the process's life, so the code is
  // there when any thread ends. A thread whose end cannot be told is not remembered.
  if (!Platform::AtThreadExit([] { g_remembered = nullptr; })) return;
  g_remembered = state;
}

}  // namespace interpreter_detail
#endif

namespace InterpreterLock {

namespace {

bool g_exit_handler_registered = false;

// At the process's end the script's threads must not run on while the library's objects go.
void RetakeAtExit() { Retake(); }

}  // namespace

namespace detail {

bool g_release_between_calls = false;

void Release() {
  if (!g_exit_handler_registered) g_exit_handler_registered = std::atexit(&RetakeAtExit) == 0;
  PyEval_SaveThread();
}

}  // namespace detail

void SetReleaseBetweenCalls(bool release) { detail::g_release_between_calls = release; }

// CPython keeps each thread's own state per operating-system thread, so only the thread that
// started the interpreter has one; any other thread (even one that got an ended thread's id)
// has none and is refused.
bool Retake() {
  if (!InterpreterRuns() || HoldsInterpreter()) return false;
  PyThreadState* own = PyGILState_GetThisThreadState();
  if (!own) return false;
  PyEval_RestoreThread(own);
  return true;
}

}  // namespace InterpreterLock
