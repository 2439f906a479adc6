/*
 * Appends records to one log file and, when the next record would push it past the byte limit,
 * renames it to a time-stamped backup and starts an empty one. Writers work under mu_, which
 * covers the descriptor and the running size; the file is opened lazily by the first write. Each
 * opening or rotation raises a request counter under mill_mu_, and a background thread answers by
 * pruning and compressing backups. That thread finds them by parsing the names in the directory,
 * so naming and parsing must stay in step.
 */
#include "logger/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

namespace logger {
namespace {

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The directory keeps its trailing slash, so the parts join by plain concatenation: "logs/app.log"
// gives "logs/", "app" and ".log".
struct PathParts {
  std::string dir;   // "" for the working directory
  std::string stem;  // base name without extension
  std::string ext;   // ".log" or ""
};

PathParts Split(const std::string& filename) {
  PathParts p;
  std::string base = filename;
  if (auto slash = filename.rfind('/'); slash != std::string::npos) {
    p.dir = filename.substr(0, slash + 1);
    base = filename.substr(slash + 1);
  }
  auto dot = base.rfind('.');
  if (dot == std::string::npos) {
    p.stem = base;
  } else {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  }
  return p;
}

// lstat does not follow links, so even a dangling symlink counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates every missing directory of `dir` with mode 0755.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // Each prefix is tried in turn: "/var/log/" yields an empty one, which is skipped, then
    // "/var", "/var/log" and "/var/log/".
    cur = dir.substr(0, next);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  // EEXIST is also reported for a plain file of that name, so the final path must still prove to
  // be a directory.
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Parses "YYYY-MM-DDThh-mm-ss.mmm" (UTC) into Unix milliseconds.
bool ParseStamp(std::string_view s, int64_t& ms) {
  // The inverse of the stamp in BackupName: "2024-01-02T03-04-05.678" gives 1704164645678. Only
  // the shape is checked, not the ranges; timegm normalises a month such as 13 into the next year.
  if (s.size() != 23) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
    } else if (s[i] != kShape[i]) {
      return false;
    }
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  ms = static_cast<int64_t>(::timegm(&tm)) * 1000 + num(20, 3);
  return true;
}

// Returns true only once the compressed copy is complete. The source is removed last, so a failure
// on the way costs the partial copy and not the log.
bool GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  gzFile out = ::gzopen(dst.c_str(), "wb");
  if (out == nullptr) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still buffers, so a full disk may show up only here.
  if (::gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  // The compressed copy keeps the access rights of the log it replaces.
  ::chmod(dst.c_str(), st.st_mode & 07777);
  ::unlink(src.c_str());
  return true;
}

}  // namespace

// Puts the UTC time between stem and extension: "logs/app.log" at 1704164645678 becomes
// "logs/app-2024-01-02T03-04-05.678.log". MillOnce recognises backups by exactly this form.
std::string RotatingFile::BackupName(const std::string& filename, int64_t unix_ms) {
  PathParts p = Split(filename);
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(unix_ms % 1000));
  return p.dir + p.stem + "-" + stamp + p.ext;
}

RotatingFile::RotatingFile(RotateOptions opt) : opt_(std::move(opt)) {
  if (opt_.max_bytes <= 0) opt_.max_bytes = 100LL * 1024 * 1024;
  // Started after the limit is settled, because the thread reads opt_ without a lock.
  mill_ = std::thread([this] { Mill(); });
}

RotatingFile::~RotatingFile() {
  {
    // Set under the mutex so that the worker cannot miss it between testing its condition and
    // going to sleep. Requests still open are handled before the join returns.
    base::MutexLock lock(mill_mu_);
    stop_ = true;
  }
  mill_cv_.NotifyAll();
  mill_.join();
  base::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFile::Write(std::string_view record) {
  base::MutexLock lock(mu_);
  const auto n = static_cast<int64_t>(record.size());
  // A record larger than a whole file could never fit, so it is refused before anything is opened
  // or rotated.
  if (n > opt_.max_bytes) return false;
  if (fd_ < 0 && !OpenExistingOrNew(record.size())) return false;
  if (size_ + n > opt_.max_bytes && !Rotate()) return false;
  return WriteAllLocked(record.data(), record.size());
}

// Takes records laid end to end, with `ends` holding the offset after each, and joins neighbours
// into one write while they fit. With a limit of 100, an empty file and ends 40, 90, 130, the
// first 90 bytes go out together, then the file rotates and the last 40 start the new one.
void RotatingFile::WriteMany(std::string_view bytes, const std::vector<size_t>& ends) {
  base::MutexLock lock(mu_);
  size_t run_start = 0, run_len = 0, start = 0;
  auto flush_run = [&]() REQUIRES(mu_) {
    if (run_len > 0 && fd_ >= 0) WriteAllLocked(bytes.data() + run_start, run_len);
    run_len = 0;
  };
  for (size_t end : ends) {
    const size_t n = end - start;
    bool keep = static_cast<int64_t>(n) <= opt_.max_bytes;
    if (keep && fd_ < 0) keep = OpenExistingOrNew(n);
    if (keep && size_ + static_cast<int64_t>(run_len + n) > opt_.max_bytes) {
      // The pending run was counted against the current file, and Rotate closes that descriptor,
      // so it must be written first.
      flush_run();
      keep = Rotate();
    }
    if (!keep) {
      // Dropped, as Write drops it: the run goes out without it.
      flush_run();
      run_start = end;
    } else if (run_len == 0) {
      run_start = start;
      run_len = n;
    } else {
      run_len += n;
    }
    start = end;
  }
  flush_run();
}

bool RotatingFile::WriteAllLocked(const char* p, size_t left) {
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    left -= static_cast<size_t>(w);
    // Counted per partial write, so size_ matches the file even if a later part fails.
    size_ += w;
  }
  return true;
}

