/*
 * Checks decimal arithmetic through the printed text, raw coefficient and exponent, or converted
 * double of its results. Table-driven tests build operands from text or machine numbers, run one
 * operation and name the failing case in the message. Those tables pin conversion, rounding,
 * division and ordering at chosen edges. A seeded random test then recomputes sums, products,
 * comparisons, quotients and roundings on plain big integers, so it needs no expected values
 * written by hand. The tests share no state, only the parsing helper.
 */
#include "sdk/utils/numberx/decimal.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace numberx {
namespace {

// The check is non-fatal, so a literal that fails to parse is reported with its message and the
// calling test goes on with whatever d holds.
Decimal P(const char* text) {
  Decimal d;
  base::Error e = Decimal::Parse(text, d);
  EXPECT_FALSE(e) << e.Message();
  return d;
}

TEST(DecimalTest, FloatsBecomeTheirShortestDecimal) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.1, "0.1"}, {-2.345, "-2.345"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {-0.0, "0"}, {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decimal::FromFloat64(c.in).String(), c.want) << c.in;
    EXPECT_EQ(Decimal::FromFloat64(c.in).Float64(), c.in == 0 ? 0.0 : c.in);
  }
  // The smallest denormal keeps its single digit.
  Decimal tiny = Decimal::FromFloat64(5e-324);
  EXPECT_EQ(tiny.Coefficient(), 5);
  EXPECT_EQ(tiny.Exponent(), -324);
  EXPECT_EQ(tiny.Float64(), 5e-324);
  // The == comparison treats -0.0 and 0.0 as equal, so only signbit shows that the sign of a
  // negative zero is dropped.
  EXPECT_FALSE(std::signbit(Decimal::FromFloat64(-0.0).Float64()));
}

TEST(DecimalTest, Float32UsesItsOwnWidth) {
  // Widened to double, 0.1f is about 0.10000000149, so "0.1" comes out only if the shortest digits
  // are sought at float precision.
  Decimal d = Decimal::FromFloat32(0.1f);
  EXPECT_EQ(d.String(), "0.1");
  EXPECT_EQ(d.Float64(), 0.1);
  // 16777217 is 2^24 + 1, which float cannot hold; the literal is already 16777216 before the
  // call.
  EXPECT_EQ(Decimal::FromFloat32(16777217.0f).String(), "16777216");
}

TEST(DecimalTest, IntegersAreExact) {
  // The int64 minimum has no positive counterpart in int64, so its magnitude cannot be had by
  // negating it in that type.
  EXPECT_EQ(Decimal::FromInt64(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
  EXPECT_EQ(Decimal::FromUint64(std::numeric_limits<uint64_t>::max()).String(), "18446744073709551615");
}

TEST(DecimalTest, ExactArithmetic) {
  Decimal a = Decimal::FromFloat64(0.1), b = Decimal::FromFloat64(0.2);
  EXPECT_EQ(a.Add(b).String(), "0.3");
  // Adding the doubles directly gives 0.30000000000000004, so this equality holds only when the
  // sum is formed in decimal.
  EXPECT_EQ(a.Add(b).Float64(), 0.3);
  EXPECT_EQ(Decimal::FromFloat64(0.3).Sub(b).String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat64(12.35).Mul(Decimal::FromFloat64(0.1)).String(), "1.235");
  // The intermediate sum spans 601 digits, from 10^300 down to 10^-300; losing any low digit would
  // leave 0 instead of 1e-300.
  EXPECT_EQ(Decimal::FromFloat64(1e300).Add(Decimal::FromFloat64(1e-300)).Sub(Decimal::FromFloat64(1e300)).String(),
            P("1e-300").String());
}

TEST(DecimalTest, DivisionKeepsSixteenPlacesHalfAwayFromZero) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"5e-17", "1", "0.0000000000000001"},  // an exact half rounds away from zero
      {"-5e-17", "1", "-0.0000000000000001"},
      {"4.9e-17", "1", "0"},
      {"10", "4", "2.5"},
      {"1e20", "1e-20", "10000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.a).Div(P(c.b)).String(), c.want) << c.a << " / " << c.b;
  }
  // String omits trailing zeros (10 / 4 prints as 2.5), so the fixed scale of a quotient has to be
  // checked on the exponent itself.
  EXPECT_EQ(P("1").Div(P("3")).Exponent(), -16);
  EXPECT_TRUE(P("1").Div(Decimal()).IsZero());  // no crash on a zero divisor
}

