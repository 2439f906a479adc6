// The device-to-table caches: for every configured device the table listed
// last among those that contain it, and the set of all of them. Written by
// the start requests, read by every point and warning without a table id.
//
// Sharded by device id, so that concurrent readers of different devices do
// not meet on one lock, and a refill only briefly holds each shard.
#pragma once

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"

namespace gateway {

class TableCaches {
 public:
  // What a lookup of one device found.
  struct Lookup {
    bool found = false;     // listed in the configuration (cacheConfig)
    std::string table;      // the table listed last
    size_t tables = 0;      // how many tables list it (cacheConfigNum)
  };

  // Empties both caches.
  void Clear();
  // Records that `table` lists `device` (tables in document order).
  void Add(const std::string& table, const std::string& device);
  Lookup Find(const std::string& device) const;
  size_t size() const;

 private:
  struct Entry {
    std::string last;            // cacheConfig
    std::set<std::string> all;   // cacheConfigNum
  };
  struct Shard {
    mutable base::SharedMutex mu;
    std::unordered_map<std::string, Entry> map GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 32;
  Shard& shard(const std::string& device) const;

  mutable std::array<Shard, kShards> shards_;
};

// What start requests set in the runtime besides the log level: the
// device-to-table caches and the group id. The gateway client writes it;
// the point and warning writers and every logging context read it.
class StartState {
 public:
  explicit StartState(std::string group = std::string()) : group_(std::move(group)) {}

  TableCaches& caches() { return caches_; }
  const TableCaches& caches() const { return caches_; }

  std::string group() const {
    base::MutexLock lock(mu_);
    return group_;
  }
  void setGroup(std::string group) {
    base::MutexLock lock(mu_);
    group_ = std::move(group);
  }

 private:
  TableCaches caches_;
  mutable base::Mutex mu_;
  std::string group_ GUARDED_BY(mu_);
};

}  // namespace gateway
