/*
 * Pins what Value and Range compute, mostly through tables of cases. Value turns a raw reading
 * into a published number by a tag's scaling limits, decimal places and multiplier. Range then
 * judges a value against optional rules and the previous value, and answers with the value to
 * publish, a raw value to keep, an invalid type and a save flag. Small builders make the rules,
 * and Check compares all four parts of a Range result, so a row states the full outcome. The rows
 * also fix how unset, misspelled and contradictory settings behave.
 */
#include "sdk/driver/convert/convert.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace convert {
namespace {

using entity::RangeCondition;
using entity::Tag;
using entity::TagValue;
using std::nullopt;
using OD = std::optional<double>;

// An empty optional stays empty, so a missing previous value remains distinct from a previous
// value of 0; the rate cases depend on both.
std::optional<Decimal> Dec(OD v) {
  if (!v) return std::nullopt;
  return Decimal::FromFloat64(*v);
}

// The parameters put the raw limits first, but TagValue is filled with the value limits first. All
// four have the same type, so a swapped order would still compile and only the expected numbers
// would show it.
Tag Scaled(OD min_raw, OD max_raw, OD min_value, OD max_value) {
  Tag t;
  t.ID = "t";
  t.TagValue = TagValue{min_value, max_value, min_raw, max_raw};
  return t;
}

// Works on its own copy of the tag, so rounding and multiplier can be laid over a plain tag or
// over one from Scaled.
Tag With(Tag t, std::optional<int32_t> fixed, OD mod) {
  t.Fixed = fixed;
  t.Mod = mod;
  return t;
}

TEST(ConvertValueTest, ScalingRoundingMultiplier) {
  struct Case {
    const char* name;
    Tag tag;
    double raw;
    double want;
  } cases[] = {
      {"linear map", Scaled(4, 20, 0, 100), 12, 50},
      {"below raw range extrapolates", Scaled(4, 20, 0, 100), 2, -12.5},
      {"above raw range extrapolates", Scaled(4, 20, 0, 100), 24, 125},
      {"division keeps 16 places", Scaled(0, 3, 0, 1), 1, 0.3333333333333333},
      {"only raw bounds clamp below", Scaled(4, 20, nullopt, nullopt), 2, 4},
      {"only raw bounds clamp above", Scaled(4, 20, nullopt, nullopt), 25, 20},
      {"only raw bounds pass inside", Scaled(4, 20, nullopt, nullopt), 10, 10},
      {"three of four members clamp", Scaled(4, 20, 0, nullopt), 25, 20},
      {"only minimum raw", Scaled(4, nullopt, nullopt, nullopt), 2, 4},
      {"equal raw bounds: clamped, not scaled", Scaled(4, 4, 0, 100), 2, 4},
      {"equal raw bounds above", Scaled(4, 4, 0, 100), 7, 4},
      {"fixed 2 rounds half up", With(Tag{}, 2, nullopt), 2.345, 2.35},
      {"fixed 2 negative", With(Tag{}, 2, nullopt), -2.345, -2.35},
      {"fixed 0", With(Tag{}, 0, nullopt), 0.5, 1},
      {"fixed -2", With(Tag{}, -2, nullopt), 1250, 1300},
      {"binary-unsafe half", With(Tag{}, 2, nullopt), 1.005, 1.01},
      {"mod after fixed", With(Tag{}, 2, 0.1), 12.345, 1.235},
      {"exact multiplier", With(Tag{}, nullopt, 3), 0.1, 0.3},
      {"scaled then rounded", With(Scaled(0, 3, 0, 1), 4, nullopt), 1, 0.3333},
      {"no rules", Tag{}, 0.1, 0.1},
  };
  for (const auto& c : cases) {
    // The comparison is exact on purpose. Binary arithmetic would give 0.30000000000000004 for 0.1
    // * 3, and 1.005 is stored slightly below the half, so a tolerance would hide a loss of
    // decimal arithmetic.
    EXPECT_EQ(Value(c.tag, Decimal::FromFloat64(c.raw)).Float64(), c.want) << c.name;
  }
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through one would end in 992.
// The multiplier of 1 makes the number pass through a calculation, and the text is compared
// because Float64 would lose the last digit itself.
TEST(ConvertValueTest, IntegerRawValuesAreExact) {
  Tag t = With(Tag{}, nullopt, 1);
  Decimal big = Decimal::FromInt64(9007199254740993);
  EXPECT_EQ(Value(t, big).String(), "9007199254740993");
}

// Sets both limits, 0 and 100, which is what selects the bounds mode; the method and conditions
// stay at their defaults.
entity::Range Bounds(const char* active, OD fixed_value = nullopt) {
  entity::Range r;
  r.MinValue = 0;
  r.MaxValue = 100;
  r.Active = active;
  r.FixedValue = fixed_value;
  return r;
}

// A "range" condition reads min and max, "greater" and "less" read value. With def set, the
// condition supplies the limit that "boundary" publishes in the valid method; invalid_type is the
// text reported on a match in the invalid method.
RangeCondition Cond(const char* mode, const char* condition, OD min, OD max, OD value, bool def = false,
                    const char* invalid_type = "") {
  return RangeCondition{mode, condition, min, max, value, def, invalid_type};
}

// Leaves MinValue and MaxValue unset, since with both present the bounds mode would take over and
// the method would be ignored.
entity::Range Method(const char* method, const char* active, std::vector<RangeCondition> conds,
                     const char* invalid_action = "", OD fixed_value = nullopt) {
  entity::Range r;
  r.Method = method;
  r.Conditions = std::move(conds);
  r.Active = active;
  r.InvalidAction = invalid_action;
  r.FixedValue = fixed_value;
  return r;
}

// The fields previous and value are the inputs, the rest is the expected result. An empty want
// means nothing is published, while keep holds the raw value only where an invalid action of
// "save" applied. The save flag is independent of want: the condition methods set it even for a
// dropped value.
struct RangeCase {
  const char* name;
  std::optional<entity::Range> rules;
  OD previous;
  OD value;
  OD want;
  OD keep;
  std::string type;
  bool save;
};

// Uses non-fatal expectations, so one wrong row reports each differing part under its name and the
// remaining rows still run.
void Check(const RangeCase& c) {
  RangeResult got = Range(c.rules, Dec(c.previous), Dec(c.value));
  EXPECT_EQ(got.value, c.want) << c.name;
  EXPECT_EQ(got.keep, c.keep) << c.name;
  EXPECT_EQ(got.invalid_type, c.type) << c.name;
  EXPECT_EQ(got.save, c.save) << c.name;
}

// Without a value nothing comes out, even if a fixed value or a previous one could stand in.
// Without rules, or with a method not spelled exactly as known, the value passes unchanged and is
// not marked for saving.
TEST(ConvertRangeTest, NoValueOrNoRules) {
  const RangeCase cases[] = {
      {"no value", Bounds("fixed", 1), 5, nullopt, nullopt, nullopt, "", false},
      {"no value, no rules", nullopt, nullopt, nullopt, nullopt, nullopt, "", false},
      {"no rules", nullopt, 5, 7.25, 7.25, nullopt, "", false},
      {"unknown method", Method("Valid", "discard", {Cond("number", "greater", {}, {}, 0)}), nullopt, 7, 7, nullopt,
       "", false},
      {"empty method", Method("", "discard", {}), nullopt, 7, 7, nullopt, "", false},
  };
  for (const auto& c : cases) Check(c);
}

// The limits are inclusive, and save is set only for a value inside them. Outside, Active decides:
// 120 becomes 100 with "boundary", the previous value with "latest", and nothing with "discard".
TEST(ConvertRangeTest, BoundsMode) {
  // By the invalid method 50 would exceed 10 and be reported as "over". With both limits set it is
  // published as valid instead, and 150 is discarded without being kept despite the "save" action.
  entity::Range ignores_conditions = Bounds("discard");
  ignores_conditions.Method = "invalid";
  ignores_conditions.Conditions = {Cond("number", "greater", {}, {}, 10, false, "over")};
  ignores_conditions.InvalidAction = "save";
  // The value 5 lies above the minimum, yet it is dropped: it fails "less than 0", which shows
  // that the condition was used and the single limit was not.
  entity::Range only_min = Method("valid", "discard", {Cond("number", "less", {}, {}, 0)});
  only_min.MinValue = 0;  // without MaxValue the bounds mode does not apply
  const RangeCase cases[] = {
      {"inside is saved", Bounds("boundary"), nullopt, 50, 50, nullopt, "", true},
      {"upper bound itself is inside", Bounds("boundary"), nullopt, 100, 100, nullopt, "", true},
      {"lower bound itself is inside", Bounds("discard"), nullopt, 0, 0, nullopt, "", true},
      {"boundary above", Bounds("boundary"), nullopt, 120, 100, nullopt, "", false},
      {"boundary below", Bounds("boundary"), nullopt, -5, 0, nullopt, "", false},
      {"latest with previous", Bounds("latest"), 50, 120, 50, nullopt, "", false},
      {"latest without previous drops", Bounds("latest"), nullopt, 120, nullopt, nullopt, "", false},
      {"discard", Bounds("discard"), 50, 120, nullopt, nullopt, "", false},
      {"fixed with value", Bounds("fixed", 7), nullopt, 120, 7, nullopt, "", false},
      {"fixed without value publishes the value", Bounds("fixed"), nullopt, 120, 120, nullopt, "", false},
      {"unknown active passes", Bounds("Boundary"), nullopt, 120, 120, nullopt, "", false},
      {"method, conditions, invalid action ignored", ignores_conditions, nullopt, 50, 50, nullopt, "", true},
      {"method, conditions, invalid action ignored outside", ignores_conditions, nullopt, 150, nullopt, nullopt, "",
       false},
      {"one bound only: condition mode", only_min, nullopt, 5, nullopt, nullopt, "", true},
  };
  for (const auto& c : cases) Check(c);
}

TEST(ConvertRangeTest, LatestThenOutOfBounds) {
  // 50 is accepted and becomes the previous value; 120 then publishes 50 again.
  std::optional<entity::Range> rules = Bounds("latest");
  RangeResult first = Range(rules, nullopt, Dec(50));
  // A fatal check, because the next call takes the first result as its previous value, which makes
  // sense only if that value was accepted.
  ASSERT_TRUE(first.save);
  RangeResult second = Range(rules, Dec(first.value), Dec(120));
  EXPECT_EQ(second.value, 50);
  // The repeated 50 is not marked for saving, since the reading behind it was outside the limits.
  EXPECT_FALSE(second.save);
}

// A value passes unchanged if it meets one of the conditions; otherwise Active picks the
// replacement. "boundary" takes the limit of the default condition on the side that was crossed.
// Delta and rate conditions need a previous value: without one they cannot match, and "boundary"
// and "latest" then publish the value itself.
TEST(ConvertRangeTest, MethodValid) {
  // The limits are relative to the previous value: from 20, a reading of 30 is a change of 10, so
  // "boundary" publishes 20 + 5 = 25, and a reading of 10 gives 15.
  auto delta_def = [](const char* active, const char* action = "") {
    return Method("valid", active, {Cond("delta", "range", -5, 5, {}, true)}, action);
  };
  // Rates are percentages of the previous value. Going from 50 to 60 is 20 percent, not below 10,
  // so the boundary is 50 plus 10 percent, 55.
  auto rate_less = Method("valid", "boundary", {Cond("rate", "less", {}, {}, 10, true)});
  auto rate_range = Method("valid", "boundary", {Cond("rate", "range", -10, 10, {}, true)});
  auto number_range = Method("valid", "boundary", {Cond("number", "range", 0, 10, {}, true)});
  // A threshold serves as its own boundary: 50 is not greater than 100, so 100 is published.
  auto number_greater = Method("valid", "boundary", {Cond("number", "greater", {}, {}, 100, true)});
  // A condition without a threshold neither matches nor offers a boundary, so the value is
  // dropped.
  auto number_greater_unset = Method("valid", "boundary", {Cond("number", "greater", {}, {}, {}, true)});
  // With two default conditions the last one supplies the boundary, so 35 becomes 30 and not 10.
  // Both still count for matching, which lets 25 through.
  auto later_default = Method("valid", "boundary",
                              {Cond("number", "range", 0, 10, {}, true), Cond("number", "range", 20, 30, {}, true)});
  // No condition is marked as default, so "boundary" has no limit to publish and 15 is dropped.
  auto no_default = Method("valid", "boundary", {Cond("number", "range", 0, 10, {})});
  auto second_matches = Method("valid", "discard", {Cond("number", "less", {}, {}, 0), Cond("number", "greater", {}, {}, 5)});
  // Both conditions would accept 3 if their words were understood, so dropping it shows that an
  // unknown mode or condition, including one differing only in case, does not match.
  auto unknown = Method("valid", "discard", {Cond("Number", "greater", {}, {}, -1000), Cond("number", "between", 0, 1e9, 0)});
  // The threshold is low enough for any ordinary rate to exceed it, so the drop with a previous
  // value of 0 proves that no rate is formed there.
  auto rate_any = Method("valid", "discard", {Cond("rate", "greater", {}, {}, -1e9)});
  // A previous value is present here, so unlike the missing-previous case the raw value is not
  // published: the unknown condition has no boundary and 30 is dropped.
  auto delta_unknown_cond = Method("valid", "boundary", {Cond("delta", "between", -5, 5, {}, true)});
  auto unknown_mode_def = Method("valid", "boundary", {Cond("ratio", "range", -5, 5, {}, true)});
  const RangeCase cases[] = {
      {"delta within", delta_def("boundary"), 20, 22, 22, nullopt, "", true},
      {"delta boundary above", delta_def("boundary"), 20, 30, 25, nullopt, "", true},
      {"delta boundary below", delta_def("boundary"), 20, 10, 15, nullopt, "", true},
      {"delta without previous publishes", delta_def("boundary"), nullopt, 30, 30, nullopt, "", true},
      {"delta boundary, save keeps raw", delta_def("boundary", "save"), 20, 30, 25, 30, "", true},
      {"fixed without value drops", delta_def("fixed"), 20, 30, nullopt, nullopt, "", true},
      {"latest publishes previous", delta_def("latest"), 20, 30, 20, nullopt, "", true},
      {"latest without previous publishes value", delta_def("latest"), nullopt, 30, 30, nullopt, "", true},
      {"discard with save", delta_def("discard", "save"), 20, 30, nullopt, 30, "", true},
      {"unknown active drops", delta_def("Fixed"), 20, 30, nullopt, nullopt, "", true},
      {"invalid action other than save", delta_def("discard", "Save"), 20, 30, nullopt, nullopt, "", true},
      {"rate less boundary", rate_less, 50, 60, 55, nullopt, "", true},
      {"rate range above", rate_range, 50, 60, 55, nullopt, "", true},
      {"rate range below", rate_range, 50, 40, 45, nullopt, "", true},
      {"rate without previous", rate_range, nullopt, 60, 60, nullopt, "", true},
      {"rate with previous 0 never matches", rate_any, 0, 60, nullopt, nullopt, "", true},
      {"rate boundary with previous 0 publishes", rate_range, 0, 60, 60, nullopt, "", true},
      {"number boundary above", number_range, nullopt, 15, 10, nullopt, "", true},
      {"number boundary below", number_range, nullopt, -1, 0, nullopt, "", true},
      {"number threshold publishes its value", number_greater, nullopt, 50, 100, nullopt, "", true},
      {"threshold without value", number_greater_unset, nullopt, 50, nullopt, nullopt, "", true},
      {"later default replaces earlier", later_default, nullopt, 35, 30, nullopt, "", true},
      {"later default also matches", later_default, nullopt, 25, 25, nullopt, "", true},
      {"no default condition", no_default, nullopt, 15, nullopt, nullopt, "", true},
      {"second condition matches", second_matches, nullopt, 6, 6, nullopt, "", true},
      {"no condition matches", second_matches, nullopt, 3, nullopt, nullopt, "", true},
      {"unknown mode and condition never match", unknown, nullopt, 3, nullopt, nullopt, "", true},
      {"unknown condition of delta default", delta_unknown_cond, 20, 30, nullopt, nullopt, "", true},
      {"unknown mode of default", unknown_mode_def, 20, 30, nullopt, nullopt, "", true},
      {"no conditions", Method("valid", "discard", {}), nullopt, 3, 3, nullopt, "", true},
      {"fixed value", Method("valid", "fixed", {Cond("number", "less", {}, {}, 0)}, "", 9), nullopt, 3, 9, nullopt,
       "", true},
  };
  for (const auto& c : cases) Check(c);
}

// Here a match marks the value as invalid, and the first matching condition gives the type. A
// value that matches nothing passes. "boundary" has no replacement in this method and drops the
// value.
TEST(ConvertRangeTest, MethodInvalid) {
  // The default action "save" makes keep hold the raw 1500 although nothing is published; rows
  // that pass an empty action expect keep to be empty.
  auto overflow = [](const char* active, const char* action = "save", OD fixed = nullopt) {
    return Method("invalid", active, {Cond("number", "greater", {}, {}, 1000, false, "overflow")}, action, fixed);
  };
  // Delta is signed: from 0 to -20 is not greater than 10, so the second condition reports "neg",
  // while 30 to 45 is a rise of 15 and reports "jump". Without a previous value the delta
  // condition is skipped, not treated as a match.
  auto two = Method("invalid", "discard",
                    {Cond("delta", "greater", {}, {}, 10, false, "jump"), Cond("number", "less", {}, {}, 0, false, "neg")});
  const RangeCase cases[] = {
      {"overflow discarded, raw kept", overflow("discard"), nullopt, 1500, nullopt, 1500, "overflow", true},
      {"valid value", overflow("discard"), nullopt, 500, 500, nullopt, "", true},
      {"fixed with value", overflow("fixed", "", 0), nullopt, 1500, 0, nullopt, "overflow", true},
      {"fixed without value drops", overflow("fixed", ""), nullopt, 1500, nullopt, nullopt, "overflow", true},
      {"latest", overflow("latest", ""), 700, 1500, 700, nullopt, "overflow", true},
      {"latest without previous publishes", overflow("latest", ""), nullopt, 1500, 1500, nullopt, "overflow", true},
      {"boundary drops", overflow("boundary", ""), nullopt, 1500, nullopt, nullopt, "overflow", true},
      {"unknown active drops", overflow("keep", ""), nullopt, 1500, nullopt, nullopt, "overflow", true},
      {"first match gives the type", two, 0, -20, nullopt, nullopt, "neg", true},
      {"skipped delta without previous", two, nullopt, 50, 50, nullopt, "", true},
      {"delta matches first", two, 30, 45, nullopt, nullopt, "jump", true},
      {"no conditions", Method("invalid", "discard", {}), nullopt, 3, 3, nullopt, "", true},
  };
  for (const auto& c : cases) Check(c);
}

// The same Active text behaves differently in the three modes.
TEST(ConvertRangeTest, ModeDifferences) {
  // The range is also the default condition, so 120 fails it and "boundary" has 100 to publish.
  auto valid = [](const char* active) {
    return Method("valid", active, {Cond("number", "range", 0, 100, {}, true)});
  };
  // The same limit stated the other way round: 120 matches and is therefore invalid, with type
  // "high".
  auto invalid = [](const char* active) {
    return Method("invalid", active, {Cond("number", "greater", {}, {}, 100, false, "high")});
  };
  // Every row feeds 120 with no previous value, so differences within a group of three come from
  // the mode alone.
  const RangeCase cases[] = {
      {"fixed/bounds: the value", Bounds("fixed"), nullopt, 120, 120, nullopt, "", false},
      {"fixed/valid: nothing", valid("fixed"), nullopt, 120, nullopt, nullopt, "", true},
      {"fixed/invalid: nothing", invalid("fixed"), nullopt, 120, nullopt, nullopt, "high", true},
      {"latest/bounds: dropped", Bounds("latest"), nullopt, 120, nullopt, nullopt, "", false},
      {"latest/valid: the value", valid("latest"), nullopt, 120, 120, nullopt, "", true},
      {"latest/invalid: the value", invalid("latest"), nullopt, 120, 120, nullopt, "high", true},
      {"boundary/bounds: clamped", Bounds("boundary"), nullopt, 120, 100, nullopt, "", false},
      {"boundary/valid: default condition", valid("boundary"), nullopt, 120, 100, nullopt, "", true},
      {"boundary/invalid: dropped", invalid("boundary"), nullopt, 120, nullopt, nullopt, "high", true},
      {"other/bounds: passes", Bounds("other"), nullopt, 120, 120, nullopt, "", false},
      {"other/valid: dropped", valid("other"), nullopt, 120, nullopt, nullopt, "", true},
      {"other/invalid: dropped", invalid("other"), nullopt, 120, nullopt, nullopt, "high", true},
  };
  for (const auto& c : cases) Check(c);
}

// Calls the two condition evaluators directly, with rules, previous value and value in that order.
// Given a value but no rules they set save, whereas Range without rules leaves it unset; merging
// the two paths would change one of them.
TEST(ConvertRangeTest, HelpersWithoutValueOrRules) {
  EXPECT_FALSE(conditions(nullopt, nullopt, nullopt).value);
  EXPECT_FALSE(conditions(nullopt, nullopt, nullopt).save);
  EXPECT_FALSE(invalidConditions(nullopt, nullopt, nullopt).save);
  RangeResult r = conditions(nullopt, nullopt, Dec(4));
  EXPECT_EQ(r.value, 4);
  EXPECT_TRUE(r.save);
  r = invalidConditions(nullopt, nullopt, Dec(4));
  EXPECT_EQ(r.value, 4);
  EXPECT_TRUE(r.save);
}

}  // namespace
}  // namespace convert
