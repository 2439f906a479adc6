// Tag value conversion: the scaling, rounding and multiplier of a data point
// (Value) and its range rules (Range). Pure functions of their arguments.
#pragma once

#include <optional>
#include <string>

#include "sdk/driver/entity/entity.h"
#include "sdk/utils/numberx/decimal.h"

namespace convert {

using numberx::Decimal;

// Outcome of the range rules.
struct RangeResult {
  std::optional<double> value;  // what to publish; none drops the value
  std::optional<double> keep;   // the raw value to publish under the invalid key
  std::string invalid_type;     // text for the invalid-type key ("" for none)
  bool save = false;            // whether `value` becomes the next previous value
};

// Scales by the tag's TagValue, rounds to Fixed places, multiplies by Mod.
// A tag without rules returns `raw` untouched (no decimal work).
Decimal Value(const entity::Tag& tag, const Decimal& raw);

// Applies the range rules to `value` given the previous accepted value.
RangeResult Range(const std::optional<entity::Range>& rules, const std::optional<Decimal>& previous,
                  const std::optional<Decimal>& value);

// The condition modes of Range: method "valid" (the conditions describe valid
// values; invalid_type stays empty) and method "invalid".
RangeResult conditions(const std::optional<entity::Range>& rules, const std::optional<Decimal>& previous,
                       const std::optional<Decimal>& value);
RangeResult invalidConditions(const std::optional<entity::Range>& rules, const std::optional<Decimal>& previous,
                              const std::optional<Decimal>& value);

}  // namespace convert
