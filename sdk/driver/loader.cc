// The configuration loader: command line, configuration file, environment
// overrides and built-in defaults, decoded into a driver::Config.
#include "sdk/driver/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "base/bytes.h"

namespace driver {

// ------------------------------------------------------------------ loader

namespace {

// One setting as found: either a node of the YAML file or a text (option,
// environment variable, built-in default).
struct Leaf {
  // Tells which of the two members below holds the value: `node` when true, `text` when false. A
  // text goes straight to the parser of the wanted type, while a node is checked for its shape
  // first and, except for strings and lists, put through Resolve.
  bool from_yaml = false;
  YAML::Node node;
  std::string text;
};

// The built-in defaults, as texts (lists comma-separated).
const std::vector<std::pair<std::string, std::string>>& Defaults() {
  // These texts take the same path as an environment variable, so each must be valid for the type
  // Decode reads it into. An entry has a second effect: its key counts as known, which lets the
  // environment override the setting even when the file does not mention it.
  static const std::vector<std::pair<std::string, std::string>> d = {
      {"driverGrpc.host", "driver-gateway"},
      {"driverGrpc.port", "9224"},
      {"driverGrpc.health.requestTime", "10s"},
      {"driverGrpc.health.retry", "3"},
      {"driverGrpc.waitTime", "5s"},
      {"driverGrpc.timeout", "600s"},
      {"driverGrpc.limit", "100"},
      {"pprof.enable", "false"},
      {"log.level", "4"},
      {"log.format", "json"},
      {"log.output", "stdout"},
      {"mq.type", "mqtt"},
      {"mq.timeout", "60s"},
      {"mq.mqtt.host", "mqtt"},
      {"mq.mqtt.port", "1883"},
      {"mq.mqtt.username", "admin"},
      {"mq.mqtt.password", "tamrix"},
      {"mq.mqtt.keepAlive", "60"},
      {"mq.mqtt.connectTimeout", "20"},
      {"mq.mqtt.protocolVersion", "4"},
      {"mq.mqtt.qos", "0"},
      {"mq.rabbit.host", "rabbitmq"},
      {"mq.rabbit.port", "5672"},
      {"mq.rabbit.username", "admin"},
      {"mq.rabbit.password", "tamrix"},
      {"mq.kafka.brokers", "kafka:9092"},
      {"mq.rabbit.confirm", "false"},
      {"server.writeStallTimeout", "60s"},
      {"server.frameTimeout", "30s"},
      {"server.idleTimeout", "0s"},
      {"server.keepAliveIdle", "60s"},
      {"server.keepAliveInterval", "10s"},
      {"server.keepAliveCount", "4"},
      {"server.maxConnections", "0"},
      {"output.retry", "false"},
      {"output.drainTimeout", "10s"},
      {"output.ack", "immediate"},
      {"output.journal.maxBytes", "1073741824"},
      {"metrics.port", "0"},
      {"metrics.host", "127.0.0.1"},
      {"server.proxyProtocol", "false"},
      {"server.presenceGrace", "3m"},
      {"server.clockSkewWarning", "5m"},
      {"server.timeSync", "0s"},
      {"server.dedupWindow", "10m"},
      {"server.answerDataUnit", "true"},
      {"server.unknownUnits", "deny"},
      {"capture.maxBytes", "1073741824"},
      {"ha.enable", "false"},
      {"ha.lease", "5s"},
      {"ha.etcd.tls.enable", "false"},
  };
  return d;
}

std::string Lower(std::string_view s) { return base::ToLower(s); }

// Holds the sources of a setting and picks one of them per key. The order is command line,
// environment, file, built-in default, option default. The first source that has the key wins
// whole and nothing is merged, so a broker list in the file replaces the default list. LoadConfig
// fills the members before a Decoder reads them.
class Settings {
 public:
  // The keys of the three maps must be stored in lower case, because Find lowers the key it is
  // given and compares exactly.
  std::map<std::string, std::string> defaults;       // lower-case key -> text
  std::map<std::string, std::string> options_set;    // options given on the command line
  // Kept apart from the options given, so that an option's default ranks below the environment and
  // the file.
  std::map<std::string, std::string> option_default;  // the options' own defaults
  YAML::Node file;

