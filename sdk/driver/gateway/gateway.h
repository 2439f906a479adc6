// The gateway client of the process: the link to the platform's driver
// gateway over gRPC.
#pragma once

#include <memory>

#include "sdk/driver/gateway/client.h"
#include "sdk/driver/gateway/settings.h"

namespace metrics {
class Metrics;
}  // namespace metrics

namespace gateway {

// Creates the client and starts its connection loop in a task of its own;
// returns at once. The link's state,
// its requests and the events sent count into `m` when given.
std::unique_ptr<Client> NewClient(driver::App& app, driver::Driver& driver, StartState& state, Settings settings,
                                  metrics::Metrics* m = nullptr);

}  // namespace gateway
