// The script's world: the modules, sys.path entries and exit callbacks that the scripts of this
// process's library copies bring into the running interpreter. It begins when the first copy
// imports its script and ends when the last of them cleans up, as an interpreter shutdown would
// end it: exit callbacks run, the streams are flushed, the script modules and every pure-Python
// module from outside the installation imported meanwhile are cleared and forgotten, and
// sys.path is put back. The interpreter, NumPy and extension modules stay. A failure inside is
// logged with its traceback; the caller goes on.
#pragma once

#include <string>

namespace ScriptWorld {

// This copy takes part in the world (beginning it when no copy does). Before its script's import.
void Join();

// This copy's script module is `module_name`; right before its import, which then sees files
// created or changed since the last one, and no outdated bytecode of a script in the model's folder.
void NameScript(const std::string& module_name);

// The script module `module_name` has been imported; right after the import.
void Imported(const std::string& module_name);

// Takes this copy's script module out of sys.modules (its import failed to give a function), so
// that the next import reads the file again.
void Forget(const std::string& module_name);

// This copy's run ends: the world ends with the last copy; before, only this copy's script module
// is forgotten, when no other copy imports it.
void Leave();

}  // namespace ScriptWorld
