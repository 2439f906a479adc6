// Argument records of the read and control commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "json/json.h"

namespace model {

// One building fire facility system: system type and address.
struct BFFSystem {
  int64_t SystemType = 0;     // "systemType"
  int64_t SystemAddress = 0;  // "systemAddress"
};

// One component of a building fire facility system.
struct BFFComponent {
  int64_t SystemType = 0;        // "systemType"
  int64_t SystemAddress = 0;     // "systemAddress"
  std::string ComponentAddress;  // "componentAddress"
};

struct ReadBFFSystemStateCommand {
  std::vector<BFFSystem> Systems;  // "systems"
};

struct ReadBFFSystemConfigCommand {
  std::vector<BFFSystem> Systems;  // "systems"
};

// Also the arguments of the analog-value command.
struct ReadBFFComponentStateCommand {
  std::vector<BFFComponent> Components;  // "components"
};

struct ReadBFFComponentConfigCommand {
  std::vector<BFFComponent> Components;  // "components"
};

struct ReadBFFOperationInfoCommand {
  int64_t SystemType = 0;     // "systemType"
  int64_t SystemAddress = 0;  // "systemAddress"
  int64_t Entries = 0;        // "entries"
  std::string StartTime;      // "startTime"
};

struct ReadBFFSoftwareVersionCommand {
  int64_t SystemType = 0;     // "systemType"
  int64_t SystemAddress = 0;  // "systemAddress"
};

struct ReadBFFSystemTimeCommand {
  int64_t SystemType = 0;     // "systemType"
  int64_t SystemAddress = 0;  // "systemAddress"
};

struct ReadUITDOperationInfoCommand {
  int64_t Entries = 0;    // "entries"
  std::string StartTime;  // "startTime"
};

struct InspectWorkCommand {
  int64_t Timeout = 0;  // "timeout"
};

base::Error ReadJson(const json::Json& j, BFFSystem& out);
base::Error ReadJson(const json::Json& j, BFFComponent& out);
base::Error ReadJson(const json::Json& j, ReadBFFSystemStateCommand& out);
base::Error ReadJson(const json::Json& j, ReadBFFSystemConfigCommand& out);
base::Error ReadJson(const json::Json& j, ReadBFFComponentStateCommand& out);
base::Error ReadJson(const json::Json& j, ReadBFFComponentConfigCommand& out);
base::Error ReadJson(const json::Json& j, ReadBFFOperationInfoCommand& out);
base::Error ReadJson(const json::Json& j, ReadBFFSoftwareVersionCommand& out);
base::Error ReadJson(const json::Json& j, ReadBFFSystemTimeCommand& out);
base::Error ReadJson(const json::Json& j, ReadUITDOperationInfoCommand& out);
base::Error ReadJson(const json::Json& j, InspectWorkCommand& out);

}  // namespace model
