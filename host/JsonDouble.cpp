/*
 * Converts doubles to and from JSON, with the three kinds of value JSON cannot write carried as
 * exact strings, so that DoubleFromJson accepts whatever JsonFromDouble produces.
 */
#include "JsonDouble.h"

#include <cmath>
#include <limits>

#include "HostError.h"

double DoubleFromJson(const Json& value, const std::string& where) {
  // Integers pass too, so 3 becomes 3.0; true is not a number and reaches the throw.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
  }
  throw HostError(where + ": expected a number or \"nan\", \"inf\", \"-inf\", got " + value.dump());
}

Json JsonFromDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return value;
}

Json JsonFromDoubles(const std::vector<double>& values) {
  Json list = Json::array();
  for (double v : values) list.push_back(JsonFromDouble(v));
  return list;
}
