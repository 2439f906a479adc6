// The last accepted value of every data point, the previous value that the
// range rules compare with. Keyed by table "__" device "__" tag.
//
// Every device's output task reads and writes it, so it is split into shards
// by key hash: writers of different devices rarely meet on one lock, and one
// lock is held only for a single lookup or store. Entries are never removed;
// the map is bounded by the configured table, device and tag combinations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace driver {

class ValueCache {
 public:
  // A key with its hash, computed once for the lookup and the store that
  // usually follows it. `text` must outlive the key.
  struct Key {
    std::string_view text;
    size_t hash;
  };
  static Key KeyOf(std::string_view text) { return Key{text, std::hash<std::string_view>{}(text)}; }

  std::optional<double> Load(const Key& key) const {
    Shard& s = shard(key.hash);
    base::MutexLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second.value;
  }

  // What one Store replaced, and the version that Store gave the entry: the
  // token with which Restore undoes that write and no other.
  struct Stamp {
    uint64_t version = 0;
    std::optional<double> before;  // none: there was no entry
    uint64_t beforeVersion = 0;
  };

  Stamp Store(const Key& key, double v) {
    Shard& s = shard(key.hash);
    base::MutexLock lock(s.mu);
    const uint64_t version = ++s.versions;
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      Stamp stamp{version, it->second.value, it->second.version};
      it->second = Entry{v, version};
      return stamp;
    }
    s.map.emplace(std::string(key.text), Entry{v, version});
    return Stamp{version, std::nullopt, 0};
  }

  // Undoes the Store that returned `stamp` if the entry still holds what that
  // write made: a value taken for a point nobody received goes, unless a
  // later point has replaced it meanwhile — even with an equal value, which
  // that later point's own receiver has accepted. The value put back keeps
  // its own version, so that the write which made it can still be undone.
  void Restore(const Key& key, const Stamp& stamp) {
    Shard& s = shard(key.hash);
    base::MutexLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || it->second.version != stamp.version) return;
    if (stamp.before) {
      it->second = Entry{*stamp.before, stamp.beforeVersion};
    } else {
      s.map.erase(it);
    }
  }

  size_t size() const {
    size_t n = 0;
    for (Shard& s : shards_) {
      base::MutexLock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  // Lookups by a Key use its hash; stored texts hash the same way.
  struct Hash {
    using is_transparent = void;
    size_t operator()(const std::string& s) const noexcept { return std::hash<std::string_view>{}(s); }
    size_t operator()(const Key& k) const noexcept { return k.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
    bool operator()(const Key& a, const std::string& b) const noexcept { return a.text == b; }
    bool operator()(const std::string& a, const Key& b) const noexcept { return a == b.text; }
  };
  // A lookup and a store are both a few dozen nanoseconds: a plain mutex
  // costs less than a reader-writer lock at that length. Each shard on its
  // own cache line, so that locking one does not stall its neighbours.
  struct Entry {
    double value;
    uint64_t version;
  };
  // Versions count per shard, not per entry: an entry removed by Restore and
  // made again never repeats a version an earlier write was given.
  struct alignas(64) Shard {
    base::Mutex mu;
    std::unordered_map<std::string, Entry, Hash, Equal> map GUARDED_BY(mu);
    uint64_t versions GUARDED_BY(mu) = 0;
  };
  static constexpr size_t kShards = 256;

  // The top bits pick the shard; the map's buckets use the low ones.
  Shard& shard(size_t h) const { return shards_[(h >> (sizeof(size_t) * 8 - 8)) % kShards]; }

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace driver
