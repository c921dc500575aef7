// Doubles in the host's JSON: plain numbers, or the strings "nan", "inf" and "-inf",
// since JSON itself has no way to write them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// The double a JSON value stands for. Throws HostError naming `where` for anything else.
double DoubleFromJson(const Json& value, const std::string& where);

// A number as JSON; NaN and the infinities become their strings. Finite values keep every
// bit, since the JSON writer prints the shortest text that reads back as the same double.
Json JsonFromDouble(double value);
Json JsonFromDoubles(const std::vector<double>& values);
