/*
 * Drives driver::LoadConfig with throwaway configuration directories, environment variables and
 * command lines, and checks the settings, exit code and message that come back. The fixture's File
 * and Env prepare the input, Load turns it into an argv pointing at the directory, and the tests
 * compare the LoadResult. Table tests run many rows in one directory and one process environment,
 * so a row has to overwrite, delete or unset what the row before it left. The tests without the
 * fixture check duration text, broker addresses and a group id that one thread replaces while
 * another reads it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/driver/config.h"
#include "sdk/driver/gateway/caches.h"

namespace {

using namespace std::chrono_literals;

// A temporary configuration directory and the environment variables a test
// sets; both are undone afterwards.
class LoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/gbt-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The environment belongs to the whole process: a variable left behind would override the
    // files of later tests. A name may be listed twice or already be unset by a test; unsetenv
    // accepts both.
    for (const auto& name : env_) unsetenv(name.c_str());
    std::system(("rm -rf " + dir_).c_str());
  }
  // Replaces the content of an existing file. The stream is a temporary, closed and flushed at the
  // end of the statement, so a following Load sees the whole body.
  void File(const std::string& name, const std::string& body) { std::ofstream(dir_ + "/" + name) << body; }
  // Overwrites an earlier value and records the name for TearDown. Set variables through this
  // helper, not with setenv directly, or they outlive the test.
  void Env(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  // Runs the loader as if from a command line: program name, the test's directory as --config,
  // then the extra arguments.
  driver::LoadResult Load(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"gbt26875d", "--config", dir_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    // The pointers refer into the strings of `all`, so `all` must be complete before they are
    // taken; a later insertion could move the strings.
    for (const auto& a : all) argv.push_back(a.c_str());
    return driver::LoadConfig(static_cast<int>(argv.size()), argv.data());
  }

  // A load whose interest is one duration (`field` of the result): `want`,
  // or with none a decoding failure, whose text is `failure` when given.
  static void ExpectDuration(const driver::LoadResult& r, std::chrono::nanoseconds (*field)(const driver::Config&),
                             std::optional<std::chrono::nanoseconds> want, const std::string& what,
                             const std::string& failure = "") {
    // The assertion below ends only this helper when it fails, so a table that calls it goes on
    // with its next row.
    if (want) {
      ASSERT_EQ(r.exit_code, 0) << what << ": " << r.message;
      EXPECT_EQ(field(r.cfg), *want) << what;
    } else {
      EXPECT_EQ(r.exit_code, 1) << what;
      if (failure.empty()) {
        // Without an expected text only the prefix is checked, which still tells a decoding
        // failure from a file that could not be read.
        EXPECT_THAT(r.message, testing::StartsWith("配置解析错误: ")) << what;
      } else {
        EXPECT_EQ(r.message, "配置解析错误: " + failure) << what;
      }
    }
  }

  std::string dir_;
  std::vector<std::string> env_;
};

TEST_F(LoaderTest, ProjectPrecedence) {
  struct Case {
    const char* name;
    bool in_file, in_env, as_option;
    const char* want;
  } cases[] = {
      {"nothing", false, false, false, "default"},
      {"file", true, false, false, "from-file"},
      {"env over file", true, true, false, "from-env"},
      {"option over all", true, true, true, "from-option"},
      {"option over env", false, true, true, "from-option"},
  };
  // Each row adds or removes one source, which gives the order option, then environment, then
  // file, then built-in default.
  for (const auto& c : cases) {
    // A row without the key in the file still writes a valid file, because a missing one ends the
    // load with status 1.
    File("config.yaml", c.in_file ? "project: from-file\n" : "serviceId: s\n");
    if (c.in_env) {
      Env("PROJECT", "from-env");
    } else {
      // An earlier row may have set the variable, and it would beat the file in this one.
      unsetenv("PROJECT");
    }
    std::vector<std::string> args;
    if (c.as_option) args = {"--project=from-option"};
    auto r = Load(args);
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.message;
    EXPECT_EQ(r.cfg.Project, c.want) << c.name;
  }
}

TEST_F(LoaderTest, EnvironmentOverridesTheFile) {
  File("config.yaml", "driverGrpc:\n  port: 9224\n  host: gw\n");
  // Variable names are the upper-cased key path with its dots kept. A shell cannot usually assign
  // such a name, but setenv can.
  Env("DRIVERGRPC.PORT", "9300");
  Env("DRIVERGRPC.HOST", "");  // empty counts as unset
  auto r = Load();
  ASSERT_EQ(r.exit_code, 0) << r.message;
  EXPECT_EQ(r.cfg.DriverGrpc.Port, 9300);
  EXPECT_EQ(r.cfg.DriverGrpc.Host, "gw");
}

TEST_F(LoaderTest, EnvironmentAppliesToKnownKeysOnly) {
  // serviceId is bound to an option and mq.mqtt.password has a default, so
  // both are known; driver.id is neither in the file nor defaulted.
  File("config.yaml", "project: p\n");
  Env("SERVICEID", "s-env");
  Env("MQ.MQTT.PASSWORD", "secret");
  Env("DRIVER.ID", "d-env");
  // A list is given in one variable, split at the commas: two brokers here.
  Env("MQ.KAFKA.BROKERS", "k1:9092,k2:9093");
  auto r = Load({"--groupId", "g-opt"});
  ASSERT_EQ(r.exit_code, 0) << r.message;
  EXPECT_EQ(r.cfg.ServiceID, "s-env");
  EXPECT_EQ(r.cfg.GroupID, "g-opt");
  EXPECT_EQ(r.cfg.MQ.MQTT.Password, "secret");
  // DRIVER.ID was set but its key is unknown to the loader, so the value is ignored without an
  // error.
  EXPECT_EQ(r.cfg.Driver.ID, "");
  EXPECT_THAT(r.cfg.MQ.Kafka.Brokers, testing::ElementsAre("k1:9092", "k2:9093"));
}

TEST_F(LoaderTest, BuiltInDefaults) {
  // An empty file counts as a configuration while no file at all is an error, so this is the way
  // to see nothing but defaults.
  File("config", "");
  auto r = Load();
  ASSERT_EQ(r.exit_code, 0) << r.message;
  const driver::Config& c = r.cfg;
  EXPECT_EQ(c.Project, "default");
  // Only presence is checked, as for the Kafka broker below where only the port is: the test does
  // not fix the host.
  EXPECT_FALSE(c.DriverGrpc.Host.empty());
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(c.DriverGrpc.Timeout, 600s);
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_FALSE(c.Pprof.Enable);
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, 60s);
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.Password, "tamrix");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Rabbit.Password, "tamrix");
  ASSERT_EQ(c.MQ.Kafka.Brokers.size(), 1u);
  EXPECT_THAT(c.MQ.Kafka.Brokers[0], testing::EndsWith(":9092"));
  // These stay empty rather than 0 or false, so that "not set" can be told from a value set on
  // purpose.
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.MQ.Kafka.AutoCommit.has_value());
  EXPECT_EQ(r.server_port, 0);
  // Beyond the platform's own keys: defaults that keep its behaviour.
  EXPECT_EQ(c.Server.WriteStallTimeout, 60s);
  EXPECT_EQ(c.Server.MaxConnections, 0);
  EXPECT_FALSE(c.Output.Retry);
  EXPECT_EQ(c.Output.DrainTimeout, 10s);
  EXPECT_EQ(c.MQ.MQTT.Qos, 0u);
}

TEST_F(LoaderTest, OutputSettings) {
  File("config.yaml", "output:\n  retry: true\n  drainTimeout: 2500ms\n");
  auto r = Load();
  ASSERT_EQ(r.exit_code, 0) << r.message;
  EXPECT_TRUE(r.cfg.Output.Retry);
  EXPECT_EQ(r.cfg.Output.DrainTimeout, 2500ms);
  // In quotes the 10 is text and needs a unit, so the load fails; a bare YAML number would be
  // taken as nanoseconds.
  File("config.yaml", "output:\n  drainTimeout: \"10\"\n");
  EXPECT_NE(Load().exit_code, 0);
}

TEST_F(LoaderTest, KeysAreCaseInsensitiveAndValuesLenient) {
  // Mixes the spelling of keys and the types of values: quoted numbers and booleans go into
  // numeric and boolean fields, and the bare 6060 goes into a text field.
  File("config.yaml",
       "SERVICEID: s1\n"
       "Driver: {Id: d1, NAME: n1}\n"
       "driverGRPC:\n  Port: \"9555\"\n  health: {retry: '5'}\n"
       "pprof: {enable: \"true\", port: 6060}\n"
       "mq:\n  kafka:\n    brokers: [a:1, b:2]\n    partition: 3\n    autoCommit: \"false\"\n"
       "server: {port: \"7000\"}\n");
  auto r = Load();
  ASSERT_EQ(r.exit_code, 0) << r.message;
  EXPECT_EQ(r.cfg.ServiceID, "s1");
  EXPECT_EQ(r.cfg.Driver.ID, "d1");
  EXPECT_EQ(r.cfg.Driver.Name, "n1");
  EXPECT_EQ(r.cfg.DriverGrpc.Port, 9555);
  EXPECT_EQ(r.cfg.DriverGrpc.Health.Retry, 5);
  EXPECT_TRUE(r.cfg.Pprof.Enable);
  EXPECT_EQ(r.cfg.Pprof.Port, "6060");
  EXPECT_THAT(r.cfg.MQ.Kafka.Brokers, testing::ElementsAre("a:1", "b:2"));
  EXPECT_EQ(r.cfg.MQ.Kafka.Partition, std::optional<int32_t>(3));
  EXPECT_EQ(r.cfg.MQ.Kafka.AutoCommit, std::optional<bool>(false));
  EXPECT_EQ(r.server_port, 7000);
}

// The server port is returned beside the configuration and treats bad input differently: text or a
// number out of range gives 0 and the load succeeds, whereas driverGrpc.port: abc ends with status
// 1.
TEST_F(LoaderTest, ServerPortIsReadByName) {
  struct Case {
    const char* file;
    const char* env;  // nullptr: unset
    uint16_t want;
  } cases[] = {
      {"project: p\n", "8100", 8100},      // key only in the environment
      {"server: {port: 80}\n", "8101", 8101},
      {"server: {port: 80}\n", nullptr, 80},
      {"server: {port: abc}\n", nullptr, 0},
      {"server: {port: 70000}\n", nullptr, 0},  // not a port
      {"server: {port: -1}\n", nullptr, 0},
  };
  for (const auto& c : cases) {
    File("config.yaml", c.file);
    if (c.env) {
      Env("SERVER.PORT", c.env);
    } else {
      unsetenv("SERVER.PORT");
    }
    auto r = Load();
    ASSERT_EQ(r.exit_code, 0) << r.message;
    // The range check matters because the result has 16 bits: cut down to them, 70000 would become
    // 4464 and -1 would become 65535.
    EXPECT_EQ(r.server_port, c.want) << c.file;
  }
}

// Each row with two files settles one pair of the order: json before yaml, yml before ini, dotenv
// before env, and ini before the name without extension.
TEST_F(LoaderTest, FileSearchOrder) {
  struct Case {
    std::vector<std::string> files;
    std::string want;  // the file whose project is read
  } cases[] = {
      {{"config.json", "config.yaml"}, "config.json"},
      {{"config.yml", "config.ini"}, "config.yml"},
      {{"config.env", "config.dotenv"}, "config.dotenv"},
      {{"config", "config.ini"}, "config.ini"},
      {{"config"}, "config"},
  };
  for (const auto& c : cases) {
    // Files of the previous row must go, or one of them could be found first. Each file holds its
    // own name as the project, so the result tells which was read.
    std::system(("rm -f " + dir_ + "/config*").c_str());
    // Every file is YAML, whatever its extension says.
    for (const auto& f : c.files) File(f, "project: " + f + "\n");
    auto r = Load();
    ASSERT_EQ(r.exit_code, 0) << r.message;
    EXPECT_EQ(r.cfg.Project, c.want);
  }
}

TEST_F(LoaderTest, ConfigDirectoryExpandsEnvironment) {
  File("config.yaml", "project: expanded\n");
  Env("GBT_TEST_CFG_DIR", dir_);
  // Calls the loader directly, since Load would put the real path first. No shell is involved, so
  // the loader receives the ${...} text and has to expand it itself.
  std::vector<const char*> argv = {"x", "--config", "${GBT_TEST_CFG_DIR}"};
  auto r = driver::LoadConfig(3, argv.data());
  ASSERT_EQ(r.exit_code, 0) << r.message;
  EXPECT_EQ(r.cfg.Project, "expanded");
}

TEST_F(LoaderTest, Durations) {
  struct Case {
    const char* yaml;
    std::optional<std::chrono::nanoseconds> want;  // nullopt: decode error
  } cases[] = {
      {"1m30s", 90s},
      {"\"1m30s\"", 90s},
      {"1000000", 1ms},  // a YAML number counts nanoseconds
      {"\"600\"", std::nullopt},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {"2x", std::nullopt},
  };
  for (const auto& c : cases) {
    // The row's text goes in unchanged, so its quotes decide whether YAML yields a number or a
    // string: 1000000 is accepted as 1ms, but "600" in quotes lacks a unit.
    File("config.yaml", std::string("driverGrpc:\n  timeout: ") + c.yaml + "\n");
    ExpectDuration(
        Load(), [](const driver::Config& cfg) { return cfg.DriverGrpc.Timeout; }, c.want, c.yaml);
  }
}

// "a.b.c" and a value as YAML: a: {b: {c: value}}.
std::string Nested(const std::string& key, const std::string& value) {
  // For "mq.timeout" and "60", head becomes "mq: {" and tail "}", which gives "mq: {timeout: 60}".
  // A key without a dot gives a plain "key: value" line.
  std::string head, tail;
  size_t pos = 0;
  // pos moves past the dot only after the body has used the old value to cut out the segment.
  for (size_t dot; (dot = key.find('.', pos)) != std::string::npos; pos = dot + 1) {
    head += key.substr(pos, dot - pos) + ": {";
    tail += "}";
  }
  return head + key.substr(pos) + ": " + value + tail + "\n";
}

// A timeout or interval that came out shorter than a millisecond is a unit
// forgotten: every one of them ends start-up, naming the key.
TEST_F(LoaderTest, DurationsUnderAMillisecondEndStartUp) {
  const char* keys[] = {
      "driverGrpc.health.requestTime", "driverGrpc.waitTime",     "driverGrpc.timeout",
      "mq.timeout",                    "server.writeStallTimeout", "server.frameTimeout",
      "server.idleTimeout",            "server.keepAliveIdle",     "server.keepAliveInterval",
      "output.drainTimeout",
  };
  for (const char* key : keys) {
    // The bare 60 means 60ns, below the limit of one millisecond for every key listed.
    File("config.yaml", Nested(key, "60"));
    auto r = Load();
    EXPECT_EQ(r.exit_code, 1) << key;
    EXPECT_EQ(r.message, std::string("配置解析错误: ") + key + ": 60 is 60ns; write 60s") << key;
  }

  // The limit applies to the value that wins, not to each source: 60 in the file passes when the
  // environment says 60s, and 60s in the file fails when the environment says 250us. The hint
  // keeps the number as written where it can, so 1.5, cut to 1ns, is answered with 1.5s. Exactly
  // 1000000 passes, and so does zero.
  struct Case {
    const char* name;
    const char* yaml;  // the value of mq.timeout in the file; nullptr: none
    const char* env;   // MQ.TIMEOUT; nullptr: unset
    std::optional<std::chrono::nanoseconds> want;  // nullopt: refused
    const char* message;
  } cases[] = {
      {"the reported case", "60", nullptr, std::nullopt, "mq.timeout: 60 is 60ns; write 60s"},
      {"just under", "999999", nullptr, std::nullopt, "mq.timeout: 999999 is 999.999µs; write 999999s"},
      {"one nanosecond", "1", nullptr, std::nullopt, "mq.timeout: 1 is 1ns; write 1s"},
      {"a fraction", "1.5", nullptr, std::nullopt, "mq.timeout: 1.5 is 1ns; write 1.5s"},
      {"hex number", "0x3c", nullptr, std::nullopt, "mq.timeout: 0x3c is 60ns; write 60s"},
      {"a boolean", "true", nullptr, std::nullopt, "mq.timeout: true is 1ns; write it in ms or longer (e.g. 1s)"},
      {"a small unit", "500us", nullptr, std::nullopt,
       "mq.timeout: 500us is 500µs; write it in ms or longer (e.g. 1s)"},
      {"from the environment", "60s", "250us", std::nullopt,
       "mq.timeout: 250us is 250µs; write it in ms or longer (e.g. 1s)"},
      {"a millisecond as a number", "1000000", nullptr, 1ms, ""},
      {"a millisecond", "1ms", nullptr, 1ms, ""},
      {"zero keeps its meaning", "0", nullptr, 0ns, ""},
      {"zero with a unit", "0s", nullptr, 0ns, ""},
      {"the environment mends the file", "60", "60s", 60s, ""},
      {"the default", nullptr, nullptr, 60s, ""},
  };
  for (const auto& c : cases) {
    std::system(("rm -f " + dir_ + "/config*").c_str());
    File("config.yaml", c.yaml ? Nested("mq.timeout", c.yaml) : "serviceId: s\n");
    if (c.env) {
      Env("MQ.TIMEOUT", c.env);
    } else {
      unsetenv("MQ.TIMEOUT");
    }
    // The message is compared only in rows that expect a refusal; the others leave it empty.
    ExpectDuration(
        Load(), [](const driver::Config& cfg) { return cfg.MQ.Timeout; }, c.want, c.name, c.message);
  }

  // Zero where it means "off" stays zero, beside other settings.
  File("config.yaml", "server: {idleTimeout: 0, frameTimeout: 30s}\n");
  auto r = Load();
  ASSERT_EQ(r.exit_code, 0) << r.message;
  EXPECT_EQ(r.cfg.Server.IdleTimeout, 0ns);
  EXPECT_EQ(r.cfg.Server.FrameTimeout, 30s);
}

// Status 1 means that the configuration could not be used, with one prefix for reading and parsing
// the file and another for decoding its values. Status 2 means that the command line was not
// accepted or asked for help, and the message then contains the usage.
TEST_F(LoaderTest, FailuresAndTheirStatus) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::vector<std::string> args;
    int status;
    const char* prefix;
  } cases[] = {
      {"no file", nullptr, {}, 1, "读取配置错误, "},
      {"bad yaml", "a: [1, 2\n", {}, 1, "读取配置错误, "},
      {"not a map", "- 1\n", {}, 1, "读取配置错误, "},
      {"bad number", "driverGrpc: {port: abc}\n", {}, 1, "配置解析错误: "},
      {"list for a text", "serviceId: [a]\n", {}, 1, "配置解析错误: "},
      {"unknown option", "", {"--nope=1"}, 2, ""},
      {"short form", "", {"-p", "x"}, 2, ""},
      {"missing value", "", {"--serviceId"}, 2, ""},
      {"positional", "", {"extra"}, 2, ""},
      {"help", "", {"--help"}, 2, ""},
      {"h", "", {"-h"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::system(("rm -f " + dir_ + "/config*").c_str());
    // An empty string still creates a file, so the option rows cannot fail for want of one;
    // nullptr leaves the directory empty.
    if (c.file) File("config.yaml", c.file);
    auto r = Load(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.name << ": " << r.message;
    EXPECT_THAT(r.message, testing::StartsWith(c.prefix)) << c.name;
    if (c.status == 2) {
      EXPECT_THAT(r.message, testing::HasSubstr("--serviceId")) << c.name;  // usage
    }
  }
}

TEST(DurationTest, FormatAndParse) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"}, {600ns, "600ns"}, {1500ns, "1.5µs"}, {250ms, "250ms"}, {10s, "10s"},
      {90s, "1m30s"}, {2h, "2h0m0s"}, {1500ms, "1.5s"}, {-5s, "-5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver::FormatDuration(c.d), c.text);
    // Starts at a value that no row expects, so the "0s" row passes only if the parser really
    // writes the zero.
    std::chrono::nanoseconds back{1};
    ASSERT_FALSE(driver::ParseDuration(c.text, back)) << c.text;
    EXPECT_EQ(back, c.d) << c.text;
  }
  std::chrono::nanoseconds d{};
  EXPECT_EQ(driver::ParseDuration("600", d).Message(), "time: missing unit in duration \"600\"");
  EXPECT_EQ(driver::ParseDuration("", d).Message(), "time: invalid duration \"\"");
  EXPECT_EQ(driver::ParseDuration("1y", d).Message(), "time: unknown unit \"y\" in duration \"1y\"");
  // 9999999999 hours are about 3.6e22 nanoseconds, beyond the 9.2e18 that a signed 64-bit count
  // can hold, so an error is expected.
  EXPECT_TRUE(driver::ParseDuration("9999999999h", d));  // overflow
}

TEST(MQConfigTest, Addresses) {
  mq::MQTTConfig m;
  m.Host = "h1";
  m.Port = 1883;
  EXPECT_EQ(m.DNS(), "tcp://h1:1883");
  mq::RabbitMQConfig r;
  r.Username = "u";
  r.Password = "p@ss";
  r.Host = "h";
  r.Port = 5672;
  r.VHost = "v";
  // The password goes into the address unchanged: its '@' is not percent-encoded.
  EXPECT_EQ(r.DNS(), "amqp://u:p@ss@h:5672/v");
}

// The two ids differ in length so that a replacement switches between a short string and one with
// its own allocation. An unsynchronized read could then return a mix, or memory already freed; the
// reader accepts only the two complete values.
TEST(GroupIDTest, ReplacedWhileRead) {
  gateway::StartState state("g0");
  std::thread reader([&state] {
    for (int i = 0; i < 10000; ++i) {
      std::string g = state.group();
      ASSERT_TRUE(g == "g0" || g == "a-much-longer-group-id-that-needs-allocation") << g;
    }
  });
  for (int i = 0; i < 1000; ++i) state.setGroup(i % 2 ? "g0" : "a-much-longer-group-id-that-needs-allocation");
  // The reader holds a reference to `state`, so it must finish before `state` goes out of scope.
  reader.join();
}

}  // namespace

namespace {

// The operating figures' own port: off unless set, from the file or the
// environment.
TEST_F(LoaderTest, MetricsPort) {
  // Unlike server_port, this port is part of the configuration itself. The last row shows that its
  // key is known to the loader even when the file does not mention it.
  struct Case {
    const char* file;
    const char* env;  // nullptr: unset
    int want;
  } cases[] = {
      {"project: p\n", nullptr, 0},
      {"metrics: {port: 9100}\n", nullptr, 9100},
      {"metrics: {port: 9100}\n", "9200", 9200},
      {"project: p\n", "9300", 9300},  // key only in the environment
  };
  for (const auto& c : cases) {
    File("config.yaml", c.file);
    if (c.env) {
      Env("METRICS.PORT", c.env);
    } else {
      // Without this the variable of an earlier row would override the file, as the third row
      // shows with 9200 over 9100.
      unsetenv("METRICS.PORT");
    }
    auto r = Load();
    ASSERT_EQ(r.exit_code, 0) << r.message;
    EXPECT_EQ(r.cfg.Metrics.Port, c.want) << c.file << (c.env ? c.env : "");
  }
}

}  // namespace
