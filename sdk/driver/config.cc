// The configuration records: their text forms, the group id and durations.
#include "sdk/driver/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"

namespace grpccfg {

// The labels are literals, so renaming a member does not change the printed text. A duration is
// turned into text first and shows as 10s, not as a count of nanoseconds.
void GoFormat(std::string& out, const base::FmtOpts& s, const Health& h) {
  base::RecordFmt(out, s).Field("RequestTime", driver::FormatDuration(h.RequestTime)).Field("Retry", h.Retry);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const TLS& t) {
  base::RecordFmt(out, s)
      .Field("Enable", t.Enable)
      .Field("CAFile", t.CAFile)
      .Field("CertFile", t.CertFile)
      .Field("KeyFile", t.KeyFile)
      .Field("ServerName", t.ServerName);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Config& c) {
  base::RecordFmt(out, s)
      .Field("Host", c.Host)
      .Field("Port", c.Port)
      .Field("Health", c.Health)
      .Field("WaitTime", driver::FormatDuration(c.WaitTime))
      .Field("Timeout", driver::FormatDuration(c.Timeout))
      .Field("Limit", c.Limit)
      .Field("TLS", c.TLS);
}

}  // namespace grpccfg

namespace mq {

void GoFormat(std::string& out, const base::FmtOpts& s, const TLSConfig& c) {
  base::RecordFmt(out, s)
      .Field("Enable", c.Enable)
      .Field("CAFile", c.CAFile)
      .Field("CertFile", c.CertFile)
      .Field("KeyFile", c.KeyFile)
      .Field("ServerName", c.ServerName)
      .Field("InsecureSkipVerify", c.InsecureSkipVerify);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const SASLConfig& c) {
  base::RecordFmt(out, s).Field("Mechanism", c.Mechanism).Field("Username", c.Username).Field("Password", c.Password);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const MQTTConfig& c) {
  base::RecordFmt(out, s)
      .Field("Host", c.Host)
      .Field("Port", c.Port)
      .Field("Username", c.Username)
      .Field("Password", c.Password)
      .Field("KeepAlive", c.KeepAlive)
      .Field("ConnectTimeout", c.ConnectTimeout)
      .Field("ProtocolVersion", c.ProtocolVersion)
      .Field("Qos", c.Qos)
      .Field("TLS", c.TLS);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const RabbitMQConfig& c) {
  base::RecordFmt(out, s)
      .Field("Host", c.Host)
      .Field("Port", c.Port)
      .Field("Username", c.Username)
      .Field("Password", c.Password)
      .Field("VHost", c.VHost)
      .Field("Exchange", c.Exchange)
      .Field("Queue", c.Queue)
      .Field("Confirm", c.Confirm)
      .Field("TLS", c.TLS);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const KafkaConfig& c) {
  base::RecordFmt(out, s)
      .Field("Brokers", c.Brokers)
      .Field("Version", c.Version)
      .Field("GroupID", c.GroupID)
      .Field("ClientID", c.ClientID)
      .Field("MaxOpenRequests", c.MaxOpenRequests)
      .Field("Balancer", c.Balancer)
      .Field("Partition", c.Partition)
      .Field("AutoCommit", c.AutoCommit)
      .Field("RequiredAcks", c.RequiredAcks)
      .Field("TLS", c.TLS)
      .Field("SASL", c.SASL);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Config& c) {
  base::RecordFmt(out, s)
      .Field("Type", c.Type)
      .Field("Timeout", driver::FormatDuration(c.Timeout))
      .Field("MQTT", c.MQTT)
      .Field("Rabbit", c.Rabbit)
      .Field("Kafka", c.Kafka);
}

}  // namespace mq

