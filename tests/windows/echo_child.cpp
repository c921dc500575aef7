// Prints, one per line in UTF-8, its arguments after the program's name, then its working folder,
// then the value of TARN_ECHO ("(unset)" without it): the arguments as the C runtime parsed
// the command line that tarn-host built.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
void Line(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputc('\n', stdout);
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) Line(argv[i]);
  wchar_t folder[32768];
  Line(GetCurrentDirectoryW(32768, folder) ? folder : L"(unknown)");
  const wchar_t* value = _wgetenv(L"TARN_ECHO");
  Line(value ? value : L"(unset)");
  return 7;
}
