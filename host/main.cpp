// tarn-host: loads Tarn libraries the way GoldSim does and calls them as told.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Hints.h"
#include "HostError.h"
#include "LibraryPlatform.h"
#include "Platform.h"
#include "Modes.h"
#include "ScriptProbe.h"
#include "ToolModes.h"
#include "Version.h"

namespace {

using ModeFunction = int (*)(const std::vector<std::string>& args);

// One row serves both the help listing and the dispatch in main, so a new mode needs only a new
// row in the table below.
struct Subcommand {
  std::string_view name;
  ModeFunction run;  // null: the word is reserved for a mode not written yet
  std::string_view usage;
  std::string_view summary;
};

// Subcommands are chosen by the first word; anything else is the call-sequence mode.
constexpr Subcommand kSubcommands[] = {
    {"check", RunCheckMode, "check [--strict] [--json] LIB...",
     "explain the configuration beside LIB and import its script as the library will"},
    {"run", RunRunMode, "run [options] LIB", "run a simulation: one Calculate per step of an inputs file"},
    {"init", RunInitMode, "init [--input N[:KIND]]... FOLDER", "write a model folder that runs at once"},
};

void PrintHelp() {
  std::printf("usage: tarn-host MODE ...   (loads Tarn libraries the way GoldSim does)\n");
  for (const Subcommand& subcommand : kSubcommands) {
    // A string_view need not end in a null, so its length goes in as the precision, which printf
    // takes as an int. The width 35 pads the usage: "run [options] LIB" has 17 characters and gets
    // 18 spaces.
    std::printf("  %-35.*s %.*s\n", static_cast<int>(subcommand.usage.size()), subcommand.usage.data(),
                static_cast<int>(subcommand.summary.size()), subcommand.summary.data());
  }
  // These forms have no row in the table, so they repeat its width by hand to keep the columns
  // aligned.
  std::printf("  %-35s %s\n", "[--calls FILE] [--out FILE] LIB...", "make the calls of a JSON call sequence");
  std::printf("  %-35s %s\n", "--version", "Tarn's version and the Python and NumPy it is built against");
  std::printf("tarn-host MODE --help explains a mode; tarn-host --calls - --help the call sequence.\n");
}

void PrintVersion() {
  std::printf("Tarn %s (the library built beside this tarn-host), reported to GoldSim as %.15g\n", TARN_VERSION,
              kTarnVersionNumber);
  std::printf("built against Python %s and NumPy %s\n", LibraryPythonVersion(), LibraryNumpyVersion());
}

int Main(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    PrintHelp();
    return kExitOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    PrintVersion();
    return kExitOk;
  }
  if (args.empty()) {
    // Nothing to do: the modes, rather than a wait for a call sequence on standard input.
    PrintHelp();
    return kExitUsage;
  }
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
  // A word close to a mode's name that names no file is a misspelt mode, not a library.
  std::error_code error;
  const std::string& first = args.front();
  if (!first.empty() && first[0] != '-' && !std::filesystem::exists(LibraryPlatform::PathOf(first), error)) {
    std::vector<std::string> modes;
    for (const Subcommand& subcommand : kSubcommands) modes.emplace_back(subcommand.name);
    if (const std::string hint = Hints::DidYouMean(first, modes); !hint.empty()) {
      std::fprintf(stderr, "tarn-host: '%s' is neither a mode nor a library file.%s\n", first.c_str(), hint.c_str());
      return kExitUsage;
    }
  }
  return RunCallsMode(args);
}

}  // namespace

#if defined(_WIN32)
// The arguments as UTF-16, so that paths outside the ANSI code page arrive whole; the host works
// in UTF-8 from here on.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Platform::Utf8(argv[i]));
  return Main(args);
}
#else
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
