// The embedded interpreter and the user's script: start-up, loading and cleanup.
#pragma once

#include <string>

namespace PythonManager {

// Starts (or reuses) the interpreter and loads the script function. False with error_message set.
bool Initialize(std::string& error_message);

// Imports the configured script module and finds its function.
bool LoadScriptFunction(std::string& error_message);

// Ends the script's run (see ScriptWorld::Leave) and releases the pending error message; the
// interpreter keeps running. Writes the run summary either way. False, with error_message set,
// when a step of the run's end failed or the call came from a thread that may not touch the
// interpreter.
bool Finalize(std::string& error_message);

}  // namespace PythonManager
