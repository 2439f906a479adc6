#include "internal/service/presence.h"

#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "base/time.h"
#include "internal/model/output.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace service {

namespace {

// The UITD's running state type: the online field is one of its flags.
constexpr protocol::DataUnitType kRunningState = 21;

bool HasOnlineTag(const model::BuiltinDevice& d) { return d.GetTag(std::string(kOnlineField)).second; }

}  // namespace

Presence::Presence(Runtime& rt, Dispatcher& dispatcher, metrics::Metrics* m)
    : rt_(rt), dispatcher_(dispatcher), metrics_(m), grace_(std::make_shared<Grace>(rt.dispatchIo())) {}

Presence::~Presence() {
  {
    // Waits for a grace handler that is running to finish.
    base::MutexLock lock(grace_->mu);
    grace_->alive = false;
  }
  asio::post(rt_.dispatchIo(), [g = grace_] { g->timer.cancel(); });
}

void Presence::Started(model::SharedDevices devices, const base::Context& root, std::chrono::nanoseconds grace) {
  uint64_t generation;
  {
    base::MutexLock lock(mu_);
    devices_ = std::move(devices);
    root_ = root;
    heardSinceStart_.clear();
    for (const auto& [address, n] : open_) heardSinceStart_.insert(address);
    generation = ++generation_;
  }
  asio::post(rt_.dispatchIo(), [this, g = grace_, generation, grace] {
    {
      base::MutexLock lock(g->mu);
      if (!g->alive) return;
    }
    g->timer.expires_after(grace);
    g->timer.async_wait([this, g, generation](const asio::error_code& ec) {
      if (ec) return;
      base::MutexLock lock(g->mu);
      if (g->alive) graceOver(generation);
    });
  });
}

void Presence::graceOver(uint64_t generation) {
  model::SharedDevices devices;
  base::Context root;
  std::vector<std::string> silent;
  {
    base::MutexLock lock(mu_);
    if (generation != generation_ || !devices_) return;
    devices = devices_;
    root = root_;
    std::vector<std::string> tagged;
    devices->ForEach([&](const model::BuiltinDevice& d) {
      if (HasOnlineTag(d)) tagged.push_back(base::ToUpper(d.DeviceAddress));
    });
    for (std::string& address : tagged) {
      if (!heardSinceStart_.count(address)) silent.push_back(std::move(address));
    }
  }
  for (const std::string& address : silent) publish(devices, root, address, false);
}

void Presence::Heard(const std::string& address) {
  model::SharedDevices devices;
  base::Context root;
  {
    base::MutexLock lock(mu_);
    heardSinceStart_.insert(address);
    if (open_[address]++ > 0) return;
    if (metrics_) metrics_->devicesOnline.Inc();
    devices = devices_;
    root = root_;
  }
  publish(devices, root, address, true);
}

void Presence::Lost(const std::string& address) {
  model::SharedDevices devices;
  base::Context root;
  {
    base::MutexLock lock(mu_);
    auto it = open_.find(address);
    if (it == open_.end() || --it->second > 0) return;
    open_.erase(it);
    if (metrics_) metrics_->devicesOnline.Dec();
    devices = devices_;
    root = root_;
  }
  publish(devices, root, address, false);
}

size_t Presence::online() const {
  base::MutexLock lock(mu_);
  return open_.size();
}

bool Presence::isOnline(const std::string& address) const {
  base::MutexLock lock(mu_);
  return open_.count(address) != 0;
}

void Presence::publish(const model::SharedDevices& devices, const base::Context& root, const std::string& address,
                       bool online) {
  if (!devices) return;
  auto [dev, found] = devices->GetDeviceByAddress(address);
  if (!found || !HasOnlineTag(*dev)) return;
  // An entry of the running state with the one field, mapped by the rules
  // every frame's entries go through: the tag's conversion, the topic and
  // the dispatcher's order for the device.
  protocol::Entry e;
  e.kind = protocol::EntryKind::UITD;
  e.type = kRunningState;
  e.time = base::Now();
  e.fields.push_back(base::FieldEntry{kOnlineField, base::Value(static_cast<int64_t>(online ? 1 : 0))});
  const base::Context ctx = logger::WithModule(root, "客户端");
  const logger::Logger log = logger::WithContext(ctx);
  auto job = std::make_shared<FrameJob>();
  FrameJobSink sink(*job);
  model::MapFrame(*devices, address, kRunningState, protocol::Entries{std::move(e)}, log, sink);
  if (job->points.empty()) return;
  job->source = base::ToLower(address);  // as frames name it: one queue for the device
  job->log = log;
  job->loggerCtx = ctx;
  log.Infof("设备在线状态: 设备地址=%s. %s", address, online ? "上线" : "离线");
  // From a connection's I/O thread, with that thread's frames: the point
  // keeps its place after the points of the frames the connection took in
  // before (immediate and delivered modes; in journal mode those follow
  // once durable, and may come after it).
  if (IoThread* io = rt_.CurrentIo()) {
    dispatcher_.Submit(*io, std::move(job));
  } else {
    dispatcher_.Submit(std::move(job));
  }
}

}  // namespace service
