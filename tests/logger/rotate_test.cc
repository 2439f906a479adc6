/*
 * Runs logger::RotatingFile against real files in a temporary directory and checks names, contents
 * and permissions. Limits of a few bytes force a rotation after one or two records. Tests that
 * look at rotated files call WaitIdle first, so that pending work on them is finished before the
 * directory is listed. The helpers find their files through dir_, which the last test points at a
 * second directory to compare batched with single writes.
 */
#include "logger/rotate.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

class RotateTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gbt-rotate-XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // readdir promises no order, so names are sorted. "-" sorts before ".", which puts
  // "app-<time>.log" ahead of "app.log", and the timestamps put older files first.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    std::string out;
    char buf[4096];
    // gzread returns 0 at the end and a negative number on error; both stop the loop. A file that
    // cannot be opened gives an empty string.
    for (int n; f != nullptr && (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    if (f != nullptr) gzclose(f);
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& path) {
    // Zeroed so that a failed stat yields mode 0, which matches no expected value.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  // A count of 0 sets no limit on the number of backups. Compression is on unless a test turns it
  // off.
  logger::RotateOptions Options(int64_t max_bytes, uint64_t count = 0) const {
    logger::RotateOptions o;
    o.filename = dir_ + "/app.log";
    o.max_bytes = max_bytes;
    o.max_backups = count;
    return o;
  }

  std::string dir_;
};

TEST(RotateNameTest, BackupNames) {
  // 2024-01-02T03:04:05.678Z
  const int64_t ms = 1704164645678;
  EXPECT_EQ(logger::RotatingFile::BackupName("/var/log/app.log", ms), "/var/log/app-2024-01-02T03-04-05.678.log");
  EXPECT_EQ(logger::RotatingFile::BackupName("app", ms), "app-2024-01-02T03-04-05.678");
  // The time goes before the last extension only, so ".tar" stays with the name. Milliseconds are
  // padded to three digits: 5 becomes ".005".
  EXPECT_EQ(logger::RotatingFile::BackupName("d.x/app.tar.log", 5), "d.x/app.tar-1970-01-01T00-00-00.005.log");
}

TEST_F(RotateTest, RotatesCompressesAndKeepsTheNewest) {
  // Two 40-byte records make 80, and a third would make 120, so each file takes two. Ten records
  // give four rotated files plus records 8-9 in the active one; keeping two backups leaves records
  // 4 to 9, or 240 bytes.
  logger::RotateOptions o = Options(100, 2);
  std::string all;
  {
    logger::RotatingFile f(o);
    for (int i = 0; i < 10; ++i) {
      std::string rec = "record " + std::to_string(i) + std::string(31, '.') + "\n";  // 40 bytes
      ASSERT_TRUE(f.Write(rec));
      all += rec;
    }
    f.WaitIdle();
  }
  std::vector<std::string> names = List();
  // app.log plus the two newest rotated files, compressed.
  ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
  std::regex backup(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  EXPECT_TRUE(std::regex_match(names[0], backup)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], backup)) << names[1];
  EXPECT_EQ(names[2], "app.log");
  // Records 0-1, 2-3 | 4-5 (dropped) ... the kept files hold whole records
  // and, together with the active file, the tail of what was written.
  std::string kept = Gunzip(dir_ + "/" + names[0]) + Gunzip(dir_ + "/" + names[1]) + Read(dir_ + "/app.log");
  // Comparing with the tail of everything written catches a gap, a wrong order or the removal of a
  // newer file instead of an older one.
  EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
  EXPECT_EQ(kept.size() % 40, 0u);
  EXPECT_LE(Read(dir_ + "/app.log").size(), 100u);
}

TEST_F(RotateTest, ModesOfNewAndRotatedFiles) {
  logger::RotateOptions o = Options(50);
  o.compress = false;
  logger::RotatingFile f(o);
  ASSERT_TRUE(f.Write(std::string(40, 'a') + "\n"));
  EXPECT_EQ(Mode(o.filename), 0600u);
  // The file created by the rotation takes over the permissions of the one it replaces, not the
  // 0600 of a first file. Two 41-byte records exceed 50, so the next write rotates.
  ASSERT_EQ(chmod(o.filename.c_str(), 0640), 0);
  ASSERT_TRUE(f.Write(std::string(40, 'b') + "\n"));  // rotates
  f.WaitIdle();
  EXPECT_EQ(Mode(o.filename), 0640u);
  EXPECT_EQ(List().size(), 2u);
}

TEST_F(RotateTest, RecordLargerThanTheLimitIsNotWritten) {
  logger::RotatingFile f(Options(10));
  EXPECT_FALSE(f.Write(std::string(11, 'x')));
  // The limit is inclusive: exactly 10 bytes fit, 11 are refused. The file is read while still
  // open, so the bytes are there once Write returns.
  EXPECT_TRUE(f.Write("0123456789"));
  EXPECT_EQ(Read(dir_ + "/app.log"), "0123456789");
}

