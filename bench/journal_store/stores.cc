/*
 * Puts batches of journal entries and releases on disk in four ways, through SQLite, LevelDB, LMDB
 * and a hand-written segment log, behind one Store interface. A caller opens a store, reads back
 * what is there if it needs to, writes batches and closes it. Write makes its batch durable before
 * it reports success, and errors travel as text, with an empty string for success. SQLite keeps
 * the fields of an entry in columns, while the other three share one byte layout for the value.
 * The stores do not lock their own state, so one thread at a time may call them.
 */
#include "bench/journal_store/stores.h"

#include <dirent.h>
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace jbench {

namespace {

// Low byte first whatever the host's byte order, so the files do not depend on the machine. GetU64
// reads the same order back by starting at the last byte.
void PutU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t GetU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// p[3] is widened to unsigned before the shift, because a byte of 128 or more shifted by 24 does
// not fit a signed int.
uint32_t GetU32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Big-endian ids sort in id order as byte strings.
std::string IdKey(uint64_t id) {
  std::string k(8, '\0');
  // Id 258 becomes six zero bytes, then 1 and 2. With the low byte first, 256 would sort before 1,
  // and the LevelDB and LMDB scans would no longer return ids in order.
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(id >> (8 * (7 - i)));
  return k;
}
// Reads exactly 8 bytes, so callers check the key's size first. Going through unsigned char keeps
// bytes from 128 up from being sign-extended into the id.
uint64_t IdFromKey(const void* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<const unsigned char*>(p)[i];
  return v;
}

}  // namespace

// Layout: 8 bytes of time, 1 byte of key length, the key, then the payload up to the end. The
// payload's length is not stored, so the container must keep the total: a 12-byte key and a
// 100-byte payload give 121 bytes. One length byte limits keys to 255 bytes.
std::string EncodeValue(const Item& it) {
  std::string v;
  PutU64(v, static_cast<uint64_t>(it.timeMs));
  v.push_back(static_cast<char>(it.key.size()));
  v += it.key;
  v += it.payload;
  return v;
}

bool DecodeValue(const void* data, size_t n, uint64_t id, Item& out) {
  auto* p = static_cast<const unsigned char*>(data);
  // The first test makes p[8] readable for the second, which checks that the whole key is there. A
  // value of 121 bytes with key length 12 leaves 121 - 9 - 12 = 100 for the payload. On false, out
  // is untouched.
  if (n < 9 || n < 9u + p[8]) return false;
  out.id = id;
  out.timeMs = static_cast<int64_t>(GetU64(p));
  out.key.assign(reinterpret_cast<const char*>(p + 9), p[8]);
  out.payload.assign(reinterpret_cast<const char*>(p + 9 + p[8]), n - 9 - p[8]);
  return true;
}

// ---------------------------------------------------------------- SQLite
namespace {

class Sqlite : public Store {
 public:
  const char* Name() const override { return "sqlite-wal-full"; }
  std::string Open(const std::string& dir) override {
    mkdir(dir.c_str(), 0755);
    if (sqlite3_open((dir + "/journal.db").c_str(), &db_) != SQLITE_OK) return Err();
    // FULL: every commit syncs the WAL. NORMAL syncs only at checkpoints and
    // loses the commits since the last one on power loss.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);  // leave the WAL as a crash would
    // The size limit cuts the WAL file back to 4 MiB when it is reset after a checkpoint. IF NOT
    // EXISTS lets the same call reopen an existing database. As the primary key, id rejects
    // duplicates, and such an insert fails its whole batch.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA journal_size_limit=4194304",
                            "CREATE TABLE IF NOT EXISTS e(id INTEGER PRIMARY KEY, t INTEGER, k TEXT, p BLOB)"}) {
      if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Err();
    }
    // Preparing needs the table, so this follows the CREATE. Both statements are then reused by
    // every Write.
    if (sqlite3_prepare_v2(db_, "INSERT INTO e VALUES(?,?,?,?)", -1, &ins_, nullptr) != SQLITE_OK) return Err();
    if (sqlite3_prepare_v2(db_, "DELETE FROM e WHERE id=?", -1, &del_, nullptr) != SQLITE_OK) return Err();
    return "";
  }
  std::string Write(const std::vector<const Item*>& items, const std::vector<uint64_t>& releases) override {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return Err();
    for (const Item* it : items) {
      sqlite3_bind_int64(ins_, 1, static_cast<int64_t>(it->id));
      sqlite3_bind_int64(ins_, 2, it->timeMs);
      // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so the item must
      // stay unchanged until the step below has run.
      sqlite3_bind_text(ins_, 3, it->key.data(), static_cast<int>(it->key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(ins_, 4, it->payload.data(), static_cast<int>(it->payload.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(ins_);
      // Reset comes before the result is checked, so the statement is ready for its next use on
      // the failure path too.
      sqlite3_reset(ins_);
      if (rc != SQLITE_DONE) return Rollback();
    }
    for (uint64_t id : releases) {
      sqlite3_bind_int64(del_, 1, static_cast<int64_t>(id));
      const int rc = sqlite3_step(del_);
      sqlite3_reset(del_);
      // Deleting an id that is not in the table also ends in SQLITE_DONE, so an unknown release is
      // no error.
      if (rc != SQLITE_DONE) return Rollback();
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return Rollback();
    return "";
  }
  std::string Recover(std::vector<Item>& out, std::string& report) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id,t,k,p FROM e ORDER BY id", -1, &st, nullptr) != SQLITE_OK) return Err();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Item it;
      it.id = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
      it.timeMs = sqlite3_column_int64(st, 1);
      it.key.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), sqlite3_column_bytes(st, 2));
      it.payload.assign(static_cast<const char*>(sqlite3_column_blob(st, 3)), sqlite3_column_bytes(st, 3));
      out.push_back(std::move(it));
    }
    sqlite3_finalize(st);
    // An error in the middle of the scan goes into the report, and the rows read before it stay in
    // out.
    if (rc != SQLITE_DONE) report = Err();
    return "";
  }
  void Close() override {
    // Statements go first because sqlite3_close refuses while any is open. Finalizing a null
    // statement does nothing, so this also works after an Open that failed halfway.
    sqlite3_finalize(ins_);
    sqlite3_finalize(del_);
    sqlite3_close(db_);
    db_ = nullptr;
    ins_ = del_ = nullptr;
  }

 private:
  std::string Err() { return db_ ? sqlite3_errmsg(db_) : "sqlite3_open failed"; }
  std::string Rollback() {
    // The message is taken before ROLLBACK runs, since that statement would replace it with its
    // own result.
    std::string e = Err();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ins_ = nullptr;
  sqlite3_stmt* del_ = nullptr;
};

// ---------------------------------------------------------------- LevelDB

// LevelDB tells what recovery dropped only through its info log.
class CapturingLogger : public leveldb::Logger {
 public:
  void Logv(const char* format, std::va_list ap) override {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    // Leaving off the first letter matches both "Corruption" and "corruption".
    if (strstr(buf, "dropping") || strstr(buf, "orruption")) {
      // LevelDB may log from its background thread while Text is being read.
      std::lock_guard<std::mutex> l(mu_);
      text_ += std::string(text_.empty() ? "" : "; ") + buf;
    }
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class LevelDB : public Store {
 public:
  const char* Name() const override { return "leveldb-sync"; }
  std::string Open(const std::string& dir) override {
    leveldb::Options o;
    o.create_if_missing = true;
    // LevelDB keeps this pointer without owning it. log_ is declared before db_ so that it is
    // destroyed after the database that writes to it.
    o.info_log = &log_;
    leveldb::DB* db = nullptr;
    leveldb::Status s = leveldb::DB::Open(o, dir, &db);
    if (!s.ok()) return s.ToString();
    db_.reset(db);
    return "";
  }
  std::string Write(const std::vector<const Item*>& items, const std::vector<uint64_t>& releases) override {
    // One batch makes the entries and the releases take effect together or not at all.
    leveldb::WriteBatch b;
    for (const Item* it : items) b.Put(IdKey(it->id), EncodeValue(*it));
    for (uint64_t id : releases) b.Delete(IdKey(id));
    leveldb::WriteOptions wo;
    // Without sync, Write returns once the data is with the operating system, and a power cut
    // could take acknowledged entries.
    wo.sync = true;
    leveldb::Status s = db_->Write(wo, &b);
    return s.ok() ? "" : s.ToString();
  }
  std::string Recover(std::vector<Item>& out, std::string& report) override {
    leveldb::ReadOptions ro;
    // Makes the scan check block checksums, so a damaged block shows up in the iterator's status
    // and not as altered entries.
    ro.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      Item item;
      if (it->key().size() == 8 && DecodeValue(it->value().data(), it->value().size(), IdFromKey(it->key().data()), item))
        out.push_back(std::move(item));
    }
    report = log_.Text();
    // The loop ends the same way at the last key and on an error; only the status tells them
    // apart. It is added to what the log captured during Open.
    if (!it->status().ok()) report += (report.empty() ? "" : "; ") + it->status().ToString();
    return "";
  }
  void Close() override { db_.reset(); }

 private:
  CapturingLogger log_;
  std::unique_ptr<leveldb::DB> db_;
};

// ---------------------------------------------------------------- LMDB
class Lmdb : public Store {
 public:
  const char* Name() const override { return "lmdb"; }
  std::string Open(const std::string& dir) override {
    mkdir(dir.c_str(), 0755);
    int rc = mdb_env_create(&env_);
    // Upper bound of 1 GiB for the database, set before the environment is opened. Each step here
    // runs only if the one before succeeded, so rc keeps the first error.
    if (rc == 0) rc = mdb_env_set_mapsize(env_, size_t(1) << 30);
    // Flags of 0 leave LMDB's default in force, in which each commit syncs to disk.
    if (rc == 0) rc = mdb_env_open(env_, dir.c_str(), 0, 0644);
    MDB_txn* txn = nullptr;
    if (rc == 0) rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    // A null name selects the main database. The handle stays usable in later transactions once
    // this one commits.
    if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi_);
    if (rc == 0) rc = mdb_txn_commit(txn);
    return rc == 0 ? "" : mdb_strerror(rc);
  }
  std::string Write(const std::vector<const Item*>& items, const std::vector<uint64_t>& releases) override {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc) return mdb_strerror(rc);
    for (const Item* it : items) {
      std::string k = IdKey(it->id), v = EncodeValue(*it);
      MDB_val mk{k.size(), k.data()}, mv{v.size(), v.data()};
      if ((rc = mdb_put(txn, dbi_, &mk, &mv, 0))) break;
    }
    for (uint64_t id : releases) {
      if (rc) break;
      std::string k = IdKey(id);
      MDB_val mk{k.size(), k.data()};
      rc = mdb_del(txn, dbi_, &mk, nullptr);
      // Releasing an id that is not stored counts as done; otherwise it would abort the entries of
      // the same batch.
      if (rc == MDB_NOTFOUND) rc = 0;
    }
    if (rc) {
      mdb_txn_abort(txn);
      return mdb_strerror(rc);
    }
    // Commit frees the transaction even when it fails, so no abort follows.
    rc = mdb_txn_commit(txn);
    return rc == 0 ? "" : mdb_strerror(rc);
  }
  std::string Recover(std::vector<Item>& out, std::string& report) override {
    MDB_txn* txn = nullptr;
    MDB_cursor* cur = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    if (rc) return mdb_strerror(rc);
    rc = mdb_cursor_open(txn, dbi_, &cur);
    MDB_val k, v;
    for (int op = MDB_FIRST; rc == 0; op = MDB_NEXT) {
      rc = mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op));
      if (rc) break;
      Item item;
      // k and v point into the memory map and hold only while the transaction is open; decoding
      // copies the bytes out.
      if (k.mv_size == 8 && DecodeValue(v.mv_data, v.mv_size, IdFromKey(k.mv_data), item)) out.push_back(std::move(item));
    }
    // NOTFOUND is the normal end of the scan. Another code means it broke off early, and the
    // entries before it are still returned.
    if (rc != MDB_NOTFOUND) report = mdb_strerror(rc);
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    return "";
  }
  void Close() override {
    if (env_) mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---------------------------------------------------------------- segment log
//
// Records: u32 length of the body, u32 zlib crc32 of the body, body = u8 kind
// (1 entry, 2 release) + u64 id + (entry) the encoded value. A segment is
// removed once every entry in it and in all older segments is released.
class SegmentLog : public Store {
 public:
  // Tested before a batch is written, so a segment can pass 4 MiB by up to one batch.
  static constexpr uint64_t kSegmentBytes = 4 << 20;
  const char* Name() const override { return "segment-log"; }
  // Reads nothing. In a directory that already has segments, Recover must run before the first
  // Write: it moves seg_ past them, and Roll truncates the file it opens.
  std::string Open(const std::string& dir) override {
    dir_ = dir;
    mkdir(dir.c_str(), 0755);
    return "";
  }
  std::string Write(const std::vector<const Item*>& items, const std::vector<uint64_t>& releases) override {
    if (fd_ < 0 || size_ >= kSegmentBytes) {
      if (std::string e = Roll(); !e.empty()) return e;
    }
    std::string buf;
    for (const Item* it : items) {
      std::string body(1, '\1');
      PutU64(body, it->id);
      body += EncodeValue(*it);
      Frame(buf, body);
      live_[seg_].insert(it->id);
      where_[it->id] = seg_;
    }
    for (uint64_t id : releases) {
      std::string body(1, '\2');
      PutU64(body, id);
      Frame(buf, body);
      auto w = where_.find(id);
      // The release is logged even for an id that where_ does not know; only the bookkeeping is
      // skipped.
      if (w != where_.end()) {
        live_[w->second].erase(id);
        where_.erase(w);
      }
    }
    size_t off = 0;
    while (off < buf.size()) {
      const ssize_t n = write(fd_, buf.data() + off, buf.size() - off);
      if (n < 0) {
        const int err = errno;
        // A partial record must not stay in front of the next one.
        if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) {}
        // ftruncate leaves the file offset where it was. Without the seek the next write would
        // start beyond the end and leave a gap of zeros that Recover cannot read past.
        lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
        return strerror(err);
      }
      off += static_cast<size_t>(n);
    }
    if (fdatasync(fd_) != 0) return strerror(errno);
    size_ += buf.size();
    // Only a prefix of segments may go: a release record must not outlive
    // the entry it releases.
    while (live_.size() > 1 && live_.begin()->second.empty() && live_.begin()->first != seg_) {
      // The map is ordered, so begin() is the oldest segment. If 1 and 3 are empty, 2 holds a live
      // id and 4 is current, only 1 goes: segment 3 may hold the release of an entry in 2, and
      // without it Recover would bring that entry back.
      unlink(Path(live_.begin()->first).c_str());
      live_.erase(live_.begin());
    }
    return "";
  }
  std::string Recover(std::vector<Item>& out, std::string& report) override {
    std::vector<uint64_t> segs;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        unsigned long long n;
        if (sscanf(e->d_name, "%llx.seg", &n) == 1) segs.push_back(n);
      }
      closedir(d);
    }
    std::sort(segs.begin(), segs.end());
    std::map<uint64_t, Item> entries;
    std::vector<uint64_t> released;
    for (uint64_t s : segs) {
      std::string data;
      ReadFile(Path(s), data);
      size_t off = 0;
      auto* p = reinterpret_cast<const unsigned char*>(data.data());
      while (off + 8 <= data.size()) {
        const uint32_t len = GetU32(p + off), crc = GetU32(p + off + 4);
        // Order matters: the length is checked against the data before the checksum reads that
        // far. A body has at least 9 bytes, kind and id. The first bad record ends the segment,
        // since its length cannot be used to find the next. With 138-byte records, a byte flipped
        // at 139001 lies in record 1008, so 1007 are kept.
        if (len < 9 || off + 8 + len > data.size() || crc32(0, p + off + 8, len) != crc) break;
        const unsigned char* body = p + off + 8;
        const uint64_t id = GetU64(body + 1);
        Item it;
        if (body[0] == 1 && DecodeValue(body + 9, len - 9, id, it)) entries[id] = std::move(it);
        if (body[0] == 2) released.push_back(id);
        off += 8 + len;
      }
      if (off < data.size())
        report += "segment " + std::to_string(s) + ": " + std::to_string(data.size() - off) + " bytes skipped at offset " +
                  std::to_string(off) + "; ";
      // Roll adds 1 to this, so new writes go to a fresh file behind the old ones.
      seg_ = std::max(seg_, s);
    }
    // Releases are applied after all segments are read, and the map then yields the entries in id
    // order.
    for (uint64_t id : released) entries.erase(id);
    for (auto& [id, it] : entries) out.push_back(std::move(it));
    return "";
  }
  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string Path(uint64_t s) const {
    char name[32];
    snprintf(name, sizeof name, "/%016llx.seg", static_cast<unsigned long long>(s));
    return dir_ + name;
  }
  static void Frame(std::string& buf, const std::string& body) {
    PutU32(buf, static_cast<uint32_t>(body.size()));
    // The checksum covers the body but not the length; a damaged length is caught because the
    // checksum is then taken over the wrong bytes.
    PutU32(buf, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    buf += body;
  }
  static void ReadFile(const std::string& path, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    char b[65536];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
    close(fd);
  }
  std::string Roll() {
    if (fd_ >= 0) close(fd_);
    ++seg_;
    fd_ = open(Path(seg_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return strerror(errno);
    // The new name must survive a power cut before anything in it counts.
    const int d = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (d >= 0) {
      fsync(d);
      close(d);
    }
    // Gives the segment an empty set even if it only ever receives releases. Without it the
    // segment would be missing from live_ and its file would not be removed.
    live_[seg_];
    size_ = 0;
    return "";
  }

  std::string dir_;
  int fd_ = -1;
  uint64_t seg_ = 0;
  uint64_t size_ = 0;
  // Unreleased ids by segment, for the segments this object has written. where_ is the reverse
  // lookup, and the two change together.
  std::map<uint64_t, std::set<uint64_t>> live_;
  std::map<uint64_t, uint64_t> where_;
};

}  // namespace

// Each call makes a separate, unopened store, so a reopen can start without anything left in
// memory.
std::unique_ptr<Store> NewSqlite() { return std::make_unique<Sqlite>(); }
std::unique_ptr<Store> NewLevelDB() { return std::make_unique<LevelDB>(); }
std::unique_ptr<Store> NewLmdb() { return std::make_unique<Lmdb>(); }
std::unique_ptr<Store> NewSegmentLog() { return std::make_unique<SegmentLog>(); }

}  // namespace jbench
