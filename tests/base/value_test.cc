/*
 * Checks that a dynamic value remembers the exact type it was made from and prints accordingly.
 * The kind takes part in equality and in formatting, so numbers of different widths must not be
 * merged on the way in.
 */
#include "base/value.h"

#include <gtest/gtest.h>

namespace {

TEST(Value, KeepsTheExactKind) {
  EXPECT_EQ(base::Value(int16_t{7}).kind(), base::Kind::Int16);
  EXPECT_EQ(base::Value(int32_t{7}).kind(), base::Kind::Int32);
  EXPECT_EQ(base::Value::Int(7).kind(), base::Kind::Int);
  EXPECT_EQ(base::Value(uint8_t{7}).kind(), base::Kind::Uint8);
  EXPECT_EQ(base::Value(0.5f).kind(), base::Kind::Float32);
  EXPECT_EQ(base::Value(0.5).kind(), base::Kind::Float64);
  EXPECT_EQ(base::Value("x").kind(), base::Kind::String);
  EXPECT_EQ(base::Value().kind(), base::Kind::Null);
  // AsInt64 rereads the bits as two's complement, so 2^63 comes out as INT64_MIN; code that needs
  // the true size has to look at the kind first.
  EXPECT_EQ(base::Value(uint64_t{1} << 63).AsInt64(), INT64_MIN);
  // Equal numbers of different kinds are different values.
  EXPECT_NE(base::Value(int16_t{7}), base::Value(int32_t{7}));
}

TEST(Value, PrintsLikeOurLogTexts) {
  base::Map m{{"b", base::Value(true)}, {"a", base::Value(base::List{base::Value(1.5), base::Value("x")})}};
  // The keys go in as b, a and print as a, b, which keeps log texts stable.
  EXPECT_EQ(base::Sprintf("%v", base::Value(std::move(m))), "map[a:[1.5 x] b:true]");
  EXPECT_EQ(base::Sprintf("%v", base::Value(base::Bytes{1, 2})), "[1 2]");
  EXPECT_EQ(base::Sprintf("%+v", base::Value()), "<nil>");
  // A reference to nothing prints just like a null value.
  EXPECT_EQ(base::Sprintf("%v", base::Value::Ref(nullptr)), "<nil>");
  base::FieldMap fm{{"fire", base::Value(true)}, {"delay", base::Value(false)}};
  EXPECT_EQ(base::Sprintf("%v", fm), "map[delay:false fire:true]");
  // Plain values are not taken for a Value because its header came first:
  // a char prints as a character, not as its code.
  EXPECT_EQ(base::Sprintf("%v %v %d %q", 'c', int8_t{-3}, uint16_t{7}, "s"), "c -3 7 \"s\"");
}

}  // namespace
