// The configuration schema returned to the platform's schema request.
#pragma once

#include <string_view>

namespace model {

// The fixed schema text (the same bytes on every call).
std::string_view Schema();

}  // namespace model
