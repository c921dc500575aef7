/*
 * Turns JSON text into a checked list of Steps, so that a caller gets the whole sequence or an
 * exception, never part of one. ParseCallSequence parses the text, has ParseStep build a Step from
 * each element, and replays loads and unloads to reject a step that does not fit the state before
 * it. Structured inputs pass through FlattenInputItems and AppendItem, which append to one flat
 * vector of doubles in document order. The helpers share no state; they pass down a path such as
 * "step 2.inputs[0]" that grows with the nesting, so a HostError names the exact spot.
 */
#include "CallSequence.h"

#include <cmath>
#include <initializer_list>
#include <limits>

#include "HostError.h"

namespace {

// Refuses keys outside `allowed`, so that a misspelt key is an error rather than ignored.
void CheckKeys(const Json& object, std::initializer_list<const char*> allowed, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || key == name;
    if (!known) throw HostError(where + ": unknown key \"" + key + "\"");
  }
}

// Accepts any number with an integral value, so 3 and 3.0 both give 3, while 2.5 and non-numbers
// reach the last throw. The bounds are inclusive, and max must not be negative, because the
// unsigned branch casts it to an unsigned type.
std::int64_t IntegerFromJson(const Json& value, const std::string& where, std::int64_t min, std::int64_t max) {
  if (value.is_number()) {
    const double number = value.get<double>();
    // The JSON library counts unsigned values as integers too, so this test covers both integer
    // types as well as whole floating-point values. isfinite keeps infinity out, which would
    // otherwise equal its own trunc.
    if (value.is_number_integer() || (std::isfinite(number) && number == std::trunc(number))) {
      // Integers are range-checked in their own type, so that no large value is rounded.
      if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // The upper bound is tested first, in unsigned form: only once u is known to fit is the
        // cast to a signed type for the lower bound meaningful.
        if (u <= static_cast<std::uint64_t>(max) && static_cast<std::int64_t>(u) >= min) {
          return static_cast<std::int64_t>(u);
        }
      } else if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i >= min && i <= max) return i;
      } else if (number >= static_cast<double>(min) && number <= static_cast<double>(max)) {
        return static_cast<std::int64_t>(number);
      }
      // Only integral values get here, so the message can speak of the range: 70000 for 0..60000
      // ends here, 2.5 does not.
      throw HostError(where + ": " + value.dump() + " is out of range " + std::to_string(min) + ".." +
                      std::to_string(max));
    }
  }
  throw HostError(where + ": expected an integer, got " + value.dump());
}

// Walks depth first, so [[1, 2], [3, 4]] is appended as 1, 2, 3, 4. It does not check that the
// nesting is rectangular, and an empty list adds nothing.
void AppendNested(const Json& value, std::vector<double>& out, const std::string& where) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) AppendNested(value[i], out, where + "[" + std::to_string(i) + "]");
  } else {
    out.push_back(DoubleFromJson(value, where));
  }
}

// The extents of a rectangular nested list, outermost first ([] has the one extent 0).
std::vector<std::size_t> ShapeOf(const Json& value, const std::string& where) {
  if (!value.is_array()) throw HostError(where + ": expected a list, got " + value.dump());
  std::vector<std::size_t> shape{value.size()};
  // The first element decides whether this is the innermost level. If it is not a list, no later
  // element may be one, so [1, [2]] is refused at element 1.
  if (value.empty() || !value[0].is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i].is_array()) throw HostError(where + ": ragged nesting at element " + std::to_string(i));
    }
    return shape;
  }
  // The first element's shape is the reference for its siblings: in [[1, 2], [3]] it is {2}, the
  // next is {1}, and the list is ragged. A plain number among lists fails inside the recursive
  // call instead.
  const auto inner = ShapeOf(value[0], where + "[0]");
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (ShapeOf(value[i], where + "[" + std::to_string(i) + "]") != inner) {
      throw HostError(where + ": ragged nesting at element " + std::to_string(i));
    }
  }
  shape.insert(shape.end(), inner.begin(), inner.end());
  return shape;
}

