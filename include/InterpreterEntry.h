// The one way into the interpreter for the calls of GoldSim's that use Python.
#pragma once

#include <Python.h>

#include "InterpreterLock.h"
#include "Platform.h"
#include "PythonError.h"
#include "ScriptOutput.h"
#include "TarnModule.h"

#if PY_VERSION_HEX < 0x030D0000
namespace interpreter_detail {
// The thread state last found holding the interpreter, while its thread lives (null otherwise).
inline PyThreadState* g_remembered = nullptr;
// Remembers the calling thread's state until that thread ends.
void Remember(PyThreadState* state);
}  // namespace interpreter_detail
#endif

// True when this thread holds the interpreter: it has CPython's thread state attached. The thread
// that started the interpreter keeps it for good; any other thread (even one that got the id of
// an ended interpreter thread) has none and must not touch Python.
inline bool HoldsInterpreter() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;  // this thread's own attached state
#else
  // Before 3.13 the unchecked state is the process's current one, and PyGILState_Check asks the
  // thread's own storage each time. The state last found holding it is remembered while its
  // thread lives (a new thread that gets an ended one's id finds it forgotten); while it is the
  // current one and belongs to the calling thread, that thread holds the interpreter.
  PyThreadState* current = _PyThreadState_UncheckedGet();
  if (current && current == interpreter_detail::g_remembered && current->thread_id == Platform::ThreadId()) {
    return true;
  }
  if (!PyGILState_Check()) return false;
  interpreter_detail::Remember(current);
  return true;
#endif
}

// True once the interpreter runs (never before Python's DLL is loaded). Nothing ends it once
// started (NumPy cannot be imported into a second interpreter of the process), so after the
// first yes CPython is not asked again.
inline bool InterpreterRuns() {
  static bool running = false;
  if (!running) running = Platform::PythonLoaded() && Py_IsInitialized();
  return running;
}

inline constexpr const char* kWrongThreadMessage =
    "Error: Tarn was called from a thread other than the one that started Python; every call must come from "
    "that thread.";

// Placed first in Initialize, Calculate and Cleanup. Entering checks that this thread may use the
// interpreter and makes this copy's tarn module and streams the ones that the script uses; leaving
// reports and clears any Python error the call left pending and writes the partial lines the
// script printed, so that nothing stays behind for GoldSim's next call, and releases the
// interpreter's lock if it was released between calls ("release_gil_between_calls"). Before
// the interpreter runs there is nothing to enter: a call that starts it enters with Enter() once
// it runs. A refused entry (another thread) touches no Python, on the way in or out.
class InterpreterEntry {
 public:
  InterpreterEntry() noexcept { Enter(); }
  ~InterpreterEntry() {
    if (!entered_) return;
    if (!nothing_pending_ && PyErr_Occurred()) {
      try {
        ReportPythonException();
      } catch (...) {
        PyErr_Clear();  // out of memory while reporting: the error goes, unreported
      }
    }
    ScriptOutput::EndOfCall();
    InterpreterLock::Leave(retaken_);
  }
  InterpreterEntry(const InterpreterEntry&) = delete;
  InterpreterEntry& operator=(const InterpreterEntry&) = delete;

  // Enters the interpreter if it runs and has not been entered by this object yet.
  void Enter() noexcept {
    if (entered_ || !InterpreterRuns()) return;
    if (!HoldsInterpreter()) {
      retaken_ = InterpreterLock::Retake();
      refused_ = !retaken_;
      if (refused_) return;
    }
    entered_ = true;
    TarnModule::ActivateForCall();
  }

  // The interpreter runs on another thread: the call must not touch Python (kWrongThreadMessage).
  bool Refused() const noexcept { return refused_; }

  // The caller has just found no Python error pending, and runs nothing after that could leave
  // one: leaving need not ask again.
  void NothingPending() noexcept { nothing_pending_ = true; }

 private:
  bool entered_ = false;
  bool refused_ = false;
  bool retaken_ = false;  // the lock was released between calls and taken back for this one
  bool nothing_pending_ = false;
};
