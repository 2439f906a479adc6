// A log file that is rotated by size. Rotated files get the UTC time of the
// rotation in their name (app.log -> app-2024-01-02T03-04-05.678.log); a
// background task gzips them and removes those beyond the kept count or age.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include <vector>

namespace logger {

struct RotateOptions {
  std::string filename;
  int64_t max_bytes = 100LL * 1024 * 1024;
  uint64_t max_backups = 0;  // 0 keeps all
  int64_t max_age_days = 0;  // 0 keeps regardless of age
  bool compress = true;
};

class RotatingFile {
 public:
  explicit RotatingFile(RotateOptions opt);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one whole record. A record larger than the limit, or one that
  // cannot be written, is dropped (false).
  bool Write(std::string_view record);
  // Writes records held back by a thread, in order, under one lock: `ends`
  // are the end offsets of the records in `bytes`. Each record is handled
  // as Write would (dropped when too large, rotation between records);
  // records between rotations go out in one write.
  void WriteMany(std::string_view bytes, const std::vector<size_t>& ends);

  // Blocks until the background task has handled every rotation so far.
  void WaitIdle();

  // "name-YYYY-MM-DDThh-mm-ss.mmm.ext" for a UTC time in milliseconds.
  static std::string BackupName(const std::string& filename, int64_t unix_ms);

 private:
  bool WriteAllLocked(const char* p, size_t left) REQUIRES(mu_);
  bool OpenExistingOrNew(size_t write_len) REQUIRES(mu_);
  bool Rotate() REQUIRES(mu_);
  void RequestMill() EXCLUDES(mill_mu_);
  void Mill();
  void MillOnce();

  RotateOptions opt_;
  // Lock order: mu_ (the file) before mill_mu_ (the background task's
  // bookkeeping); the background task never takes mu_.
  base::Mutex mu_ ACQUIRED_BEFORE(mill_mu_);
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  int64_t last_backup_ms_ GUARDED_BY(mu_) = 0;  // backup names only move forward in time

  base::Mutex mill_mu_;
  base::CondVar mill_cv_;
  uint64_t requested_ GUARDED_BY(mill_mu_) = 0;  // rotations signalled
  uint64_t handled_ GUARDED_BY(mill_mu_) = 0;    // rotations whose clean-up is done
  bool stop_ GUARDED_BY(mill_mu_) = false;
  std::thread mill_;
};

}  // namespace logger
