/*
 * Collects what device connections report and writes it, with the service's metrics, as one JSON
 * document. Connected gives a connection its ConnectionStatus; Heard files a frame there, and
 * Decoded then refines that frame's summary and records an alarm if the entries hold one. For a
 * request, Json takes the order and the counts from the shared snapshot of Current, which has Take
 * rebuild it once it is too old, and reads the details of the listed devices again from their
 * connections. Heard must come before Decoded for the same frame, since Decoded writes into the
 * newest record.
 */
#include "internal/service/status.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/bytes.h"
#include "base/fmt.h"
#include "json/json.h"
#include "metrics/metrics.h"

namespace service {

namespace {

// A summary longer than this is cut: the page shows one line per frame.
constexpr size_t kSummaryMax = 200;

// A missing field and a field that is not a Bool both read as false; the kind is checked before
// AsBool is called.
bool BitSet(const protocol::Entry& e, std::string_view key) {
  const base::Value* v = base::FindField(e.Fields(), key);
  return v != nullptr && v->kind() == base::Kind::Bool && v->AsBool();
}

// Only the state units carry these bits as the facility's state; the bits
// of an operation record (a manual alarm, an alarm cleared) are what an
// operator did.
bool IsStateUnit(protocol::DataUnitType t) { return t == 1 || t == 2 || t == 21; }

std::string Subject(const protocol::Entry& e) {
  switch (e.kind) {
    case protocol::EntryKind::BFFSystem:
    case protocol::EntryKind::BFFOperation:
      return base::Sprintf("系统 %d/%d", static_cast<int>(e.systemType), static_cast<int>(e.systemAddress));
    case protocol::EntryKind::BFFComponent:
      return base::Sprintf("系统 %d/%d 部件 %d/%s", static_cast<int>(e.systemType), static_cast<int>(e.systemAddress),
                           static_cast<int>(e.componentType), e.componentAddr);
    case protocol::EntryKind::UITD:
    case protocol::EntryKind::UITDOperation:
      return "传输装置";
  }
  // Kinds without a case have no subject; EntriesSummary then starts the item with its operator or
  // fields.
  return "";
}

// The set bits by name and every other value as key=value, in decoder order.
std::string FieldsText(const base::FieldMap& fields) {
  std::string out;
  for (const base::FieldEntry& f : fields) {
    std::string item;
    if (f.value.kind() == base::Kind::Bool) {
      // A cleared bit is left out, so bits a=true and b=false with a value c=5 give "a c=5". If no
      // bit is set and there are no other values, the result is empty.
      if (!f.value.AsBool()) continue;
      item = std::string(f.key);
    } else {
      item = base::Sprintf("%s=%v", f.key, f.value);
    }
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Times go out as whole milliseconds since the Unix epoch.
void WriteTime(json::Writer& w, std::string_view key, base::Time t) { w.Key(key).Int(base::UnixMilli(t)); }

// The address keys depend on the kind: a system alarm has the system's two, a component alarm has
// those and its own two, and any other kind has neither.
void WriteAlarm(json::Writer& w, const AlarmRecord& a) {
  w.BeginObject();
  w.Key("dataUnitType").Int(a.type);
  w.Key("typeName").String(protocol::DataUnitTypeName(a.type));
  w.Key("fire").Bool(a.bits.fire);
  w.Key("fault").Bool(a.bits.fault);
  if (a.kind == protocol::EntryKind::BFFSystem || a.kind == protocol::EntryKind::BFFComponent) {
    w.Key("systemType").Int(a.systemType);
    w.Key("systemAddress").Int(a.systemAddress);
  }
  if (a.kind == protocol::EntryKind::BFFComponent) {
    w.Key("componentType").Int(a.componentType);
    w.Key("componentAddress").String(a.componentAddress);
  }
  WriteTime(w, "time", a.time);
  WriteTime(w, "receivedAt", a.receivedAt);
  w.EndObject();
}

void WriteDevice(json::Writer& w, const DeviceStatus& d) {
  w.BeginObject();
  w.Key("address").String(d.address);
  w.Key("connected").Bool(true);
  w.Key("remote").String(d.remote);
  WriteTime(w, "connectedAt", d.connectedAt);
  WriteTime(w, "lastHeard", d.lastHeard);
  w.Key("frames").Uint(d.frames);
  w.Key("clockSkew");
  // The optional is tested, not the number: a skew of 0 is written as 0, and null means that no
  // skew was reported yet.
  if (d.clockSkewSeconds) {
    w.Int(*d.clockSkewSeconds);
  } else {
    w.Null();
  }
  w.Key("lastAlarm");
  if (d.lastAlarm) {
    WriteAlarm(w, *d.lastAlarm);
  } else {
    w.Null();
  }
  w.Key("recent").BeginArray();
  // Newest first: what the reader looks for.
  for (auto it = d.recent.rbegin(); it != d.recent.rend(); ++it) {
    w.BeginObject();
    WriteTime(w, "time", it->time);
    w.Key("command").Int(it->command);
    w.Key("dataUnitType");
    // The -1 of a frame without a data unit becomes null, so a reader can't take it for a type.
    if (it->dataUnitType >= 0) {
      w.Int(it->dataUnitType);
    } else {
      w.Null();
    }
    w.Key("summary").String(it->summary);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteOffline(json::Writer& w, const std::string& address) {
  w.BeginObject();
  w.Key("address").String(address);
  w.Key("connected").Bool(false);
  w.EndObject();
}

// An address prefix as the filter takes it: upper case, no spaces around.
std::string Prefix(std::string_view q) { return base::ToUpper(base::TrimSpace(q)); }

}  // namespace

// The device list as a request pages through it.
struct StatusBoard::Snapshot {
  struct Row {
    // Without its recent frames; for an offline device only the address.
    DeviceStatus device;
    // Where the details of the device are read; null: configured, not
    // connected.
    std::shared_ptr<const ConnectionStatus> conn;
    // An offline row has no alarm record, so it sorts with the devices that are not in alarm.
    bool inAlarm() const { return device.lastAlarm.has_value(); }
  };
  std::vector<Row> rows;  // in alarm first, then by address
  // These count distinct addresses, not rows: a device heard on two connections has two rows but
  // adds one to connected.
  size_t connected = 0, offline = 0, inAlarm = 0;
  // Wall-clock time for the reader of the document. The snapshot's age is measured with snapAt_,
  // on the steady clock, which clock changes don't move.
  base::Time takenAt{};
};

AlarmBits AlarmOf(const protocol::Entry& e) {
  AlarmBits b;
  // Both tests come before the bits are read, so a bit named "fire" in any other unit leaves the
  // result empty.
  if (!e.IsDataEntry() || !IsStateUnit(e.type)) return b;
  b.fire = BitSet(e, "fire");
  b.fault = BitSet(e, "fault");
  return b;
}

std::string EntriesSummary(const protocol::Entries& entries) {
  std::string out;
  for (const protocol::Entry& e : entries) {
    if (!out.empty()) out += "; ";
    out += Subject(e);
    if (e.IsEventEntry()) out += base::Sprintf(" 操作员 %d", e.operatorNo);
    const std::string fields = FieldsText(e.Fields());
    if (!fields.empty()) out += ": " + fields;
    // No entry after this point could show up in the cut text, so a long list costs no further
    // formatting.
    if (out.size() > kSummaryMax) break;
  }
  if (out.size() > kSummaryMax) {
    // Cut on a character boundary: the text is UTF-8.
    size_t cut = kSummaryMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // If a three-byte character takes bytes 199 to 201, byte 200 is a continuation byte; the loop
    // steps back to 199 and the whole character goes. The ellipsis is added after the cut, so the
    // result can be a few bytes longer than kSummaryMax.
    out.resize(cut);
    out += "…";
  }
  return out;
}

// The board and the caller share the returned object, so the connection can report to it without
// going through the table or mu_. An id already in the table gets the new object in place of the
// old one.
std::shared_ptr<ConnectionStatus> StatusBoard::Connected(const std::string& connectionId, const std::string& remote) {
  auto c = std::make_shared<ConnectionStatus>(remote, base::Now());
  base::MutexLock lock(mu_);
  connections_[connectionId] = c;
  return c;
}

// Only the table's reference goes. A snapshot that still holds the connection keeps its object
// alive, so a page being written can go on reading it.
void StatusBoard::Closed(const std::string& connectionId) {
  base::MutexLock lock(mu_);
  connections_.erase(connectionId);
}

void StatusBoard::Configured(std::vector<std::string> addresses) {
  // Addresses take the same upper-case form as the keys in deviceLocked, and must be sorted
  // without repeats: std::unique drops only neighbours that are equal, and Take's set difference
  // needs sorted input.
  for (std::string& a : addresses) a = Prefix(a);
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  // The list is not changed once built. Take can therefore copy just the pointer under mu_ and
  // read the addresses after releasing it.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(addresses));
  {
    base::MutexLock lock(mu_);
    configured_ = std::move(list);
  }
  // Shown at the next request, not after the snapshot's age: a start is
  // rare, and the page should not list the fleet before it.
  base::MutexLock lock(snapMu_);
  snap_.reset();
}

// The connections are collected under mu_ and their devices copied after it is released, so mu_
// and a connection's lock are not held together.
std::vector<DeviceStatus> StatusBoard::Devices() const {
  std::vector<std::shared_ptr<ConnectionStatus>> conns;
  {
    base::MutexLock lock(mu_);
    conns.reserve(connections_.size());
    for (const auto& [id, c] : connections_) conns.push_back(c);
  }
  std::vector<DeviceStatus> out;
  for (const auto& c : conns) c->CopyDevices(out);
  std::sort(out.begin(), out.end(), [](const DeviceStatus& a, const DeviceStatus& b) {
    return a.address != b.address ? a.address < b.address : a.connectedAt < b.connectedAt;
  });
  return out;
}

// Finds the sender's record or creates it with the connection's own data. The pointer is into the
// map, so it may be used only while mu_ is held.
DeviceStatus* ConnectionStatus::deviceLocked(const protocol::PDU& pdu) {
  std::string address = base::ToUpper(pdu.Control.SourceAddress);
  auto it = devices_.find(address);
  if (it != devices_.end()) return &it->second;
  // Checked after the lookup: a connection at the limit still updates the addresses it has, and
  // only new ones are turned away.
  if (devices_.size() >= StatusBoard::kAddressesPerConnection) return nullptr;
  DeviceStatus& d = devices_[address];
  // The map made its own copy of the key in the line above, so the string can be moved from here.
  d.address = std::move(address);
  d.remote = remote_;
  d.connectedAt = connectedAt_;
  return &d;
}

void ConnectionStatus::Heard(const protocol::PDU& pdu, std::optional<std::chrono::seconds> skew) {
  FrameRecord r;
  r.time = base::Now();
  r.command = static_cast<uint8_t>(pdu.Control.Command);
  // With a data length below 2 the identifier is not used: dataUnitType stays -1, and the default
  // summary is the heartbeat text or empty.
  const bool hasUnit = pdu.Control.DataLength >= 2;
  if (hasUnit) r.dataUnitType = pdu.Data.Identifier;
  switch (pdu.Control.Command) {
    case protocol::Command::Confirm:
      r.summary = base::Sprintf("确认, 序号 %d", static_cast<int>(pdu.Control.Seq));
      break;
    case protocol::Command::Deny:
      r.summary = base::Sprintf("否认, 序号 %d", static_cast<int>(pdu.Control.Seq));
      break;
    default:
      // Replaced by what the unit decodes to, if it does.
      r.summary = protocol::IsHeartbeat(pdu) ? "心跳" : hasUnit ? protocol::DataUnitTypeName(pdu.Data.Identifier) : "";
  }
  base::MutexLock lock(mu_);
  DeviceStatus* d = deviceLocked(pdu);
  // A frame from an address over the limit leaves no trace: it is neither counted nor listed.
  if (d == nullptr) return;
  d->lastHeard = r.time;
  // A frame without a skew keeps the value of the last one that had it.
  if (skew) d->clockSkewSeconds = static_cast<int64_t>(skew->count());
  ++d->frames;
  // The oldest frame goes before the new one is added: with kRecentFrames at 16, the 17th frame
  // pushes out the first. The frames counter is not affected by this.
  if (d->recent.size() == StatusBoard::kRecentFrames) d->recent.pop_front();
  d->recent.push_back(std::move(r));
}

void ConnectionStatus::Decoded(const protocol::PDU& pdu, const protocol::Entries& entries) {
  // Worked out before the lock: it is held for copies only.
  std::string summary = EntriesSummary(entries);
  std::optional<AlarmRecord> alarm;
  // Runs from the end and stops at the first hit, so of several alarms in one frame the last in
  // entry order is kept.
  for (auto it = entries.rbegin(); it != entries.rend() && !alarm; ++it) {
    const AlarmBits bits = AlarmOf(*it);
    if (!bits.any()) continue;
    AlarmRecord a;
    a.type = it->type;
    a.kind = it->kind;
    a.systemType = it->systemType;
    a.systemAddress = it->systemAddress;
    a.componentType = it->componentType;
    a.componentAddress = it->componentAddr;
    a.bits = bits;
    a.time = it->time;
    alarm = std::move(a);
  }
  base::MutexLock lock(mu_);
  DeviceStatus* d = deviceLocked(pdu);
  if (d == nullptr) return;
  // The frame was reported by Heard just before, on the same thread.
  if (!d->recent.empty() && !summary.empty()) d->recent.back().summary = std::move(summary);
  // A frame without an alarm leaves lastAlarm as it was, so a device stays in alarm for the life
  // of this connection's record. A later alarm replaces the earlier one.
  if (alarm) {
    // Heard set lastHeard to the arrival time of this same frame.
    alarm->receivedAt = d->lastHeard;
    d->lastAlarm = std::move(alarm);
  }
}

void ConnectionStatus::CopyDevices(std::vector<DeviceStatus>& out, bool recent) const {
  base::MutexLock lock(mu_);
  for (const auto& [address, d] : devices_) {
    if (recent) {
      out.push_back(d);
      continue;
    }
    // Copied field by field to spare the frame deque. A field added to DeviceStatus needs a line
    // here too, or the snapshot will carry its default.
    DeviceStatus& c = out.emplace_back();
    c.address = d.address;
    c.remote = d.remote;
    c.connectedAt = d.connectedAt;
    c.lastHeard = d.lastHeard;
    c.frames = d.frames;
    c.clockSkewSeconds = d.clockSkewSeconds;
    c.lastAlarm = d.lastAlarm;
  }
}

// The address must be in the upper-case form of the map's keys; the rows of a snapshot have it
// already.
std::optional<DeviceStatus> ConnectionStatus::CopyDevice(const std::string& address) const {
  base::MutexLock lock(mu_);
  auto it = devices_.find(address);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

// Looks twice: first under snapMu_ alone, so a fresh snapshot costs no wait for a rebuild, then
// again under refreshMu_, so that of several requests finding it too old one rebuilds and the
// others reuse its result.
std::shared_ptr<const StatusBoard::Snapshot> StatusBoard::Current() const {
  {
    base::MutexLock lock(snapMu_);
    if (snap_ && std::chrono::steady_clock::now() - snapAt_ < snapshotMaxAge_) return snap_;
  }
  base::MutexLock making(refreshMu_);
  {
    // Made by the request this one waited for.
    base::MutexLock lock(snapMu_);
    if (snap_ && std::chrono::steady_clock::now() - snapAt_ < snapshotMaxAge_) return snap_;
  }
  // Aged from when the board was read, not from when the copy was done.
  const auto at = std::chrono::steady_clock::now();
  // snapMu_ is not held during the walk, only refreshMu_. What is returned is shared and const, so
  // readers can keep it after a newer one takes its place.
  std::shared_ptr<const Snapshot> snap = Take();
  base::MutexLock lock(snapMu_);
  snap_ = snap;
  snapAt_ = at;
  return snap;
}

std::shared_ptr<const StatusBoard::Snapshot> StatusBoard::Take() const {
  auto s = std::make_shared<Snapshot>();
  s->takenAt = base::Now();
  std::vector<std::shared_ptr<ConnectionStatus>> conns;
  std::shared_ptr<const std::vector<std::string>> configured;
  {
    base::MutexLock lock(mu_);
    conns.reserve(connections_.size());
    for (const auto& [id, c] : connections_) conns.push_back(c);
    configured = configured_;
  }
  // Each connection's lock is held for the copy of its own few devices.
  std::vector<DeviceStatus> devices;
  for (const auto& c : conns) {
    const size_t from = devices.size();
    c->CopyDevices(devices, false);
    // Rows from index `from` on came from this connection, and each keeps a pointer to it so that
    // Json can read the details later.
    for (size_t i = from; i < devices.size(); ++i) s->rows.push_back(Snapshot::Row{std::move(devices[i]), c});
  }
  // From here on the copy is this request's own: no lock.
  std::vector<std::string> heard, alarmed;
  heard.reserve(s->rows.size());
  for (const Snapshot::Row& r : s->rows) {
    heard.push_back(r.device.address);
    if (r.inAlarm()) alarmed.push_back(r.device.address);
  }
  for (std::vector<std::string>* v : {&heard, &alarmed}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  // Taken after the repeats are gone: rows for addresses A, A and B give connected = 2.
  s->connected = heard.size();
  s->inAlarm = alarmed.size();
  // Null until Configured has been called; offline then stays 0 and the rows are the connected
  // devices only.
  if (configured) {
    std::vector<std::string> offline;
    // Both ranges are sorted the same way, as std::set_difference requires. Configured A, B, C
    // with B heard gives A and C as offline.
    std::set_difference(configured->begin(), configured->end(), heard.begin(), heard.end(),
                        std::back_inserter(offline));
    s->offline = offline.size();
    for (std::string& a : offline) {
      Snapshot::Row r;
      r.device.address = std::move(a);
      s->rows.push_back(std::move(r));
    }
  }
  std::sort(s->rows.begin(), s->rows.end(), [](const Snapshot::Row& a, const Snapshot::Row& b) {
    // When just one of the two is in alarm, that one goes first. Connection time decides last, so
    // the entries of one address keep a steady order between pages.
    if (a.inAlarm() != b.inAlarm()) return a.inAlarm();
    if (a.device.address != b.device.address) return a.device.address < b.device.address;
    return a.device.connectedAt < b.device.connectedAt;
  });
  return s;
}

std::string StatusBoard::Json(const metrics::Metrics& m, std::string_view version, std::string_view brokerType,
                              const HaView* ha, const StatusQuery& query) const {
  const base::Time now = base::Now();
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("service").BeginObject();
  w.Key("version").String(version);
  WriteTime(w, "startedAt", startedAt_);
  w.Key("uptimeSeconds").Int(std::chrono::duration_cast<std::chrono::seconds>(now - startedAt_).count());
  if (ha != nullptr) {
    w.Key("ha").BeginObject();
    w.Key("role").String(ha->role);
    w.Key("election").String(ha->election);
    w.Key("leader").String(ha->leader);
    w.Key("name").String(ha->name);
    w.EndObject();
  }
  w.Key("gateway").BeginObject();
  w.Key("up").Bool(m.gatewayUp.Value() == 1);
  w.Key("streams").Int(m.gatewayStreams.Value());
  w.Key("healthCheckFailures").Uint(m.healthCheckFailures.Value());
  w.EndObject();
  w.Key("broker").BeginObject();
  w.Key("type").String(brokerType);
  w.Key("up").Bool(m.brokerUp.Value() == 1);
  w.EndObject();
  w.Key("connections").Int(m.connectionsOpen.Value());
  w.Key("outputBacklog").Int(m.outputBacklog.Value());
  w.Key("pausedConnections").Int(m.pausedConnections.Value());
  w.Key("journal").BeginObject();
  const std::optional<metrics::JournalFigures> j = m.journal.Value();
  w.Key("present").Bool(j.has_value());
  if (j) {
    w.Key("bytes").Uint(j->bytes);
    w.Key("pending").Uint(j->entries);
    w.Key("oldestAgeSeconds").Float64(j->oldestAgeSeconds);
    w.Key("appendErrors").Uint(j->appendErrors);
  }
  w.EndObject();
  w.EndObject();
  const std::shared_ptr<const Snapshot> snap = Current();
  w.Key("summary").BeginObject();
  w.Key("connected").Uint(snap->connected);
  w.Key("offline").Uint(snap->offline);
  w.Key("inAlarm").Uint(snap->inAlarm);
  w.EndObject();
  WriteTime(w, "snapshotAt", snap->takenAt);
  // Brought to the form of the stored addresses, so plain comparison is enough. An empty prefix
  // matches every row.
  const std::string prefix = Prefix(query.q);
  const size_t limit = std::min(query.limit, StatusQuery::kMaxLimit);
  // One pass: the page is written as it is met, the rest only counted.
  std::string page;
  json::Writer pw(page);
  pw.BeginArray();
  size_t total = 0;
  for (const Snapshot::Row& r : snap->rows) {
    if (r.device.address.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t at = total++;
    // Subtracting after the first test avoids offset + limit, which could overflow for a huge
    // offset. Offset 100 and limit 50 write matches 100 to 149. Rows outside the page still count
    // in total.
    if (at < query.offset || at - query.offset >= limit) continue;
    if (!r.conn) {
      WriteOffline(pw, r.device.address);
      continue;
    }
    // Read now, under that connection's lock for the copy alone.
    const std::optional<DeviceStatus> d = r.conn->CopyDevice(r.device.address);
    // The row's own copy stands in if the connection has no such device; its list of recent frames
    // is empty.
    WriteDevice(pw, d ? *d : r.device);
  }
  pw.EndArray();
  w.Key("total").Uint(total);
  w.Key("offset").Uint(query.offset);
  w.Key("limit").Uint(limit);
  w.Key("devices").Raw(page);
  w.EndObject();
  return out;
}

}  // namespace service
