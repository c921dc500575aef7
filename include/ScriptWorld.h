// The script's world: the modules, sys.path entries, logging handlers, threads and exit
// callbacks that the scripts of this process's library copies bring into the running
// interpreter. It begins when the first copy imports its script and ends when the last of them
// cleans up (or, on POSIX, when the process exits without a Cleanup, unless it exits from inside
// Python code), as an interpreter shutdown would end it. Its Python lives in
// python/script_world.py, embedded at build time. Every step that fails logs the exception with
// its traceback and tells its caller.
#pragma once

#include <cstdint>
#include <string>

namespace ScriptWorld {

// This copy takes part in the world (beginning it when no copy does: sys.path, the import
// hooks, sys.modules' entries from before the first world, the builtins and the streams are put
// back as the first world found them). Before its script's import; `thread_timeout_ms` is what the
// end of the world gives the script's threads. False when it failed (logged).
bool Join(std::int64_t thread_timeout_ms);

// This copy's script module is `module_name`; right before its import, which then sees files
// created or changed since the last one, and no outdated bytecode of a module in the model's
// folder. False when it failed (logged).
bool NameScript(const std::string& module_name);

// Takes this copy's script module out of sys.modules (its import failed to give a function), so
// that the next import reads the file again.
void Forget(const std::string& module_name);

// What the end of a copy's run found.
struct Ending {
  std::string error;                // the fatal message naming the first step that failed; empty when none did
  std::uint64_t threads_left = 0;   // the script's non-daemon threads still running after the wait
};

// This copy's run ends: the world ends with the last copy (the script's non-daemon threads are
// given `thread_timeout_ms` to finish, then exit callbacks run, logging is put back, the
// modules of the run end, files are flushed, the import system, builtins and streams are put
// back); before, only this copy's script module is forgotten, when no other copy imports it.
Ending Leave(std::int64_t thread_timeout_ms);

}  // namespace ScriptWorld
