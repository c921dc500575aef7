#include "InterpreterLock.h"

#include <Python.h>

#include <cstdlib>

#include "InterpreterEntry.h"

namespace InterpreterLock {

namespace {

bool g_release_between_calls = false;
bool g_exit_handler_registered = false;

// At the process's end the script's threads must not run on while the library's objects go.
void RetakeAtExit() { Retake(); }

}  // namespace

void SetReleaseBetweenCalls(bool release) { g_release_between_calls = release; }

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

void Leave(bool retaken) {
  if (!retaken && !g_release_between_calls) return;
  if (!g_exit_handler_registered) g_exit_handler_registered = std::atexit(&RetakeAtExit) == 0;
  PyEval_SaveThread();
}

}  // namespace InterpreterLock
