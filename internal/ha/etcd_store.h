// The election's store on etcd.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/ha/elector.h"
#include "internal/ha/etcd.h"

namespace ha {

// Adapts the etcd client to the interface the elector runs on, forwarding each operation to the
// one client it owns. It adds no lock, retry or deadline: those are the client's. Instances come
// only from Connect, after the client was made, so the forwards need no null check.
class EtcdStore final : public LeaseStore {
 public:
  static std::pair<std::unique_ptr<EtcdStore>, base::Error> Connect(const EtcdSettings& s) {
    auto [etcd, err] = Etcd::Connect(s);
    if (err) return {nullptr, err};
    // std::make_unique could not reach the private constructor.
    return {std::unique_ptr<EtcdStore>(new EtcdStore(std::move(etcd))), nullptr};
  }

  std::pair<int64_t, base::Error> Grant(std::chrono::seconds ttl) override { return etcd_->Grant(ttl); }
  base::Error Revoke(int64_t lease) override { return etcd_->Revoke(lease); }
  std::pair<int64_t, base::Error> KeepAliveOnce(int64_t lease) override { return etcd_->KeepAliveOnce(lease); }
  std::pair<bool, base::Error> CreateIfAbsent(const std::string& key, const std::string& value, int64_t lease,
                                              std::string& holder) override {
    return etcd_->CreateIfAbsent(key, value, lease, holder);
  }
  std::pair<Holder, base::Error> Get(const std::string& key) override {
    auto [got, err] = etcd_->Get(key);
    // Drops modRevision, which Holder lacks. A failed read also gives found=false, like an absent
    // key, so callers must check the error first.
    return {Holder{got.found, got.value, got.lease}, err};
  }
  base::Error DeleteIfLease(const std::string& key, int64_t lease) override {
    return etcd_->DeleteIfLease(key, lease);
  }

 private:
  explicit EtcdStore(std::unique_ptr<Etcd> etcd) : etcd_(std::move(etcd)) {}
  std::unique_ptr<Etcd> etcd_;
};

}  // namespace ha
