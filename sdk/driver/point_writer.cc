#include "sdk/driver/point_writer.h"

#include <cmath>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/time.h"
#include "json/json.h"
#include "logger/logger.h"
#include "sdk/driver/convert/convert.h"
#include "sdk/utils/numberx/numberx.h"

namespace driver {

namespace {

const char kNoTableFound[] = "传入表id为空且未在配置中找到";
const char kManyTables[] = "传入表id为空且在配置中找到多个表id";
const char kNoDevice[] = "设备id为空";
const char kNoTable[] = "表id为空";
const char kNoFields[] = "采集数据有空值";
const char kNothingLeft[] = "数据点为空值";
const char kNoWarnID[] = "报警id为空";

const char kValueAbsent[] = "存数据点: 设备表=%s,设备=%s. 设备数据点值为空";
const char kTagBlank[] = "存数据点: 设备表=%s,设备=%s. 设备数据点标识为空";
const char kValueInvalid[] = "存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法";
const char kConvertFailed[] = "存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败";
const char kSaved[] = "存数据点: 设备表=%s,设备=%s,数据=%s. 保存数据成功";

constexpr logger::LogLevel kDebugLevel = 5;

// The logger of one write, with the table and group fields. Made when the
// first record needs it: most points log nothing, and deriving a context
// costs allocations and a read of the shared group id.
class CallLog {
 public:
  CallLog(const base::Context& ctx, const std::string& table, const gateway::StartState& state)
      : ctx_(ctx), table_(table), state_(state) {}

  logger::Logger Logger() { return logger::WithContext(context()); }
  // The same with the error as the "detail" field.
  logger::Logger WithError(const base::Error& err) { return logger::WithContext(logger::NewErrorContext(context(), err)); }

 private:
  const base::Context& context() {
    if (!derived_) {
      base::Context c = logger::WithTable(ctx_, table_);
      std::string group = state_.group();
      if (!group.empty()) c = logger::NewGroupContext(c, std::move(group));
      derived_ = std::move(c);
    }
    return *derived_;
  }

  const base::Context& ctx_;
  const std::string& table_;
  const gateway::StartState& state_;
  std::optional<base::Context> derived_;
};

// The point key of each tag of one device (table "__" device "__" tag),
// composed in one buffer that the fields of a point share.
class PointKey {
 public:
  PointKey(const std::string& table, const std::string& device) : table_(table), device_(device) {}

  ValueCache::Key For(const std::string& tag) {
    if (prefix_ == 0) {
      key_.reserve(table_.size() + device_.size() + 4 + tag.size() + 16);
      key_.append(table_).append("__").append(device_).append("__");
      prefix_ = key_.size();
    }
    key_.resize(prefix_);
    key_.append(tag);
    return ValueCache::KeyOf(key_);
  }