namespace driver {

// Identity is filled by position from four strings, so swapping two of them would still compile
// and send the wrong identity. GroupID is left out because a start request may replace it at run
// time.
gateway::Settings GatewaySettings(const Config& cfg) {
  gateway::Settings s;
  s.Grpc = cfg.DriverGrpc;
  s.Id = gateway::Identity{cfg.ServiceID, cfg.Project, cfg.Driver.ID, cfg.Driver.Name};
  return s;
}

void GoFormat(std::string& out, const base::FmtOpts& s, const DriverIdentity& d) {
  base::RecordFmt(out, s).Field("ID", d.ID).Field("Name", d.Name);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const PprofConfig& p) {
  base::RecordFmt(out, s).Field("Enable", p.Enable).Field("Host", p.Host).Field("Port", p.Port);
}

// Journal has an unnamed type, for which no overload can be declared by name, so its two members
// are printed flat with the prefix Journal.
void GoFormat(std::string& out, const base::FmtOpts& s, const OutputConfig& c) {
  base::RecordFmt(out, s)
      .Field("Retry", c.Retry)
      .Field("DrainTimeout", FormatDuration(c.DrainTimeout))
      .Field("Ack", c.Ack)
      .Field("JournalDir", c.Journal.Dir)
      .Field("JournalMaxBytes", c.Journal.MaxBytes);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const ServerConfig& c) {
  base::RecordFmt(out, s)
      .Field("WriteStallTimeout", FormatDuration(c.WriteStallTimeout))
      .Field("FrameTimeout", FormatDuration(c.FrameTimeout))
      .Field("IdleTimeout", FormatDuration(c.IdleTimeout))
      .Field("KeepAliveIdle", FormatDuration(c.KeepAliveIdle))
      .Field("KeepAliveInterval", FormatDuration(c.KeepAliveInterval))
      .Field("KeepAliveCount", c.KeepAliveCount)
      .Field("MaxConnections", c.MaxConnections)
      .Field("Allow", c.Allow);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Config& c) {
  base::RecordFmt(out, s)
      .Field("ServiceID", c.ServiceID)
      .Field("GroupID", c.GroupID)
      .Field("Project", c.Project)
      .Field("Driver", c.Driver)
      .Field("DriverGrpc", c.DriverGrpc)
      .Field("Log", c.Log)
      .Field("MQ", c.MQ)
      .Field("Pprof", c.Pprof)
      .Field("Server", c.Server)
      .Field("Output", c.Output);
}

// ------------------------------------------------------------------ durations

namespace {

// Writes v/10^prec with trailing zeros of the fraction removed.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  // With v = 1050 and prec = 3, pow is 1000, the whole part 1 and frac 50; padded to 050 and
  // stripped of its last zero this gives 1.05. A v of 2000 stops after the whole part and gives 2.
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // The leading zeros lost by to_string are put back before trailing ones are removed, or 1050
  // would read 1.5. frac is below 10^prec, so the subtraction cannot wrap.
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  // Negating the lowest int64 value directly would overflow. Adding 1 first keeps the negation in
  // range, and the 1 is given back in unsigned arithmetic, where 2^63 fits.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(out, u, 3);
      out += "µs";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t sub = u % 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, sec = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written whenever hours are, even when zero: 3600 seconds become 1h0m0s, while 90
  // seconds become 1m30s.
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // Seconds and the rest are joined into nanoseconds below 60 * 10^9 and printed with nine places,
  // so 1.5 s passes 1500000000 and comes out as 1.5.
  AppendFrac(out, sec * 1000000000ULL + sub, 9);
  out += 's';
  return out;
}

// Reads an optional sign, then number and unit pairs until the text is used up, adding each to
// `total` in nanoseconds: 1m30s is 60000000000 + 30000000000. Units may come in any order and
// repeat. `out` is written only on success.
base::Error ParseDuration(std::string_view text, std::chrono::nanoseconds& out) {
  const std::string orig(text);
  auto invalid = [&] { return base::Error::New("time: invalid duration \"" + orig + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return nullptr;
  }
  if (s.empty()) return invalid();
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1ULL},          {"us", 1000ULL},         {"µs", 1000ULL},          {"μs", 1000ULL},
      {"ms", 1000000ULL},    {"s", 1000000000ULL},    {"m", 60000000000ULL},    {"h", 3600000000000ULL},
  };
  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // integer part
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the digit is added: a `whole` up to (kMax - 9) / 10 stays within kMax after
      // multiplying by ten and adding 9. The flag stays set while the remaining digits are
      // consumed, so a later wrapped value cannot pass as a small one.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    bool had_int = i > 0;
    // fraction
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits beyond what 63 bits hold are read over but not counted. They are too
        // small to matter, so unlike an overlong whole part they are no error.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_int && !had_frac) return invalid();
    if (overflow) return invalid();
    // The unit reaches to the next digit or dot, so 1h30m yields h first, and a sign in the middle
    // becomes part of an unknown unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return base::Error::New("time: missing unit in duration \"" + orig + "\"");
    uint64_t mult = 0;
    for (const auto& [name, m] : kUnits) {
      if (unit == name) mult = m;
    }
    if (mult == 0) return base::Error::New("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\"");
    // Dividing the limit avoids overflowing the product: for hours it is 2562047, so 2562048h is
    // refused.
    if (whole > kMax / mult) return invalid();
    uint64_t v = whole * mult;
    // For 1.5s, frac is 5 and scale 10, so 5 * (10^9 / 10) adds 500000000. The cast drops anything
    // below a nanosecond. The addition fits in 64 unsigned bits, since the fraction is worth at
    // most one unit.
    if (frac > 0) v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
    // `total` never exceeds kMax, so the subtraction cannot wrap, whereas testing total + v could.
    if (v > kMax - total) return invalid();
    total += v;
    s.remove_prefix(u);
  }
  int64_t ns = static_cast<int64_t>(total);
  // `total` is at most the highest int64 value, so negating it cannot overflow and the accepted
  // range is symmetric about zero.
  out = std::chrono::nanoseconds(neg ? -ns : ns);
  return nullptr;
}

}  // namespace driver
