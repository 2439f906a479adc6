// The call metadata that tells the gateway which driver opened a stream.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace gateway {

// Outgoing metadata entries as they travel: lower-case keys, values the
// lower-case hex text of the setting's UTF-8 bytes (header-safe whatever
// the names hold).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A context whose outgoing metadata is exactly the four identity entries,
// whatever metadata `ctx` carried before.
base::Context GetGrpcContext(const base::Context& ctx, const std::string& serviceId, const std::string& projectId,
                             const std::string& driverId, const std::string& driverName);

// The outgoing metadata of `ctx` (empty when it carries none).
Metadata OutgoingMetadata(const base::Context& ctx);

}  // namespace gateway