  // Walks the file by the dotted key, matching names without regard to case.
  std::optional<YAML::Node> FromFile(const std::string& key) const {
    // Without a map at the root there is nothing to walk, as is the case before a file has been
    // read.
    if (!file || !file.IsMap()) return std::nullopt;
    YAML::Node cur = file;
    size_t pos = 0;
    // One round per part of the key. For "mq.mqtt.port" (12 characters) pos goes 0, 3, 8 and then
    // 13, which ends the loop; the last part finds no dot and runs to the end of the key.
    while (pos <= key.size()) {
      size_t dot = key.find('.', pos);
      if (dot == std::string::npos) dot = key.size();
      std::string_view part(key.data() + pos, dot - pos);
      // A key that goes deeper than the file does, such as mq.mqtt.port where mq is a plain text,
      // counts as absent and not as an error.
      if (!cur.IsMap()) return std::nullopt;
      YAML::Node next;
      bool found = false;
      for (auto it = cur.begin(); it != cur.end(); ++it) {
        if (it->first.IsScalar() && base::EqualFold(it->first.Scalar(), part)) {
          next.reset(it->second);  // the last of keys equal but for case wins
          found = true;
        }
      }
      if (!found) return std::nullopt;
      cur.reset(next);  // rebinds; plain assignment would overwrite the tree
      pos = dot + 1;
    }
    // A key written without a value is treated as missing, so Find goes on to the defaults.
    if (cur.IsNull()) return std::nullopt;
    return cur;
  }

  // Keys the environment may override: those with a built-in default, those
  // in the file and those bound to an option.
  bool Known(const std::string& lkey) const {
    // A key outside these three sources is not looked up in the environment at all:
    // mq.rabbit.queue has no default, so MQ.RABBIT.QUEUE has an effect only once the file sets
    // that key.
    return defaults.count(lkey) || option_default.count(lkey) || FromFile(lkey).has_value();
  }

  // Returns the winning source of a key, or nothing when no source has it; the decoders then leave
  // their field alone. `env_always` skips the Known test, which ServerPort needs because
  // server.port has no built-in default.
  std::optional<Leaf> Find(const std::string& key, bool env_always = false) const {
    const std::string lkey = Lower(key);
    if (auto it = options_set.find(lkey); it != options_set.end()) return Leaf{false, {}, it->second};
    if (env_always || Known(lkey)) {
      // The variable is the whole key in upper case with its dots kept: driverGrpc.host is read
      // from DRIVERGRPC.HOST.
      const char* env = std::getenv(base::ToUpper(key).c_str());
      // A variable set to the empty string counts as unset, so the environment cannot blank a
      // value that the file gives.
      if (env != nullptr && *env != '\0') return Leaf{false, {}, env};
    }
    if (auto n = FromFile(lkey)) return Leaf{true, *n, {}};
    if (auto it = defaults.find(lkey); it != defaults.end()) return Leaf{false, {}, it->second};
    if (auto it = option_default.find(lkey); it != option_default.end()) return Leaf{false, {}, it->second};
    return std::nullopt;
  }
};

// A YAML scalar resolved the way a YAML 1.2 reader does for untagged values.
struct Scalar {
  // The kind says which of b, i and f holds the value; for Null and Str none of them does. The
  // text in s is filled for each kind, and messages quote it as it was written.
  enum Kind { Null, Bool, Int, Float, Str } kind = Str;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
};

bool ParseGoInt(std::string_view t, int64_t& out, bool& range_error);

// Tries null, bool, integer and float in that order, and what fits none of them stays text. So
// 1883 is an Int, 1.5 a Float and 10s a Str, since the number parser stops at the "s". Words such
// as "yes" and "on" are text too.
Scalar Resolve(const YAML::Node& n) {
  Scalar sc;
  sc.s = n.Scalar();
  const std::string& tag = n.Tag();
  // A quoted value skips the typing below, but the decoders still parse its text. For an integer
  // setting "4" in quotes therefore loads as 4, while "1.5" in quotes is refused although a plain
  // 1.5 is cut to 1.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return sc;  // quoted or explicitly text
  const std::string& t = sc.s;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    sc.kind = Scalar::Null;
    return sc;
  }
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    sc.kind = Scalar::Bool;
    sc.b = t[0] == 't' || t[0] == 'T';
    return sc;
  }
  bool range = false;
  // An integer beyond 64 bits is not taken here but falls through to the float test:
  // 99999999999999999999 becomes 1e20, and IntegerValue then reports the overflow.
  if (ParseGoInt(t, sc.i, range) && !range) {
    sc.kind = Scalar::Int;
    return sc;
  }
  {
    const char* b = t.c_str();
    char* e = nullptr;
    errno = 0;
    double f = std::strtod(b, &e);
    // strtod accepts more than a YAML number, such as the word "nan" or hexadecimal floats. The
    // test of the first character and the search for x and p keep those two out. The whole text
    // must have been consumed as well.
    bool numeric_start = (t[0] >= '0' && t[0] <= '9') || t[0] == '-' || t[0] == '+' || t[0] == '.';
    if (e != b && *e == '\0' && numeric_start && t.find_first_of("xXpP") == std::string::npos) {
      sc.kind = Scalar::Float;
      sc.f = f;
      return sc;
    }
  }
  // strtod does not know the YAML spellings with a leading dot, so they are matched by hand.
  if (t == ".inf" || t == ".Inf" || t == ".INF" || t == "+.inf") {
    sc.kind = Scalar::Float;
    sc.f = HUGE_VAL;
  } else if (t == "-.inf" || t == "-.Inf" || t == "-.INF") {
    sc.kind = Scalar::Float;
    sc.f = -HUGE_VAL;
  } else if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    sc.kind = Scalar::Float;
    sc.f = std::nan("");
  }
  return sc;
}

