// Overflow-checked arithmetic: the compiler-builtin forms used here and the portable forms that
// compilers without the builtins (MSVC) use must give the same answers at every boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>

#include "CheckedMath.h"
#include "Checks.h"

namespace {

// Runs a table of 64-bit operand pairs through two multiplications and two additions. The forms
// are never compared with each other directly: each is held to the same expected product or sum,
// so agreement follows from all of them matching the table. One helper checks both the success
// flag and the value, and multiplication is also checked with its operands swapped.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one more than kMax, so kMin * -1 overflows while kMax * -1 gives kMin + 1.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ArithmeticCase {
  const char* name;
  std::int64_t a, b;
  std::optional<std::int64_t> product;  // nullopt: overflows
  // Independent of the product: kMin + kMax is -1 although kMin * kMax overflows.
  std::optional<std::int64_t> sum;
};

// GoogleTest prints a failing parameter through this operator, so the report shows the case name.
std::ostream& operator<<(std::ostream& os, const ArithmeticCase& c) { return os << c.name; }

class CheckedMathTest : public ::testing::TestWithParam<ArithmeticCase> {};

using Operation = bool (*)(std::int64_t, std::int64_t, std::int64_t&);

void ExpectResult(Operation op, const char* what, std::int64_t a, std::int64_t b, std::optional<std::int64_t> expected) {
  std::int64_t out = 0;
  const bool ok = op(a, b, out);
  EXPECT_EQ(ok, expected.has_value()) << what;
  // EXPECT_EQ does not stop the test, so this guard keeps a mismatch from dereferencing an empty
  // optional. After an overflow, the content of out is not checked.
  if (ok && expected) {
    EXPECT_EQ(out, *expected) << what;
  }
}

TEST_P(CheckedMathTest, BuiltinAndPortableFormsAgree) {
  const ArithmeticCase& c = GetParam();
  // Both operand orders: the portable multiplication takes different branches for each.
  ExpectResult(CheckedMul, "CheckedMul", c.a, c.b, c.product);
  ExpectResult(CheckedMul, "CheckedMul swapped", c.b, c.a, c.product);
  ExpectResult(PortableCheckedMul, "PortableCheckedMul", c.a, c.b, c.product);
  ExpectResult(PortableCheckedMul, "PortableCheckedMul swapped", c.b, c.a, c.product);
  ExpectResult(CheckedAdd, "CheckedAdd", c.a, c.b, c.sum);
  ExpectResult(PortableCheckedAdd, "PortableCheckedAdd", c.a, c.b, c.sum);
}

// Neighbouring cases straddle the limits: 3037000500 squared is 9223372037000250000, above kMax
// (9223372036854775807), while 3037000499 squared fits. Likewise kMin / 2 * 2 lands exactly on
// kMin, but times -2 it is one past kMax.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, CheckedMathTest,
    ::testing::Values(
        ArithmeticCase{"Zeros", 0, 0, 0, 0},
        ArithmeticCase{"ZeroTimesMin", 0, kMin, 0, kMin},
        ArithmeticCase{"PositiveTimesPositive", 6, 7, 42, 13},
        ArithmeticCase{"NegativeTimesPositive", -6, 7, -42, 1},
        ArithmeticCase{"NegativeTimesNegative", -6, -7, 42, -13},
        ArithmeticCase{"LargestSquare", 3037000499, 3037000499, 9223372030926249001, 6074000998},
        ArithmeticCase{"SquareOverflows", 3037000500, 3037000500, std::nullopt, 6074001000},
        ArithmeticCase{"NegativeSquareOverflows", -3037000500, -3037000500, std::nullopt, -6074001000},
        ArithmeticCase{"MaxTimesOne", kMax, 1, kMax, std::nullopt},
        ArithmeticCase{"MaxTimesMinusOne", kMax, -1, -kMax, kMax - 1},
        ArithmeticCase{"MinTimesOne", kMin, 1, kMin, kMin + 1},
        ArithmeticCase{"MinTimesMinusOne", kMin, -1, std::nullopt, std::nullopt},
        ArithmeticCase{"MinTimesTwo", kMin, 2, std::nullopt, kMin + 2},
        ArithmeticCase{"HalfMinTimesTwo", kMin / 2, 2, kMin, kMin / 2 + 2},
        ArithmeticCase{"HalfMinTimesMinusTwo", kMin / 2, -2, std::nullopt, kMin / 2 - 2},
        ArithmeticCase{"MinPlusMax", kMin, kMax, std::nullopt, -1},
        ArithmeticCase{"MaxPlusMax", kMax, kMax, std::nullopt, std::nullopt}),
    tarn_test::CaseName);

}  // namespace