 private:
  const std::string& table_;
  const std::string& device_;
  std::string key_;
  size_t prefix_ = 0;
};

// Whether a tag id is empty once white space is trimmed, white space in the
// Unicode sense: ids typed with a Chinese input method may hold full-width
// (U+3000) or no-break spaces.
bool Blank(std::string_view s) {
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = at(i), c1 = at(i + 1), c2 = at(i + 2);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      i += 1;
    } else if (c == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) {  // U+0085, U+00A0
      i += 2;
    } else if ((c == 0xE1 && c1 == 0x9A && c2 == 0x80) ||  // U+1680
               (c == 0xE2 && c1 == 0x80 &&                 // U+2000..200A, 2028, 2029, 202F
                ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) ||
               (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) ||  // U+205F
               (c == 0xE3 && c1 == 0x80 && c2 == 0x80)) {  // U+3000
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

std::string Suffixed(const std::string& tag, std::string_view suffix) {
  std::string key;
  key.reserve(tag.size() + suffix.size());
  key.append(tag).append(suffix);
  return key;
}

}  // namespace

PointWriter::PointWriter(std::shared_ptr<mq::MQ> mq, const gateway::StartState& state, Settings settings)
    : mq_(std::move(mq)), state_(state), settings_(std::move(settings)), levels_(logger::Default()) {}

PointWriter::~PointWriter() = default;

base::Error PointWriter::resolveTable(const std::string& device, std::string& table) const {
  gateway::TableCaches::Lookup found = state_.caches().Find(device);
  if (!found.found) return base::Error::New(kNoTableFound);
  if (found.tables > 1) return base::Error::New(kManyTables);
  table = std::move(found.table);
  return nullptr;
}

base::Error PointWriter::publish(mq::Topic topic, std::string_view payload) {
  // Not derived from the caller's context: a caller that gives up must not
  // cut a record off half-way to the broker.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), settings_.publishTimeout);
  base::Error err = mq_->Publish(ctx, topic, base::AsBytes(payload));
  cancel();
  return err;
}

// ------------------------------------------------------------------ points

// A point's record and topic, and the previous values it took.
struct PointWriter::Prepared final : PreparedPoint {
  mq::Topic topic;
  std::string payload;
  struct Taken {
    std::string key;
    ValueCache::Stamp stamp;  // undoes exactly this point's store
  };
  std::vector<Taken> taken;
};

base::Error PointWriter::WritePoints(const base::Context& ctx, const entity::Point& point) {
  Prepared p;
  if (base::Error err = prepare(ctx, point, p)) return err;
  base::Error err = publish(p.topic, p.payload);
  if (err) Drop(p);
  return err;
}

std::pair<std::shared_ptr<const PreparedPoint>, base::Error> PointWriter::Prepare(const base::Context& ctx,
                                                                                 const entity::Point& point) {
  auto p = std::make_shared<Prepared>();
  if (base::Error err = prepare(ctx, point, *p)) return {nullptr, err};
  return {std::move(p), nullptr};
}

void PointWriter::Publish(const PreparedPoint& prepared, App::Done done) {
  const auto* p = dynamic_cast<const Prepared*>(&prepared);
  if (p == nullptr || !mq_) {
    done(base::Error::New(kNoMQ));
    return;
  }
  mq_->PublishAsync(p->topic, base::Bytes(p->payload.begin(), p->payload.end()), settings_.publishTimeout,
                    std::move(done));
}

void PointWriter::Drop(const PreparedPoint& prepared) {
  const auto* p = dynamic_cast<const Prepared*>(&prepared);
  if (p == nullptr) return;
  // Last first: a point that stored one tag twice puts back the value from
  // before its first store.
  for (auto t = p->taken.rbegin(); t != p->taken.rend(); ++t) cacheValue_.Restore(ValueCache::KeyOf(t->key), t->stamp);
}

base::Error PointWriter::prepare(const base::Context& ctx, const entity::Point& point, Prepared& out) {
  if (!mq_) return base::Error::New(kNoMQ);
  std::string resolved;
  if (point.Table.empty()) {
    if (base::Error err = resolveTable(point.ID, resolved)) return err;
  }
  const std::string& table = point.Table.empty() ? resolved : point.Table;
  if (point.ID.empty()) return base::Error::New(kNoDevice);
  if (point.Fields.empty()) return base::Error::New(kNoFields);

  static const numberx::FieldType kAnyType;
  const std::string& device = point.ID;
  CallLog log(ctx, table, state_);
  PointKey pointKey(table, device);

  entity::WritePoint rec;
  rec.ID = point.ID;
  rec.CID = point.CID;
  rec.FieldTypes = point.FieldTypes ? &*point.FieldTypes : nullptr;
  rec.Fields.reserve(point.Fields.size());

  for (const entity::Field& field : point.Fields) {
    const std::string& tag = field.Tag.ID;
    const base::Value& v = field.Value;
    if (v.is_null()) {
      log.Logger().Warnf(kValueAbsent, table, device);
      continue;
    }
    if (Blank(tag)) {
      log.Logger().Errorf(kTagBlank, table, device);
      continue;
    }
    if (v.kind() == base::Kind::Bytes) {
      rec.Fields.Set(tag, base::Value("hex__" + base::HexEncode(v.AsBytes())));
      continue;
    }
    if (v.kind() == base::Kind::Float32 && !std::isfinite(v.AsFloat32())) {
      log.Logger().Errorf(kValueInvalid, table, device, tag, v.AsFloat32());
      continue;
    }
    if (v.kind() == base::Kind::Float64 && !std::isfinite(v.AsFloat64())) {
      log.Logger().Errorf(kValueInvalid, table, device, tag, v.AsFloat64());
      continue;
    }
    numberx::Decimal raw;
    if (!numberx::ToDecimal(v, raw)) {
      // Not a number of its own: booleans, strings and references go through
      // the generic conversion, without the tag's rules. An empty reference
      // is refused there like any kind without a value.
      base::Value converted;
      if (base::Error err = numberx::GetValueByType(kAnyType, v, converted)) {
        log.WithError(err).Errorf(kConvertFailed, table, device, tag);
        continue;
      }
      rec.Fields.Set(tag, std::move(converted));
      continue;
    }

    std::optional<numberx::Decimal> value = convert::Value(field.Tag, raw);
    // Only the range rules look at the previous value, and only they can
    // ask for the new one to be kept: a tag without them skips the cache.
    std::optional<numberx::Decimal> previous;
    std::optional<ValueCache::Key> key;
    if (field.Tag.Range) {
      key = pointKey.For(tag);
      if (std::optional<double> cached = cacheValue_.Load(*key)) previous = numberx::Decimal::FromFloat64(*cached);
    }
    convert::RangeResult r = convert::Range(field.Tag.Range, previous, value);
    // The rules' results are float64 already, which the generic conversion
    // returns unchanged; they are set as they are.
    if (r.value) {
      rec.Fields.Set(tag, base::Value(*r.value));
      if (r.save) {
        const ValueCache::Key k = key ? *key : pointKey.For(tag);
        // Taken now, so that the next point of this tag compares with it
        // even before this one is through; put back if this one is dropped.
        out.taken.push_back(Prepared::Taken{std::string(k.text), cacheValue_.Store(k, *r.value)});
      }
    }
    if (r.keep) rec.Fields.Set(Suffixed(tag, "__invalid"), base::Value(*r.keep));
    if (!r.invalid_type.empty()) rec.Fields.Set(Suffixed(tag, "__invalid__type"), base::Value(std::move(r.invalid_type)));
  }

  if (rec.Fields.empty()) return base::Error::New(kNothingLeft);
  rec.UnixTime = point.UnixTime != 0 ? point.UnixTime : base::UnixMilli(base::Now());

  std::string& payload = out.payload;
  payload.reserve(80 + device.size() + point.CID.size() + 32 * rec.Fields.size());
  if (base::Error err = entity::ToJson(rec, payload)) {
    Drop(out);
    return err;
  }
  if (levels_.IsLevelEnabled(kDebugLevel)) log.Logger().Debugf(kSaved, table, device, payload);
  out.topic = {"data", settings_.project, table, device};
  return nullptr;
}

// ------------------------------------------------------------------ warnings

base::Error PointWriter::WriteWarning(const base::Context&, const entity::Warn& warn) {
  if (!mq_) return base::Error::New(kNoMQ);
  std::string table = warn.TableId;
  if (table.empty()) {
    if (base::Error err = resolveTable(warn.TableDataId, table)) return err;
  }
  if (warn.TableDataId.empty()) return base::Error::New(kNoDevice);
  if (table.empty()) return base::Error::New(kNoTable);

  entity::WarnSend send;
  send.ID = warn.ID;
  send.Table.ID = table;
  send.TableData.ID = warn.TableDataId;
  send.Level = warn.Level;
  send.Ruleid = warn.Ruleid;
  send.Fields = warn.Fields;
  send.WarningType = warn.WarningType;
  send.Processed = warn.Processed;
  send.Time = base::FormatRFC3339(warn.Time ? *warn.Time : base::Now());
  send.Alert = warn.Alert;
  send.Status = warn.Status;
  send.Handle = warn.Handle;
  send.Desc = warn.Desc;

  std::string payload;
  if (base::Error err = entity::ToJson(send, payload)) return err;
  return publish({"warningStorage", settings_.project, table, warn.TableDataId}, payload);
}

base::Error PointWriter::WriteWarningRecovery(const base::Context&, const std::string& table, const std::string& id,
                                              const entity::WarnRecovery& recovery) {
  if (!mq_) return base::Error::New(kNoMQ);
  if (table.empty()) return base::Error::New(kNoTable);
  if (id.empty()) return base::Error::New(kNoDevice);
  if (recovery.ID.empty()) return base::Error::New(kNoWarnID);

  entity::WarnRecoverySend send;
  send.ID = recovery.ID;
  send.Data.RecoveryTime = base::FormatRFC3339(recovery.Data.Time ? *recovery.Data.Time : base::Now());
  send.Data.RecoveryFields = recovery.Data.Fields;

  std::string payload;
  if (base::Error err = entity::ToJson(send, payload)) return err;
  return publish({"warningUpdate", settings_.project, table, id}, payload);
}

// ------------------------------------------------------------------ device logs

bool LogThrottle::Admit(Clock::time_point now, uint64_t& heldBack) {
  base::MutexLock lock(mu_);
  if (wrote_ && now - lastWritten_ < kWindow) {
    ++heldBack_;
    return false;
  }
  wrote_ = true;
  lastWritten_ = now;
  heldBack = heldBack_;
  heldBack_ = 0;
  return true;
}

base::Error PointWriter::publishLog(mq::Topic topic, const base::Value& msg) {
  std::string payload;
  json::Writer w(payload);
  w.BeginObject();
  w.Key("message").Value(msg);
  w.Key("time").String(base::FormatDateTime(base::Now()));
  w.EndObject();
  if (w.error()) return nullptr;  // nothing that could be sent
  // No deadline beyond the publisher's own (mq.timeout).
  return mq_->Publish(base::Context(), topic, base::AsBytes(payload));
}

bool PointWriter::admitLost(std::string& note) {
  uint64_t heldBack = 0;
  if (!lostLogs_.Admit(LogThrottle::Clock::now(), heldBack)) return false;
  note = heldBack == 0 ? std::string() : base::Sprintf(" (另有 %d 条发布失败的设备日志未记录)", heldBack);
  return true;
}

void PointWriter::DeviceLog(std::string_view level, const std::string& table, const std::string& id,
                            const base::Value& msg) {
  if (!mq_) {
    logger::Warnf("设备日志: 设备表=%s,设备=%s,级别=%s. %s: %v", table, id, level, kNoMQ, msg);
    return;
  }
  base::Error err = publishLog({"logs", settings_.project, std::string(level), table, id}, msg);
  // The device log is where the platform learns a command's outcome: one the
  // broker did not take is kept here, in the process log, instead. A broker
  // that is away would repeat it for every command, hence the throttle.
  std::string note;
  if (err && admitLost(note)) {
    logger::Warnf("设备日志: 设备表=%s,设备=%s,级别=%s,消息=%v. 发布失败, %v%s", table, id, level, msg, err, note);
  }
}

void PointWriter::Log(const std::string& topic, const base::Value& msg) {
  if (!mq_) return;
  base::Error err = publishLog({"logs", topic}, msg);
  std::string note;
  if (err && admitLost(note)) logger::Warnf("设备日志: 主题=%s,消息=%v. 发布失败, %v%s", topic, msg, err, note);
}

}  // namespace driver