// Integer text with an optional sign and base prefix (0x, 0o, 0b, leading 0
// for octal) and "_" between digits, as the lenient decoder accepts it.
bool ParseGoInt(std::string_view t, int64_t& out, bool& range_error) {
  range_error = false;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    // The sign is taken off before the prefix is looked at, so -0x10 reads as -16.
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  int base = 10;
  // A lone "0" stays decimal; a base is chosen only when something follows the zero. Setting bit
  // 0x20 folds the letter to lower case, so 0X1F and 0x1F both give 31. With a plain leading zero
  // the rest is octal: 010 gives 8, and 08 is no integer.
  if (t.size() > 1 && t[0] == '0') {
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') {
      base = 16;
      t.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      t.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      t.remove_prefix(2);
    } else {
      base = 8;
      t.remove_prefix(1);
    }
  }
  std::string digits;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      // 1_000 reads as 1000, while 10_ and 1__0 are refused.
      if (i == 0 || i + 1 == t.size() || t[i + 1] == '_') return false;
      continue;
    }
    digits += t[i];
  }
  if (digits.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Stopping early means a character that is no digit of this base, as in 12a. A value that is too
  // large is let through to the range test below.
  if (p != digits.data() + digits.size()) {
    if (ec != std::errc::result_out_of_range) return false;
  }
  // The negative side reaches one further: -9223372036854775808 is valid, 9223372036854775808 is
  // not.
  const uint64_t lim = neg ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                           : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || v > lim) {
    range_error = true;
    return true;
  }
  // Negated while still unsigned, because the magnitude 2^63 has no positive int64_t to negate.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Names a node's shape in error messages, using Go's type names. The decoders call it for nodes
// that are not scalars.
const char* NodeKindName(const YAML::Node& n) {
  if (n.IsSequence()) return "[]interface {}";
  if (n.IsMap()) return "map[string]interface {}";
  return "string";
}

// Decodes settings into typed fields; the first failure is kept.
class Decoder {
 public:
  // Keeps a reference, so the Settings must outlive the decoder.
  explicit Decoder(const Settings& s) : s_(s) {}
  base::Error error() const { return err_; }

  // Like the other decoders here, leaves `out` untouched when no source has the key, so the value
  // the field was initialized with remains in force.
  void String(const std::string& key, std::string& out) {
    auto leaf = s_.Find(key);
    if (!leaf) return;
    if (!leaf->from_yaml) {
      out = leaf->text;
      return;
    }
    if (!leaf->node.IsScalar()) {
      Fail("'" + key + "' expected type 'string', got unconvertible type '" + NodeKindName(leaf->node) + "'");
      return;
    }
    // Taken as written, without Resolve: an unquoted 010 stays "010" and true stays "true".
    out = leaf->node.Scalar();
  }

