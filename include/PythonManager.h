// The embedded interpreter and the user's script: start-up, loading and cleanup.
#pragma once

#include <string>

namespace PythonManager {

// Starts (or reuses) the interpreter and loads the script function. False with error_message set.
bool Initialize(std::string& error_message);

// Imports the configured script module and finds its function.
bool LoadScriptFunction(std::string& error_message);

// Releases the script objects and the pending error message. The interpreter keeps running.
// False only when called from a thread that may not touch the interpreter (error_message set).
bool Finalize(std::string& error_message);

}  // namespace PythonManager
