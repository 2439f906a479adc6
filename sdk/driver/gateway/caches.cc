/*
 * Maps device ids to the tables that list them, over shards with a lock each, and lets a start
 * request change that mapping together with the group id. Replace saves the old state before it
 * changes anything; Restore puts it back only if no later Replace has run. Lookups take just one
 * shard's reader lock, so they can see a change half done.
 */
#include "sdk/driver/gateway/caches.h"

#include <functional>

namespace gateway {

TableCaches::Shard& TableCaches::shard(const std::string& device) const {
  return shards_[std::hash<std::string>{}(device) % kShards];
}

void TableCaches::Clear() {
  for (Shard& s : shards_) {
    base::WriterLock lock(s.mu);
    s.map.clear();
  }
}

void TableCaches::Add(const std::string& table, const std::string& device) {
  Shard& s = shard(device);
  base::WriterLock lock(s.mu);
  Entry& e = s.map[device];
  e.last = table;
  e.all.insert(table);
}

TableCaches::Lookup TableCaches::Find(const std::string& device) const {
  Shard& s = shard(device);
  base::ReaderLock lock(s.mu);
  auto it = s.map.find(device);
  if (it == s.map.end()) return {};
  return Lookup{true, it->second.last, it->second.all.size()};
}

size_t TableCaches::size() const {
  size_t n = 0;
  for (Shard& s : shards_) {
    // One shard is locked at a time, so during a refill the sum may mix old and new counts.
    base::ReaderLock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

TableCaches::Snapshot TableCaches::Take() const {
  Snapshot s;
  for (size_t i = 0; i < kShards; ++i) {
    base::ReaderLock lock(shards_[i].mu);
    s.maps_[i] = shards_[i].map;
  }
  return s;
}

void TableCaches::Restore(Snapshot snapshot) {
  for (size_t i = 0; i < kShards; ++i) {
    base::WriterLock lock(shards_[i].mu);
    shards_[i].map = std::move(snapshot.maps_[i]);
  }
}

StartState::Before StartState::Replace(const std::string& group, const std::function<void(TableCaches&)>& fill) {
  base::MutexLock change(changeMu_);
  // Braced initialisers run left to right, and all before the new group and listing go in, so
  // `before` pairs the old state with the new start number.
  Before before{++starts_, this->group(), caches_.Take()};
  if (!group.empty()) setGroup(group);
  fill(caches_);
  return before;
}

bool StartState::Restore(Before before, const std::function<void()>& undo) {
  base::MutexLock change(changeMu_);
  // If start 2 has run since start 1, before.start is 1 and starts_ is 2, so nothing is touched.
  if (before.start != starts_) return false;
  setGroup(std::move(before.group));
  caches_.Restore(std::move(before.caches));
  if (undo) undo();
  return true;
}

}  // namespace gateway