// One time-series block: header, time points, values (row-major, time varying fastest).
void AppendTimeSeries(const Json& ts, std::vector<double>& out, const std::string& where) {
  if (!ts.is_object()) throw HostError(where + ": expected an object, got " + ts.dump());
  CheckKeys(ts,
            {"timestamps", "data", "time_basis", "data_type", "ts_id", "format_version", "num_rows", "num_cols",
             "num_series", "num_time_points"},
            where);
  if (!ts.contains("timestamps")) throw HostError(where + ": \"timestamps\" is missing");
  if (!ts.contains("data")) throw HostError(where + ": \"data\" is missing");

  const Json& timestamps = ts["timestamps"];
  if (!timestamps.is_array()) throw HostError(where + ".timestamps: expected a list of numbers");
  const std::size_t time_points = timestamps.size();

  const Json& data = ts["data"];
  const auto shape = ShapeOf(data, where + ".data");
  if (shape.size() > 3) throw HostError(where + ".data: at most 3 levels of nesting (rows, columns, time)");
  // Giving any of these three keys turns off the length check below, so a header can be sent that
  // disagrees with the data. num_series has no such effect.
  const bool header_overridden =
      ts.contains("num_rows") || ts.contains("num_cols") || ts.contains("num_time_points");
  if (!header_overridden && shape.back() != time_points) {
    throw HostError(where + ".data: innermost length " + std::to_string(shape.back()) + " differs from the " +
                    std::to_string(time_points) + " timestamps");
  }
  // Missing levels count as 0: a flat list gives 0 rows and 0 columns, shape {2, 4} gives 2 and 0,
  // and {2, 3, 4} gives 2 and 3.
  const double rows = shape.size() >= 2 ? static_cast<double>(shape[0]) : 0.0;
  const double cols = shape.size() == 3 ? static_cast<double>(shape[1]) : 0.0;

  auto field = [&](const char* key, double default_value) {
    return ts.contains(key) ? DoubleFromJson(ts[key], where + "." + key) : default_value;
  };
  // The header is positional: these eight pushes must keep their order and come before the time
  // points. Two timestamps with data [[1, 2], [3, 4]] thus yield 8 + 2 + 4 = 14 doubles.
  out.push_back(field("ts_id", 20.0));
  out.push_back(field("format_version", -3.0));
  out.push_back(field("time_basis", 0.0));
  out.push_back(field("data_type", 0.0));
  out.push_back(field("num_rows", rows));
  out.push_back(field("num_cols", cols));
  out.push_back(field("num_series", 1.0));
  out.push_back(field("num_time_points", static_cast<double>(time_points)));
  // Runs over the real list length, so overriding num_time_points changes the header but not how
  // many time points follow.
  for (std::size_t i = 0; i < time_points; ++i) {
    if (timestamps[i].is_array()) throw HostError(where + ".timestamps: expected a flat list");
    out.push_back(DoubleFromJson(timestamps[i], where + ".timestamps[" + std::to_string(i) + "]"));
  }
  AppendNested(data, out, where + ".data");
}

// Numbers and nested lists are flattened as they are; an object must name its form through its
// single key.
void AppendItem(const Json& item, std::vector<double>& out, const std::string& where) {
  if (!item.is_object()) {
    AppendNested(item, out, where);
    return;
  }
  if (item.size() != 1 || !(item.contains("timeseries") || item.contains("raw"))) {
    throw HostError(where + ": an object item holds exactly one key, \"timeseries\" or \"raw\"");
  }
  if (item.contains("timeseries")) {
    AppendTimeSeries(item["timeseries"], out, where + ".timeseries");
    return;
  }
  const Json& raw = item["raw"];
  if (!raw.is_array()) throw HostError(where + ".raw: expected a list of numbers");
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out.push_back(DoubleFromJson(raw[i], where + ".raw[" + std::to_string(i) + "]"));
  }
}

int LibraryIndex(const Json& value, const std::string& where, std::size_t library_count) {
  // The cast comes before the subtraction, so that a count of 0 gives -1 and not a huge unsigned
  // value. With two libraries the valid indices are 0..1.
  const auto max = static_cast<std::int64_t>(library_count) - 1;
  if (max < 0) throw HostError(where + ": no library was given");
  return static_cast<int>(IntegerFromJson(value, where, 0, max));
}

