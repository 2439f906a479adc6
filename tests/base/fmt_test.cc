/*
 * Pins the exact texts of the formatter, of error wrapping and of the hex codec, which follow the
 * conventions of Go's fmt and encoding/hex. A type of one's own joins in through a GoFormat
 * overload, as the small record here does. Errors go through the same verbs, where %w also links
 * the cause and %+v adds a captured stack.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace {

struct Rec {
  int A;
  std::string B;
};
// The formatter finds this by argument-dependent lookup, so it has to stay in the namespace of
// Rec. The field names are always passed, but only %+v prints them: {A:1 B:x} against {1 x}.
void GoFormat(std::string& out, const base::FmtOpts& s, const Rec& r) {
  base::RecordFmt(out, s).Field("A", r.A).Field("B", r.B);
}

TEST(Sprintf, VerbsOfOurTexts) {
  struct Case {
    std::string got, want;
  };
  base::Bytes b{1, 2, 255};
  std::optional<int> none;
  // Floats print in their shortest form at their own width: 0.1f gives 0.1, where widening it to
  // double first would give 0.10000000149011612. 1e20 is still written out in full, while 1e21
  // takes an exponent. An argument that is missing shows up in the text and does not fail the
  // call.
  Case cases[] = {
      {base::Sprintf("%d/%d", 1, -2), "1/-2"},
      {base::Sprintf("%s", std::string("火警")), "火警"},
      {base::Sprintf("%v", b), "[1 2 255]"},
      {base::Sprintf("%+v", b), "[1 2 255]"},
      {base::Sprintf("%s", std::string("@#")), "@#"},
      {base::Sprintf("%x", b), "0102ff"},
      {base::Sprintf("%v", none), "<nil>"},
      {base::Sprintf("%v", nullptr), "<nil>"},
      {base::Sprintf("%f", 1.5), "1.500000"},
      {base::Sprintf("%v", 0.1), "0.1"},
      {base::Sprintf("%v", 1e21), "1e+21"},
      {base::Sprintf("%v", 1e20), "100000000000000000000"},
      {base::Sprintf("%v", 0.00001), "1e-05"},
      {base::Sprintf("%v", 0.1f), "0.1"},
      {base::Sprintf("%v", Rec{1, "x"}), "{1 x}"},
      {base::Sprintf("%+v", Rec{1, "x"}), "{A:1 B:x}"},
      {base::Sprintf("%T", std::string()), "string"},
      {base::Sprintf("%T", base::Bytes{}), "[]uint8"},
      {base::Sprintf("%02d|%-3d|%3s", 5, 7, "a"), "05|7  |  a"},
      {base::Sprintf("%v %v", true, 'c'), "true c"},
      {base::Sprintf("100%%"), "100%"},
      {base::Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {base::Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {base::Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {base::Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsTheCauseAndPrintsItsMessage) {
  base::Error cause = base::Error::New("inner");
  base::Error e = base::Errorf("outer %d, %w", 3, cause);
  EXPECT_EQ(e.Message(), "outer 3, inner");
  EXPECT_TRUE(e.Is(cause));
  EXPECT_EQ(e.Unwrap().Message(), "inner");
  // %v prints the cause as text only, so there is nothing to unwrap afterwards.
  base::Error plain = base::Errorf("x %v", cause);
  EXPECT_FALSE(plain.Unwrap());
}

TEST(Errorf, PlusVPrintsTheStackOnlyWhenCaptured) {
  base::Error with = base::Error::WithStack("boom");
  base::Error without = base::Error::New("boom");
  EXPECT_EQ(base::Sprintf("%v", with), "boom");
  EXPECT_EQ(base::Sprintf("%+v", without), "boom");
  std::string full = base::Sprintf("%+v", with);
  // Searching backwards from position 0 makes this a starts-with test. "boom\n" is 5 characters
  // long, so a greater size proves that something follows it.
  EXPECT_EQ(full.rfind("boom\n", 0), 0u);
  EXPECT_GT(full.size(), 5u);
  EXPECT_EQ(base::Sprintf("%v", base::Error()), "<nil>");
}

TEST(Hex, DecodeErrorsAndCase) {
  base::Bytes out;
  // HexDecode returns the error, so false means success. Digits of either case are accepted, 0A
  // and 0a both giving 10, while encoding writes lower case.
  EXPECT_FALSE(base::HexDecode("0106090A1013", out));
  EXPECT_EQ(out, (base::Bytes{1, 6, 9, 10, 16, 19}));
  EXPECT_FALSE(base::HexDecode("0106090a1013", out));
  // All eleven digits are valid here, so only the length can be at fault.
  EXPECT_EQ(base::HexDecode("0106090A101", out).Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(base::HexDecode("0G", out).Message(), "encoding/hex: invalid byte: U+0047 'G'");
  EXPECT_EQ(base::HexEncode(base::Bytes{0x0a, 0xff}), "0aff");
}

}  // namespace
