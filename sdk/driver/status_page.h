// The status page of the diagnostics server: one HTML document that reads
// /status.json every two seconds and shows it.
#pragma once

namespace driver {

extern const char kStatusPage[];

}  // namespace driver
