// The candidate stores of the delivery journal behind one small interface, so
// that the benchmark drives each with the same group-commit writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jbench {

struct Item {
  uint64_t id = 0;
  int64_t timeMs = 0;
  std::string key;
  std::string payload;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual const char* Name() const = 0;
  // "" on success, else what the store said.
  virtual std::string Open(const std::string& dir) = 0;
  // Makes `items` durable and records `releases` (ids whose entries are no
  // longer needed) in one commit.
  virtual std::string Write(const std::vector<const Item*>& items, const std::vector<uint64_t>& releases) = 0;
  // Every entry not released, in id order; `report` gets whatever the store
  // tells about damage it skipped.
  virtual std::string Recover(std::vector<Item>& out, std::string& report) = 0;
  virtual void Close() = 0;
};

std::unique_ptr<Store> NewSqlite();
std::unique_ptr<Store> NewLevelDB();
std::unique_ptr<Store> NewLmdb();
std::unique_ptr<Store> NewSegmentLog();

// The one record layout the key/value candidates store as their value.
std::string EncodeValue(const Item& it);
bool DecodeValue(const void* data, size_t n, uint64_t id, Item& out);

}  // namespace jbench
