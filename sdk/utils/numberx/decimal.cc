#include "sdk/utils/numberx/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace numberx {

namespace {

using Int = Decimal::Int;

const Int& SmallPow10(uint32_t n) {
  static const std::array<Int, 40> table = [] {
    std::array<Int, 40> t;
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return table[n];
}

Int Pow10(uint32_t n) {
  if (n < 40) return SmallPow10(n);
  return boost::multiprecision::pow(Int(10), n);
}

void MulPow10(Int& x, uint32_t n) {
  if (n == 0 || x.is_zero()) return;
  if (n < 40) {
    x *= SmallPow10(n);
  } else {
    x *= Pow10(n);
  }
}

// n / d with a remaining half rounded away from zero.
Int QuoRoundHalfAway(const Int& n, const Int& d) {
  Int q, r;
  boost::multiprecision::divide_qr(n, d, q, r);
  if (!r.is_zero()) {
    Int twice = Int(abs(r)) * 2;
    if (twice >= Int(abs(d))) {
      if ((n.sign() < 0) != (d.sign() < 0)) {
        --q;
      } else {
        ++q;
      }
    }
  }
  return q;
}

// Splits the scientific text of to_chars ("-1.2345e-05", "5e+00") into an
// integer coefficient and a base-10 exponent.
void ParseScientific(const char* p, const char* end, Int& coef, int32_t& exp) {
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  int64_t digits = 0;  // at most 17 significant digits: fits
  int32_t frac = 0;
  bool after_point = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    digits = digits * 10 + (*p - '0');
    if (after_point) ++frac;
  }
  int32_t e = 0;
  if (p < end && *p == 'e') {
    ++p;
    std::from_chars(*p == '+' ? p + 1 : p, end, e);
  }
  coef = neg ? -digits : digits;
  exp = e - frac;
}

template <class F>
void ShortestDigits(F f, Int& coef, int32_t& exp) {
  if (f == 0 || !std::isfinite(f)) {
    coef = 0;
    exp = 0;
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  ParseScientific(buf, res.ptr, coef, exp);
}

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

double ToFloat64(const Int& coef, int32_t exp) {
  if (coef.is_zero()) return 0;
  // Both operands exact in binary: one correctly rounded operation.
  constexpr int64_t kExactInt = int64_t{1} << 53;
  if (coef >= -kExactInt && coef <= kExactInt && exp >= -22 && exp <= 22) {
    double c = static_cast<double>(coef.convert_to<int64_t>());
    if (exp >= 0) return c * kExactPow10[exp];
    return c / kExactPow10[-exp];
  }
  // The C library's conversion is correctly rounded; the text has no decimal
  // point, so the locale cannot interfere.
  std::string text = coef.str();
  text += 'e';
  text += std::to_string(exp);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

Decimal Decimal::FromFloat64(double f) {
  Decimal d;
  if (!std::isfinite(f)) return d;
  d.from_float_ = true;
  d.f_ = f == 0 ? 0.0 : f;  // no negative zero among decimals
  return d;
}

Decimal Decimal::FromFloat32(float f) {
  Decimal d;
  ShortestDigits(f, d.coef_, d.exp_);
  return d;
}

Decimal Decimal::FromInt64(int64_t v) {
  Decimal d;
  d.coef_ = v;
  return d;
}

Decimal Decimal::FromUint64(uint64_t v) {
  Decimal d;
  d.coef_ = v;
  return d;
}

Decimal Decimal::New(Int coefficient, int32_t exponent) {
  Decimal d;
  d.coef_ = std::move(coefficient);
  d.exp_ = exponent;
  return d;
}

base::Error Decimal::Parse(std::string_view text, Decimal& out) {
  auto bad = [&] { return base::Error::New("can't convert " + std::string(text) + " to decimal"); };
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    neg = text[i] == '-';
    ++i;
  }
  std::string digits;
  int64_t frac = 0;
  bool point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits += c;
      if (point) ++frac;
    } else {
      return bad();
    }
  }
  if (digits.empty()) return bad();
  int64_t e = 0;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && text[i] == '+') ++i;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), e);
    if (ec != std::errc() || p != text.data() + text.size() || i == text.size()) return bad();
  }
  int64_t exp = e - frac;
  if (exp < std::numeric_limits<int32_t>::min() || exp > std::numeric_limits<int32_t>::max()) return bad();
  Int coef(digits);
  if (neg) coef = -coef;
  out = New(std::move(coef), static_cast<int32_t>(exp));
  return {};
}

