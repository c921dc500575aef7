// tarn-host: loads Tarn libraries the way GoldSim does and calls them as told.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "HostError.h"
#include "Modes.h"
#include "ToolModes.h"

namespace {

using ModeFunction = int (*)(const std::vector<std::string>& args);

struct Subcommand {
  std::string_view name;
  ModeFunction run;  // null: the word is reserved for a mode not written yet
};

// Subcommands are chosen by the first word; anything else is the call-sequence mode.
constexpr Subcommand kSubcommands[] = {
    {"check", RunCheckMode},
    {"run", RunRunMode},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    for (const Subcommand& subcommand : kSubcommands) {
      if (args.front() != subcommand.name) continue;
      if (!subcommand.run) {
        std::fprintf(stderr, "tarn-host: the '%s' subcommand is not available in this build\n", args.front().c_str());
        return kExitUsage;
      }
      return subcommand.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  return RunCallsMode(args);
}