  template <class T>
  void Integer(const std::string& key, T& out) {
    // Works in two steps: IntegerValue yields a 64-bit number from whichever source won, then the
    // number is checked against the range of the field's own type. For a uint16_t field 70000
    // passes the first step and fails the second.
    int64_t v = 0;
    if (!IntegerValue(key, v, std::is_unsigned_v<T>)) return;
    const char* type = TypeName<T>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast; otherwise -1 would turn into the largest unsigned
      // value.
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
        Fail("cannot parse '" + key + "', " + std::to_string(v) + " overflows " + type);
        return;
      }
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        Fail("cannot parse '" + key + "', " + std::to_string(v) + " overflows " + type);
        return;
      }
    }
    out = static_cast<T>(v);
  }

  template <class T>
  void OptionalInteger(const std::string& key, std::optional<T>& out) {
    // Looked up first, so that an absent setting stays unset and can be told from one written as
    // 0.
    if (!s_.Find(key)) return;
    T v{};
    base::Error before = err_;
    Integer(key, v);
    // Tells a failure of this very setting from one recorded earlier. On a failure here the field
    // stays unset.
    if (err_ && !before) return;
    out = v;
  }

  void Bool(const std::string& key, bool& out) {
    auto leaf = s_.Find(key);
    if (!leaf) return;
    std::string text;
    if (leaf->from_yaml) {
      if (!leaf->node.IsScalar()) {
        Fail("'" + key + "' expected type 'bool', got unconvertible type '" + NodeKindName(leaf->node) + "'");
        return;
      }
      // Numbers count as well: a plain 0 or 0.0 is false, and other numbers are true. A quoted
      // value arrives as Str and is parsed as text below.
      Scalar sc = Resolve(leaf->node);
      switch (sc.kind) {
        case Scalar::Null: return;
        case Scalar::Bool: out = sc.b; return;
        case Scalar::Int: out = sc.i != 0; return;
        case Scalar::Float: out = sc.f != 0; return;
        case Scalar::Str: text = sc.s; break;
      }
    } else {
      text = leaf->text;
    }
    // Reached by an empty text in quotes, which switches the setting off instead of failing.
    if (text.empty()) {
      out = false;
      return;
    }
    // The accepted spellings are exact, case included. "yes", "on" and "tRUE" match neither list
    // and end in the error below.
    static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* t : kTrue) {
      if (text == t) {
        out = true;
        return;
      }
    }
    for (const char* f : kFalse) {
      if (text == f) {
        out = false;
        return;
      }
    }
    Fail("cannot parse '" + key + "' as bool: strconv.ParseBool: parsing \"" + text + "\": invalid syntax");
  }

  void OptionalBool(const std::string& key, std::optional<bool>& out) {
    if (!s_.Find(key)) return;
    bool v = false;
    base::Error before = err_;
    Bool(key, v);
    if (err_ && !before) return;
    out = v;
  }

  // Reads a text such as 10s with ParseDuration and takes a bare YAML number as nanoseconds. Each
  // value stored is also recorded in durations_, from which CheckDurations later finds numbers
  // that lack their unit.
  void Duration(const std::string& key, std::chrono::nanoseconds& out) {
    auto leaf = s_.Find(key);
    if (!leaf) return;
    std::string text;
    if (leaf->from_yaml) {
      if (!leaf->node.IsScalar()) {
        Fail("'" + key + "' expected type 'time.Duration', got unconvertible type '" + NodeKindName(leaf->node) + "'");
        return;
      }
      Scalar sc = Resolve(leaf->node);
      switch (sc.kind) {
        case Scalar::Null: return;
        // A plain number counts nanoseconds.
        case Scalar::Int:
          out = std::chrono::nanoseconds(sc.i);
          // The suggestion is made from the parsed number, not from the text, so 0x10 is offered
          // as "16s". For waitTime: 5 the record holds 5 ns and "5s".
          durations_.push_back({key, sc.s, std::to_string(sc.i) + "s", out});
          return;
        case Scalar::Float:
          // The fraction is cut off: 1.5 becomes 1 ns.
          out = std::chrono::nanoseconds(static_cast<int64_t>(sc.f));
          durations_.push_back({key, sc.s, sc.s + "s", out});
          return;
        case Scalar::Bool:
          out = std::chrono::nanoseconds(sc.b ? 1 : 0);
          durations_.push_back({key, sc.s, "", out});
          return;
        case Scalar::Str: text = sc.s; break;
      }
    } else {
      text = leaf->text;
    }
    std::chrono::nanoseconds d{0};
    if (base::Error e = ParseDuration(text, d)) {
      Fail("error decoding '" + key + "': " + e.Message());
      return;
    }
    out = d;
    // Recorded only after a successful parse, and without a suggestion in seconds, since the text
    // was parsed as a duration with its own notation.
    durations_.push_back({key, text, "", out});
  }

  // A duration as it was read: the text found and what it came to. `asSeconds`
  // is the same number with the unit "s" for a bare number, empty otherwise.
  struct DurationRead {
    std::string key;
    std::string text;
    std::string asSeconds;
    std::chrono::nanoseconds value;
  };
  const std::vector<DurationRead>& durations() const { return durations_; }

  // Accepts a YAML sequence or one comma-separated text, the form that options, environment and
  // defaults have to use. Whichever source wins replaces the whole list.
  void StringList(const std::string& key, std::vector<std::string>& out) {
    auto leaf = s_.Find(key);
    if (!leaf) return;
    std::string text;
    if (leaf->from_yaml) {
      if (leaf->node.IsSequence()) {
        // Collected aside, so that a bad item leaves `out` as it was. The number of items taken so
        // far is also the index of the item at hand, which the message uses.
        std::vector<std::string> items;
        for (const auto& item : leaf->node) {
          if (!item.IsScalar()) {
            Fail("'" + key + "[" + std::to_string(items.size()) + "]' expected type 'string', got unconvertible type '" +
                 NodeKindName(item) + "'");
            return;
          }
          items.push_back(item.Scalar());
        }
        out = std::move(items);
        return;
      }
      if (!leaf->node.IsScalar()) {
        Fail("'" + key + "' expected type '[]string', got unconvertible type '" + NodeKindName(leaf->node) + "'");
        return;
      }
      text = leaf->node.Scalar();
    } else {
      text = leaf->text;
    }
    // One text stands for a comma-separated list.
    std::vector<std::string> items;
    // An empty text means an empty list, not a list with one empty entry.
    if (!text.empty()) {
      for (auto part : base::Split(text, ',')) items.emplace_back(part);
    }
    out = std::move(items);
  }

 private:
  template <class T>
  static const char* TypeName() {
    if constexpr (std::is_same_v<T, int32_t>) return "int32";
    if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
    if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
    if constexpr (std::is_same_v<T, int64_t>) return "int64";
    return "int";
  }

  // False means that there is nothing to store: the key is absent or null, or the value was
  // refused and Fail has recorded why. The range of the target type is left to Integer;
  // `is_unsigned` changes only the wording of the messages here.
  bool IntegerValue(const std::string& key, int64_t& v, bool is_unsigned) {
    auto leaf = s_.Find(key);
    if (!leaf) return false;
    std::string text;
    const char* want = is_unsigned ? "uint" : "int";
    if (leaf->from_yaml) {
      if (!leaf->node.IsScalar()) {
        Fail("'" + key + "' expected type '" + want + "', got unconvertible type '" + NodeKindName(leaf->node) + "'");
        return false;
      }
      Scalar sc = Resolve(leaf->node);
      switch (sc.kind) {
        case Scalar::Null: return false;
        case Scalar::Bool: v = sc.b ? 1 : 0; return true;
        case Scalar::Int: v = sc.i; return true;
        case Scalar::Float:
          // The limits lie just inside the int64_t range (about 9.223e18), so the cast below is
          // always defined; infinities and NaN are refused too. Below the limits the fraction is
          // dropped: 1e3 gives 1000 and 2.9 gives 2.
          if (!std::isfinite(sc.f) || sc.f >= 9.2e18 || sc.f <= -9.2e18) {
            Fail("cannot parse '" + key + "', " + sc.s + " overflows " + want);
            return false;
          }
          v = static_cast<int64_t>(sc.f);
          return true;
        case Scalar::Str: text = sc.s; break;
      }
    } else {
      text = leaf->text;
    }
    // An empty text, for instance one in quotes in the file, counts as 0.
    if (text.empty()) {
      v = 0;
      return true;
    }
    bool range = false;
    // Both results matter: ParseGoInt returns true for a number that is too large, and only
    // `range` tells that v was not set.
    if (!ParseGoInt(text, v, range) || range) {
      const char* fn = is_unsigned ? "strconv.ParseUint" : "strconv.ParseInt";
      Fail("cannot parse '" + key + "' as " + want + ": " + fn + ": parsing \"" + text + "\": " +
           (range ? "value out of range" : "invalid syntax"));
      return false;
    }
    return true;
  }

  void Fail(std::string msg) {
    // Decoding carries on after a failure, so the message that survives belongs to the first bad
    // setting in the order of Decode.
    if (!err_) err_ = base::Error::New(std::move(msg));
  }

  const Settings& s_;
  base::Error err_;
  std::vector<DurationRead> durations_;
};