void Decimal::Digits(Int& coef, int32_t& exp) const {
  if (from_float_) {
    ShortestDigits(f_, coef, exp);
  } else {
    coef = coef_;
    exp = exp_;
  }
}

Decimal::Int Decimal::Coefficient() const {
  Int c;
  int32_t e;
  Digits(c, e);
  return c;
}

int32_t Decimal::Exponent() const {
  Int c;
  int32_t e;
  Digits(c, e);
  return e;
}

Decimal Decimal::Add(const Decimal& o) const {
  Int a, b;
  int32_t ea, eb;
  Digits(a, ea);
  o.Digits(b, eb);
  if (ea > eb) {
    MulPow10(a, static_cast<uint32_t>(int64_t{ea} - eb));
    ea = eb;
  } else if (eb > ea) {
    MulPow10(b, static_cast<uint32_t>(int64_t{eb} - ea));
  }
  a += b;
  return New(std::move(a), ea);
}

Decimal Decimal::Sub(const Decimal& o) const {
  Int a, b;
  int32_t ea, eb;
  Digits(a, ea);
  o.Digits(b, eb);
  if (ea > eb) {
    MulPow10(a, static_cast<uint32_t>(int64_t{ea} - eb));
    ea = eb;
  } else if (eb > ea) {
    MulPow10(b, static_cast<uint32_t>(int64_t{eb} - ea));
  }
  a -= b;
  return New(std::move(a), ea);
}

Decimal Decimal::Mul(const Decimal& o) const {
  Int a, b;
  int32_t ea, eb;
  Digits(a, ea);
  o.Digits(b, eb);
  a *= b;
  return New(std::move(a), ea + eb);
}

Decimal Decimal::Div(const Decimal& o) const {
  Int a, b;
  int32_t ea, eb;
  Digits(a, ea);
  o.Digits(b, eb);
  if (b.is_zero()) return Decimal();
  // a/b × 10^16 = (ca/cb) × 10^(ea - eb + 16); the quotient's exponent is -16.
  int64_t k = int64_t{ea} - eb + kDivisionPlaces;
  if (k >= 0) {
    MulPow10(a, static_cast<uint32_t>(k));
  } else {
    MulPow10(b, static_cast<uint32_t>(-k));
  }
  return New(QuoRoundHalfAway(a, b), -kDivisionPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  Int c;
  int32_t e;
  Digits(c, e);
  if (int64_t{e} >= -int64_t{places}) return *this;  // nothing below the place
  if (c.is_zero()) return Decimal();
  int64_t drop = -int64_t{places} - e;  // digits to remove, > 0
  // |c| < 10^(digits); when at least one more digit is dropped the value is
  // below half a unit of the place and rounds to zero. The bound keeps a huge
  // negative place count from building a huge power of ten.
  int64_t digits_upper = static_cast<int64_t>(boost::multiprecision::msb(abs(c)) * 0.30103) + 2;
  if (drop > digits_upper) return New(Int(0), -places);
  Int q = QuoRoundHalfAway(c, Pow10(static_cast<uint32_t>(drop)));
  return New(std::move(q), -places);
}

int Decimal::Sign() const {
  if (from_float_) return f_ > 0 ? 1 : (f_ < 0 ? -1 : 0);
  return coef_.sign();
}

int Decimal::Cmp(const Decimal& o) const {
  // Shortest decimals keep the order of their floats.
  if (from_float_ && o.from_float_) return f_ < o.f_ ? -1 : (f_ > o.f_ ? 1 : 0);
  int sa = Sign(), sb = o.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  Int a, b;
  int32_t ea, eb;
  Digits(a, ea);
  o.Digits(b, eb);
  if (ea > eb) {
    MulPow10(a, static_cast<uint32_t>(int64_t{ea} - eb));
  } else if (eb > ea) {
    MulPow10(b, static_cast<uint32_t>(int64_t{eb} - ea));
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

double Decimal::Float64() const {
  if (from_float_) return f_;
  return ToFloat64(coef_, exp_);
}

std::string Decimal::String() const {
  Int c;
  int32_t e;
  Digits(c, e);
  bool neg = c.sign() < 0;
  std::string digits = Int(abs(c)).str();
  std::string out = neg ? "-" : "";
  if (c.is_zero()) return "0";
  if (e >= 0) {
    out += digits;
    out.append(static_cast<size_t>(e), '0');
    return out;
  }
  size_t frac = static_cast<size_t>(-int64_t{e});
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out += digits.substr(0, digits.size() - frac);
    out += '.';
    out += digits.substr(digits.size() - frac);
  }
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace numberx
