#include "MarshalOutputs.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "NoDestructor.h"
#include "PythonError.h"
#include "RunRecord.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(_WIN32)
#include <immintrin.h>
// AVX2 is chosen at run time where the processor has it. Not on Windows, where GCC does not
// align the stack for 32-byte registers it may spill.
#define TARN_FINITE_AVX2 1
#endif

namespace {

// The message for a single value returned where the entry describes `count` values.
std::string NotAnArrayMessage(PyObject* item, const OutputSpec& argument) {
  return "Error: " + DescribeOutput(argument) + " needs " + std::to_string(argument.count) +
         " values, but the function returned " + DescribePythonValue(item) + "; return a NumPy array of " +
         std::to_string(argument.count) + " values.";
}

// The message for a result that is not a tuple: what came back, and the tuple to return instead.
std::string NotATupleMessage(PyObject* result) {
  std::string message = "Error: Python call failed or did not return a tuple.";
  if (result == Py_None) {
    return message + " The function returned None; a return statement may be missing (return a tuple with one "
                     "item per output).";
  }
  message += " The function returned " + DescribePythonValue(result) + "; return a tuple";
  // The suggestion quotes the value, so only when it is short enough to be quoted whole.
  constexpr std::size_t kQuotable = 40;
  PyRef items(PyList_Check(result) ? PyList_AsTuple(result) : nullptr);
  PyRef repr(PyObject_Repr(items ? items.get() : result));
  const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
  if (!text) PyErr_Clear();
  if (text && std::strlen(text) <= kQuotable && !std::strchr(text, '\n')) {
    message += " such as ";
    if (!items) message += '(';
    message += text;
    if (!items) message += ",)";
  } else {
    message += " with one item per output";
  }
  return message;
}


// The copy with its check in one pass, two doubles at a time (what the compiler makes of it).
bool CopyFinitePortable(double* out, const double* values, std::size_t count) noexcept {
  std::uint64_t non_finite = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double value = values[i];
    out[i] = value;
    non_finite |= FiniteCopy::NonFiniteBits(value);
  }
  return non_finite == 0;
}

#ifdef TARN_FINITE_AVX2
// Thirty-two doubles a round, then four, then the last four again (overlapping what is already
// written, with the same values): no value is copied one by one. The check rides along the loads
// already made, one instruction for four values: x * 0 + sum stays zero while every x is finite,
// and turns NaN for good at the first NaN or infinity. At least four doubles.
[[gnu::target("avx2,fma")]] bool CopyFiniteAvx2(double* out, const double* values, std::size_t count) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  __m256d s0 = zero, s1 = zero, s2 = zero, s3 = zero;
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256d a = _mm256_loadu_pd(values + i), b = _mm256_loadu_pd(values + i + 4);
    const __m256d c = _mm256_loadu_pd(values + i + 8), d = _mm256_loadu_pd(values + i + 12);
    const __m256d e = _mm256_loadu_pd(values + i + 16), f = _mm256_loadu_pd(values + i + 20);
    const __m256d g = _mm256_loadu_pd(values + i + 24), h = _mm256_loadu_pd(values + i + 28);
    _mm256_storeu_pd(out + i, a);
    _mm256_storeu_pd(out + i + 4, b);
    _mm256_storeu_pd(out + i + 8, c);
    _mm256_storeu_pd(out + i + 12, d);
    _mm256_storeu_pd(out + i + 16, e);
    _mm256_storeu_pd(out + i + 20, f);
    _mm256_storeu_pd(out + i + 24, g);
    _mm256_storeu_pd(out + i + 28, h);
    s0 = _mm256_fmadd_pd(a, zero, s0);
    s1 = _mm256_fmadd_pd(b, zero, s1);
    s2 = _mm256_fmadd_pd(c, zero, s2);
    s3 = _mm256_fmadd_pd(d, zero, s3);
    s0 = _mm256_fmadd_pd(e, zero, s0);
    s1 = _mm256_fmadd_pd(f, zero, s1);
    s2 = _mm256_fmadd_pd(g, zero, s2);
    s3 = _mm256_fmadd_pd(h, zero, s3);
  }
  for (; i + 4 <= count; i += 4) {
    const __m256d a = _mm256_loadu_pd(values + i);
    _mm256_storeu_pd(out + i, a);
    s0 = _mm256_fmadd_pd(a, zero, s0);
  }
  if (i < count) {
    const __m256d a = _mm256_loadu_pd(values + count - 4);
    _mm256_storeu_pd(out + count - 4, a);
    s1 = _mm256_fmadd_pd(a, zero, s1);
  }
  const __m256d sum = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
  return _mm256_movemask_pd(_mm256_cmp_pd(sum, sum, _CMP_UNORD_Q)) == 0;
}