// No timeout or interval here works below a millisecond: one that came out
// that short is a number written without its unit (which counts
// nanoseconds), and would make every publish or request time out at once.
// Zero is left alone: where a setting gives it a meaning (idleTimeout: off)
// it is written on purpose.
base::Error CheckDurations(const std::vector<Decoder::DurationRead>& read) {
  for (const Decoder::DurationRead& d : read) {
    // Exactly 1 ms passes, and so do zero and negative values.
    if (d.value <= std::chrono::nanoseconds::zero() || d.value >= std::chrono::milliseconds(1)) continue;
    std::chrono::nanoseconds meant{0};
    // ParseDuration returns an error, so the negation means success: the text is offered only if
    // it would be accepted itself. A plain 5 leads to the advice "write 5s", while 500us has no
    // suggestion and gets the general one.
    const bool bare = !d.asSeconds.empty() && !ParseDuration(d.asSeconds, meant);
    return base::Error::New(d.key + ": " + d.text + " is " + FormatDuration(d.value) + "; " +
                            (bare ? "write " + d.asSeconds : std::string("write it in ms or longer (e.g. 1s)")));
  }
  return nullptr;
}

// Expands $NAME and ${NAME} from the environment (unset names give "").
std::string ExpandEnv(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "$" at the very end names nothing and is copied.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (s[j] == '{') {
      size_t close = s.find('}', j);
      // Without a closing brace the rest is copied unchanged, the "${" included.
      if (close == std::string_view::npos) {
        out += s.substr(i);
        break;
      }
      name = std::string(s.substr(j + 1, close - j - 1));
      i = close;
    } else {
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      // No name follows, as in "a$-b": the "$" is kept, and the next round copies the character
      // after it.
      if (j == i + 1) {
        out += '$';
        continue;
      }
      name = std::string(s.substr(i + 1, j - i - 1));
      // Set to the last character of the name, because the loop adds one. In "$HOME/etc" j stops
      // at 5, i becomes 4 and the next round starts at the slash.
      i = j - 1;
    }
    if (const char* v = std::getenv(name.c_str())) out += v;
  }
  return out;
}

