#include "sdk/conn/mq/balancer.h"

#include <zlib.h>

#include "base/fmt.h"

namespace mq {

base::Error ParseBalancer(std::string_view name, BalancerKind& out) {
  struct Named {
    std::string_view name;
    BalancerKind kind;
  };
  static constexpr Named kNames[] = {
      {"", BalancerKind::Hash},
      {"Hash", BalancerKind::Hash},
      {"ReferenceHash", BalancerKind::ReferenceHash},
      {"CRC32Balancer", BalancerKind::CRC32},
      {"Murmur2Balancer", BalancerKind::RoundRobin},
  };
  for (const Named& n : kNames) {
    if (n.name == name) {
      out = n.kind;
      return nullptr;
    }
  }
  // Any other name partitions as Hash does (what consumers set up for an
  // unnamed balancer expect); the error lets the caller say so, since a
  // misspelt name is rarely meant.
  out = BalancerKind::Hash;
  return base::Errorf("解析kafka的balancer错误:%w",
                      base::Errorf("unknown balancer `%s`, want Hash, ReferenceHash, CRC32Balancer or Murmur2Balancer",
                                   name));
}

uint32_t Fnv1a32(base::BytesView key) {
  uint32_t h = 2166136261u;
  for (uint8_t b : key) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

uint32_t Crc32(base::BytesView key) {
  // zlib takes lengths as uInt; keys are far below that.
  return static_cast<uint32_t>(::crc32(0L, key.data(), static_cast<uInt>(key.size())));
}

int32_t HashPartition(base::BytesView key, int32_t n) {
  const int32_t p = static_cast<int32_t>(Fnv1a32(key)) % n;
  return p < 0 ? -p : p;
}

int32_t ReferenceHashPartition(base::BytesView key, int32_t n) {
  return static_cast<int32_t>(Fnv1a32(key) & 0x7fffffffu) % n;
}

int32_t Crc32Partition(base::BytesView key, int32_t n) {
  return static_cast<int32_t>(Crc32(key) % static_cast<uint32_t>(n));
}

int32_t Balancer::Partition(base::BytesView key, int32_t n) {
  switch (kind_) {
    case BalancerKind::ReferenceHash:
      return ReferenceHashPartition(key, n);
    case BalancerKind::CRC32:
      return Crc32Partition(key, n);
    case BalancerKind::RoundRobin:
      return static_cast<int32_t>(next_.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(n));
    case BalancerKind::Hash:
      break;
  }
  return HashPartition(key, n);
}

}  // namespace mq