bool RotatingFile::OpenExistingOrNew(size_t write_len) {
  PathParts parts = Split(opt_.filename);
  if (!MakeDirs(parts.dir)) return false;
  struct stat st;
  if (::stat(opt_.filename.c_str(), &st) != 0) {
    int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    fd_ = fd;
    // The limit test here is >=, stricter than the > in Write: with a limit of 100, a 90-byte file
    // found on opening rotates before a 10-byte record, while one already open takes it.
    size_ = 0;
  } else if (st.st_size + static_cast<int64_t>(write_len) >= opt_.max_bytes) {
    if (!Rotate()) return false;
  } else {
    int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    fd_ = fd;
    size_ = st.st_size;
  }
  // Old rotated files of an earlier run are cleaned up as well.
  RequestMill();
  return true;
}

bool RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file closed, so that if a later step fails the next write goes through
    // OpenExistingOrNew again.
    fd_ = -1;
  }
  mode_t mode = 0600;
  struct stat st;
  if (::stat(opt_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite each other.
    int64_t ms = std::max(NowMillis(), last_backup_ms_ + 1);
    std::string backup = BackupName(opt_.filename, ms);
    while (Exists(backup) || Exists(backup + ".gz")) backup = BackupName(opt_.filename, ++ms);
    last_backup_ms_ = ms;
    if (::rename(opt_.filename.c_str(), backup.c_str()) != 0) return false;
  }
  // The new file takes over the old one's mode; the fchmod below restores bits that the umask
  // removed.
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  RequestMill();
  return true;
}

void RotatingFile::RequestMill() {
  {
    base::MutexLock lock(mill_mu_);
    ++requested_;
  }
  mill_cv_.NotifyAll();
}

void RotatingFile::WaitIdle() {
  base::MutexLock lock(mill_mu_);
  while (handled_ != requested_) mill_cv_.Wait(mill_mu_);
}

// Runs on the worker thread until stop_ is set and no request is open. mill_mu_ is released during
// the pass, so writers asking for another one do not wait for compression.
void RotatingFile::Mill() {
  mill_mu_.Lock();
  for (;;) {
    while (!stop_ && handled_ == requested_) mill_cv_.Wait(mill_mu_);
    if (handled_ == requested_ && stop_) break;
    // Taken before the pass, so one pass settles all requests up to here, while one arriving
    // meanwhile leaves the counters unequal and causes another round.
    const uint64_t target = requested_;
    mill_mu_.Unlock();
    MillOnce();
    mill_mu_.Lock();
    handled_ = target;
    mill_cv_.NotifyAll();
  }
  mill_mu_.Unlock();
}

void RotatingFile::MillOnce() {
  PathParts parts = Split(opt_.filename);
  std::string dir = parts.dir.empty() ? "." : parts.dir;
  struct Backup {
    std::string name;  // without directory
    int64_t ms;
    bool compressed;
  };
  std::vector<Backup> backups;
  if (DIR* d = ::opendir(dir.c_str())) {
    const std::string prefix = parts.stem + "-";
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
      bool gz = false;
      std::string_view rest = name.substr(prefix.size());
      // Suffixes come off from the right: "app-2024-01-02T03-04-05.678.log.gz" loses ".gz", then
      // ".log", and only the stamp is left. Names that do not parse are left alone.
      if (rest.size() >= 3 && rest.substr(rest.size() - 3) == ".gz") {
        gz = true;
        rest.remove_suffix(3);
      }
      if (rest.size() < parts.ext.size() || rest.substr(rest.size() - parts.ext.size()) != parts.ext) continue;
      rest.remove_suffix(parts.ext.size());
      int64_t ms = 0;
      if (!ParseStamp(rest, ms)) continue;
      backups.push_back(Backup{std::string(name), ms, gz});
    }
    ::closedir(d);
  }
  // Newest first, so the count limit below keeps the most recent backups.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.ms != b.ms ? a.ms > b.ms : a.name > b.name;
  });

  std::vector<Backup> keep;
  std::set<std::string> kept_names;  // a log and its .gz count once
  for (auto& b : backups) {
    std::string plain = b.compressed ? b.name.substr(0, b.name.size() - 3) : b.name;
    bool drop = false;
    // A limit of zero is off. With max_backups 2, the third distinct log is dropped, but the twin
    // of a kept one is not.
    if (opt_.max_backups > 0 && !kept_names.count(plain) && kept_names.size() >= opt_.max_backups) drop = true;
    if (opt_.max_age_days > 0 && b.ms < NowMillis() - opt_.max_age_days * 86400LL * 1000) drop = true;
    if (drop) {
      ::unlink((parts.dir + b.name).c_str());
      continue;
    }
    kept_names.insert(plain);
    keep.push_back(std::move(b));
  }
  if (!opt_.compress) return;
  for (const auto& b : keep) {
    if (b.compressed) continue;
    std::string src = parts.dir + b.name;
    GzipFile(src, src + ".gz");
  }
}

}  // namespace logger
