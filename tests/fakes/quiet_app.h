// An App whose operations all succeed and keep nothing: for a driver under
// test or load that never needs what the App gives back.
#pragma once

#include <string>
#include <utility>

#include "sdk/driver/app.h"

namespace fakes {

// project_ is the only state and no method changes it after construction, so calls from several
// threads need no lock here.
class QuietApp : public driver::App {
 public:
  explicit QuietApp(std::string project = "p1") : project_(std::move(project)) {}
  // Success here does not mean that a device was found: the destination stays as the caller passed
  // it, so a driver that reads it sees its own initial value.
  base::Error FindDevice(const base::Context&, const std::string&, const std::string&, json::Json&) override {
    return nullptr;
  }
  std::string GetProjectId() override { return project_; }
  void LogDebug(const std::string&, const std::string&, const base::Value&) override {}
  void LogError(const std::string&, const std::string&, const base::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const base::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const base::Value&) override {}
  base::Error RunLog(const base::Context&, const entity::Log&) override { return nullptr; }
  // The driver is neither kept nor called back, so a test has to drive it directly.
  void Start(driver::Driver&) override {}
  // Arguments are not checked: an empty table or id succeeds as well.
  base::Error UpdateTableData(const base::Context&, const std::string&, const std::string&, const base::Map&) override {
    return nullptr;
  }
  base::Error WriteEvent(const base::Context&, const entity::Event&) override { return nullptr; }
  base::Error WritePoints(const base::Context&, const entity::Point&) override { return nullptr; }
  base::Error WriteWarning(const base::Context&, const entity::Warn&) override { return nullptr; }
  base::Error WriteWarningRecovery(const base::Context&, const std::string&, const std::string&,
                                   const entity::WarnRecovery&) override {
    return nullptr;
  }

 private:
  std::string project_;
};

}  // namespace fakes