// Read while the library's static objects are made, before the processor's features may have
// been: hence the explicit initialisation.
const bool g_has_avx2 =
    (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0);
#endif

// "[2, 3]" and "(2, 3)": an output's "dimensions" as the configuration and as NumPy write them.
std::string ListText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
  return text + "]";
}

std::string NeededShapeText(const std::vector<std::int64_t>& shape) {
  const std::vector<npy_intp> dims(shape.begin(), shape.end());
  return NumpyApi::ShapeText(dims.data(), dims.size());
}

// The message for an array of another count of values than the output's, or of the same count
// in another arrangement: both counts or both shapes, and the shape needed.
std::string ArrayMismatchMessage(PyArrayObject* array, const OutputSpec& argument) {
  const npy_intp* dims = PyArray_DIMS(array);
  const auto ndim = static_cast<std::size_t>(PyArray_NDIM(array));
  const npy_intp size = NumpyApi::Size(array);
  const std::string given = NumpyApi::ShapeText(dims, ndim);
  const std::string output = "Error: " + DescribeOutput(argument) + " returned an array of ";
  if (size != argument.count) {
    std::string message = output + std::to_string(size) + " values" + (ndim >= 2 ? " (shape " + given + ")" : "") + ", but ";
    if (argument.shape.empty()) return message + "it takes one value; return a float or an array of one value.";
    return message + "its \"dimensions\" " + ListText(argument.shape) + " describe " + std::to_string(argument.count) +
           "; return an array of shape " + NeededShapeText(argument.shape) + ".";
  }
  // The same values in another shape: reversed axes are the usual mistake (a.T, or rows
  // built as columns).
  std::vector<npy_intp> kept, wanted;
  for (std::size_t d = 0; d < ndim; ++d) {
    if (dims[d] != 1) kept.push_back(dims[d]);
  }
  for (std::int64_t extent : argument.shape) {
    if (extent != 1) wanted.push_back(static_cast<npy_intp>(extent));
  }
  bool reversed = kept.size() == wanted.size() && kept.size() > 1;
  for (std::size_t d = 0; reversed && d < kept.size(); ++d) reversed = kept[d] == wanted[kept.size() - 1 - d];
  return output + "shape " + given + ", but its \"dimensions\" " + ListText(argument.shape) + " need " +
         NeededShapeText(argument.shape) + (reversed ? " (transposed?)." : ".");
}
}  // namespace

namespace PythonManager::marshal_detail {

// A scalar or array output: an array of exactly the output's count of values, flat or shaped
// like its "dimensions", contributes them in C order; any other item, one double through the
// float conversion, when the entry describes one value. (A float for one value is written inline
// by the output loop before this is called.)
bool WriteValue(PyObject* item, const OutputSpec& argument, double*& cursor, std::string& error_message) {
  if (PyArray_Check(item) && (argument.count == 1 || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item)) > 0)) {
    // Checked before any conversion: GoldSim reads exactly the output's values, so any other
    // count or arrangement would show it something else than the script computed.
    auto* given = reinterpret_cast<PyArrayObject*>(item);
    if (!FitsOutput(given, argument.count, argument)) {
      error_message = ArrayMismatchMessage(given, argument);
      return false;
    }
    PyRef array = NumpyApi::AsCDoubleArray(item);
    if (!array) {
      error_message = "Error: " + DescribeOutput(argument) + " returned an array that cannot be read as float64: " +
                      TakePythonErrorText();
      return false;
    }
    auto* data = reinterpret_cast<PyArrayObject*>(array.get());
    cursor = FiniteCopy::Copy(cursor, static_cast<const double*>(PyArray_DATA(data)),
                              static_cast<std::size_t>(argument.count));
    return true;
  }
  if (argument.reserved < 1) {
    error_message = BlockTooLargeMessage(argument, 1);
    return false;
  }
  // One double would leave the rest of the block unwritten and every later output early.
  if (argument.count != 1) {
    error_message = NotAnArrayMessage(item, argument);
    return false;
  }
  double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) {
    error_message = "Error: " + DescribeOutput(argument) + " returned a value that is not a number: " + TakePythonErrorText();
    return false;
  }
  *cursor++ = value;
  FiniteCopy::Note(FiniteCopy::NonFiniteBits(value));
  return true;
}

