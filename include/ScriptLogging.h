// Python's logging and warnings connected to the log: a handler on the root logger that writes
// each record at its level, and warnings.showwarning writing at WARNING. Interpreter thread only.
#pragma once

namespace ScriptLogging {

// Installs the handler (unless another copy of the library has, whose handler serves every
// copy) and the warnings hook, for the log's current level.
void Install() noexcept;

// Takes both out again and gives the root logger its level back.
void Uninstall() noexcept;

}  // namespace ScriptLogging
