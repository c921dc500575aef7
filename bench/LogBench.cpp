// DEBUG lines per second: Tarn's logger (log/Logger.cpp, through LogDebug at level 3) against
// spdlog's synchronous file sink (basic_file_sink_mt, pattern "%Y-%m-%d %H:%M:%S - %v"), in ONE
// process. Both write the same per-call line, each into a file of its own, in interleaved blocks
// of about 10 ms whose order alternates. Before timing, a few lines of each are compared: after
// the timestamp they must be the same bytes. Between rounds (untimed) both files are emptied, so
// that a long run does not fill the disk.
//
//   tarn-bench-log [--seconds S] [--block-ms MS] [--dir DIR]
//
// Prints one JSON line: per logger the median and best lines per second over the blocks, and
// every block's figure in the order of the rounds.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Logger.h"

namespace fs = std::filesystem;

namespace {

enum Writer { kTarn, kSpdlog, kWriterCount };
const char* const kWriterNames[kWriterCount] = {"tarn", "spdlog"};

// The line of a 3-D lookup table's call, with numbers that vary from line to line.
__attribute__((noinline)) void TarnLines(std::int64_t first, std::int64_t n) {
  for (std::int64_t i = first; i < first + n; ++i) {
    LogDebug("  3D Table dimensions: ", i & 1023, " rows, ", 10, " cols, ", 4, " layers");
  }
}

__attribute__((noinline)) void SpdlogLines(spdlog::logger& logger, std::int64_t first, std::int64_t n) {
  for (std::int64_t i = first; i < first + n; ++i) {
    logger.debug("DEBUG:   3D Table dimensions: {} rows, {} cols, {} layers", i & 1023, 10, 4);
  }
}

struct Bench {
  std::shared_ptr<spdlog::logger> spdlog;
  std::int64_t line = 0;  // lines written so far, for the numbers in them
};

double TimeLines(Bench& b, Writer writer, std::int64_t n) {
  const auto start = std::chrono::steady_clock::now();
  if (writer == kTarn) {
    TarnLines(b.line, n);
  } else {
    SpdlogLines(*b.spdlog, b.line, n);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  b.line += n;
  return seconds;
}

// The lines of a file after their timestamp ("YYYY-MM-DD HH:MM:SS"), from the first that starts
// with one.
std::vector<std::string> LinesAfterStamps(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  std::string line;
  constexpr std::size_t kStamp = 19;
  while (std::getline(in, line)) {
    if (line.size() > kStamp && line[4] == '-' && line[13] == ':') lines.push_back(line.substr(kStamp));
  }
  return lines;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "tarn-bench-log: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0, block_ms = 10.0;
  std::string dir_option;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (arg == "--block-ms") block_ms = std::atof(argv[i + 1]);
    else if (arg == "--dir") dir_option = argv[i + 1];
    else return Fail("usage: tarn-bench-log [--seconds S] [--block-ms MS] [--dir DIR]");
  }
  if (argc % 2 == 0 || seconds <= 0 || block_ms <= 0) {
    return Fail("usage: tarn-bench-log [--seconds S] [--block-ms MS] [--dir DIR]");
  }
  std::string folder_template = (dir_option.empty() ? fs::temp_directory_path() : fs::path(dir_option)) / "tarn-bench-log-XXXXXX";
  if (!mkdtemp(folder_template.data())) return Fail("cannot make a folder in " + dir_option);
  const fs::path folder = folder_template;
  const fs::path files[kWriterCount] = {folder / "Tarn_log.txt", folder / "spdlog.txt"};

  Logger::Open(files[kTarn].string(), LOG_DEBUG);
  Bench b;
  b.spdlog = spdlog::basic_logger_mt("bench", files[kSpdlog].string(), true);
  b.spdlog->set_pattern("%Y-%m-%d %H:%M:%S - %v");
  b.spdlog->set_level(spdlog::level::debug);

  // The same text after the timestamp: a few lines each, flushed (Tarn's log flushes at a
  // WARNING, which is therefore left out of the comparison).
  TimeLines(b, kTarn, 3);
  b.line = 0;
  TimeLines(b, kSpdlog, 3);
  LogWarning("flushed");
  b.spdlog->flush();
  std::vector<std::string> tarn_lines = LinesAfterStamps(files[kTarn]);
  if (!tarn_lines.empty()) tarn_lines.pop_back();
  const std::vector<std::string> spdlog_lines = LinesAfterStamps(files[kSpdlog]);
  if (tarn_lines.size() != 3 || tarn_lines != spdlog_lines) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return Fail("the two loggers wrote different lines");
  }

  // Lines per block: about block_ms for each (the calibration warms up too).
  std::int64_t per_block[kWriterCount] = {};
  for (int w = 0; w < kWriterCount; ++w) {
    std::int64_t n = 1024;
    double t = TimeLines(b, static_cast<Writer>(w), n);
    while (t < 0.02) t = TimeLines(b, static_cast<Writer>(w), n *= 2);
    per_block[w] = std::max<std::int64_t>(1, static_cast<std::int64_t>(block_ms / 1000.0 * static_cast<double>(n) / t));
  }
  const int rounds = std::max(4, static_cast<int>(seconds * 1000.0 / (block_ms * static_cast<double>(kWriterCount))));
  std::vector<double> rate[kWriterCount];
  for (int round = 0; round < rounds; ++round) {
    for (const fs::path& file : files) {
      if (truncate(file.c_str(), 0) != 0) return Fail("cannot empty " + file.string());
    }
    for (int k = 0; k < kWriterCount; ++k) {
      const int w = (k + round) % kWriterCount;
      rate[w].push_back(static_cast<double>(per_block[w]) / TimeLines(b, static_cast<Writer>(w), per_block[w]));
    }
  }

  std::printf("{\"rounds\": %d, \"identical\": true, \"spdlog_version\": \"%d.%d.%d\", \"writers\": {", rounds,
              SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH);
  for (int w = 0; w < kWriterCount; ++w) {
    std::printf("%s\"%s\": {\"median\": %.0f, \"best\": %.0f, \"lines_per_block\": %lld, \"blocks\": [", w ? ", " : "",
                kWriterNames[w], Median(rate[w]), *std::max_element(rate[w].begin(), rate[w].end()),
                static_cast<long long>(per_block[w]));
    for (std::size_t i = 0; i < rate[w].size(); ++i) std::printf("%s%.0f", i ? ", " : "", rate[w][i]);
    std::printf("]}");
  }
  std::printf("}}\n");
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
