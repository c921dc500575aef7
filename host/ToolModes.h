// The user tools of the host: each takes the words after its subcommand and returns the
// process exit code.
#pragma once

#include <string>
#include <vector>

// tarn-host check LIB [LIB ...]: explains the configuration beside each library.
int RunCheckMode(const std::vector<std::string>& args);

// tarn-host run [options] LIB: a whole simulation, one Calculate per step.
int RunRunMode(const std::vector<std::string>& args);

// tarn-host init FOLDER: a model folder (configuration, script stub, inputs file) that runs at once.
int RunInitMode(const std::vector<std::string>& args);

// Exit code of a tool when the library rejected the configuration or a call failed.
inline constexpr int kExitRejected = 1;
