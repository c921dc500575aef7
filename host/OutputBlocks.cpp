/*
 * Turns the flat array of doubles a Calculate leaves behind into one JSON value per output.
 * DecodeOutputs walks the plan's outputs in order with a single Reader, whose cursor is the only
 * record of where the next block begins. A value output's length comes from the plan, while
 * time-series and lookup-table blocks give their own lengths in a header, so nothing after an
 * unreadable block can be located and the rest become null. ValueColumnNames visits the value
 * outputs in that same order, so that names and values line up.
 */
#include "OutputBlocks.h"

#include <cmath>

namespace {

// A header count: a whole, finite, non-negative double below 2^31.
bool Count(double value, std::int64_t& count) {
  // Written as a negated range test so that NaN fails it too. The range must be checked before the
  // cast, because converting an out-of-range double to an integer is undefined.
  if (!(value >= 0.0 && value < 2147483648.0) || value != std::trunc(value)) return false;
  count = static_cast<std::int64_t>(value);
  return true;
}

// A time-series dimension: absent when 0 or negative, as the library reads it.
bool Dimension(double value, std::int64_t& extent) {
  // Fractions are accepted and truncated towards zero, unlike in Count: 2.7 becomes 2 and -0.5
  // becomes 0. NaN fails the range test.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
  extent = std::max<std::int64_t>(static_cast<std::int64_t>(value), 0);
  return true;
}

// values[0..] laid out row-major over shape, as nested lists.
Json Nested(const double* values, const std::vector<std::int64_t>& shape, std::size_t level = 0) {
  // Past the last level the pointer already addresses one element, so an empty shape yields a bare
  // number. The caller must have made sure that values holds the product of shape.
  if (level == shape.size()) return JsonFromDouble(values[0]);
  // Doubles in one entry of this level: with shape {2, 3} the stride at level 0 is 3, so the
  // second row starts at values + 3.
  std::int64_t stride = 1;
  for (std::size_t i = level + 1; i < shape.size(); ++i) stride *= shape[i];
  Json list = Json::array();
  for (std::int64_t i = 0; i < shape[level]; ++i) list.push_back(Nested(values + i * stride, shape, level + 1));
  return list;
}

Json Run(const double* values, std::int64_t count) {
  return Nested(values, std::vector<std::int64_t>{count});
}

// A forward-only cursor over the output array. It keeps a reference and hands out pointers into
// the array, so the array must outlive both.
class Reader {
 public:
  Reader(const std::vector<double>& array) : array_(array) {}
  std::size_t left() const { return array_.size() - cursor_; }
  const double* at() const { return array_.data() + cursor_; }
  // Refuses a block that does not fit and leaves the cursor where it was. A count of 0 succeeds,
  // but the pointer may then be one past the end and must not be read.
  bool Take(std::int64_t count, const double*& block) {
    if (count < 0 || static_cast<std::uint64_t>(count) > left()) return false;
    block = at();
    cursor_ += static_cast<std::size_t>(count);
    return true;
  }

