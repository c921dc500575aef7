// DEBUG lines per second: Tarn's logger (log/Logger.cpp, through LogDebug at level 3) against
// spdlog's synchronous file sink (basic_file_sink_mt, pattern "%Y-%m-%d %H:%M:%S - %v") and a
// raw floor (the timestamp text cached per second, the line formatted into a stack buffer, one
// fwrite into a stdio stream), in ONE process. Each writes the same lines into a file of its own,
// in interleaved blocks of about 10 ms whose order rotates, for two lines: the per-argument line
// of a 3-D lookup table's call, and a fixed message as tarn.log writes it. Before timing, a few
// lines of each are compared: after the timestamp they must be the same bytes. Between rounds
// (untimed) the files are emptied, so that a long run does not fill the disk. Tarn's log writes
// its tail within 50 ms (its flusher thread runs during the blocks).
//
//   tarn-bench-log [--seconds S] [--block-ms MS] [--dir DIR]
//
// Prints one JSON line: per line and logger the median and best lines per second over the
// blocks, and every block's figure in the order of the rounds ("writers": the per-argument line,
// "fixed": the fixed message).
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Logger.h"

namespace fs = std::filesystem;

namespace {

enum Writer { kTarn, kSpdlog, kFloor, kWriterCount };
const char* const kWriterNames[kWriterCount] = {"tarn", "spdlog", "floor"};
enum Line { kArguments, kFixed, kLineCount };

// The fixed message, as tarn.log hands it to the log.
constexpr std::string_view kFixedMessage = "entering the reservoir balance for this step";

// The line of a 3-D lookup table's call, with numbers that vary from line to line.
__attribute__((noinline)) void TarnLines(Line line, std::int64_t first, std::int64_t n) {
  if (line == kFixed) {
    for (std::int64_t i = first; i < first + n; ++i) LogDebug(kFixedMessage);
    return;
  }
  for (std::int64_t i = first; i < first + n; ++i) {
    LogDebug("  3D Table dimensions: ", i & 1023, " rows, ", 10, " cols, ", 4, " layers");
  }
}

__attribute__((noinline)) void SpdlogLines(spdlog::logger& logger, Line line, std::int64_t first, std::int64_t n) {
  if (line == kFixed) {
    for (std::int64_t i = first; i < first + n; ++i) logger.debug("DEBUG: {}", kFixedMessage);
    return;
  }
  for (std::int64_t i = first; i < first + n; ++i) {
    logger.debug("DEBUG:   3D Table dimensions: {} rows, {} cols, {} layers", i & 1023, 10, 4);
  }
}

// The least a line costs: the stamp refreshed once per second, the line put together in a
// buffer on the stack, one fwrite.
struct Floor {
  std::FILE* file = nullptr;
  std::time_t second = -1;
  char stamp[32] = {};
  std::size_t stamp_length = 0;
  void Stamp() {
    const std::time_t now = std::time(nullptr);
    if (now == second) return;
    std::tm local{};
    localtime_r(&now, &local);
    stamp_length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    second = now;
  }
};

__attribute__((noinline)) void FloorLines(Floor& f, Line line, std::int64_t first, std::int64_t n) {
  char buffer[256];
  for (std::int64_t i = first; i < first + n; ++i) {
    f.Stamp();
    std::memcpy(buffer, f.stamp, f.stamp_length);
    char* out = buffer + f.stamp_length;
    if (line == kFixed) {
      std::memcpy(out, " - DEBUG: ", 10);
      std::memcpy(out + 10, kFixedMessage.data(), kFixedMessage.size());
      out += 10 + kFixedMessage.size();
    } else {
      std::memcpy(out, " - DEBUG:   3D Table dimensions: ", 33);
      out = std::to_chars(out + 33, buffer + sizeof buffer, i & 1023).ptr;
      std::memcpy(out, " rows, 10 cols, 4 layers", 24);
      out += 24;
    }
    *out++ = '\n';
    std::fwrite(buffer, 1, static_cast<std::size_t>(out - buffer), f.file);
  }
}

struct Bench {
  std::shared_ptr<spdlog::logger> spdlog;
  Floor floor;
  std::int64_t line = 0;  // lines written so far, for the numbers in them
};

double TimeLines(Bench& b, Writer writer, Line line, std::int64_t n) {
  const auto start = std::chrono::steady_clock::now();
  if (writer == kTarn) {
    TarnLines(line, b.line, n);
  } else if (writer == kSpdlog) {
    SpdlogLines(*b.spdlog, line, b.line, n);
  } else {
    FloorLines(b.floor, line, b.line, n);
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
  const fs::path files[kWriterCount] = {folder / "Tarn_log.txt", folder / "spdlog.txt", folder / "floor.txt"};

  Logger::Open(files[kTarn].string(), LOG_DEBUG);
  Bench b;
  b.spdlog = spdlog::basic_logger_mt("bench", files[kSpdlog].string(), true);
  b.spdlog->set_pattern("%Y-%m-%d %H:%M:%S - %v");
  b.spdlog->set_level(spdlog::level::debug);
  b.floor.file = std::fopen(files[kFloor].c_str(), "w");
  if (!b.floor.file) return Fail("cannot open " + files[kFloor].string());

  // The same text after the timestamp: a few lines of each kind, flushed (Tarn's log flushes at
  // a WARNING, which is therefore left out of the comparison).
  for (int w = 0; w < kWriterCount; ++w) {
    b.line = 0;
    TimeLines(b, static_cast<Writer>(w), kArguments, 3);
    TimeLines(b, static_cast<Writer>(w), kFixed, 2);
  }
  LogWarning("flushed");
  b.spdlog->flush();
  std::fflush(b.floor.file);
  std::vector<std::string> tarn_lines = LinesAfterStamps(files[kTarn]);
  if (!tarn_lines.empty()) tarn_lines.pop_back();
  if (tarn_lines.size() != 5 || tarn_lines != LinesAfterStamps(files[kSpdlog]) ||
      tarn_lines != LinesAfterStamps(files[kFloor])) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return Fail("the loggers wrote different lines");
  }

  // Lines per block: about block_ms for each (the calibration warms up too).
  std::int64_t per_block[kLineCount][kWriterCount] = {};
  for (int l = 0; l < kLineCount; ++l) {
    for (int w = 0; w < kWriterCount; ++w) {
      std::int64_t n = 1024;
      double t = TimeLines(b, static_cast<Writer>(w), static_cast<Line>(l), n);
      while (t < 0.02) t = TimeLines(b, static_cast<Writer>(w), static_cast<Line>(l), n *= 2);
      per_block[l][w] =
          std::max<std::int64_t>(1, static_cast<std::int64_t>(block_ms / 1000.0 * static_cast<double>(n) / t));
    }
  }
  const int rounds =
      std::max(4, static_cast<int>(seconds * 1000.0 / (block_ms * static_cast<double>(static_cast<int>(kWriterCount) * static_cast<int>(kLineCount)))));
  std::vector<double> rate[kLineCount][kWriterCount];
  for (int round = 0; round < rounds; ++round) {
    for (int l = 0; l < kLineCount; ++l) {
      LogWarning("round");  // writes what is gathered (untimed)
      std::fflush(b.floor.file);
      b.spdlog->flush();
      for (const fs::path& file : files) {
        if (truncate(file.c_str(), 0) != 0) return Fail("cannot empty " + file.string());
      }
      for (int k = 0; k < kWriterCount; ++k) {
        const int w = (k + round) % kWriterCount;
        const double t = TimeLines(b, static_cast<Writer>(w), static_cast<Line>(l), per_block[l][w]);
        rate[l][w].push_back(static_cast<double>(per_block[l][w]) / t);
      }
    }
  }

  std::printf("{\"rounds\": %d, \"identical\": true, \"spdlog_version\": \"%d.%d.%d\"", rounds, SPDLOG_VER_MAJOR,
              SPDLOG_VER_MINOR, SPDLOG_VER_PATCH);
  for (int l = 0; l < kLineCount; ++l) {
    std::printf(", \"%s\": {", l == kArguments ? "writers" : "fixed");
    for (int w = 0; w < kWriterCount; ++w) {
      std::printf("%s\"%s\": {\"median\": %.0f, \"best\": %.0f, \"lines_per_block\": %lld, \"blocks\": [", w ? ", " : "",
                  kWriterNames[w], Median(rate[l][w]), *std::max_element(rate[l][w].begin(), rate[l][w].end()),
                  static_cast<long long>(per_block[l][w]));
      for (std::size_t i = 0; i < rate[l][w].size(); ++i) std::printf("%s%.0f", i ? ", " : "", rate[l][w][i]);
      std::printf("]}");
    }
    std::printf("}");
  }
  std::printf("}\n");
  std::fflush(stdout);
  std::fclose(b.floor.file);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
