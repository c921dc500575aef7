// Opt-in release of the interpreter's lock (the GIL) between calls: the script's own threads and
// a debugger's run while GoldSim is between steps. A call takes the lock back on the thread it
// was released on and releases it again when it returns; a call from any other thread finds the
// interpreter not held and is refused as before.
#pragma once

namespace InterpreterLock {

// Whether calls release the lock when they return ("release_gil_between_calls").
void SetReleaseBetweenCalls(bool release);

// At the start of a call: takes the lock back when this thread's own Python state was released
// (by this copy of the library or by another in the process). True when it did.
bool Retake();

namespace detail {
extern bool g_release_between_calls;
void Release();
}  // namespace detail

// At the end of a call that holds the interpreter: releases the lock when the call took it
// back (leaving it as it was found) or when asked to release it between calls.
inline void Leave(bool retaken) {
  if (retaken || detail::g_release_between_calls) detail::Release();
}

}  // namespace InterpreterLock
