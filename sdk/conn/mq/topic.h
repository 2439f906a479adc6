// Topic texts shared by the three publishers: joining parts, splitting a
// received topic for a handler, and matching a topic against an MQTT filter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/conn/mq/mq.h"

namespace mq {

// Parts joined with `sep`; no part is escaped, so a separator inside a part
// adds a level.
std::string JoinTopic(const Topic& parts, std::string_view sep);

// At most `n` pieces, the last holding the rest; n < 0 splits at every
// separator, n == 0 gives no pieces.
std::vector<std::string> SplitN(std::string_view s, char sep, int n);

// Whether `topic` matches the MQTT filter: "+" stands for exactly one
// level, a final "#" for any rest (also none); the whole topic must match.
bool MatchFilter(std::string_view filter, std::string_view topic);

}  // namespace mq