 private:
  const std::vector<double>& array_;
  std::size_t cursor_ = 0;
};

std::string ReadTimeSeries(Reader& reader, Json& out) {
  if (reader.left() < 8) return "no room for a time-series header";
  // Only looks ahead: the cursor stays put until the counts are known to fit.
  const double* header = reader.at();
  std::int64_t rows = 0, cols = 0, points = 0;
  if (!Count(header[7], points) || !Dimension(header[4], rows) || !Dimension(header[5], cols)) {
    return "its time-series header does not hold valid counts";
  }
  // Absent dimensions are left out instead of counted as 1: no rows, 3 columns and 5 points give
  // {3, 5}. The points come last and so vary fastest.
  std::vector<std::int64_t> shape;
  if (rows > 0) shape.push_back(rows);
  if (cols > 0) shape.push_back(cols);
  shape.push_back(points);
  // Multiplied as doubles because three counts near 2^31 would overflow a 64-bit integer. Once the
  // size check has passed, the product is small enough to cast back.
  const double values = static_cast<double>(points) * static_cast<double>(std::max<std::int64_t>(rows, 1)) *
                        static_cast<double>(std::max<std::int64_t>(cols, 1));
  if (8.0 + static_cast<double>(points) + values > static_cast<double>(reader.left())) {
    return "its time-series header announces more doubles than the output array holds";
  }
  const double* block = nullptr;
  // The results of these Take calls can be ignored, since the check above covers their sum.
  reader.Take(8, block);
  const double* timestamps = nullptr;
  reader.Take(points, timestamps);
  const double* data = nullptr;
  reader.Take(static_cast<std::int64_t>(values), data);
  out = Json::object();
  out["time_basis"] = JsonFromDouble(header[2]);
  out["data_type"] = JsonFromDouble(header[3]);
  out["timestamps"] = Run(timestamps, points);
  // Without points the data is one flat empty list, whatever rows and columns say.
  out["data"] = values == 0 ? Json::array() : Nested(data, shape);
  return {};
}

std::string ReadTable(Reader& reader, Json& out) {
  if (reader.left() < 2) return "no room for a lookup-table header";
  const double* header = reader.at();
  std::int64_t dim = 0;
  if (!Count(header[0], dim) || dim < 1 || dim > 3) return "its lookup-table header has no valid dimension";
  // The first check only covers a one-dimensional header; three dimensions need four doubles.
  if (reader.left() < static_cast<std::size_t>(1 + dim)) return "no room for a lookup-table header";
  // Dimensions the table lacks stay 1, so the product below works for one, two or three.
  std::int64_t counts[3] = {0, 1, 1};  // rows, columns, layers
  for (std::int64_t d = 0; d < dim; ++d) {
    if (!Count(header[1 + d], counts[d])) return "its lookup-table header does not hold valid counts";
  }
  // Only existing dimensions have labels. A table of 3 rows and 4 columns takes 3 header doubles,
  // 7 labels and 12 values, 22 in all.
  const double labels = static_cast<double>(counts[0]) + (dim >= 2 ? static_cast<double>(counts[1]) : 0.0) +
                        (dim == 3 ? static_cast<double>(counts[2]) : 0.0);
  const double values = static_cast<double>(counts[0]) * static_cast<double>(counts[1]) * static_cast<double>(counts[2]);
  if (1.0 + static_cast<double>(dim) + labels + values > static_cast<double>(reader.left())) {
    return "its lookup-table header announces more doubles than the output array holds";
  }
  const double* block = nullptr;
  reader.Take(1 + dim, block);
  out = Json::object();
  out["table_dim"] = dim;
  const char* keys[3] = {"row_labels", "col_labels", "layer_labels"};
  for (std::int64_t d = 0; d < dim; ++d) {
    const double* run = nullptr;
    reader.Take(counts[d], run);
    out[keys[d]] = Run(run, counts[d]);
  }
  const double* data = nullptr;
  reader.Take(static_cast<std::int64_t>(values), data);
  const std::int64_t r_count = counts[0], c_count = counts[1], l_count = counts[2];
  if (dim == 1) {
    out["data"] = Run(data, r_count);
  } else if (dim == 2) {
    out["data"] = Nested(data, {r_count, c_count});
  } else {
    // GoldSim holds one row-major table per layer; give it back as the script's (R, C, L).
    Json rows = Json::array();
    for (std::int64_t r = 0; r < r_count; ++r) {
      Json cols = Json::array();
      for (std::int64_t c = 0; c < c_count; ++c) {
        Json layers = Json::array();
        // With 2 rows and 3 columns, layer 1, row 1, column 2 is at 1*6 + 1*3 + 2 = 11.
        for (std::int64_t l = 0; l < l_count; ++l) layers.push_back(JsonFromDouble(data[l * r_count * c_count + r * c_count + c]));
        cols.push_back(std::move(layers));
      }
      rows.push_back(std::move(cols));
    }
    out["data"] = std::move(rows);
  }
  return {};
}

}  // namespace

bool OnlyValueOutputs(const ArgumentPlan& plan) {
  for (const OutputSpec& argument : plan.outputs) {
    if (argument.kind != OutputKind::Value) return false;
  }
  return true;
}

// settings.plan must hold a value. The result has one entry per planned output even after a
// problem, so callers can index it by output number.
DecodedOutputs DecodeOutputs(const std::vector<double>& array, const LibrarySettings& settings) {
  const ArgumentPlan& plan = *settings.plan;
  DecodedOutputs decoded;
  Reader reader(array);
  for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
    const OutputSpec& argument = plan.outputs[i];
    Json value;
    std::string problem;
    if (decoded.problem.empty()) {
      switch (argument.kind) {
        case OutputKind::Value: {
          const double* block = nullptr;
          if (!reader.Take(argument.count, block)) {
            problem = "the output array ends before it";
          } else {
            const auto& shape = settings.output_shapes[i];
            // A single value without dimensions is a bare number, while one with dimensions {1}
            // stays a one-element list.
            value = shape.empty() && argument.count == 1 ? JsonFromDouble(block[0])
                    : argument.count == 0               ? Json::array()
                                                    : Nested(block, shape);
          }
          break;
        }
        case OutputKind::TimeSeries:
          problem = ReadTimeSeries(reader, value);
          break;
        case OutputKind::Table:
          problem = ReadTable(reader, value);
          break;
      }
      if (!problem.empty()) {
        decoded.problem = "output #" + std::to_string(i) + " (" + EntryLabel(settings, false, i) + "): " + problem;
        value = nullptr;
      }
    }
    decoded.outputs.push_back(std::move(value));
  }
  return decoded;
}

std::vector<std::string> ValueColumnNames(const LibrarySettings& settings) {
  std::vector<std::string> names;
  const ArgumentPlan& plan = *settings.plan;
  for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
    if (plan.outputs[i].kind != OutputKind::Value) continue;
    // The fallback number counts all outputs, not just value outputs: an unnamed value after one
    // time series is output_1.
    const std::string base = settings.output_names[i].empty() ? "output_" + std::to_string(i) : settings.output_names[i];
    for (std::string& name : ElementNames(base, settings.output_shapes[i], plan.outputs[i].count)) {
      names.push_back(std::move(name));
    }
  }
  return names;
}