// Variables are expanded first, because one may turn a relative text into an absolute path.
// Started in /opt/app, "./etc/" becomes /opt/app/etc. The path is normalized as text only, without
// resolving links, and need not exist.
std::string AbsPath(const std::string& dir) {
  std::string expanded = ExpandEnv(dir);
  std::filesystem::path p(expanded);
  std::error_code ec;
  if (p.is_relative()) p = std::filesystem::current_path(ec) / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool IsRegularOrLink(const std::string& path) {
  struct stat st;
  // stat follows links, so a link counts by its target: one to a directory or to nothing is
  // refused. Whatever else is not a directory is accepted.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The configuration file: config.<ext> in the first extension that exists,
// then "config" itself.
base::Error FindConfigFile(const std::string& dir, std::string& path) {
  static const char* kExts[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop",
                                "hcl", "tfvars", "dotenv", "env", "ini"};
  // The order of the list decides when several files exist: config.json hides config.yaml. `path`
  // is set only when a file is found.
  for (const char* ext : kExts) {
    std::string candidate = dir + "/config." + ext;
    if (IsRegularOrLink(candidate)) {
      path = candidate;
      return nullptr;
    }
  }
  if (IsRegularOrLink(dir + "/config")) {
    path = dir + "/config";
    return nullptr;
  }
  return base::Error::New("Config File \"config\" Not Found in \"[" + dir + "]\"");
}

base::Error ReadYaml(const std::string& path, YAML::Node& out) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    if (root.IsNull()) {
      // An empty file is valid and acts as an empty map, so the other sources supply the settings.
      out.reset(YAML::Node(YAML::NodeType::Map));
      return nullptr;
    }
    // Settings are looked up by name, so a list or a lone text at the root cannot serve.
    if (!root.IsMap()) {
      return base::Error::New("While parsing config: yaml: unmarshal errors: cannot unmarshal " +
                              std::string(root.IsSequence() ? "!!seq" : "!!str") + " into map[string]interface {}");
    }
    out.reset(root);
    return nullptr;
  } catch (const YAML::BadFile&) {
    return base::Error::New("open " + path + ": " + std::strerror(errno));
  } catch (const YAML::Exception& e) {
    return base::Error::New(std::string("While parsing config: yaml: ") + e.what());
  }
}

// Shared by the three brokers; `prefix` must end with a dot, as in "mq.mqtt.tls.". None of these
// keys has a built-in default, so the environment can override one only if the file sets it.
void DecodeTLS(Decoder& d, const std::string& prefix, mq::TLSConfig& t) {
  d.Bool(prefix + "enable", t.Enable);
  d.String(prefix + "caFile", t.CAFile);
  d.String(prefix + "certFile", t.CertFile);
  d.String(prefix + "keyFile", t.KeyFile);
  d.String(prefix + "serverName", t.ServerName);
  d.Bool(prefix + "insecureSkipVerify", t.InsecureSkipVerify);
}

