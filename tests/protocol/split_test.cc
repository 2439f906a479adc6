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

}  // namespace
}  // namespace protocol
