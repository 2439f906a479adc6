// Request and control frames for the named read and control commands.
// Pure functions: nothing is logged or kept here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/value.h"
#include "pkg/protocol/pdu.h"

namespace model {

using CommandPDUResult = std::pair<protocol::OwnedPDU, base::Error>;

// Builds the frame of the command `name` with its argument value `params`
// (any decoded JSON value; ignored by commands without arguments).
CommandPDUResult NewCommandPDU(const std::string& name, uint16_t seq, uint8_t major, uint8_t sub,
                               const base::Bytes& source, const base::Bytes& target, const base::Value& params);

// The frame of one command row each, built as NewCommandPDU builds it; same
// arguments without the name.
CommandPDUResult newReadBFFSystemStateCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                              const base::Bytes& target, const base::Value& params);
CommandPDUResult newReadBFFComponentStateCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                                 const base::Bytes& target, const base::Value& params);
CommandPDUResult newReadBFFComponentAnalogCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                                  const base::Bytes& target, const base::Value& params);
CommandPDUResult newReadBFFOperationInfoCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                                const base::Bytes& target, const base::Value& params);
CommandPDUResult newReadBFFSoftwareVersionCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                                  const base::Bytes& target, const base::Value& params);
CommandPDUResult newReadBFFSystemConfigCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                               const base::Bytes& target, const base::Value& params);
CommandPDUResult newReadBFFComponentConfigCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                                  const base::Bytes& target, const base::Value& params);
CommandPDUResult newReadBFFSystemTimeCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                             const base::Bytes& target, const base::Value& params);
CommandPDUResult newReadUITDOperationInfoCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                                 const base::Bytes& target, const base::Value& params);
CommandPDUResult newReadUITDInspectWorkCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                               const base::Bytes& target, const base::Value& params);
// The frame the parameterless rows send (one zero byte as the only object),
// for any command byte and data unit type.
CommandPDUResult newCommonReadUITDConfigCommand(uint16_t seq, uint8_t major, uint8_t sub, const base::Bytes& source,
                                                const base::Bytes& target, protocol::Command cmd,
                                                protocol::DataUnitType type);

// A component address (8 hex digits or 4 comma-separated decimal numbers,
// surrounding white space ignored) to its 4 bytes, in text order.
std::pair<base::Bytes, base::Error> decodeComponentAddress(std::string_view text);

}  // namespace model