Step ParseStep(const Json& object, const std::string& where, std::size_t library_count) {
  if (!object.is_object()) throw HostError(where + ": a step is an object, got " + object.dump());
  const int kinds = int(object.contains("method")) + int(object.contains("unload")) + int(object.contains("reload"));
  if (kinds != 1) throw HostError(where + ": a step has exactly one of \"method\", \"unload\", \"reload\"");

  // Keys absent from the object leave the matching members at Step's own initial values.
  Step step;
  if (object.contains("label")) step.label = object["label"];

  if (!object.contains("method")) {
    // Both kind keys can be allowed here because the count above has already ruled out a step
    // holding the two together.
    CheckKeys(object, {"unload", "reload", "label"}, where);
    step.kind = object.contains("unload") ? StepKind::Unload : StepKind::Reload;
    const char* key = step.kind == StepKind::Unload ? "unload" : "reload";
    step.lib = LibraryIndex(object[key], where + "." + key, library_count);
    return step;
  }

  CheckKeys(object,
            {"method", "lib", "inputs", "raw_inputs", "output_size", "fill", "report_inputs", "repeat", "thread",
             "pause_ms", "label"},
            where);
  constexpr auto kIntMin = std::numeric_limits<int>::min();
  constexpr auto kIntMax = std::numeric_limits<int>::max();
  step.method = static_cast<int>(IntegerFromJson(object["method"], where + ".method", kIntMin, kIntMax));
  // Without "lib" the step keeps its initial index, which ParseCallSequence uses unchecked to
  // index its state; hence at least one library must exist.
  if (object.contains("lib")) step.lib = LibraryIndex(object["lib"], where + ".lib", library_count);
  else if (library_count == 0) throw HostError(where + ": no library was given");

  if (object.contains("inputs") && object.contains("raw_inputs")) {
    throw HostError(where + ": \"inputs\" and \"raw_inputs\" exclude each other");
  }
  if (object.contains("inputs")) {
    step.inputs = FlattenInputItems(object["inputs"], where + ".inputs");
  } else if (object.contains("raw_inputs")) {
    const Json& raw = object["raw_inputs"];
    if (!raw.is_array()) throw HostError(where + ".raw_inputs: expected a list of numbers");
    for (std::size_t i = 0; i < raw.size(); ++i) {
      step.inputs.push_back(DoubleFromJson(raw[i], where + ".raw_inputs[" + std::to_string(i) + "]"));
    }
  }
  if (object.contains("output_size")) {
    // The limit is that of int, as for repeat below; zero is allowed here, whereas repeat starts
    // at 1.
    step.output_size = IntegerFromJson(object["output_size"], where + ".output_size", 0, kIntMax);
  }
  if (object.contains("fill")) step.fill = DoubleFromJson(object["fill"], where + ".fill");
  if (object.contains("report_inputs")) {
    if (!object["report_inputs"].is_boolean()) throw HostError(where + ".report_inputs: expected true or false");
    step.report_inputs = object["report_inputs"].get<bool>();
  }
  if (object.contains("thread")) {
    if (!object["thread"].is_boolean()) throw HostError(where + ".thread: expected true or false");
    step.on_new_thread = object["thread"].get<bool>();
  }
  if (object.contains("repeat")) step.repeat = IntegerFromJson(object["repeat"], where + ".repeat", 1, kIntMax);
  if (object.contains("pause_ms")) step.pause_ms = IntegerFromJson(object["pause_ms"], where + ".pause_ms", 0, 60000);
  return step;
}

}  // namespace

// Item boundaries leave no trace in the result: [5, [1, 2], {"raw": [7]}] becomes 5, 1, 2, 7. An
// empty list gives an empty vector.
std::vector<double> FlattenInputItems(const Json& items, const std::string& where) {
  if (!items.is_array()) throw HostError(where + ": expected a list of input items");
  std::vector<double> out;
  for (std::size_t i = 0; i < items.size(); ++i) AppendItem(items[i], out, where + "[" + std::to_string(i) + "]");
  return out;
}

std::vector<Step> ParseCallSequence(const std::string& text, std::size_t library_count) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw HostError(std::string("call sequence is not valid JSON: ") + e.what());
  }
  if (document.is_object()) {
    CheckKeys(document, {"calls"}, "call sequence");
    if (!document.contains("calls")) throw HostError("call sequence: the object has no \"calls\" list");
    // The list is copied out first, since it is part of the very document that the assignment
    // replaces.
    document = Json(document["calls"]);
  }
  if (!document.is_array()) throw HostError("call sequence: expected a list of steps or {\"calls\": [...]}");

  std::vector<Step> steps;
  // Tracks which libraries would be loaded when each step is reached; all count as loaded at the
  // start. Nothing is executed here.
  std::vector<bool> loaded(library_count, true);
  for (std::size_t i = 0; i < document.size(); ++i) {
    const std::string where = "step " + std::to_string(i);
    Step step = ParseStep(document[i], where, library_count);
    auto lib = static_cast<std::size_t>(step.lib);
    switch (step.kind) {
      case StepKind::Call:
        // A call needs its library loaded but leaves the state alone. Unloading 0 and then calling
        // it fails at step 1; with a reload of 0 between them the sequence passes.
        if (!loaded[lib]) throw HostError(where + ": lib " + std::to_string(lib) + " is unloaded at this point");
        break;
      case StepKind::Unload:
        if (!loaded[lib]) throw HostError(where + ": lib " + std::to_string(lib) + " is already unloaded");
        loaded[lib] = false;
        break;
      case StepKind::Reload:
        if (loaded[lib]) {
          throw HostError(where + ": lib " + std::to_string(lib) + " is still loaded; unload it first");
        }
        loaded[lib] = true;
        break;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}
