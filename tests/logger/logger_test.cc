/*
 * Exercises the process-wide logger from configuration to written bytes: a test installs a
 * configuration with InitLogger, logs inside CaptureOut or into a temporary file, then checks the
 * resulting lines, mostly as parsed JSON. The installed configuration and level are global and
 * outlast a test, so the LoggerTest cases that log install their own first. File tests install a
 * stdout configuration again before they read the file back. The LoggerDefaultTest cases need the
 * state before any InitLogger and get it by running their statements in death-test child
 * processes.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ordered = nlohmann::ordered_json;

// Drops empty lines, so the newline that ends the last record adds no element: "a\n\nb\n" gives
// {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// ordered_json keeps members in the order of the text, where plain json would sort them by name.
// The key order checks depend on this. A line that is not valid JSON throws and fails the test.
std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  const ordered j = ordered::parse(line);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Level 4 is the number for Info, so Debugf writes nothing under the default arguments.
logger::Config StdoutConfig(std::string format = "json", logger::LogLevel level = 4) {
  logger::Config c;
  c.Level = level;
  c.Format = std::move(format);
  c.Output = "stdout";
  return c;
}

// Runs `fn` and returns what it wrote on standard output.
template <class F>
std::string CaptureOut(F&& fn) {
  // gtest allows one stdout capture at a time. A callback that fetches the capture itself must
  // start a new one before it returns, or the fetch below has nothing to end.
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// A temporary directory, removed with everything in it at the end of scope.
struct TempDir {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array. On
  // failure the path stays empty, which tests assert on before using it.
  TempDir() {
    char tmpl[] = "/tmp/gbt-logger-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf " + path).c_str());
  }
  std::string path;
};

// Sends the default logger's records to the file `path`.
void InitFileOutput(const std::string& path) {
  // Inherits JSON format and level 4, so tests can parse the file line by line.
  logger::Config c = StdoutConfig();
  c.Output = "file";
  c.OutputFile = path;
  logger::InitLogger(c);
}

// Pins the time zone, because the record layout test expects the offset +08:00 whatever the
// machine is set to.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the TZ value just set.
    tzset();
  }
};

// Runs first in a fresh process: before InitLogger, records go to standard
// error as plain prefixed lines, information and above.
TEST(LoggerDefaultTest, PlainLinesOnStderrBeforeInit) {
  // The threadsafe style starts the test binary anew for the child, so it cannot inherit a logger
  // set up by an earlier test in this process. A plain fork would.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error. Its anchors at both ends also prove
  // that the Debugf line is missing, and the second line shows that PlainPrintln adds a time but
  // no level word.
  EXPECT_EXIT(
      {
        logger::Debugf("hidden %d", 1);
        logger::Infof("shown %d", 2);
        logger::PlainPrintln("版本:  v9");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO shown 2\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 版本:  v9\n$");
}

TEST(LoggerDefaultTest, FatalEndsWithStatusOneAfterTheRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fatalf ends the process itself, so no explicit exit is needed here. The pattern has no anchors
  // and leaves room for the time prefix.
  EXPECT_EXIT(logger::Fatalf("boom %s", "x"), testing::ExitedWithCode(1), "ERROR boom x");
  // Records held by the thread, the fatal one among them, are written first.
  EXPECT_EXIT(
      {
        logger::BatchScope scope;
        logger::Infof("held");
        logger::Fatalf("boom %s", "y");
      },
      testing::ExitedWithCode(1), "INFO held\n.*ERROR boom y");
}

// Numbers 0 to 2 all mean Error. Anything above 5 falls back to Info rather than to the most
// verbose level, as 6 and 99 show.
TEST_F(LoggerTest, LevelNumbers) {
  struct Case {
    logger::LogLevel n;
    logger::Level level;
    const char* name;
  } cases[] = {
      {0, logger::Level::Error, "ERROR"}, {1, logger::Level::Error, "ERROR"}, {2, logger::Level::Error, "ERROR"},
      {3, logger::Level::Warn, "WARN"},   {4, logger::Level::Info, "INFO"},   {5, logger::Level::Debug, "DEBUG"},
      {6, logger::Level::Info, "INFO"},   {99, logger::Level::Info, "INFO"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::LevelFromNumber(c.n), c.level) << c.n;
    EXPECT_STREQ(logger::LevelName(logger::LevelFromNumber(c.n)), c.name) << c.n;
  }
}

TEST_F(LoggerTest, ThresholdSelectsRecords) {
  // level -> which of debug/info/warn/error get written
  struct Case {
    logger::LogLevel level;
    // Listed in the order the calls below are made, since the vectors are compared element by
    // element.
    std::vector<std::string> written;
  } cases[] = {
      {1, {"ERROR"}},
      {3, {"WARN", "ERROR"}},
      {4, {"INFO", "WARN", "ERROR"}},
      {5, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {6, {"INFO", "WARN", "ERROR"}},
  };
  for (const auto& c : cases) {
    // Each round replaces the whole configuration, so no threshold carries over from the previous
    // row. Row 6 gives the same result as row 4.
    logger::InitLogger(StdoutConfig("json", c.level));
    std::string out = CaptureOut([] {
      logger::Debugf("d");
      logger::Infof("i");
      logger::Warnf("w");
      logger::Errorf("e");
    });
    std::vector<std::string> levels;
    for (const auto& line : Lines(out)) levels.push_back(ordered::parse(line)["level"]);
    EXPECT_EQ(levels, c.written) << "level " << c.level;
  }
}

// Both loggers are derived while the level is 4. They can follow the later changes only if they
// look at one shared level instead of keeping a copy from when they were made.
TEST_F(LoggerTest, DerivedLoggersShareTheLevel) {
  logger::InitLogger(StdoutConfig("json", 4));
  logger::Logger derived = logger::WithField("k", "v");
  logger::Logger other = logger::Default().NewData(base::Value(1));
  EXPECT_FALSE(derived.IsLevelEnabled(5));
  logger::SetLevel(5);
  EXPECT_TRUE(derived.IsLevelEnabled(5));
  EXPECT_TRUE(other.IsLevelEnabled(5));
  // Sharing works in the other direction too: setting the level on a derived logger changes it for
  // the default logger and for its siblings.
  other.SetLevel(4);
  EXPECT_FALSE(logger::IsLevelEnabled(5));
  EXPECT_FALSE(derived.Enabled(logger::Level::Debug));
}

TEST_F(LoggerTest, JsonRecordLayout) {
  logger::InitLogger(StdoutConfig());
  std::string out = CaptureOut([] {
    logger::WithField("a", 1, "b", "x<y").WithFields("c", true).Infof("hello %s=%d", "n", 3);
  });
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u);
  // The three fixed keys lead, followed by the fields in the order they were attached, across the
  // chained calls.
  EXPECT_THAT(Keys(lines[0]), testing::ElementsAre("time", "level", "msg", "a", "b", "c"));
  auto j = ordered::parse(lines[0]);
  EXPECT_EQ(j["msg"], "hello n=3");
  EXPECT_EQ(j["a"], 1);
  EXPECT_EQ(j["c"], true);
  // Our JSON encoding escapes <, > and &.
  EXPECT_NE(lines[0].find("x\\u003cy"), std::string::npos) << lines[0];
  // Local time, RFC 3339 with fraction and offset.
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00)")))
      << j["time"];
}

TEST_F(LoggerTest, FormatOtherThanLowerCaseJsonGivesText) {
  // The match on "json" is exact; a different case is enough to select text.
  for (const char* format : {"JSON", "text", ""}) {
    logger::InitLogger(StdoutConfig(format));
    std::string out = CaptureOut([] { logger::WithField("k", "two words", "n", 5).Warnf("a b"); });
    // regex_match has to cover the whole output, so this also proves there is exactly one record.
    // Values with a space are quoted, while WARN and 5 stay bare.
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(time=\S+ level=WARN msg="a b" k="two words" n=5\n)")))
        << format << ": " << out;
  }
}

TEST_F(LoggerTest, OutputSelection) {
  // "file" without a file name and unknown outputs go to standard output.
  for (const char* output : {"file", "stdout", "elsewhere"}) {
    logger::Config c = StdoutConfig();
    c.Output = output;
    logger::InitLogger(c);
    std::string out = CaptureOut([] { logger::Infof("to stdout"); });
    EXPECT_EQ(Lines(out).size(), 1u) << output;
  }
  logger::Config c = StdoutConfig();
  c.Output = "stderr";
  logger::InitLogger(c);
  // Capturing both streams shows that the record reaches standard error and also that it does not
  // appear on standard output.
  testing::internal::CaptureStderr();
  std::string out = CaptureOut([] { logger::Infof("to stderr"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("to stderr"), std::string::npos);
}

TEST_F(LoggerTest, FileOutputCreatesDirectories) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // Neither "a" nor "b" exists yet; opening the output has to create both levels.
  const std::string path = dir.path + "/a/b/app.log";
  InitFileOutput(path);
  logger::Infof("in file");
  logger::InitLogger(StdoutConfig());  // releases the file output
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(ordered::parse(line)["msg"], "in file");
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/a").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With these settings records carry logType, service and projectId even when the context names
// none, and the context getters use them as fallback values.
logger::Config SyslogConfig() {
  logger::Config c = StdoutConfig();
  c.Syslog.ServiceName = "p1-s1-d1";
  c.Syslog.ProjectId = "p1";
  return c;
}

TEST_F(LoggerTest, ContextWithTableAndGroupAfterStartUp) {
  logger::InitLogger(SyslogConfig());
  // Each helper returns a new context built on the one passed in, so calls nest. No service or
  // project is set here; those two values below come from the configuration.
  base::Context ctx = logger::NewGroupContext(logger::WithTable(base::Context(), "t1"), "g1");
  std::string out = CaptureOut([&] { logger::WithContext(ctx).Infof("x"); });
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(Keys(lines[0]),
              testing::ElementsAre("time", "level", "msg", "logType", "service", "projectId", "table", "group"));
  auto j = ordered::parse(lines[0]);
  EXPECT_EQ(j["logType"], "__syslog__");
  EXPECT_EQ(j["service"], "p1-s1-d1");
  EXPECT_EQ(j["projectId"], "p1");
}

TEST_F(LoggerTest, AllContextFieldsInTheirFixedOrder) {
  logger::InitLogger(SyslogConfig());
  base::Context ctx;
  // Set in an order different from the output order.
  ctx = logger::WithDetail(ctx, "det");
  ctx = logger::WithFlow(ctx, "fl");
  // This one call accounts for three of the expected keys: table, tableData and module.
  ctx = logger::NewTDMContext(ctx, "tb", "dev", "mod");
  ctx = logger::WithFocus(ctx, 2);
  ctx = logger::WithSuggest(ctx, "sug");
  ctx = logger::NewGroupContext(ctx, "grp");
  ctx = logger::WithProject(ctx, "proj");
  ctx = logger::WithService(ctx, "svc");
  ctx = logger::WithStack(ctx, base::Error::New("st"));
  ctx = logger::WithTag(ctx, "tg");
  ctx = logger::WithUserID(ctx, "u");
  // Written as trace_id, a key separate from the traceId that WithSpan produces below; both appear
  // in the same record.
  ctx = logger::WithTraceID(ctx, "tr");
  logger::SpanContext span;
  // Bytes are printed in index order as two hex digits each. Setting the first and last of the 16
  // trace bytes gives "ab", 28 zeros, then "01", which would expose a reversed order or lost
  // leading zeros.
  span.trace_id[0] = 0xab;
  span.trace_id[15] = 0x01;
  span.span_id[7] = 0x0f;
  ctx = logger::WithSpan(ctx, span);
  std::string out = CaptureOut([&] { logger::Default().WarnContext(ctx, "m"); });
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(Keys(lines[0]),
              testing::ElementsAre("time", "level", "msg", "trace_id", "user_id", "tag", "stack", "traceId", "spanId",
                                   "logType", "service", "module", "projectId", "table", "group", "suggest", "focus",
                                   "tableData", "flow", "detail"));
  auto j = ordered::parse(lines[0]);
  EXPECT_EQ(j["traceId"], "ab000000000000000000000000000001");
  EXPECT_EQ(j["spanId"], "000000000000000f");
  // Values in the context win over the configured "p1-s1-d1" and "p1".
  EXPECT_EQ(j["service"], "svc");
  EXPECT_EQ(j["projectId"], "proj");
  EXPECT_EQ(j["focus"], 2);
  EXPECT_EQ(j["stack"], "st");
}

TEST_F(LoggerTest, EmptyFieldsAndZeroFocusAreLeftOut) {
  logger::InitLogger(StdoutConfig());  // no syslog: no logType/service/projectId
  // Zero stands for "no focus", so a focus of 0 cannot be told apart from an unset one in the
  // output.
  base::Context ctx = logger::WithFocus(logger::WithTable(base::Context(), ""), 0);
  std::string out = CaptureOut([&] { logger::WithContext(ctx).Infof("x"); });
  EXPECT_THAT(Keys(Lines(out).at(0)), testing::ElementsAre("time", "level", "msg"));
}

TEST_F(LoggerTest, ContextGettersFallBackToSyslog) {
  logger::InitLogger(SyslogConfig());
  base::Context empty;
  EXPECT_EQ(logger::FromServiceContext(empty), "p1-s1-d1");
  EXPECT_EQ(logger::FromProjectContext(empty), "p1");
  EXPECT_EQ(logger::FromTableContext(empty), "");
  EXPECT_EQ(logger::FromFocusContext(empty), 0);
  EXPECT_FALSE(logger::FromStackContext(empty));
  // A project in the context replaces the configured fallback "p1".
  base::Context ctx = logger::NewPMContext(empty, "p2", "m2");
  EXPECT_EQ(logger::FromProjectContext(ctx), "p2");
  EXPECT_EQ(logger::FromModuleContext(ctx), "m2");
}

TEST_F(LoggerTest, ErrorContext) {
  base::Context base;
  // An error object that holds no error adds no detail.
  EXPECT_EQ(logger::FromDetailContext(logger::NewErrorContext(base, base::Error())), "");
  base::Context plain = logger::NewErrorContext(base, base::Error::New("bad"));
  EXPECT_EQ(logger::FromDetailContext(plain), "bad");
  EXPECT_EQ(logger::FromSuggestContext(plain), "");
  auto le = std::make_shared<logger::LogError>("check it", 3, base::Error::New("inner"));
  // The LogError sits inside another error, so its hint and focus are found only by following the
  // %w chain. The detail still starts with the outer message.
  base::Context hinted = logger::NewErrorContext(base, base::Errorf("outer: %w", base::Error(le)));
  EXPECT_EQ(logger::FromSuggestContext(hinted), "check it");
  EXPECT_EQ(logger::FromFocusContext(hinted), 3);
  EXPECT_THAT(logger::FromDetailContext(hinted), testing::StartsWith("outer: inner"));
}

TEST_F(LoggerTest, NewDataContextAddsDataAfterTheContextFields) {
  logger::InitLogger(SyslogConfig());
  base::Context ctx = logger::WithTable(base::Context(), "t1");
  std::string out = CaptureOut([&] { logger::NewDataContext(ctx, base::Value(base::Map{{"k", 1.5}})).Infof("x"); });
  auto line = Lines(out).at(0);
  EXPECT_THAT(Keys(line), testing::ElementsAre("time", "level", "msg", "logType", "service", "projectId", "table",
                                               "data"));
  // Checked on the raw text to fix the compact form and to show that data is a nested object, not
  // a quoted string.
  EXPECT_NE(line.find("\"data\":{\"k\":1.5}"), std::string::npos) << line;
}

TEST_F(LoggerTest, PlainLinesBecomeRecordsAfterInit) {
  logger::InitLogger(StdoutConfig());
  std::string out = CaptureOut([] { logger::PlainPrintln("版本:  v1"); });
  auto j = ordered::parse(Lines(out).at(0));
  EXPECT_EQ(j["level"], "INFO");
  // The two spaces after the colon must survive; the message is passed through unchanged.
  EXPECT_EQ(j["msg"], "版本:  v1");
}

TEST_F(LoggerTest, ConcurrentRecordsDoNotInterleave) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/app.log";
  InitFileOutput(path);
  // Long messages give records of different threads more chance to mix if a write were not kept
  // whole.
  std::string big(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it. The rest may be captured by reference,
    // since the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger::WithField("t", t).Infof("%s %d", big, i);
    });
  }
  // All threads must be finished before the next line replaces the output they write to.
  for (auto& th : threads) th.join();
  logger::InitLogger(StdoutConfig());
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    // A line mixed from two records would not parse. The total of 4 × 200 = 800 lines then rules
    // out lost or joined records.
    ASSERT_TRUE(ordered::accept(line)) << "line " << n;
  }
  EXPECT_EQ(n, 800);
}

// A thread's held records come out when its outermost scope ends, in order
// and whole; a burst larger than the holding limit is written in parts
// before that.
TEST_F(LoggerTest, HeldRecordsComeOutWhenTheScopeEnds) {
  logger::InitLogger(StdoutConfig());
  std::string during, after;
  after = CaptureOut([&] {
    {
      logger::BatchScope outer;
      logger::Infof("first");
      {
        // Ending this inner scope must not release anything, as the outer one is still open.
        logger::BatchScope inner;
        logger::Infof("second");
      }
      logger::Infof("third");
      std::fflush(stdout);
      // Ends the capture begun by CaptureOut and starts another. What came out while the scope was
      // open lands in during, and what its end releases is returned as after.
      during = testing::internal::GetCapturedStdout();
      testing::internal::CaptureStdout();
    }
  });
  EXPECT_EQ(during, "");
  std::vector<std::string> lines = Lines(after);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(ordered::parse(lines[0])["msg"], "first");
  EXPECT_EQ(ordered::parse(lines[1])["msg"], "second");
  EXPECT_EQ(ordered::parse(lines[2])["msg"], "third");

  // About 100 KiB in one scope: part of it is out before the scope ends.
  const std::string big(1000, 'x');
  size_t early = 0;
  after = CaptureOut([&] {
    logger::BatchScope scope;
    for (int i = 0; i < 100; ++i) logger::Infof("%s %d", big, i);
    // Taken while the scope is still open, so it counts just the records already released by the
    // holding limit.
    early = Lines(testing::internal::GetCapturedStdout()).size();
    testing::internal::CaptureStdout();
  });
  EXPECT_GT(early, 0u);
  EXPECT_LT(early, 100u);
  lines = Lines(after);
  // A record cut in two at a release would be counted on both sides and make the sum 101.
  ASSERT_EQ(early + lines.size(), 100u);
  EXPECT_EQ(ordered::parse(lines.back())["msg"], big + " 99");
}

TEST_F(LoggerTest, HeldRecordsReachTheFileOutput) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/app.log";
  InitFileOutput(path);
  {
    // The scope closes before InitLogger switches the output, so both records are released while
    // the file is still the target.
    logger::BatchScope scope;
    logger::Infof("one");
    logger::Infof("two");
  }
  logger::InitLogger(StdoutConfig());
  std::ifstream in(path);
  std::vector<std::string> msgs;
  for (std::string line; std::getline(in, line);) msgs.push_back(ordered::parse(line)["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