TEST(DecimalTest, RoundHalfAwayFromZero) {
  struct Case {
    const char* in;
    // Counts digits kept after the point; a negative count moves left of it. With -2, 1250 is 12.5
    // hundreds and becomes 1300; with -3, 950 is 0.95 thousands and becomes 1000. The int32
    // minimum is included because its negation does not fit in int32.
    int32_t places;
    const char* want;
  } cases[] = {
      {"2.345", 2, "2.35"},  {"-2.345", 2, "-2.35"}, {"2.344", 2, "2.34"},  {"0.5", 0, "1"},
      {"-0.5", 0, "-1"},     {"0.49", 0, "0"},       {"1250", -2, "1300"},  {"1249", -2, "1200"},
      {"-1250", -2, "-1300"}, {"12.3", 5, "12.3"},   {"4.9", -1, "0"},      {"5", -1, "10"},
      {"99.5", 0, "100"},    {"950", -3, "1000"},    {"123", std::numeric_limits<int32_t>::min(), "0"},
      {"0.000001", std::numeric_limits<int32_t>::max(), "0.000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.in).Round(c.places).String(), c.want) << c.in << " to " << c.places;
  }
  // A float-born value rounds on its shortest digits, not its binary expansion
  // (2.675 is 2.67499999... in binary).
  EXPECT_EQ(Decimal::FromFloat64(2.675).Round(2).Float64(), 2.68);
}

TEST(DecimalTest, ToFloat64IsNearestTiesToEven) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"9007199254740993", 9007199254740992.0},  // tie between 2^53 and 2^53+2: even wins
      {"9007199254740995", 9007199254740996.0},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"0.3333333333333333", 0.3333333333333333},
      {"-12.5", -12.5},
      {"1e-400", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  // Above 2^53 doubles are 2 apart. 9007199254740993 ties downward and 9007199254740995 ties
  // upward to ...996, so neither truncating nor rounding halves up would pass both rows.
  for (const auto& c : cases) EXPECT_EQ(P(c.in).Float64(), c.want) << c.in;
  EXPECT_TRUE(std::isinf(P("1e400").Float64()));
}

TEST(DecimalTest, CompareAcrossRepresentations) {
  EXPECT_EQ(Decimal::FromFloat64(0.1).Cmp(P("0.10")), 0);
  // The left side is exactly 0.1, while the right side is the full expansion of the double nearest
  // to 0.1. They convert to the same double, yet as decimals they differ and must compare so.
  EXPECT_LT(Decimal::FromFloat64(0.1), P("0.1000000000000000055511151231257827021181583404541015625"));
  EXPECT_GT(Decimal::FromFloat64(-1), P("-1.5"));
  EXPECT_LT(Decimal::FromFloat64(-1), Decimal::FromFloat64(0));
  EXPECT_EQ(Decimal().Cmp(Decimal::FromFloat64(-0.0)), 0);
}

