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
    base::ReaderLock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

}  // namespace gateway
