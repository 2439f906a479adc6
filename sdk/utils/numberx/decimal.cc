#include "sdk/utils/numberx/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

Int Abs(const Int& x) {
  Int y(x);
  if (y.sign() < 0) y.backend().negate();
  return y;
}

// n / d with a remaining half rounded away from zero.
Int QuoRoundHalfAway(const Int& n, const Int& d) {
  Int q, r;
  boost::multiprecision::divide_qr(n, d, q, r);
  if (!r.is_zero()) {
    Int twice = Abs(r) * 2;
    if (twice >= Abs(d)) {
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
void ParseScientific(const char* p, const char* end, int64_t& coef, int32_t& exp) {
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
void ShortestDigitsUncached(F f, int64_t& coef, int32_t& exp) {
  if (f == 0 || !std::isfinite(f)) {
    coef = 0;
    exp = 0;
    return;
  }
  // An integral float below 2^mantissa-bits is its own shortest decimal: its
  // neighbours are at most 1 apart, so no other decimal with fewer digits
  // reads back as it.
  constexpr F kExactInt = sizeof(F) == 4 ? F(16777216) : F(9007199254740992.0);
  if (f > -kExactInt && f < kExactInt && f == static_cast<F>(static_cast<int64_t>(f))) {
    coef = static_cast<int64_t>(f);
    exp = 0;
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  ParseScientific(buf, res.ptr, coef, exp);
}

// The rule bounds of a tag are the same few floats on every value, so the
// digits of recently seen float64s are kept per thread (a small direct-mapped
// table; no sharing, no locks).
void ShortestDigits(double f, int64_t& coef, int32_t& exp) {
  struct Entry {
    uint64_t bits = 0;
    int64_t coef = 0;
    int32_t exp = 0;
    bool used = false;
  };
  thread_local std::array<Entry, 64> cache;
  uint64_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  Entry& e = cache[(bits * 0x9E3779B97F4A7C15ull) >> 58];
  if (!e.used || e.bits != bits) {
    ShortestDigitsUncached(f, e.coef, e.exp);
    e.bits = bits;
    e.used = true;
  }
  coef = e.coef;
  exp = e.exp;
}


constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

double StrToDouble(std::string text, int32_t exp) {
  // The C library's conversion is correctly rounded; the text has no decimal
  // point, so the locale cannot interfere.
  text += 'e';
  text += std::to_string(exp);
  return std::strtod(text.c_str(), nullptr);
}

double ToFloat64(int64_t coef, int32_t exp) {
  if (coef == 0) return 0;
  // Both operands exact in binary: one correctly rounded operation.
  constexpr int64_t kExactInt = int64_t{1} << 53;
  if (coef >= -kExactInt && coef <= kExactInt && exp >= -22 && exp <= 22) {
    double c = static_cast<double>(coef);
    if (exp >= 0) return c * kExactPow10[exp];
    return c / kExactPow10[-exp];
  }
  return StrToDouble(std::to_string(coef), exp);
}

// ---- machine-integer arithmetic

using i128 = __int128;
using u128 = unsigned __int128;

constexpr int kMaxPow10_128 = 38;  // 10^38 < 2^127

constexpr std::array<i128, kMaxPow10_128 + 1> kPow10_128 = [] {
  std::array<i128, kMaxPow10_128 + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= kMaxPow10_128; ++i) t[i] = t[i - 1] * 10;
  return t;
}();

constexpr i128 kI128Max = static_cast<i128>(~u128{0} >> 1);

// Largest magnitude that can be multiplied by 10^n without overflow.
constexpr std::array<u128, kMaxPow10_128 + 1> kScaleLimit = [] {
  std::array<u128, kMaxPow10_128 + 1> t{};
  for (int i = 0; i <= kMaxPow10_128; ++i) t[i] = static_cast<u128>(kI128Max / kPow10_128[i]);
  return t;
}();

u128 Magnitude(i128 x) { return x < 0 ? u128{0} - static_cast<u128>(x) : static_cast<u128>(x); }

// x × 10^n, false when it would not fit.
bool ScaleUp(i128& x, int64_t n) {
  if (x == 0 || n == 0) return true;
  if (n < 0 || n > kMaxPow10_128) return false;
  if (Magnitude(x) > kScaleLimit[n]) return false;
  x *= kPow10_128[n];
  return true;
}

// n / d with a remaining half rounded away from zero; |n|, |d| < 2^127.
i128 QuoRoundHalfAway128(i128 n, i128 d) {
  constexpr i128 kMin64 = std::numeric_limits<int64_t>::min();
  constexpr i128 kMax64 = std::numeric_limits<int64_t>::max();
  i128 q, r;
  if (n > kMin64 && n <= kMax64 && d > kMin64 && d <= kMax64) {
    // The 64-bit divide instruction is several times cheaper than the
    // 128-bit library routine.
    q = static_cast<int64_t>(n) / static_cast<int64_t>(d);
    r = static_cast<int64_t>(n) % static_cast<int64_t>(d);
  } else {
    q = n / d;
    r = n % d;
  }
  if (r != 0) {
    u128 ur = Magnitude(r), ud = Magnitude(d);
    if (ur >= ud - ur) q += ((n < 0) != (d < 0)) ? -1 : 1;
  }
  return q;
}

Int ToInt(i128 x) {
  u128 m = Magnitude(x);
  Int r = static_cast<uint64_t>(m >> 64);
  r <<= 64;
  r += static_cast<uint64_t>(m);
  if (x < 0) r = -r;
  return r;
}

}  // namespace

struct DecimalOps {
  static Decimal FromI128(i128 c, int32_t e) {
    Decimal d;
    d.exp_ = e;
    if (c >= std::numeric_limits<int64_t>::min() && c <= std::numeric_limits<int64_t>::max()) {
      d.small_ = static_cast<int64_t>(c);
    } else {
      d.rep_ = Decimal::Rep::kBig;
      d.big_ = ToInt(c);
    }
    return d;
  }

  static Decimal FromBig(Int c, int32_t e) {
    Decimal d;
    d.exp_ = e;
    if (c >= std::numeric_limits<int64_t>::min() && c <= std::numeric_limits<int64_t>::max()) {
      d.small_ = c.convert_to<int64_t>();
    } else {
      d.rep_ = Decimal::Rep::kBig;
      d.big_ = std::move(c);
    }
    return d;
  }

  // Aligns both coefficients to the smaller exponent.
  static void AlignBig(Int& a, int32_t& ea, Int& b, int32_t& eb) {
    if (ea > eb) {
      MulPow10(a, static_cast<uint32_t>(int64_t{ea} - eb));
      ea = eb;
    } else if (eb > ea) {
      MulPow10(b, static_cast<uint32_t>(int64_t{eb} - ea));
      eb = ea;
    }
  }

  static Decimal AddSub(const Decimal& x, const Decimal& y, bool sub) {
    int64_t a, b;
    int32_t ea, eb;
    if (x.SmallParts(a, ea) && y.SmallParts(b, eb)) {
      int32_t e = std::min(ea, eb);
      i128 p = a, q = b, r;
      if (ScaleUp(p, int64_t{ea} - e) && ScaleUp(q, int64_t{eb} - e) &&
          !(sub ? __builtin_sub_overflow(p, q, &r) : __builtin_add_overflow(p, q, &r))) {
        return FromI128(r, e);
      }
    }
    Int ba, bb;
    x.BigParts(ba, ea);
    y.BigParts(bb, eb);
    AlignBig(ba, ea, bb, eb);
    if (sub) {
      ba -= bb;
    } else {
      ba += bb;
    }
    return FromBig(std::move(ba), ea);
  }
};

Decimal Decimal::FromFloat64(double f) {
  Decimal d;
  if (!std::isfinite(f)) return d;
  d.rep_ = Rep::kFloat;
  d.f_ = f == 0 ? 0.0 : f;  // no negative zero among decimals
  return d;
}

Decimal Decimal::FromFloat32(float f) {
  Decimal d;
  ShortestDigitsUncached(f, d.small_, d.exp_);
  return d;
}

Decimal Decimal::FromInt64(int64_t v) {
  Decimal d;
  d.small_ = v;
  return d;
}

Decimal Decimal::FromUint64(uint64_t v) { return DecimalOps::FromI128(static_cast<i128>(v), 0); }

Decimal Decimal::New(Int coefficient, int32_t exponent) { return DecimalOps::FromBig(std::move(coefficient), exponent); }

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
  // A leading 0 would make the integer parser read octal.
  size_t nz = digits.find_first_not_of('0');
  Int coef(nz == std::string::npos ? std::string("0") : digits.substr(nz));
  if (neg) coef = -coef;
  out = New(std::move(coef), static_cast<int32_t>(exp));
  return {};
}

bool Decimal::SmallParts(int64_t& coef, int32_t& exp) const {
  switch (rep_) {
    case Rep::kSmall:
      coef = small_;
      exp = exp_;
      return true;
    case Rep::kFloat:
      ShortestDigits(f_, coef, exp);
      return true;
    case Rep::kBig:
      return false;
  }
  return false;
}

void Decimal::BigParts(Int& coef, int32_t& exp) const {
  if (rep_ == Rep::kBig) {
    coef = big_;
    exp = exp_;
    return;
  }
  int64_t c = 0;
  SmallParts(c, exp);
  coef = c;
}

Decimal::Int Decimal::Coefficient() const {
  Int c;
  int32_t e;
  BigParts(c, e);
  return c;
}

int32_t Decimal::Exponent() const {
  Int c;
  int32_t e;
  BigParts(c, e);
  return e;
}

Decimal Decimal::Add(const Decimal& o) const { return DecimalOps::AddSub(*this, o, false); }

Decimal Decimal::Sub(const Decimal& o) const { return DecimalOps::AddSub(*this, o, true); }

Decimal Decimal::Mul(const Decimal& o) const {
  int64_t a, b;
  int32_t ea, eb;
  if (SmallParts(a, ea) && o.SmallParts(b, eb)) {
    return DecimalOps::FromI128(static_cast<i128>(a) * b, ea + eb);  // |a×b| ≤ 2^126
  }
  Int ba, bb;
  BigParts(ba, ea);
  o.BigParts(bb, eb);
  ba *= bb;
  return DecimalOps::FromBig(std::move(ba), ea + eb);
}

Decimal Decimal::Div(const Decimal& o) const {
  if (o.IsZero()) return Decimal();
  int64_t a, b;
  int32_t ea, eb;
  // a/b × 10^16 = (ca/cb) × 10^(ea - eb + 16); the quotient's exponent is -16.
  if (SmallParts(a, ea) && o.SmallParts(b, eb)) {
    int64_t k = int64_t{ea} - eb + kDivisionPlaces;
    i128 n = a, d = b;
    if (k >= 0 ? ScaleUp(n, k) : ScaleUp(d, -k)) {
      return DecimalOps::FromI128(QuoRoundHalfAway128(n, d), -kDivisionPlaces);
    }
  }
  Int ba, bb;
  BigParts(ba, ea);
  o.BigParts(bb, eb);
  int64_t k = int64_t{ea} - eb + kDivisionPlaces;
  if (k >= 0) {
    MulPow10(ba, static_cast<uint32_t>(k));
  } else {
    MulPow10(bb, static_cast<uint32_t>(-k));
  }
  return DecimalOps::FromBig(QuoRoundHalfAway(ba, bb), -kDivisionPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  int64_t sc;
  int32_t e;
  if (SmallParts(sc, e)) {
    if (int64_t{e} >= -int64_t{places}) return *this;  // nothing below the place
    int64_t drop = -int64_t{places} - e;  // digits to remove, > 0
    // |sc| < 10^19: from 20 dropped digits on, the value is below half a unit.
    if (sc == 0 || drop > 19 || places == std::numeric_limits<int32_t>::min()) return Decimal();
    return DecimalOps::FromI128(QuoRoundHalfAway128(sc, kPow10_128[drop]), -places);
  }
  Int c;
  BigParts(c, e);
  if (int64_t{e} >= -int64_t{places}) return *this;
  int64_t drop = -int64_t{places} - e;
  // |c| < 10^(digits); when at least one more digit is dropped the value is
  // below half a unit of the place and rounds to zero. The bound keeps a huge
  // negative place count from building a huge power of ten.
  int64_t digits_upper = static_cast<int64_t>(boost::multiprecision::msb(Abs(c)) * 0.30103) + 2;
  if (drop > digits_upper) return Decimal();
  if (places == std::numeric_limits<int32_t>::min()) return Decimal();  // no such exponent; only absurd values get here
  Int q = QuoRoundHalfAway(c, Pow10(static_cast<uint32_t>(drop)));
  return DecimalOps::FromBig(std::move(q), -places);
}

int Decimal::Sign() const {
  switch (rep_) {
    case Rep::kFloat: return f_ > 0 ? 1 : (f_ < 0 ? -1 : 0);
    case Rep::kSmall: return small_ > 0 ? 1 : (small_ < 0 ? -1 : 0);
    case Rep::kBig: return big_.sign();
  }
  return 0;
}

int Decimal::Cmp(const Decimal& o) const {
  // Shortest decimals keep the order of their floats.
  if (rep_ == Rep::kFloat && o.rep_ == Rep::kFloat) return f_ < o.f_ ? -1 : (f_ > o.f_ ? 1 : 0);
  int sa = Sign(), sb = o.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int64_t a, b;
  int32_t ea, eb;
  if (SmallParts(a, ea) && o.SmallParts(b, eb)) {
    i128 x = a, y = b;
    // Same sign, both non-zero: a scaled side that no longer fits is the
    // larger in magnitude.
    if (ea > eb && !ScaleUp(x, int64_t{ea} - eb)) return sa;
    if (eb > ea && !ScaleUp(y, int64_t{eb} - ea)) return -sa;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  Int ba, bb;
  BigParts(ba, ea);
  o.BigParts(bb, eb);
  DecimalOps::AlignBig(ba, ea, bb, eb);
  return ba < bb ? -1 : (ba > bb ? 1 : 0);
}

double Decimal::Float64() const {
  switch (rep_) {
    case Rep::kFloat: return f_;
    case Rep::kSmall: return ToFloat64(small_, exp_);
    case Rep::kBig: return StrToDouble(big_.str(), exp_);
  }
  return 0;
}

std::string Decimal::String() const {
  Int c;
  int32_t e;
  BigParts(c, e);
  if (c.is_zero()) return "0";
  bool neg = c.sign() < 0;
  std::string digits = Abs(c).str();
  std::string out = neg ? "-" : "";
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