// Coefficients move between machine integers and the arbitrary-precision
// integer; results must not depend on which one carried them.
TEST(DecimalTest, ResultsBeyondMachineIntegers) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* want;
  } cases[] = {
      {"9223372036854775807", '+', "1", "9223372036854775808"},
      {"-9223372036854775808", '-', "1", "-9223372036854775809"},
      {"9223372036854775808", '-', "1", "9223372036854775807"},
      {"9223372036854775807", '*', "9223372036854775807", "85070591730234615847396907784232501249"},
      {"85070591730234615847396907784232501249", '*', "10", "850705917302346158473969077842325012490"},
      {"170141183460469231731687303715884105727", '+', "170141183460469231731687303715884105727",
       "340282366920938463463374607431768211454"},
      {"1e30", '+', "1e-30", "1000000000000000000000000000000.000000000000000000000000000001"},
      {"85070591730234615847396907784232501249", '/', "9223372036854775807", "9223372036854775807"},
      {"1", '/', "3e-30", "333333333333333333333333333333.3333333333333333"},
      {"-7", '/', "0.000000000000000000000000000000000000002", "-3500000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    Decimal a = P(c.a), b = P(c.b);
    // Any operator character other than +, - or * falls through to division, so a new operation in
    // the table needs its own branch here.
    Decimal got = c.op == '+' ? a.Add(b) : c.op == '-' ? a.Sub(b) : c.op == '*' ? a.Mul(b) : a.Div(b);
    EXPECT_EQ(got.String(), c.want) << c.a << ' ' << c.op << ' ' << c.b;
  }
  EXPECT_EQ(P("12345678901234567890123.5").Round(0).String(), "12345678901234567890124");
  // Rounding to hundred thousands drops 90123.5, which is more than half of 100000, so the digits
  // before it go from ...678 to ...679 and five zeros follow.
  EXPECT_EQ(P("-12345678901234567890123.5").Round(-5).String(), "-12345678901234567900000");
  // Dropping 19 digits means dividing by 10^19, which is beyond the int64 maximum of about 9.22 ×
  // 10^18 although 5 × 10^18 still fits.
  EXPECT_EQ(P("0.5000000000000000000").Round(0).String(), "1");  // 19 digits dropped at once
  // The nearest double to this value is 0.5, so a detour through floating point would round it to
  // 1.
  EXPECT_EQ(P("0.49999999999999999999").Round(0).String(), "0");
  // Coefficients alone do not decide the order: 1e40 can be held as 1 with exponent 40 and must
  // still beat a twenty-digit number.
  EXPECT_GT(P("1e40"), P("99999999999999999999"));
  EXPECT_GT(P("1e40"), P("5"));
  EXPECT_LT(P("-1e40"), P("-5"));
  EXPECT_LT(P("5e-40"), P("1"));
  EXPECT_EQ(P("100000000000000000000e-20").Cmp(P("1")), 0);
}

