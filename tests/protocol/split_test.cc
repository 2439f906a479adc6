#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/protocol/pdu.h"
#include "tests/protocol/frames.h"

namespace protocol {
namespace {

using testing_frames::FrameParts;
using testing_frames::Hex;
using testing_frames::MakeFrame;

std::string Text(BytesView b) { return std::string(base::AsText(b)); }

// Feeds `chunks` one after another the way a connection reads them and
// returns the frames cut, plus the bytes still held at the end.
struct Fed {
  std::vector<std::string> frames;
  std::string held;
};
Fed Feed(const std::vector<std::string>& chunks) {
  Fed out;
  std::string held;
  for (const auto& c : chunks) {
    held += c;
    for (;;) {
      SplitResult r = Split(base::AsBytes(held));
      if (r.frame) out.frames.push_back(Text(*r.frame));
      held.erase(0, r.consumed);
      if (!r.frame && r.consumed == 0) break;
      if (!r.frame && held.empty()) break;
    }
  }
  out.held = held;
  return out;
}

std::string FrameText(const FrameParts& p) { return Text(MakeFrame(p)); }

FrameParts Type1() {
  FrameParts p;
  p.data = "01028120 00000c0f0617";
  return p;
}

TEST(Split, JunkBeforeStartIsDropped) {
  const std::string f = FrameText(Type1());
  Fed r = Feed({"xx#@y" + f});
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0], f);
  EXPECT_EQ(r.held, "");
}

TEST(Split, NoStartMarkerConsumesAllButATrailingAt) {
  SplitResult r = Split(base::AsBytes("abc##"));
  EXPECT_EQ(r.consumed, 5u);
  EXPECT_FALSE(r.frame);
  r = Split(base::AsBytes("abc@"));
  EXPECT_EQ(r.consumed, 3u);
  // At the end of the stream nothing is kept back.
  r = Split(base::AsBytes("abc@"), true);
  EXPECT_EQ(r.consumed, 4u);
}

TEST(Split, StartMarkerSplitAcrossReads) {
  const std::string f = FrameText(Type1());
  Fed r = Feed({"junk@", f.substr(1)});
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0], f);
}

TEST(Split, TwoFramesInOneBuffer) {
  FrameParts a = Type1();
  FrameParts b = Type1();
  b.seq = 2;
  const std::string fa = FrameText(a), fb = FrameText(b);
  Fed r = Feed({fa + fb});
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0], fa);
  EXPECT_EQ(r.frames[1], fb);
}

TEST(Split, PartialFrameWaitsForTheRest) {
  const std::string f = FrameText(Type1());
  for (size_t cut : {1u, 2u, 10u, 26u, 40u}) {
    SplitResult r = Split(base::AsBytes(std::string_view(f).substr(0, cut)));
    EXPECT_FALSE(r.frame) << cut;
    EXPECT_EQ(r.consumed, 0u) << cut;
    Fed fed = Feed({"zz" + f.substr(0, cut), f.substr(cut)});
    ASSERT_EQ(fed.frames.size(), 1u) << cut;
    EXPECT_EQ(fed.frames[0], f) << cut;
  }
}

// "##" inside a frame: in the time field (35 s, 35 min), in an address, and
// as the checksum byte right before the end marker. The length field keeps
// such frames whole, even when they arrive in pieces.
TEST(Split, EndMarkerInsideTheBody) {
  FrameParts in_time = Type1();
  in_time.time = "232308010212";
  FrameParts in_address = Type1();
  in_address.source = "102323000001";
  std::vector<FrameParts> cases = {in_time, in_address};
  // Find a serial number that makes the checksum 0x23.
  for (uint16_t seq = 0; seq < 256; ++seq) {
    FrameParts p = Type1();
    p.seq = seq;
    base::Bytes f = MakeFrame(p);
    if (f[f.size() - 3] == 0x23) {
      cases.push_back(p);
      break;
    }
  }
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& p : cases) {
    const std::string f = FrameText(p);
    ASSERT_NE(f.find("##"), f.size() - 2);
    for (size_t cut : {f.find("##") + 1, f.find("##") + 2, f.size() - 1}) {
      Fed r = Feed({f.substr(0, cut), f.substr(cut) + f});
      ASSERT_EQ(r.frames.size(), 2u) << cut;
      EXPECT_EQ(r.frames[0], f);
      EXPECT_EQ(r.frames[1], f);
      auto [pdu, err] = Unmarshal(base::AsBytes(r.frames[0]));
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST(Split, NoiseWithStartAndEndMarkersResynchronises) {
  const std::string f = FrameText(Type1());
  // "@@##" noise: its length field (bytes 24-25 from the noise's "@@") lands
  // inside the real frame and does not lead to an end marker.
  Fed r = Feed({"@@##" + f});
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0], "@@##");
  EXPECT_EQ(r.frames[1], f);
}

