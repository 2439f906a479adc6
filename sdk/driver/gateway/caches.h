// The device-to-table caches: for every configured device the table listed
// last among those that contain it, and the set of all of them. Written by
// the start requests, read by every point and warning without a table id.
//
// Sharded by device id, so that concurrent readers of different devices do
// not meet on one lock, and a refill only briefly holds each shard.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

  class Snapshot;
  // A copy of both caches, to be put back whole by Restore.
  Snapshot Take() const;
  void Restore(Snapshot snapshot);

 private:
  struct Entry {
    std::string last;            // cacheConfig
    std::set<std::string> all;   // cacheConfigNum
  };
  using Map = std::unordered_map<std::string, Entry>;
  struct Shard {
    mutable base::SharedMutex mu;
    Map map GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 32;
  Shard& shard(const std::string& device) const;

  mutable std::array<Shard, kShards> shards_;

 public:
  class Snapshot {
   private:
    friend class TableCaches;
    std::array<Map, kShards> maps_;
  };
};

// What start requests set in the runtime besides the log level: the
// device-to-table caches and the group id. The gateway client writes it;
// the point and warning writers and every logging context read it.
//
// Lock order: changeMu_ -> mu_ -> a cache shard's lock. changeMu_ is held
// only by the gateway client's start handling (Replace, Restore), never by
// readers; mu_ and the shard locks stay leaves for everyone else.
class StartState {
 public:
  explicit StartState(std::string group = std::string()) : group_(std::move(group)) {}

  // What one start request replaced, and which request that was.
  struct Before {
    uint64_t start = 0;
    std::string group;
    TableCaches::Snapshot caches;
  };
  // Takes a start request's group (when not empty) and lets `fill` write its
  // table listing into the caches (and change what else the request sets);
  // returns what was in force before.
  Before Replace(const std::string& group, const std::function<void(TableCaches&)>& fill);
  // Puts back what `before` holds, and runs `undo` for the rest, unless a
  // later start request has replaced it meanwhile: the newer request's
  // settings stand. Returns whether it did.
  bool Restore(Before before, const std::function<void()>& undo = nullptr);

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
  base::Mutex changeMu_ ACQUIRED_BEFORE(mu_);
  uint64_t starts_ GUARDED_BY(changeMu_) = 0;  // start requests taken so far
  mutable base::Mutex mu_;
  std::string group_ GUARDED_BY(mu_);
};

}  // namespace gateway
