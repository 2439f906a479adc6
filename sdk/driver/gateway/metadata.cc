#include "sdk/driver/gateway/metadata.h"

#include "base/bytes.h"

namespace gateway {

namespace {
// A newer value under the same key hides the older one: that is the
// replacement.
constexpr char kMetadataKey[] = "gateway.outgoing-metadata";
}  // namespace

base::Context GetGrpcContext(const base::Context& ctx, const std::string& serviceId, const std::string& projectId,
                             const std::string& driverId, const std::string& driverName) {
  Metadata md{
      {"serviceid", base::HexEncode(base::AsBytes(serviceId))},
      {"projectid", base::HexEncode(base::AsBytes(projectId))},
      {"driverid", base::HexEncode(base::AsBytes(driverId))},
      {"drivername", base::HexEncode(base::AsBytes(driverName))},
  };
  return ctx.WithValue(kMetadataKey, std::move(md));
}

Metadata OutgoingMetadata(const base::Context& ctx) {
  const Metadata* md = ctx.Get<Metadata>(kMetadataKey);
  return md ? *md : Metadata{};
}

}  // namespace gateway