TEST(Split, StrayAtBeforeTheStartMarker) {
  const std::string f = FrameText(Type1());
  for (const std::string& noise : {std::string("@"), std::string("x@@")}) {
    Fed r = Feed({noise + f.substr(0, 20), f.substr(20)});
    ASSERT_EQ(r.frames.size(), 1u) << noise;
    EXPECT_EQ(r.frames[0], f) << noise;
  }
  // A serial number whose low byte is '@' gives "@@@" at a real start.
  FrameParts p = Type1();
  p.seq = 0x4040;
  const std::string g = FrameText(p);
  Fed r = Feed({g.substr(0, 3), g.substr(3) + g});
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0], g);
  EXPECT_EQ(r.frames[1], g);
}

TEST(Split, LengthNotEndingOnMarkerFallsBackToFirstEndMarker) {
  std::string f = FrameText(Type1());
  f[24 + 0] = 0x0B;  // DataLength one short: the frame would end a byte early
  Fed r = Feed({f});
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0], f);
  EXPECT_TRUE(Unmarshal(base::AsBytes(r.frames[0])).second);
}

TEST(Split, AtEndOfStreamAPartialFrameIsCutAtItsFirstEndMarker) {
  const std::string f = FrameText(Type1());
  const std::string partial = f.substr(0, 30) + "##";  // declares 42 bytes, holds 32
  SplitResult r = Split(base::AsBytes(partial));
  EXPECT_FALSE(r.frame);
  EXPECT_EQ(r.consumed, 0u);
  r = Split(base::AsBytes(partial), true);
  ASSERT_TRUE(r.frame);
  EXPECT_EQ(r.frame->size(), 32u);
  r = Split(base::AsBytes(f.substr(0, 20)), true);
  EXPECT_FALSE(r.frame);
  EXPECT_EQ(r.consumed, 20u);
}

TEST(Split, OverlongDeclaredLengthUsesFirstEndMarker) {
  std::string f = FrameText(Type1());
  f[25] = 0x10;  // DataLength 0x100C: beyond the longest token
  Fed r = Feed({f});
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0], f);
}

// ---- resynchronisation: no valid frame is lost to what comes before it

namespace resync {

// Deterministic bytes for the property test below.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // A byte that is not '@' (noise that cannot form a start marker).
  uint8_t NoAt() {
    uint8_t b;
    do b = static_cast<uint8_t>(Next()); while (b == '@');
    return b;
  }

 private:
  uint64_t s_;
};

std::string ValidFrame(Rng& rng, int i) {
  FrameParts p;
  p.seq = static_cast<uint16_t>(rng.Next());
  p.type = static_cast<uint8_t>(rng.Below(30));
  std::string data;
  // Bodies of any bytes: '@' and '#' pairs inside them included.
  const size_t n = rng.Below(40);
  for (size_t k = 0; k < n; ++k) {
    static constexpr uint8_t kPicks[] = {'@', '#', 0x00, 0x23, 0x40};
    uint8_t b = rng.Below(3) == 0 ? kPicks[rng.Below(5)] : static_cast<uint8_t>(rng.Next());
    data += base::HexEncode(base::BytesView(&b, 1));
  }
  p.data = data;
  p.source = base::HexEncode(base::Bytes{0x10, 0, 0, 0, 0, static_cast<uint8_t>(i)});
  return Text(MakeFrame(p));
}

