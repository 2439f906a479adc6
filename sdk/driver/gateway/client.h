// What the runtime needs of the link to the platform's driver gateway: the
// client's lifetime, the four unary platform calls and the device-to-table
// caches that a start request fills.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "json/json.h"
#include "sdk/driver/entity/entity.h"
#include "sdk/driver/gateway/caches.h"

namespace driver {
class App;
class Driver;
}  // namespace driver

namespace gateway {

class Client {
 public:
  virtual ~Client() = default;

  // Ends the connection loop and closes the connection.
  virtual void Stop() = 0;

  // The unary calls. A transport failure is returned unchanged; a refusal
  // by the platform becomes an error with its text.
  virtual base::Error WriteEvent(const base::Context& ctx, const entity::Event& event) = 0;
  virtual base::Error RunLog(const base::Context& ctx, const entity::Log& log) = 0;
  virtual base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                                 json::Json& dst) = 0;
  virtual base::Error UpdateTableData(const base::Context& ctx, const entity::TableData& data, base::Map& dst) = 0;

  // The device-to-table caches the start requests fill.
  virtual const TableCaches& Caches() const = 0;
};

// Creates and starts the client: its connection loop runs in tasks of its
// own. `state` outlives the client; the client sets it from every start
// request and the point and warning writers read it.
using ClientFactory =
    std::function<std::unique_ptr<Client>(driver::App& app, driver::Driver& driver, StartState& state)>;

}  // namespace gateway
