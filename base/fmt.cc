/*
 * Renders typed arguments into text by a percent-format string, appending to a string the caller
 * owns. FormatInto parses each directive into a FmtOpts and hands it to the argument's own fmt
 * function; the Fmt functions here turn one value into text by that verb and those flags. Digits
 * go through PadNumber, which can fill with zeros, and other text through FmtPad, which fills with
 * spaces. A negative width or precision means that none was given. A missing verb or a wrong
 * number of arguments shows up as a mark in the output, not as an error.
 */
#include "base/fmt.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"

namespace base {
namespace {


// Digits and decimal exponent of the shortest representation: v = 0.d1d2... ×
// 10^(exp) is not used; we return d1.d2d3 × 10^exp.
struct Shortest {
  bool neg = false;
  std::string digits;  // no leading zeros; "0" for zero
  int exp = 0;         // exponent of the first digit
};

// The value must be finite: "inf" and "nan" have no exponent to find, so callers handle them
// first. With bits 32 the value is narrowed before printing, so the float nearest 0.1 gives the
// digit "1" and exponent -1 instead of the long tail it has as a double.
Shortest ShortestDigits(double v, int bits) {
  Shortest s;
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string_view t(buf, r.ptr - buf);
  size_t i = 0;
  if (!t.empty() && t[0] == '-') {
    s.neg = true;
    i = 1;
  }
  size_t e = t.find('e');
  for (size_t k = i; k < e; ++k) {
    if (t[k] != '.') s.digits += t[k];
  }
  int ex = 0;
  // from_chars takes a minus sign but no plus sign, so a '+' has to be stepped over.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), ex);
  s.exp = ex;
  while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
  return s;
}

// Places the decimal point by the exponent of the first digit. Digits "125" with exponent -3 give
// "0.00125", "12" with exponent 3 gives "1200", and "1234" with exponent 1 gives "12.34".
std::string Plain(const Shortest& s) {
  std::string out;
  if (s.neg) out += '-';
  int n = static_cast<int>(s.digits.size());
  if (s.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-s.exp - 1), '0');
    out += s.digits;
  } else if (s.exp + 1 >= n) {
    out += s.digits;
    out.append(static_cast<size_t>(s.exp + 1 - n), '0');
  } else {
    out.append(s.digits, 0, static_cast<size_t>(s.exp + 1));
    out += '.';
    out.append(s.digits, static_cast<size_t>(s.exp + 1), std::string::npos);
  }
  return out;
}

// The exponent is filled with zeros to min_exp_digits: digits "15" with exponent -7 and a minimum
// of 2 give "1.5e-07".
std::string Exponent(const Shortest& s, int min_exp_digits) {
  std::string out;
  if (s.neg) out += '-';
  out += s.digits[0];
  if (s.digits.size() > 1) {
    out += '.';
    out.append(s.digits, 1, std::string::npos);
  }
  out += 'e';
  out += s.exp < 0 ? '-' : '+';
  std::string ed = std::to_string(std::abs(s.exp));
  while (static_cast<int>(ed.size()) < min_exp_digits) ed.insert(ed.begin(), '0');
  out += ed;
  return out;
}

std::string NonFinite(double v, bool plus_sign) {
  if (std::isnan(v)) return "NaN";
  if (v > 0) return plus_sign ? "+Inf" : "+Inf";
  return "-Inf";
}

void AppendHex(std::string& out, std::span<const uint8_t> b, bool upper, bool space) {
  const char* d = upper ? kHexDigitsUpper : kHexDigits;
  bool first = true;
  for (uint8_t c : b) {
    if (space && !first) out += ' ';
    first = false;
    out += d[c >> 4];
    out += d[c & 15];
  }
}