// Ties each key to its field, one call per setting. The spelling used here appears in error
// messages and, in upper case, names the environment variable, while look-ups ignore case. A new
// setting needs its call here, plus an entry in Defaults if it should have a fallback or be open
// to the environment without the file.
void Decode(Decoder& d, Config& c) {
  d.String("serviceId", c.ServiceID);
  d.String("groupId", c.GroupID);
  d.String("project", c.Project);
  d.String("driver.id", c.Driver.ID);
  d.String("driver.name", c.Driver.Name);

  auto& g = c.DriverGrpc;
  d.String("driverGrpc.host", g.Host);
  d.Integer("driverGrpc.port", g.Port);
  d.Duration("driverGrpc.health.requestTime", g.Health.RequestTime);
  d.Integer("driverGrpc.health.retry", g.Health.Retry);
  d.Duration("driverGrpc.waitTime", g.WaitTime);
  d.Duration("driverGrpc.timeout", g.Timeout);
  d.Integer("driverGrpc.limit", g.Limit);
  d.Bool("driverGrpc.tls.enable", g.TLS.Enable);
  d.String("driverGrpc.tls.caFile", g.TLS.CAFile);
  d.String("driverGrpc.tls.certFile", g.TLS.CertFile);
  d.String("driverGrpc.tls.keyFile", g.TLS.KeyFile);
  d.String("driverGrpc.tls.serverName", g.TLS.ServerName);

  auto& l = c.Log;
  d.Integer("log.level", l.Level);
  d.String("log.format", l.Format);
  d.String("log.output", l.Output);
  d.String("log.outputFile", l.OutputFile);
  d.Integer("log.maxAge", l.MaxAge);
  d.Integer("log.rotationTime", l.RotationTime);
  d.Integer("log.rotationSize", l.RotationSize);
  d.Integer("log.rotationCount", l.RotationCount);
  d.String("log.syslog.serviceName", l.Syslog.ServiceName);
  d.String("log.syslog.projectId", l.Syslog.ProjectId);

  auto& m = c.MQ;
  d.String("mq.type", m.Type);
  d.Duration("mq.timeout", m.Timeout);
  d.String("mq.mqtt.host", m.MQTT.Host);
  d.Integer("mq.mqtt.port", m.MQTT.Port);
  d.String("mq.mqtt.username", m.MQTT.Username);
  d.String("mq.mqtt.password", m.MQTT.Password);
  d.Integer("mq.mqtt.keepAlive", m.MQTT.KeepAlive);
  d.Integer("mq.mqtt.connectTimeout", m.MQTT.ConnectTimeout);
  d.Integer("mq.mqtt.protocolVersion", m.MQTT.ProtocolVersion);
  d.Integer("mq.mqtt.qos", m.MQTT.Qos);
  DecodeTLS(d, "mq.mqtt.tls.", m.MQTT.TLS);
  d.String("mq.rabbit.host", m.Rabbit.Host);
  d.Integer("mq.rabbit.port", m.Rabbit.Port);
  d.String("mq.rabbit.username", m.Rabbit.Username);
  d.String("mq.rabbit.password", m.Rabbit.Password);
  d.String("mq.rabbit.vHost", m.Rabbit.VHost);
  d.String("mq.rabbit.exchange", m.Rabbit.Exchange);
  d.String("mq.rabbit.queue", m.Rabbit.Queue);
  d.Bool("mq.rabbit.confirm", m.Rabbit.Confirm);
  DecodeTLS(d, "mq.rabbit.tls.", m.Rabbit.TLS);
  d.StringList("mq.kafka.brokers", m.Kafka.Brokers);
  d.String("mq.kafka.version", m.Kafka.Version);
  d.String("mq.kafka.groupId", m.Kafka.GroupID);
  d.String("mq.kafka.clientId", m.Kafka.ClientID);
  d.Integer("mq.kafka.maxOpenRequests", m.Kafka.MaxOpenRequests);
  d.String("mq.kafka.balancer", m.Kafka.Balancer);
  // Optional, like autoCommit below: partition 0 is a real choice and must differ from no choice.
  d.OptionalInteger("mq.kafka.partition", m.Kafka.Partition);
  d.OptionalBool("mq.kafka.autoCommit", m.Kafka.AutoCommit);
  d.String("mq.kafka.requiredAcks", m.Kafka.RequiredAcks);
  DecodeTLS(d, "mq.kafka.tls.", m.Kafka.TLS);
  d.String("mq.kafka.sasl.mechanism", m.Kafka.SASL.Mechanism);
  d.String("mq.kafka.sasl.username", m.Kafka.SASL.Username);
  d.String("mq.kafka.sasl.password", m.Kafka.SASL.Password);

  d.Bool("pprof.enable", c.Pprof.Enable);
  d.String("pprof.host", c.Pprof.Host);
  // Read as a string, unlike the other ports, so no range is checked here.
  d.String("pprof.port", c.Pprof.Port);

  auto& sv = c.Server;
  d.Duration("server.writeStallTimeout", sv.WriteStallTimeout);
  d.Duration("server.frameTimeout", sv.FrameTimeout);
  // Its default of 0s passes CheckDurations, which leaves zero alone.
  d.Duration("server.idleTimeout", sv.IdleTimeout);
  d.Duration("server.keepAliveIdle", sv.KeepAliveIdle);
  d.Duration("server.keepAliveInterval", sv.KeepAliveInterval);
  d.Integer("server.keepAliveCount", sv.KeepAliveCount);
  d.Integer("server.maxConnections", sv.MaxConnections);
  d.StringList("server.allow", sv.Allow);
  d.Bool("server.proxyProtocol", sv.ProxyProtocol);
  d.StringList("server.trustedProxies", sv.TrustedProxies);
  d.Duration("server.presenceGrace", sv.PresenceGrace);
  d.Duration("server.clockSkewWarning", sv.ClockSkewWarning);
  d.Duration("server.timeSync", sv.TimeSync);
  d.Duration("server.dedupWindow", sv.DedupWindow);
  d.Bool("server.answerDataUnit", sv.AnswerDataUnit);
  d.String("server.unknownUnits", sv.UnknownUnits);
  d.String("capture.dir", c.Capture.Dir);
  d.Integer("capture.maxBytes", c.Capture.MaxBytes);

  d.Bool("output.retry", c.Output.Retry);
  d.Duration("output.drainTimeout", c.Output.DrainTimeout);
  d.String("output.ack", c.Output.Ack);
  d.String("output.journal.dir", c.Output.Journal.Dir);
  d.Integer("output.journal.maxBytes", c.Output.Journal.MaxBytes);

  d.Integer("metrics.port", c.Metrics.Port);
  d.String("metrics.host", c.Metrics.Host);

  auto& h = c.HA;
  d.Bool("ha.enable", h.Enable);
  d.StringList("ha.etcd.endpoints", h.Etcd.Endpoints);
  d.Bool("ha.etcd.tls.enable", h.Etcd.TLS.Enable);
  d.String("ha.etcd.tls.caFile", h.Etcd.TLS.CAFile);
  d.String("ha.etcd.tls.certFile", h.Etcd.TLS.CertFile);
  d.String("ha.etcd.tls.keyFile", h.Etcd.TLS.KeyFile);
  d.String("ha.etcd.tls.serverName", h.Etcd.TLS.ServerName);
  d.String("ha.election", h.Election);
  d.Duration("ha.lease", h.Lease);
  d.String("ha.name", h.Name);
}

