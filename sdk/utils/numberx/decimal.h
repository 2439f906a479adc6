// Exact decimal numbers for the tag conversion rules.
//
// A Decimal is coefficient × 10^exponent with an arbitrary-precision integer
// coefficient. Floats enter as the shortest decimal that reads back as the same
// float, so 0.1 is exactly one tenth and 2.345 rounds to 2.35, which binary
// arithmetic would not give. Addition, subtraction and multiplication are exact;
// division keeps 16 places; results leave as the nearest float64.
//
// A decimal made from a float64 keeps that float and turns it into digits only
// when arithmetic needs them: values that pass through without rules never pay
// for decimal work. Coefficients that fit 64 bits are computed in machine
// integers (128-bit intermediates); the arbitrary-precision integer takes over
// whenever an intermediate would not fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/error.h"

namespace numberx {

class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;

  // Places kept by Div.
  static constexpr int32_t kDivisionPlaces = 16;

  Decimal() = default;  // zero

  // The shortest decimal that reads back as `f`. Not-a-number and infinities
  // have no decimal form; they become zero (callers filter them out first).
  static Decimal FromFloat64(double f);
  // The shortest decimal that reads back as `f` at 32-bit width (0.1f gives 0.1).
  static Decimal FromFloat32(float f);
  static Decimal FromInt64(int64_t v);
  static Decimal FromUint64(uint64_t v);
  // coefficient × 10^exponent.
  static Decimal New(Int coefficient, int32_t exponent);
  // Plain or exponent decimal text ("-12.5", "1e-7"); used by tests and tools.
  static base::Error Parse(std::string_view text, Decimal& out);

  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Decimal Mul(const Decimal& o) const;
  // Quotient rounded to kDivisionPlaces places, a remaining half away from
  // zero. A zero divisor gives zero (callers never divide by zero).
  Decimal Div(const Decimal& o) const;
  // Rounds to `places` digits after the point, halves away from zero; a
  // negative count rounds to a multiple of 10^-places.
  Decimal Round(int32_t places) const;

  // -1, 0 or 1.
  int Cmp(const Decimal& o) const;
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }

  // The nearest float64 (ties to even).
  double Float64() const;
  // Plain notation without exponent ("1300", "-2.35", "0.0001").
  std::string String() const;

  Int Coefficient() const;
  int32_t Exponent() const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.Cmp(b) < 0; }
  friend bool operator>(const Decimal& a, const Decimal& b) { return a.Cmp(b) > 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return a.Cmp(b) <= 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return a.Cmp(b) >= 0; }

 private:
  friend struct DecimalOps;

  enum class Rep : uint8_t {
    kSmall,  // small_ × 10^exp_: most values, handled in machine integers
    kFloat,  // the shortest decimal of f_; digits computed when needed
    kBig,    // big_ × 10^exp_
  };

  // The coefficient and exponent when they fit machine integers (always for
  // kSmall and kFloat).
  bool SmallParts(int64_t& coef, int32_t& exp) const;
  void BigParts(Int& coef, int32_t& exp) const;

  Rep rep_ = Rep::kSmall;
  int32_t exp_ = 0;
  int64_t small_ = 0;
  double f_ = 0;
  Int big_;
};

}  // namespace numberx