TEST_F(RotateTest, ExistingFileIsAppendedOrRotatedFirst) {
  { std::ofstream(dir_ + "/app.log") << "old\n"; }
  {
    logger::RotatingFile f(Options(100));
    ASSERT_TRUE(f.Write("new\n"));
  }
  EXPECT_EQ(Read(dir_ + "/app.log"), "old\nnew\n");
  {
    logger::RotatingFile f(Options(10));
    ASSERT_TRUE(f.Write("abcd\n"));  // 8 + 5 would pass the limit
    f.WaitIdle();
  }
  EXPECT_EQ(Read(dir_ + "/app.log"), "abcd\n");
  // The 8 old bytes moved to a backup, which leaves that and the active file.
  EXPECT_EQ(List().size(), 2u);
}

TEST_F(RotateTest, RotationsWithinOneMillisecondKeepEveryFile) {
  logger::RotateOptions o = Options(4);
  o.compress = false;
  {
    logger::RotatingFile f(o);
    // Two 2-byte records fill a file, so 20 writes cause nine rotations, fast enough to share a
    // millisecond. Backups with equal timestamps must not overwrite each other, or the 40-byte
    // total falls short.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.Write(std::to_string(i % 10) + "\n"));
    f.WaitIdle();
  }
  std::string joined;
  for (const auto& n : List()) {
    if (n != "app.log") joined += Read(dir_ + "/" + n);
  }
  joined += Read(dir_ + "/app.log");
  EXPECT_EQ(joined.size(), 40u);
}

TEST_F(RotateTest, OldFilesAreRemovedByTheAgeInTheirName) {
  { std::ofstream(dir_ + "/app-2000-01-01T00-00-00.000.log.gz") << "x"; }
  { std::ofstream(dir_ + "/app-2000-01-02T00-00-00.000.log") << "x"; }
  { std::ofstream(dir_ + "/other-2000-01-02T00-00-00.000.log") << "x"; }
  logger::RotateOptions o = Options(100);
  // Both dated files were created just now, so only the date in their names makes them old. The
  // "other-" file is as old by name but does not belong to app.log. Two bytes cause no rotation,
  // so removal does not depend on one.
  o.max_age_days = 1;
  {
    logger::RotatingFile f(o);
    ASSERT_TRUE(f.Write("x\n"));
    f.WaitIdle();
  }
  EXPECT_THAT(List(), testing::ElementsAre("app.log", "other-2000-01-02T00-00-00.000.log"));
}

}  // namespace

namespace {

// The files in `dir` in name order (rotated ones first), as plain text.
std::vector<std::string> Contents(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // Reads raw bytes, so callers turn compression off.
    std::ifstream in(dir + "/" + n, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}


// Records held back by a thread and written together end up where single
// writes would have put them: rotation between records, too-large ones
// dropped, each file whole records.
TEST_F(RotateTest, HeldRecordsSplitAtRotationsLikeSingleWrites) {
  // With a limit of 10: 4 + 5 = 9 fit, the 12-byte record is dropped, 9 + 3 rotates, 3 + 8
  // rotates, and 8 + 2 = 10 just fits.
  const std::vector<std::string> records = {"abc\n", "defg\n", "0123456789X\n", "hi\n", "jklmnop\n", "q\n"};
  std::string bytes;
  // Offsets just past each record in bytes: 4, 9, 21, 24, 32, 34.
  std::vector<size_t> ends;
  for (const auto& r : records) {
    bytes += r;
    ends.push_back(bytes.size());
  }
  logger::RotateOptions o = Options(10);
  o.compress = false;
  {
    logger::RotatingFile f(o);
    f.WriteMany(bytes, ends);
    f.WaitIdle();
  }
  std::vector<std::string> names = List();
  ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
  EXPECT_EQ(Contents(dir_, names), (std::vector<std::string>{"abc\ndefg\n", "hi\n", "jklmnop\nq\n"}));

  // The same records one by one, in a second directory.
  const std::string batched = dir_;
  char tmpl[] = "/tmp/gbt-rotate-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Options, List and TearDown now use the second directory, so the options are built again and
  // the first directory is removed by hand at the end.
  dir_ = tmpl;
  o = Options(10);
  o.compress = false;
  {
    logger::RotatingFile f(o);
    // The result is ignored because the 12-byte record is expected to be refused.
    for (const auto& r : records) f.Write(r);
    f.WaitIdle();
  }
  EXPECT_EQ(Contents(dir_, List()), Contents(batched, names));
  std::system(("rm -rf " + batched).c_str());
}

}  // namespace