// server.port as the entry point reads it: missing or not a port number
// reads as 0. SERVER.PORT counts even when the file lacks the key.
uint16_t ServerPort(const Settings& s) {
  auto leaf = s.Find("server.port", true);
  if (!leaf) return 0;
  std::string text;
  if (leaf->from_yaml) {
    if (!leaf->node.IsScalar()) return 0;
    Scalar sc = Resolve(leaf->node);
    if (sc.kind == Scalar::Int) return sc.i >= 0 && sc.i <= 65535 ? static_cast<uint16_t>(sc.i) : 0;
    // A fraction is cut, so 9000.7 gives 9000. NaN fails both comparisons and gives 0.
    if (sc.kind == Scalar::Float) return sc.f >= 0 && sc.f <= 65535 ? static_cast<uint16_t>(sc.f) : 0;
    if (sc.kind != Scalar::Str) return 0;
    text = sc.s;
  } else {
    text = leaf->text;
  }
  int64_t v = 0;
  bool range = false;
  // Spaces around the text are tolerated here, unlike in the integers that the Decoder reads.
  std::string t(base::TrimSpace(text));
  if (!ParseGoInt(t, v, range) || range || v < 0 || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

}  // namespace

LoadResult LoadConfig(int argc, const char* const* argv) {
  LoadResult r;
  const std::string prog = argc > 0 && argv[0] != nullptr ? argv[0] : "gbt26875d";

  // Command line: four long options, each with a text value.
  CLI::App cli("", prog);
  cli.set_help_flag("-h,--help", "显示帮助");
  std::string project = "default", service_id, group_id, config_dir = "./etc/";
  auto* o_project = cli.add_option("--project", project, "项目id")->capture_default_str();
  auto* o_service = cli.add_option("--serviceId", service_id, "服务id");
  auto* o_group = cli.add_option("--groupId", group_id, "组id");
  auto* o_config = cli.add_option("--config", config_dir, "配置文件")->capture_default_str();
  for (auto* o : {o_project, o_service, o_group, o_config}) {
    // A repeated option is no error: with "--project a --project b" the project is b.
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    o->allow_extra_args(false);
  }
  std::vector<std::string> args;
  // CLI11 expects a vector of arguments in reverse order and takes them from its end. The program
  // name at index 0 is left out.
  for (int i = argc - 1; i >= 1; --i) args.emplace_back(argv[i]);
  try {
    cli.parse(args);
  } catch (const CLI::CallForHelp&) {
    r.exit_code = 2;
    r.message = cli.help();
    return r;
  } catch (const CLI::ParseError& e) {
    r.exit_code = 2;
    r.message = std::string(e.what()) + "\n" + cli.help();
    return r;
  }

  Settings s;
  for (const auto& [k, v] : Defaults()) s.defaults[Lower(k)] = v;

  // Bind the options to their keys.
  const std::pair<CLI::Option*, std::pair<const char*, std::string*>> bound[] = {
      {o_project, {"project", &project}},
      {o_service, {"serviceId", &service_id}},
      {o_group, {"groupId", &group_id}},
  };
  for (const auto& [opt, kv] : bound) {
    if (opt == nullptr) {
      r.exit_code = 1;
      r.message = "读取命令行参数错误, flag for \"" + std::string(kv.first) + "\" is nil";
      return r;
    }
    const std::string key = Lower(kv.first);
    // Also makes the key known, so PROJECT, SERVICEID and GROUPID work from the environment
    // without an entry in the file.
    s.option_default[key] = kv.first == std::string("project") ? "default" : "";
    // Only an option really given outranks the other sources. Typing "--project default" beats the
    // file, whereas leaving the option out lets the file decide.
    if (opt->count() > 0) s.options_set[key] = *kv.second;
  }

  std::string path;
  base::Error err = FindConfigFile(AbsPath(config_dir), path);
  if (!err) err = ReadYaml(path, s.file);
  if (err) {
    r.exit_code = 1;
    r.message = "读取配置错误, " + err.Message();
    return r;
  }

  Decoder d(s);
  Decode(d, r.cfg);
  base::Error e = d.error();
  // Runs only when decoding succeeded, so a malformed value is reported ahead of a duration that
  // is too short.
  if (!e) e = CheckDurations(d.durations());
  if (e) {
    r.exit_code = 1;
    r.message = "配置解析错误: " + e.Message();
    return r;
  }
  r.server_port = ServerPort(s);
  return r;
}

}  // namespace driver
