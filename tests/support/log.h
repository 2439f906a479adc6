// The process log in a file, and the records the tests look for in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace testsupport {

// Sends the process log at debug level to `path`, as "text" or "json"
// records (removed at exit unless GBT_TEST_KEEP_TMP is set). Only the first
// call in a process takes effect.
void LogToFile(const std::string& path, const std::string& format = "text");
// All the log holds now.
std::string ReadLog();
// The log's length now: what a test wrote after this is looked for.
size_t LogMark();
// Waits until the log holds `text` after `mark`.
bool WaitLog(const std::string& text, size_t mark = 0,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
int CountLog(const std::string& text, size_t mark = 0);

}  // namespace testsupport
