/*
 * Sends the process log to a file once, then answers each question about it by reading that whole
 * file again. A test takes LogMark before an action and passes it to WaitLog or CountLog, so
 * earlier records do not match. The path is shared by all of them, so LogToFile has to run first.
 */
#include "tests/support/log.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "logger/logger.h"

namespace testsupport {

namespace {

std::string& LogPath() {
  static auto* path = new std::string;  // never destroyed: read at exit
  return *path;
}

}  // namespace

std::string ReadLog() {
  std::ifstream in(LogPath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void LogToFile(const std::string& path, const std::string& format) {
  static std::once_flag once;
  std::call_once(once, [&] {
    LogPath() = path;
    // Goes before InitLogger: records left by an earlier run could otherwise match.
    std::remove(path.c_str());
    logger::Config cfg;
    cfg.Level = 5;
    cfg.Format = format;
    cfg.Output = "file";
    cfg.OutputFile = path;
    logger::InitLogger(cfg);
    std::atexit([] {
      if (!std::getenv("GBT_TEST_KEEP_TMP")) std::remove(LogPath().c_str());
    });
  });
}

size_t LogMark() { return ReadLog().size(); }

bool WaitLog(const std::string& text, size_t mark, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Read before the deadline check, so even a zero timeout looks once.
    const std::string all = ReadLog();
    if (all.size() > mark && all.find(text, mark) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int CountLog(const std::string& text, size_t mark) {
  const std::string all = ReadLog();
  int n = 0;
  // Resumes behind the whole match: "aa" in "aaaa" counts 2, not 3.
  for (size_t p = all.find(text, mark); p != std::string::npos; p = all.find(text, p + text.size())) ++n;
  return n;
}

}  // namespace testsupport