// Pads numbers: zero padding goes after the sign.
void PadNumber(std::string& out, const FmtOpts& s, std::string piece) {
  // "-42" in a width of 6 becomes "-00042". The minus flag switches zero filling off, since zeros
  // added on the right would change the number.
  if (s.zero && !s.minus && s.width > 0 && static_cast<int>(piece.size()) < s.width) {
    size_t sign = (!piece.empty() && (piece[0] == '-' || piece[0] == '+' || piece[0] == ' ')) ? 1 : 0;
    piece.insert(sign, static_cast<size_t>(s.width) - piece.size(), '0');
    out += piece;
    return;
  }
  FmtPad(out, s, piece);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once. The text is not checked for validity.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control characters become two hex digits, such as \x1b. Bytes from 0x80 up are copied as
        // they are, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Width is counted in runes, not bytes, so columns line up for non-ASCII text. Longer text is not
// cut, and the zero flag is not looked at here.
void FmtPad(std::string& out, const FmtOpts& s, std::string_view piece) {
  // Without a width the runes need not be counted.
  if (s.width < 0) {
    out += piece;
    return;
  }
  size_t n = RuneCount(piece);
  if (n >= static_cast<size_t>(s.width)) {
    out += piece;
    return;
  }
  size_t pad = static_cast<size_t>(s.width) - n;
  if (s.minus) {
    out += piece;
    out.append(pad, ' ');
  } else {
    out.append(pad, ' ');
    out += piece;
  }
}

void FmtBool(std::string& out, const FmtOpts& s, bool v) { FmtPad(out, s, v ? "true" : "false"); }

void FmtInt(std::string& out, const FmtOpts& s, int64_t v) {
  // Negating as unsigned also works for INT64_MIN, whose magnitude of 2^63 does not fit in
  // int64_t. For -5 the complement is 4, and adding 1 gives 5.
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  std::string body;
  switch (s.verb) {
    case 'x':
    case 'X': {
      char buf[32];
      auto r = std::to_chars(buf, buf + 32, mag, 16);
      body.assign(buf, r.ptr);
      if (s.verb == 'X') {
        for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (s.sharp) body = (s.verb == 'X' ? "0X" : "0x") + body;
      break;
    }
    case 'o': {
      char buf[32];
      auto r = std::to_chars(buf, buf + 32, mag, 8);
      body.assign(buf, r.ptr);
      break;
    }
    case 'b': {
      // Base 2 needs up to 64 digits, more than the 32 characters that are enough for the other
      // bases.
      char buf[80];
      auto r = std::to_chars(buf, buf + 80, mag, 2);
      body.assign(buf, r.ptr);
      break;
    }
    case 'c': {
      // A rune as UTF-8.
      uint32_t cp = static_cast<uint32_t>(v);
      std::string u;
      if (cp < 0x80) {
        u += static_cast<char>(cp);
      } else if (cp < 0x800) {
        u += static_cast<char>(0xC0 | (cp >> 6));
        u += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        u += static_cast<char>(0xE0 | (cp >> 12));
        u += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        u += static_cast<char>(0xF0 | (cp >> 18));
        u += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        u += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u += static_cast<char>(0x80 | (cp & 0x3F));
      }
      FmtPad(out, s, u);
      return;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      // Integers beyond 2^53 may be rounded by the conversion to double.
      FmtFloat(out, s, static_cast<double>(v), 64);
      return;
    default: {
      char buf[32];
      auto r = std::to_chars(buf, buf + 32, mag);
      body.assign(buf, r.ptr);
    }
  }
  // The sign goes in last, in front of any 0x prefix. Plus wins over space, and the plain v verb
  // shows neither.
  if (v < 0) {
    body.insert(body.begin(), '-');
  } else if (s.plus && s.verb != 'v') {
    body.insert(body.begin(), '+');
  } else if (s.space && s.verb != 'v') {
    body.insert(body.begin(), ' ');
  }
  PadNumber(out, s, std::move(body));
}

void FmtUint(std::string& out, const FmtOpts& s, uint64_t v) {
  // Values that fit in int64_t share the signed path. Larger ones would turn negative in the cast
  // and are converted below. Runes go to FmtInt regardless, because the UTF-8 encoding is done
  // there.
  if (v <= static_cast<uint64_t>(INT64_MAX) || s.verb == 'c') {
    FmtInt(out, s, static_cast<int64_t>(v));
    return;
  }
  std::string body;
  char buf[32];
  int base = (s.verb == 'x' || s.verb == 'X') ? 16 : (s.verb == 'o' ? 8 : (s.verb == 'b' ? 2 : 10));
  auto r = std::to_chars(buf, buf + 32, v, base);
  body.assign(buf, r.ptr);
  if (s.verb == 'X') {
    for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (s.sharp && base == 16) body = (s.verb == 'X' ? "0X" : "0x") + body;
  PadNumber(out, s, std::move(body));
}

std::string FormatFloatV(double v, int bits) {
  if (!std::isfinite(v)) return NonFinite(v, false);
  Shortest sd = ShortestDigits(v, bits);
  // Plain notation covers exponents -4 to 20: 0.0001 stays "0.0001" and 0.00001 becomes "1e-05",
  // while 1e20 is written out and 1e21 becomes "1e+21". FmtFloat uses the same limits for g
  // without a precision.
  if (sd.exp < -4 || sd.exp >= 21) return Exponent(sd, 2);
  return Plain(sd);
}

void FmtFloat(std::string& out, const FmtOpts& s, double v, int bits) {
  std::string body;
  // Infinities and NaN leave before the digit code, which cannot handle them, and use FmtPad so
  // that zeros are not put in front of a word.
  if (!std::isfinite(v)) {
    body = NonFinite(v, s.plus);
    if (std::isnan(v) && s.plus) body = "+NaN";
    FmtPad(out, s, body);
    return;
  }
  switch (s.verb) {
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      int prec = s.prec < 0 ? 6 : s.prec;
      // The C format is put together at run time because the verb varies; the star takes the
      // precision from the argument list.
      char fmtbuf[8] = {'%', '.', '*', s.verb == 'F' ? 'f' : s.verb, 0};
      char buf[512];
      int n = std::snprintf(buf, sizeof buf, fmtbuf, prec, v);
      if (n < 0) n = 0;
      // snprintf returns the length it wanted to write, which can exceed the buffer. The clamp
      // keeps the copy inside buf, so at most 511 characters are taken.
      body.assign(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
      break;
    }
    case 'g':
    case 'G':
      if (s.prec < 0) {
        Shortest sd = ShortestDigits(v, bits);
        body = (sd.exp < -4 || sd.exp >= 21) ? Exponent(sd, 2) : Plain(sd);
      } else {
        char buf[512];
        int n = std::snprintf(buf, sizeof buf, s.verb == 'g' ? "%.*g" : "%.*G", s.prec, v);
        body.assign(buf, std::min(static_cast<size_t>(std::max(n, 0)), sizeof buf - 1));
      }
      break;
    default:
      if (s.prec >= 0) {
        char buf[512];
        int n = std::snprintf(buf, sizeof buf, "%.*g", s.prec, v);
        body.assign(buf, std::min(static_cast<size_t>(std::max(n, 0)), sizeof buf - 1));
      } else {
        body = FormatFloatV(v, bits);
      }
  }
  // A negative number, including -0, already has its sign in the text, so the plus is put before
  // the others only.
  if (s.plus && s.verb != 'v' && !body.empty() && body[0] != '-') body.insert(body.begin(), '+');
  PadNumber(out, s, std::move(body));
}

void FmtString(std::string& out, const FmtOpts& s, std::string_view v) {
  switch (s.verb) {
    case 'q': {
      std::string q;
      AppendQuoted(q, v);
      FmtPad(out, s, q);
      return;
    }
    case 'x':
    case 'X': {
      std::string h;
      // The space flag separates the bytes: "ab" gives "6162" without it and "61 62" with it.
      AppendHex(h, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()), s.verb == 'X',
                s.space);
      FmtPad(out, s, h);
      return;
    }
    default:
      if (s.prec >= 0) {
        // Precision limits the number of runes.
        size_t runes = 0, i = 0;
        for (; i < v.size(); ++i) {
          if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) {
            // Stopping at the first byte of the next rune keeps the cut off the middle of a
            // character. In "héllo" with precision 2 the loop stops at byte 3, leaving "hé".
            if (runes == static_cast<size_t>(s.prec)) break;
            ++runes;
          }
        }
        FmtPad(out, s, v.substr(0, i));
      } else {
        FmtPad(out, s, v);
      }
  }
}

void FmtBytes(std::string& out, const FmtOpts& s, std::span<const uint8_t> v) {
  switch (s.verb) {
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FmtString(out, s, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
      return;
    default: {
      // Without a width the list goes straight to `out`: answers and
      // frames are written this way in every record about them, through a
      // pointer into room made once (appending piece by piece cost more
      // than the rest of such a record together).
      std::string padded;
      // body is either out itself or the temporary string. start keeps what out already holds, and
      // writing begins behind it.
      std::string& body = s.width < 0 ? out : padded;
      const size_t start = body.size();
      // Room for the worst case: three digits and a space for each byte, plus two brackets. The
      // bytes 1 and 255 reserve 10 characters and use 7, "[1 255]"; the resize at the end drops
      // the rest. Nothing may grow body in between, or p would dangle.
      body.resize(start + v.size() * 4 + 2);
      char* p = body.data() + start;
      *p++ = '[';
      for (size_t k = 0; k < v.size(); ++k) {
        if (k > 0) *p++ = ' ';
        p = std::to_chars(p, p + 3, static_cast<unsigned>(v[k])).ptr;
      }
      *p++ = ']';
      body.resize(static_cast<size_t>(p - body.data()));
      if (s.width >= 0) FmtPad(out, s, body);
    }
  }
}

void FmtError(std::string& out, const FmtOpts& s, const Error& e) {
  if (!e) {
    FmtNil(out, s);
    return;
  }
  std::string msg = e.Message();
  // With %+v the stack follows on new lines. It is part of the padded text, so its runes count
  // towards the width.
  if (s.verb == 'v' && s.plus) {
    std::string st = e.Stack();
    if (!st.empty()) {
      msg += '\n';
      msg += st;
    }
  }
  if (s.verb == 'q') {
    std::string q;
    AppendQuoted(q, msg);
    FmtPad(out, s, q);
    return;
  }
  FmtPad(out, s, msg);
}

void FmtNil(std::string& out, const FmtOpts& s) { FmtPad(out, s, "<nil>"); }

void FmtTime(std::string& out, const FmtOpts& s, const Time& t) {
  LocalTime l = ToLocal(t);
  std::string body = DateTimeText(l) + FractionText(l.nanos);
  char buf[96];
  long off = l.utc_offset;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, or the hours and minutes would carry their own minus.
  // An offset of -12600 seconds gives 3 hours and 210 % 60 = 30 minutes, so "-0330".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, off / 3600, (off / 60) % 60, l.zone.c_str());
  body += buf;
  FmtPad(out, s, body);
}

// Copies plain text up to the next percent sign, then reads flags, width, precision and verb in
// that order. argi moves on as arguments are consumed and is what the missing and extra checks at
// the end rely on. The text is appended, so out keeps its earlier content.
void FormatInto(std::string& out, std::string_view f, std::span<const FmtArg> args, Error* wrapped) {
  size_t argi = 0;
  size_t i = 0;
  const size_t n = f.size();
  while (i < n) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtOpts opts;
    // flags
    for (; i < n; ++i) {
      char c = f[i];
      if (c == '+') opts.plus = true;
      else if (c == '-') opts.minus = true;
      else if (c == '#') opts.sharp = true;
      else if (c == '0') opts.zero = true;
      else if (c == ' ') opts.space = true;
      else break;
    }
    // width
    if (i < n && f[i] == '*') {
      ++i;
      opts.width = -1;
      if (argi < args.size()) ++argi;
    } else {
      int w = -1;
      while (i < n && f[i] >= '0' && f[i] <= '9') {
        // The first digit replaces the -1 that stands for no width: "12" goes from -1 to 1 to 12.
        w = (w < 0 ? 0 : w * 10) + (f[i] - '0');
        ++i;
      }
      opts.width = w;
    }
    // precision
    if (i < n && f[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so "%.f" prints no decimals, unlike "%f" with its
      // default of 6.
      int p = 0;
      while (i < n && f[i] >= '0' && f[i] <= '9') {
        p = p * 10 + (f[i] - '0');
        ++i;
      }
      opts.prec = p;
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // A doubled percent sign uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    opts.verb = verb;
    // The format goes on after a missing argument, so the text behind it still appears; the mark
    // reads like "%!d(MISSING)".
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Handled here because the type name comes from tname, not from the value's fmt function.
    if (verb == 'T') {
      FmtPad(out, opts, a.tname(a.ptr));
      continue;
    }
    if (verb == 'w') {
      // The first %w that carries an error wins, and later ones only add text. wrapped must come
      // in empty, or nothing is stored in it. For output the verb acts like v.
      if (wrapped != nullptr && a.err != nullptr && !*wrapped) *wrapped = *a.err;
      opts.verb = 'v';
    }
    a.fmt(out, opts, a.ptr);
  }
  // Arguments left over are listed as type=value with default options, so a mismatch is visible in
  // the text itself.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].tname(args[k].ptr);
      out += '=';
      FmtOpts s;
      args[k].fmt(out, s, args[k].ptr);
    }
    out += ')';
  }
}

}  // namespace base
