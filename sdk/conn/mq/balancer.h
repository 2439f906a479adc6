// Partitioning of produced Kafka messages by the configured balancer. The
// hashes are pure functions of the message key so that they can be checked
// against hand-computed values.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace mq {

enum class BalancerKind {
  Hash,           // FNV-1a as a signed number, remainder made non-negative
  ReferenceHash,  // FNV-1a with the top bit cleared
  CRC32,          // CRC-32 (IEEE) as an unsigned number
  RoundRobin,     // named "Murmur2Balancer" in the settings
};

// "Hash", "ReferenceHash", "CRC32Balancer", "Murmur2Balancer" (exactly so);
// empty gives Hash. Any other text gives Hash too, with the error
// "解析kafka的balancer错误:%w" saying so.
base::Error ParseBalancer(std::string_view name, BalancerKind& out);

// 32-bit FNV-1a.
uint32_t Fnv1a32(base::BytesView key);
// CRC-32, IEEE polynomial.
uint32_t Crc32(base::BytesView key);

// Partition of `key` among `n` (> 0) partitions.
int32_t HashPartition(base::BytesView key, int32_t n);
int32_t ReferenceHashPartition(base::BytesView key, int32_t n);
int32_t Crc32Partition(base::BytesView key, int32_t n);

// One balancer per publisher; the round-robin counter is shared by all its
// topics. Partition() may be called from any thread.
class Balancer {
 public:
  explicit Balancer(BalancerKind kind) : kind_(kind) {}
  int32_t Partition(base::BytesView key, int32_t n);
  BalancerKind kind() const { return kind_; }

 private:
  const BalancerKind kind_;
  std::atomic<uint32_t> next_{0};
};

}  // namespace mq