std::string Noise(Rng& rng) {
  std::string out;
  const size_t n = 1 + rng.Below(30);
  for (size_t k = 0; k < n; ++k) out += static_cast<char>(rng.Below(4) == 0 ? '#' : rng.NoAt());
  return out;
}

// What may stand between two valid frames.
std::string Junk(Rng& rng) {
  switch (rng.Below(5)) {
    case 0:  // line noise
      return Noise(rng);
    case 1:  // a stray start marker and some noise
      return "@@" + (rng.Below(2) ? Noise(rng) : std::string());
    case 2: {  // a frame whose end marker broke
      std::string f = ValidFrame(rng, 99);
      f.back() = static_cast<char>(rng.NoAt() == '#' ? 'x' : 'y');
      return f;
    }
    case 3: {  // a frame with a wrong checksum
      std::string f = ValidFrame(rng, 98);
      f[f.size() - 3] = static_cast<char>(f[f.size() - 3] + 1);
      return f;
    }
    default: {  // a header that claims far more bytes than follow
      std::string h = "@@";
      for (int k = 0; k < 22; ++k) h += static_cast<char>(rng.NoAt());
      const size_t claimed = 100 + rng.Below(1900);
      h += static_cast<char>(claimed & 0xFF);
      h += static_cast<char>(claimed >> 8);
      return h + static_cast<char>(rng.NoAt());
    }
  }
}

}  // namespace resync

TEST(Split, EveryValidFrameSurvivesWhatIsInsertedBetween) {
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    resync::Rng rng(seed);
    std::vector<std::string> want;
    std::string stream;
    for (int i = 0; i < 6; ++i) {
      if (rng.Below(3) != 0) stream += resync::Junk(rng);
      want.push_back(resync::ValidFrame(rng, i));
      stream += want.back();
    }
    if (rng.Below(2)) stream += resync::Junk(rng);
    // Delivered in reads of any size.
    std::vector<std::string> chunks;
    for (size_t at = 0; at < stream.size();) {
      const size_t n = 1 + rng.Below(80);
      chunks.push_back(stream.substr(at, n));
      at += n;
    }
    Fed fed = Feed(chunks);
    size_t next = 0;
    for (const std::string& f : fed.frames) {
      if (next < want.size() && f == want[next]) ++next;
    }
    EXPECT_EQ(next, want.size()) << "seed " << seed << ": " << next << " of " << want.size() << " valid frames";
  }
}

TEST(Split, ResynchronisationCases) {
  const std::string f = FrameText(Type1());
  FrameParts p2 = Type1();
  p2.seq = 2;
  const std::string g = FrameText(p2);
  std::string broken_end = f;
  broken_end.back() = 'x';
  std::string bad_sum = f;
  bad_sum[bad_sum.size() - 3] ^= 0x01;
  std::string long_header = f.substr(0, 24) + std::string("\xD0\x07", 2);  // claims 2000 bytes
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;  // what comes out, in order
  } cases[] = {
      // The broken frame is reported cut at the next "##" (the end of g),
      // and scanning resumes at g's start inside it.
      {"broken end marker", broken_end + g, {broken_end + g, g}},
      {"wrong checksum", bad_sum + g, {bad_sum, g}},
      {"long false header", long_header + f + g, {f, g}},
      // A stray start marker is reported (up to f's end), then f itself.
      {"stray start marker", "@@xy" + f, {"@@xy" + f, f}},
  };
  for (const Case& c : cases) {
    Fed fed = Feed({c.stream});
    EXPECT_EQ(fed.frames, c.frames) << c.name;
  }
  // A frame with a wrong checksum is still handed over whole, so that the
  // connection reports both checksums.
  auto [pdu, err] = Unmarshal(base::AsBytes(bad_sum));
  EXPECT_FALSE(err);
  EXPECT_FALSE(pdu.CheckPass());
}

}  // namespace
}  // namespace protocol
