// The built-in data unit decoders (types 1-6, 8, 21, 24-26, 28), handed to
// the registry when it is first used.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "pkg/protocol/dataunit.h"

namespace protocol {

std::vector<std::pair<DataUnitType, std::shared_ptr<const DataUnitDecoder>>> BuiltinDecoders();

}  // namespace protocol