// A manager's message that does not say which output it is about is given the output's name.
void NameOutputIn(std::string& message, const OutputSpec& argument) {
  const std::string output = DescribeOutput(argument);
  if (message.find(output) != std::string::npos) return;
  constexpr std::string_view kError = "Error: ";
  std::string_view reason(message);
  if (reason.starts_with(kError)) reason.remove_prefix(kError.size());
  message = std::string(kError) + output + ": " + std::string(reason);
}

bool RefuseResult(PyObject* result, std::string& error_message) {
  error_message = NotATupleMessage(result);
  LogError(error_message);
  return false;
}

bool RefuseCount(std::size_t count, std::size_t outputs, std::string& error_message) {
  error_message = "Error: The Python function returned " + std::to_string(count) + " results, but the configuration has " +
                  std::to_string(outputs) + " outputs.";
  LogError(error_message);
  return false;
}

}  // namespace PythonManager::marshal_detail

namespace FiniteCopy {

namespace detail {
bool g_non_finite = false;
}

bool CopyChecked(double* out, const double* values, std::size_t count) noexcept {
#ifdef TARN_FINITE_AVX2
  if (g_has_avx2 && count >= 4) return CopyFiniteAvx2(out, values, count);
#endif
  return CopyFinitePortable(out, values, count);
}

}  // namespace FiniteCopy

namespace PythonManager::marshal_detail {

namespace {

// The outputs named so far in this run, by position, and the run they were named in.
struct NamedOutputs {
  std::vector<bool> named;
  std::uint64_t run = 0;
};

// "NaN", "inf" or "-inf": the first non-finite value of the block and its position.
const char* NonFiniteWord(const double* begin, const double* end, std::size_t& at) {
  for (const double* p = begin; p < end; ++p) {
    if (!std::isfinite(*p)) {
      at = static_cast<std::size_t>(p - begin);
      return std::isnan(*p) ? "NaN" : *p > 0 ? "inf" : "-inf";
    }
  }
  at = 0;
  return nullptr;
}

}  // namespace

TARN_COLD bool ReportNonFinite(const ArgumentPlan& plan, const OutputSpec& argument, const double* begin,
                               const double* end, std::string& error_message) {
  std::size_t at = 0;
  const char* word = NonFiniteWord(begin, end, at);
  if (!word) return true;
  std::string where;
  if (argument.kind == OutputKind::Value && argument.count > 1) where = " at value #" + std::to_string(at);
  RunRecord& run = CurrentRun();
  if (plan.fail_non_finite) {
    error_message = "Error: " + DescribeOutput(argument) + " returned " + word + where +
                    ", and \"non_finite_outputs\" is \"fail\".";
    return false;
  }
  static NoDestructor<NamedOutputs> outputs;
  if (outputs->run != run.number) *outputs = NamedOutputs{{}, run.number};
  std::vector<bool>& named = outputs->named;
  if (named.size() <= argument.index) named.resize(argument.index + 1, false);
  if (named[argument.index]) return true;
  named[argument.index] = true;
  ++run.non_finite_outputs;
  LogWarning(DescribeOutput(argument), " returned ", word, where, " in Calculate #", run.calculate_calls,
             "; it goes to GoldSim as it is (said once per output and run; \"non_finite_outputs\": \"fail\" fails "
             "the call instead).");
  return true;
}

TARN_COLD bool ReportNonFiniteRun(const ArgumentPlan& plan, std::size_t first, const double* begin, const double* end,
                                  std::string& error_message) {
  for (std::size_t i = 0; begin + i < end; ++i) {
    if (!ReportNonFinite(plan, plan.outputs[first + i], begin + i, begin + i + 1, error_message)) return false;
  }
  return true;
}

}  // namespace PythonManager::marshal_detail
