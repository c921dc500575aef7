// scripts/debian-mirror.sh: the Debian mirror that the setup scripts and the Windows build fetch
// from is read from the machine's apt sources, in both of apt's formats.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// Each row describes one apt folder and the answer wanted from it. The test writes `files` into a
// scratch folder, points the script there through environment variables, and compares standard
// output and exit status with `mirror`. Rows share nothing, since every test builds its own
// Scenario.
struct MirrorCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // under the apt folder
  std::string override_mirror;                             // TARN_DEBIAN_MIRROR, when not empty
  std::string mirror;                                      // empty: none found, exit status 1
};

// GoogleTest prints a parameter with this operator when a case fails, so the report shows the
// row's name instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const MirrorCase& c) { return os << c.name; }

class DebianMirrorTest : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(DebianMirrorTest, FindsTheMirrorServingThisRelease) {
  const MirrorCase& c = GetParam();
  Scenario s;
  s.WriteFile("os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_CODENAME=bookworm\n");
  // Most rows give only sources.list, so this file makes sure that sources.list.d exists as well
  // and holds nothing apt would read.
  s.WriteFile("apt/sources.list.d/.keep", "");
  for (const auto& [path, text] : c.files) s.WriteFile("apt/" + path, text);
  // `env -u` drops a mirror inherited from the developer's shell, which would otherwise override
  // every row; the row's own value is set after it. That value goes in unquoted, so a row may hold
  // no spaces or shell characters there. Standard error is discarded, because only standard output
  // is compared.
  const std::string command = "env -u TARN_DEBIAN_MIRROR " +
                              (c.override_mirror.empty() ? "" : "TARN_DEBIAN_MIRROR=" + c.override_mirror + " ") +
                              "TARN_APT_DIR='" + (s.dir() / "apt").string() + "' TARN_OS_RELEASE='" +
                              (s.dir() / "os-release").string() + "' bash '" TARN_SOURCE_DIR
                              "/scripts/debian-mirror.sh' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  // fgets stores at most 255 characters and a terminator per call, so a longer line arrives in
  // pieces and is joined again in `out`.
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) out += buffer.data();
  // pclose waits for the shell and returns a wait status, not an exit code. WEXITSTATUS has a
  // meaning only once WIFEXITED holds, hence the assertion between them.
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  if (c.mirror.empty()) {
    // Exactly 1 is demanded, so a shell that can't find the script, which exits with 127, doesn't
    // pass as "no mirror found".
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "");
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, c.mirror + "\n");
  }
}

// In the row with five lines, the security suite, the vendor suite, the commented line and the
// deb-src line are all passed over, leaving b.example, whose trailing slash is dropped. The rows
// with continued fields put values on indented lines, so bookworm still counts as the second suite
// there.
INSTANTIATE_TEST_SUITE_P(
    AptSources, DebianMirrorTest,
    ::testing::Values(
        MirrorCase{"OneLineWithOptions",
                   {{"sources.list", "deb [arch=amd64 signed-by=/k.gpg] http://a.example/debian bookworm main\n"}},
                   "",
                   "http://a.example/debian"},
        MirrorCase{"SkipsOtherArchivesAndCommentsAndSources",
                   {{"sources.list",
                     "deb http://s.example/debian-security bookworm-security main\n"
                     "deb https://vendor.example/apt vendor-bookworm main\n"
                     "# deb http://old.example/debian bookworm main\n"
                     "deb-src http://src.example/debian bookworm main\n"
                     "deb http://b.example/debian/ bookworm main contrib\n"}},
                   "",
                   "http://b.example/debian"},
        MirrorCase{"Deb822SkipsDisabledStanza",
                   {{"sources.list.d/debian.sources",
                     "Types: deb\nURIs: http://off.example/debian\nSuites: bookworm\nEnabled: no\n\n"
                     "# the mirror\nTypes: deb-src deb\nURIs: http://c.example/debian\n"
                     "Suites: bookworm bookworm-updates\nComponents: main\n"}},
                   "",
                   "http://c.example/debian"},
        MirrorCase{"Deb822ContinuedFields",
                   {{"sources.list.d/debian.sources",
                     "Types: deb\nURIs:\n http://d.example/debian\nSuites: bookworm-updates\n bookworm\n"}},
                   "",
                   "http://d.example/debian"},
        MirrorCase{"SourcesListBeforeItsFolder",
                   {{"sources.list", "deb http://e.example/debian bookworm main\n"},
                    {"sources.list.d/a.list", "deb http://later.example/debian bookworm main\n"}},
                   "",
                   "http://e.example/debian"},
        MirrorCase{"OverrideWins",
                   {{"sources.list", "deb http://e.example/debian bookworm main\n"}},
                   "http://override.example/debian/",
                   "http://override.example/debian"},
        MirrorCase{"NoneServesThisRelease",
                   {{"sources.list", "deb http://s.example/debian-security bookworm-security main\n"
                                     "deb http://t.example/debian sid main\n"}},
                   "",
                   ""}),
    CaseName);

}  // namespace