// Checks random operations against plain big-integer arithmetic on the
// coefficients, over magnitudes that take both the machine-integer and the
// arbitrary-precision paths.
TEST(DecimalTest, RandomOperationsMatchBigIntegerArithmetic) {
  using Int = Decimal::Int;
  // The fixed seed lets a failing run be repeated with the same operands.
  std::mt19937_64 rng(20240601);
  auto random_decimal = [&] {
    // Picking the bit width first, from 1 to 63, gives small and large magnitudes equal weight.
    // The shift below then stays between 1 and 63, so the value is under 2^63 and the cast cannot
    // turn it negative.
    int bits = 1 + static_cast<int>(rng() % 63);
    int64_t c = static_cast<int64_t>(rng() >> (64 - bits)) * ((rng() & 1) ? -1 : 1);
    int32_t e = static_cast<int32_t>(rng() % 61) - 30;
    return Decimal::New(Int(c), e);
  };
  // The spelled-out return type forces a finished integer; with Boost expression templates, a
  // deduced type could refer to temporaries that are already gone. n must not be negative, since
  // the cast would turn it into a huge power.
  auto pow10 = [](int64_t n) -> Int { return boost::multiprecision::pow(Int(10), static_cast<unsigned>(n)); };
  // x × 10^(exponent - base) as an integer; base must not exceed the exponent.
  auto scaled = [&](const Decimal& x, int64_t base) -> Int { return x.Coefficient() * pow10(x.Exponent() - base); };
  auto abs_int = [](Int v) -> Int { return v < 0 ? Int(-v) : v; };
  for (int i = 0; i < 20000; ++i) {
    Decimal a = random_decimal(), b = random_decimal();
    int64_t base = std::min({a.Exponent(), b.Exponent()});
    Decimal sum = a.Add(b), diff = a.Sub(b), prod = a.Mul(b);
    // Lowers the common base to the smallest exponent among operands and results, which keeps each
    // power passed to pow10 at zero or above.
    int64_t sb = std::min<int64_t>(base, std::min(sum.Exponent(), diff.Exponent()));
    ASSERT_EQ(scaled(sum, sb), scaled(a, sb) + scaled(b, sb)) << a.String() << " + " << b.String();
    ASSERT_EQ(scaled(diff, sb), scaled(a, sb) - scaled(b, sb)) << a.String() << " - " << b.String();
    int64_t pb = std::min<int64_t>(prod.Exponent(), int64_t{a.Exponent()} + b.Exponent());
    ASSERT_EQ(scaled(prod, pb), a.Coefficient() * b.Coefficient() * pow10(a.Exponent() + b.Exponent() - pb));
    Int d = scaled(a, base) - scaled(b, base);
    ASSERT_EQ(a.Cmp(b), d < 0 ? -1 : (d > 0 ? 1 : 0));
    if (!b.IsZero()) {
      Decimal q = a.Div(b);
      ASSERT_EQ(q.Exponent(), -16);
      // a/b = n/m exactly; q must be within half a unit of the 16th place,
      // a tie going away from zero.
      int64_t k = int64_t{a.Exponent()} - b.Exponent() + 16;
      // Scaling the quotient by 10^16 leaves the power k; a positive k goes into n and a negative
      // one into m, so both stay integers. For 1 / 3, n is 10^16, m is 3 and q is
      // 3333333333333333, giving err2 = 2, within 3.
      Int n = a.Coefficient() * (k > 0 ? pow10(k) : Int(1));
      Int m = b.Coefficient() * (k < 0 ? pow10(-k) : Int(1));
      Int err2 = abs_int(n - q.Coefficient() * m) * 2;
      ASSERT_LE(err2, abs_int(m)) << a.String() << " / " << b.String() << " = " << q.String();
      if (err2 == abs_int(m)) {
        // For 5e-17 / 1, n is 5 and m is 10; q = 1 gives err2 = 10, a tie, and 10 > 5 confirms the
        // step away from zero.
        ASSERT_GT(abs_int(q.Coefficient() * m), abs_int(n));
      }
    }
    int32_t places = static_cast<int32_t>(rng() % 41) - 20;
    Decimal r = a.Round(places);
    // The last digit of a already sits at or left of the rounding position, so rounding must leave
    // the value alone.
    if (a.Exponent() >= -places) {
      ASSERT_EQ(r.Cmp(a), 0);
    } else {
      int64_t rb = std::min<int64_t>(a.Exponent(), r.Exponent());
      Int err2 = abs_int(scaled(a, rb) - scaled(r, rb)) * 2;
      // One step of the last kept place, measured at base rb. With rb = -3, 2.345 to 2 places has
      // unit 10 and a doubled error of 10, a tie that must land on 2350 rather than 2340.
      Int unit = pow10(-places - rb);
      ASSERT_LE(err2, unit) << a.String() << " to " << places << " = " << r.String();
      if (err2 == unit) {
        ASSERT_GT(abs_int(scaled(r, rb)), abs_int(scaled(a, rb)));
      }
    }
  }
}

TEST(DecimalTest, NonFiniteFloatsBecomeZero) {
  // The conversions are not inverse at this end: 1e400 becomes infinity as a double, but infinity
  // becomes zero as a decimal.
  EXPECT_TRUE(Decimal::FromFloat64(std::nan("")).IsZero());
  EXPECT_TRUE(Decimal::FromFloat64(std::numeric_limits<double>::infinity()).IsZero());
}

}  // namespace
}  // namespace numberx
