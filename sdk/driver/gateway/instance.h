// What the runtime itself reads from the instance document of a start
// request; the driver reads the whole document on its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "sdk/driver/gateway/caches.h"

namespace gateway {

struct InstanceDevice {
  std::string Id;  // "id"
};

struct InstanceTable {
  std::string Id;                        // "id"
  std::vector<InstanceDevice> Devices;   // "devices"
};

struct Instance {
  std::string ID;                     // "id"
  std::optional<bool> Debug;          // "debug": absent leaves the log level alone
  std::string GroupId;                // "groupId"
  std::vector<InstanceTable> Tables;  // "tables"
};

// Decodes the document; members other than the above are ignored.
base::Error DecodeInstance(base::BytesView config, Instance& out);

// Refills both caches from the tables in document order: a device listed
// by several tables ends with the last of them, and all of them in its set.
void FillCaches(const Instance& inst, TableCaches& caches);

}  // namespace gateway
