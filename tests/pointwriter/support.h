// A point writer on a recording publisher, with the process log captured as
// JSON records.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "sdk/driver/config.h"
#include "sdk/driver/point_writer.h"
#include "tests/fakes/fakes.h"

namespace pwtest {

class WriterTest : public testing::Test {
 protected:
  void SetUp() override {
    // Before the writer: it reads the debug level from the logger of its time.
    logger::Config c;
    c.Level = 4;
    c.Output = "stdout";
    c.Format = "json";
    logger::InitLogger(c);
    writer_ = std::make_unique<driver::PointWriter>(mq_, state_, settings_);
  }

  // Runs `fn` and returns the log records it wrote.
  template <class F>
  static std::vector<nlohmann::json> Logged(F&& fn) {
    testing::internal::CaptureStdout();
    fn();
    std::istringstream in(testing::internal::GetCapturedStdout());
    std::vector<nlohmann::json> recs;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) recs.push_back(nlohmann::json::parse(line));
    }
    return recs;
  }

  std::shared_ptr<fakes::RecordingMQ> mq_ = std::make_shared<fakes::RecordingMQ>();
  gateway::StartState state_;
  gateway::TableCaches& caches_ = state_.caches();
  driver::PointWriter::Settings settings_{"P", std::chrono::seconds(60)};
  std::unique_ptr<driver::PointWriter> writer_;
};

// Sets the process's time zone for one scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    setenv("TZ", old_.c_str(), 1);
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string old_ = "UTC";
};

}  // namespace pwtest
