/*
 * Builds and splits topic strings and tests them against MQTT filters level by level, keeping no
 * state.
 */
#include "sdk/conn/mq/topic.h"

#include "base/bytes.h"

namespace mq {

std::string JoinTopic(const Topic& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> SplitN(std::string_view s, char sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // "a/b/c" with n = 2 yields "a"; the size 1 is then not below 1, so "b/c" stays whole.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.emplace_back(s);
  return out;
}

bool MatchFilter(std::string_view filter, std::string_view topic) {
  const std::vector<std::string_view> f = base::Split(filter, '/');
  const std::vector<std::string_view> t = base::Split(topic, '/');
  size_t i = 0;
  for (; i < f.size(); ++i) {
    // Tested before the topic's length, so "a/#" also matches "a"; a "#" before the end matches
    // nothing.
    if (f[i] == "#") return i + 1 == f.size();
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return i == t.size();
}

}  // namespace mq
