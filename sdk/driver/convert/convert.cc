/*
 * Turns a raw reading into the value of a tag and decides what is published when that value breaks
 * its range rules. Value does the scaling; Range takes a value with its predecessor and settles it
 * by a plain pair of bounds, or else passes it to conditions or invalidConditions according to the
 * rule's method. Both of these use Subject to work out what a condition tests and Matches to test
 * it. Comparisons are done in Decimal, and nothing is remembered between calls, so the caller
 * supplies the previous value.
 */
#include "sdk/driver/convert/convert.h"

namespace convert {

namespace {

// Enumeration texts of the rules; compared exactly.
constexpr std::string_view kMethodValid = "valid";
constexpr std::string_view kMethodInvalid = "invalid";
constexpr std::string_view kActiveFixed = "fixed";
constexpr std::string_view kActiveLatest = "latest";
constexpr std::string_view kActiveDiscard = "discard";
constexpr std::string_view kActiveBoundary = "boundary";
constexpr std::string_view kInvalidActionSave = "save";
constexpr std::string_view kModeNumber = "number";
constexpr std::string_view kModeDelta = "delta";
constexpr std::string_view kModeRate = "rate";
constexpr std::string_view kConditionRange = "range";
constexpr std::string_view kConditionGreater = "greater";
constexpr std::string_view kConditionLess = "less";

Decimal D(double f) { return Decimal::FromFloat64(f); }

const Decimal& Hundred() {
  static const Decimal d = Decimal::FromInt64(100);
  return d;
}

// The quantity a condition tests; none when the condition is skipped.
std::optional<Decimal> Subject(const entity::RangeCondition& c, const Decimal& v,
                               const std::optional<Decimal>& previous) {
  // With a previous value of 50 and a value of 60, "number" tests 60, "delta" tests 10 and "rate"
  // tests 20, in percent.
  if (c.Mode == kModeNumber) return v;
  if (c.Mode == kModeDelta) {
    if (!previous) return std::nullopt;
    return v.Sub(*previous);
  }
  if (c.Mode == kModeRate) {
    // A previous value of 0 has no relative change; the condition is skipped.
    if (!previous || previous->IsZero()) return std::nullopt;
    return v.Sub(*previous).Div(*previous).Mul(Hundred());
  }
  return std::nullopt;
}

// A test whose bound is missing does not match.
bool Matches(const entity::RangeCondition& c, const Decimal& s) {
  if (c.Condition == kConditionRange) {
    // Both bounds of a range belong to it, whereas "greater" and "less" exclude their bound.
    return c.MinValue && c.MaxValue && D(*c.MinValue) <= s && s <= D(*c.MaxValue);
  }
  if (c.Condition == kConditionGreater) return c.Value && s > D(*c.Value);
  if (c.Condition == kConditionLess) return c.Value && s < D(*c.Value);
  return false;
}

bool IsThreshold(const entity::RangeCondition& c) {
  return c.Condition == kConditionGreater || c.Condition == kConditionLess;
}

// The value published under "boundary" for method "valid": the bound of the
// default condition that the value crossed, expressed in the value's terms.
std::optional<double> Boundary(const entity::RangeCondition* def, const Decimal& v,
                               const std::optional<Decimal>& previous, double f) {
  if (def == nullptr) return std::nullopt;
  const entity::RangeCondition& c = *def;
  // A range lacking a bound counts as no range, and as it is no threshold either, it yields
  // nothing. When conditions calls this, the default condition has already failed or been skipped.
  bool range = c.Condition == kConditionRange && c.MinValue && c.MaxValue;
  if (c.Mode == kModeNumber) {
    if (range) {
      if (v < D(*c.MinValue)) return *c.MinValue;
      if (v > D(*c.MaxValue)) return *c.MaxValue;
      return std::nullopt;
    }
    if (IsThreshold(c)) return c.Value;
    return std::nullopt;
  }
  if (c.Mode == kModeDelta) {
    // Without a previous value the condition was skipped, not failed, and there is no base to add
    // a bound to, so the value itself is published.
    if (!previous) return f;
    const Decimal& p = *previous;
    if (range) {
      // The bound limits the change, so it is added to the previous value: with 50 before, a
      // MaxValue of 5 and a value of 60, the change of 10 is cut to 5 and 55 results.
      Decimal d = v.Sub(p);
      if (d < D(*c.MinValue)) return p.Add(D(*c.MinValue)).Float64();
      if (d > D(*c.MaxValue)) return p.Add(D(*c.MaxValue)).Float64();
      return std::nullopt;
    }
    if (IsThreshold(c)) {
      if (!c.Value) return std::nullopt;
      return p.Add(D(*c.Value)).Float64();
    }
    return std::nullopt;
  }
  if (c.Mode == kModeRate) {
    if (!previous || previous->IsZero()) return f;
    const Decimal& p = *previous;
    static const Decimal one = Decimal::FromInt64(1);
    // A bound of 10 percent on a previous value of 50 gives 50 * (1 + 10 / 100) = 55.
    auto scaled = [&](double percent) { return p.Mul(one.Add(D(percent).Div(Hundred()))).Float64(); };
    if (range) {
      Decimal r = v.Sub(p).Div(p).Mul(Hundred());
      if (r < D(*c.MinValue)) return scaled(*c.MinValue);
      if (r > D(*c.MaxValue)) return scaled(*c.MaxValue);
      return std::nullopt;
    }
    if (IsThreshold(c)) {
      if (!c.Value) return std::nullopt;
      return scaled(*c.Value);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> Keep(const entity::Range& rules, double f) {
  if (rules.InvalidAction == kInvalidActionSave) return f;
  return std::nullopt;
}

}  // namespace

Decimal Value(const entity::Tag& tag, const Decimal& raw) {
  if (!tag.TagValue && !tag.Fixed && !tag.Mod) return raw;
  Decimal v = raw;
  if (tag.TagValue) {
    const entity::TagValue& tv = *tag.TagValue;
    if (tv.MinRaw && raw < D(*tv.MinRaw)) v = D(*tv.MinRaw);
    if (tv.MaxRaw && v > D(*tv.MaxRaw)) v = D(*tv.MaxRaw);
    // Equal raw bounds would divide by zero. The clamped value above survives only when this map
    // does not apply. With raw 4 to 20 mapped to 0 to 100, raw 12 gives 8 / 16 * 100 = 50 and raw
    // 22 gives 112.5.
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue && *tv.MaxRaw != *tv.MinRaw) {
      // The map starts from raw, not from the clamped value: out-of-range raw
      // values extrapolate.
      Decimal min_raw = D(*tv.MinRaw);
      Decimal min_value = D(*tv.MinValue);
      v = raw.Sub(min_raw).Div(D(*tv.MaxRaw).Sub(min_raw)).Mul(D(*tv.MaxValue).Sub(min_value)).Add(min_value);
    }
  }
  // Rounding comes before the factor, and the product is not rounded again.
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  if (tag.Mod) v = v.Mul(D(*tag.Mod));
  return v;
}

RangeResult Range(const std::optional<entity::Range>& rules, const std::optional<Decimal>& previous,
                  const std::optional<Decimal>& value) {
  if (!value) return {};
  double f = value->Float64();
  if (!rules) return {f, std::nullopt, {}, false};
  const entity::Range& r = *rules;
  // A complete pair of bounds takes precedence: Method and Conditions are then not consulted. With
  // 0 to 100 and a value of 120, "boundary" gives 100, "discard" an empty result, and an unknown
  // text lets 120 through.
  if (r.MinValue && r.MaxValue) {
    Decimal lo = D(*r.MinValue);
    Decimal hi = D(*r.MaxValue);
    if (lo <= *value && *value <= hi) return {f, std::nullopt, {}, true};
    if (r.Active == kActiveFixed) return {r.FixedValue ? *r.FixedValue : f, std::nullopt, {}, false};
    if (r.Active == kActiveLatest) {
      // Without a previous value the result is empty here, while conditions and invalidConditions
      // fall back to the value itself.
      if (previous) return {previous->Float64(), std::nullopt, {}, false};
      return {};
    }
    if (r.Active == kActiveDiscard) return {};
    if (r.Active == kActiveBoundary) {
      if (*value < lo) return {*r.MinValue, std::nullopt, {}, false};
      if (*value > hi) return {*r.MaxValue, std::nullopt, {}, false};
    }
    return {f, std::nullopt, {}, false};
  }
  if (r.Method == kMethodValid) return conditions(rules, previous, value);
  if (r.Method == kMethodInvalid) return invalidConditions(rules, previous, value);
  return {f, std::nullopt, {}, false};
}

RangeResult conditions(const std::optional<entity::Range>& rules, const std::optional<Decimal>& previous,
                       const std::optional<Decimal>& value) {
  if (!value) return {};
  double f = value->Float64();
  if (!rules || rules->Conditions.empty()) return {f, std::nullopt, {}, true};
  const entity::RangeCondition* def = nullptr;
  for (const entity::RangeCondition& c : rules->Conditions) {
    // Noted before the test, because Boundary needs it once all conditions have failed. If several
    // are marked as default, the last one counts.
    if (c.DefaultCondition) def = &c;
    std::optional<Decimal> s = Subject(c, *value, previous);
    // One matching condition is enough. A skipped one does not match, so a first value under
    // nothing but "delta" conditions is handled as out of range.
    if (s && Matches(c, *s)) return {f, std::nullopt, {}, true};
  }
  const entity::Range& r = *rules;
  std::optional<double> keep = Keep(r, f);
  // A missing FixedValue publishes nothing here, whereas Range falls back to the value in that
  // case.
  if (r.Active == kActiveFixed) return {r.FixedValue, keep, {}, true};
  if (r.Active == kActiveLatest) return {previous ? previous->Float64() : f, keep, {}, true};
  if (r.Active == kActiveBoundary) return {Boundary(def, *value, previous, f), keep, {}, true};
  return {std::nullopt, keep, {}, true};  // "discard" and unknown texts
}

RangeResult invalidConditions(const std::optional<entity::Range>& rules, const std::optional<Decimal>& previous,
                              const std::optional<Decimal>& value) {
  if (!value) return {};
  double f = value->Float64();
  if (!rules || rules->Conditions.empty()) return {f, std::nullopt, {}, true};
  const entity::RangeCondition* hit = nullptr;
  for (const entity::RangeCondition& c : rules->Conditions) {
    std::optional<Decimal> s = Subject(c, *value, previous);
    if (s && Matches(c, *s)) {
      // The first match ends the search, so the order of the conditions decides whose InvalidType
      // is reported. A skipped condition is no hit and lets the value pass.
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) return {f, std::nullopt, {}, true};
  const entity::Range& r = *rules;
  std::optional<double> keep = Keep(r, f);
  if (r.Active == kActiveFixed) return {r.FixedValue, keep, hit->InvalidType, true};
  if (r.Active == kActiveLatest) return {previous ? previous->Float64() : f, keep, hit->InvalidType, true};
  return {std::nullopt, keep, hit->InvalidType, true};  // "discard", "boundary" and unknown texts
}

}  // namespace convert
