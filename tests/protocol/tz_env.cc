// Frame times are local wall-clock times: every test of this binary runs in
// the zone the expected values are written for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class ShanghaiZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

const auto* const kZone = ::testing::AddGlobalTestEnvironment(new ShanghaiZone);

}  // namespace
