// What one decoded frame becomes for the platform: data entries become
// points of the device that sent the frame (one field per configured tag
// that matches), operation records become events.
//
// The rules are pure: they read the registry and write trace records, and
// hand every point and event to a sink as soon as it is made, so that the
// device service writes them in the order of the entries.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/model/devices.h"
#include "logger/logger.h"
#include "pkg/protocol/dataunit.h"
#include "sdk/driver/entity/entity.h"

namespace model {

// The three kinds of data entries differ in how a field finds its tag and
// in what an entry without any matching tag means for the rest of the frame.
enum class PointKind : uint8_t { System, Component, UITD };

// One point for App.WritePoints, with the coordinates its records name.
struct PointOutput {
  PointKind kind{};
  entity::Point point;
  std::string source;  // the frame's source address
  int systemType = 0;
  int systemAddress = 0;
  int componentType = 0;
  std::string componentAddress;
};

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Each point is handed over once: the sink may keep it.
  virtual void Point(PointOutput&& out) = 0;
  // `entry` is the operation record the event was made from.
  virtual void Event(const entity::Event& event, const protocol::Entry& entry) = 0;
};

// Maps the entries of one frame of data unit type `type` from the device
// at `source` (12 hex digits, either case). Trace records (debug) and
// unknown devices or types (warning) go to `log`.
void MapFrame(const BuiltinDevices& devices, const std::string& source, protocol::DataUnitType type,
              const protocol::Entries& entries, const logger::Logger& log, OutputSink& sink);

// The record of a point that App.WritePoints refused. `ctx` is the logging
// context of the connection (some kinds attach the error to it).
void LogPointFailure(const logger::Logger& log, const base::Context& ctx, const PointOutput& out,
                     const base::Error& err);
// The record of an event that App.WriteEvent refused.
void LogEventFailure(const base::Context& ctx, const entity::Event& event, const base::Error& err);

}  // namespace model
