// The process log in a file, and the records the tests look for in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace testsupport {

// Sends the process log, as text at debug level, to `path` (removed at
// exit). Only the first call in a process takes effect.
void LogToFile(const std::string& path);
// The log's length now: what a test wrote after this is looked for.
size_t LogMark();
// Waits until the log holds `text` after `mark`.
bool WaitLog(const std::string& text, size_t mark = 0,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
int CountLog(const std::string& text, size_t mark = 0);

}  // namespace testsupport
