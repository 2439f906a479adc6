/*
 * Turns log calls into one-line records and writes them to a standard stream or a rotating file. A
 * Logger joins shared output state (sink, format, level) with a fixed set of attributes, and
 * adding fields makes a new Logger. WriteMessage builds the line in a buffer of the calling
 * thread, then writes it at once or, inside a BatchScope, holds it in that thread until the
 * outermost scope ends or enough has piled up. InitLogger swaps the default state as a whole, and
 * loggers made earlier keep the state they started with. The context functions store fields under
 * fixed keys, which WithContext turns into attributes.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/time.h"
#include "json/json.h"
#include "logger/rotate.h"

namespace logger {

// ------------------------------------------------------------------ outputs

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole line; lines of concurrent callers never interleave.
  virtual void WriteLine(std::string_view line) = 0;
  // Writes lines held back by one thread; `ends` are their end offsets.
  virtual void WriteBatch(std::string_view bytes, const std::vector<size_t>& ends) = 0;
};

namespace {

// Does not own the descriptor: nothing here closes it.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override {
    base::MutexLock lock(mu_);
    WriteAll(line);
  }
  // The whole batch goes out under one lock, so records of other threads cannot fall between its
  // lines. A stream may be cut anywhere, so the line ends are not needed.
  void WriteBatch(std::string_view bytes, const std::vector<size_t>&) override {
    base::MutexLock lock(mu_);
    WriteAll(bytes);
  }

 private:
  void WriteAll(std::string_view line) REQUIRES(mu_) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      // Interrupted before anything was written: the same bytes are tried again.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;  // logging never fails its caller
      // A short write goes on with the rest while the lock is still held, so the line stays in one
      // piece.
      p += w;
      left -= static_cast<size_t>(w);
    }
  }

  const int fd_;
  base::Mutex mu_;  // one whole line (or held batch) at a time
};

// Takes no lock of its own, so keeping lines whole is left to RotatingFile. It passes on the line
// ends that FdSink ignores.
class FileSink : public Sink {
 public:
  explicit FileSink(RotateOptions opt) : file_(std::move(opt)) {}
  void WriteLine(std::string_view line) override { file_.Write(line); }
  void WriteBatch(std::string_view bytes, const std::vector<size_t>& ends) override { file_.WriteMany(bytes, ends); }

 private:
  RotatingFile file_;
};

// Records held back by this thread inside a BatchScope, per output.
struct HeldOutput {
  std::shared_ptr<Sink> sink;  // null: a free slot whose buffers are kept
  std::string bytes;
  // Running totals within `bytes`: lines of 10 and 5 bytes give 10 and 15.
  std::vector<size_t> ends;
};
struct Held {
  // Open BatchScopes on this thread; records are held while it is above zero.
  int depth = 0;
  // The sum over all outputs, which is what the size limit is tested against.
  size_t bytes = 0;
  std::vector<HeldOutput> outs;
};
// Each thread has its own, so holding a record takes no lock, but no other thread can flush it.
thread_local Held tHeld;

// A burst that logs a lot is written in parts of about this size.
constexpr size_t kMaxHeldBytes = 64 * 1024;

// Writes each output's lines in the order they were logged; the order between different outputs is
// not kept. Slots stay in the list for reuse.
void FlushHeld() {
  for (auto& o : tHeld.outs) {
    if (!o.sink) continue;
    if (!o.ends.empty()) o.sink->WriteBatch(o.bytes, o.ends);
    o.bytes.clear();
    o.ends.clear();
    // Lets go of the output, so that one replaced by InitLogger is not kept alive by an idle
    // thread.
    o.sink.reset();
  }
  tHeld.bytes = 0;
}

void Hold(const std::shared_ptr<Sink>& sink, std::string_view line) {
  HeldOutput* slot = nullptr;
  for (auto& o : tHeld.outs) {
    // The search goes on past a free slot, which is only a fallback. With a free slot at 0 and
    // this sink at 1, the line must go to 1: two slots for one sink could write its lines out of
    // order.
    if (o.sink == sink) {
      slot = &o;
      break;
    }
    if (!o.sink && !slot) slot = &o;
  }
  if (!slot) slot = &tHeld.outs.emplace_back();
  if (!slot->sink) slot->sink = sink;
  slot->bytes.append(line);
  // Taken after the append, so it is the end of this line.
  slot->ends.push_back(slot->bytes.size());
  tHeld.bytes += line.size();
  // Flushes every output even though the scope is still open. A single record above the limit
  // therefore goes out at once.
  if (tHeld.bytes >= kMaxHeldBytes) FlushHeld();
}

// One sink per standard stream, so that every logger writing to it shares
// its lock. These and the process-wide logger state below are never
// destroyed: threads that outlive main's return (a platform call cut short
// by the watchdog, the broker libraries' own) may still log while the
// process runs its exit handlers.
std::shared_ptr<Sink> StdoutSink() {
  static const auto* s = new std::shared_ptr<Sink>(std::make_shared<FdSink>(1));
  return *s;
}
std::shared_ptr<Sink> StderrSink() {
  static const auto* s = new std::shared_ptr<Sink>(std::make_shared<FdSink>(2));
  return *s;
}

}  // namespace

// Plain is the format until InitLogger has run, which chooses only between Json and Text.
enum class Format { Plain, Json, Text };

// Read without a lock by all loggers that share it, so it must not change once it is published.
// The level is the exception, and is atomic for that reason.
struct Logger::Shared {
  std::shared_ptr<Sink> sink;
  Format format = Format::Plain;
  std::shared_ptr<std::atomic<int>> level;
  logger::Syslog syslog;
};

namespace {

// The default logger's output and level, replaced whole by InitLogger.
struct DefaultSlot {
  // Guards the pointer only, not the state it points to.
  base::Mutex mu;
  std::shared_ptr<const Logger::Shared> current GUARDED_BY(mu);
};

// Built on first use, so logging works before InitLogger: plain format, to stderr, from Info up.
DefaultSlot& Slot() {
  static auto* slot = [] {
    auto s = std::make_shared<Logger::Shared>();
    s->sink = StderrSink();
    s->format = Format::Plain;
    s->level = std::make_shared<std::atomic<int>>(static_cast<int>(Level::Info));
    auto* d = new DefaultSlot;
    // No other thread can reach `d` yet; the lock satisfies the GUARDED_BY rule on `current`.
    base::MutexLock lock(d->mu);
    d->current = std::move(s);
    return d;
  }();
  return *slot;
}

// The copy made under the lock keeps the state alive for the caller even if InitLogger replaces it
// right after.
std::shared_ptr<const Logger::Shared> CurrentShared() {
  DefaultSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  return slot.current;
}

}  // namespace

// The same attributes in two forms: Plain and Text records use `list`, Json records use `json`.
// Both must be extended together.
struct Logger::Attrs {
  std::vector<Attr> list;
  // ",\"key\":value" for each, in order: what every JSON record of the
  // logger ends with, encoded once instead of per record.
  std::string json;
};

namespace {

// One shared empty set, so that a logger without attributes allocates nothing for them.
const std::shared_ptr<const Logger::Attrs>& NoAttrs() {
  static const auto* empty = new std::shared_ptr<const Logger::Attrs>(std::make_shared<const Logger::Attrs>());
  return *empty;
}

// Buffers a thread reuses for its records. A record made while another is
// being made on the same thread (a value whose text logs) gets its own.
struct Scratch {
  std::string msg;
  std::string line;
  bool msgBusy = false;
  bool lineBusy = false;
};
thread_local Scratch tScratch;

// Lends one of those buffers, emptied, for a scope.
class Borrowed {
 public:
  // Members are set in the order they are declared: `mine_` must see the flag before the body
  // raises it, and `buf_` comes last because it may point at `own_`.
  Borrowed(std::string& kept, bool& busy) : busy_(busy), mine_(!busy), buf_(mine_ ? &kept : &own_) {
    busy_ = true;
    buf_->clear();
  }
  ~Borrowed() {
    // The flag belongs to the outer borrower here. Clearing it would let the next record overwrite
    // a buffer still in use.
    if (!mine_) return;
    busy_ = false;
    // One huge record does not keep its size for the thread's life.
    if (buf_->capacity() > kKeptBytes) std::string().swap(*buf_);
  }
  // A copy's `buf_` would point into the other object or lend the same buffer twice.
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  std::string& text() { return *buf_; }

 private:
  static constexpr size_t kKeptBytes = 16 * 1024;
  bool& busy_;
  const bool mine_;
  std::string own_;
  std::string* const buf_;
};

// RFC 3339 local time with milliseconds, e.g. 2024-01-02T03:04:05.678+08:00.
void AppendRecordTime(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division rounds towards zero, so times before 1970 need a correction: -1 ms gives 0 s and -1,
  // which becomes -1 s and 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  // localtime_r takes glibc's time zone lock: busy threads would queue on
  // it for every record. The second's text is kept per thread.
  struct SecondText {
    time_t secs = -1;
    std::string date;  // "YYYY-MM-DDThh:mm:ss"
    std::string zone;  // "Z" or "+hh:mm"
  };
  static thread_local SecondText cached;
  // Local time is worked out at most once per thread for a run of records in the same second. The
  // offset is renewed with it, so a change of daylight saving time shows from the next new second.
  if (cached.secs != secs) {
    const base::LocalTime l = base::ToLocal(base::Time(std::chrono::seconds(secs)));
    cached.date = base::DateTimeText(l, '-', 'T');
    cached.zone = base::OffsetText(l.utc_offset);
    cached.secs = secs;
  }
  out += cached.date;
  out += '.';
  // Always three digits: 7 ms is written as 007.
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
  out += cached.zone;
}

// Whole seconds and no offset, with the closing space included: "2024/01/02 03:04:05 ".
std::string PlainPrefix(std::chrono::system_clock::time_point now) {
  return base::DateTimeText(base::ToLocal(std::chrono::time_point_cast<std::chrono::nanoseconds>(now)), '/', ' ') +
         " ";
}

// Whether a text value must be quoted in a key=value record.
bool NeedsQuote(std::string_view s) {
  // An empty value is quoted so that it shows as a value rather than as a bare "key=".
  if (s.empty()) return true;
  // The bytes must be unsigned: as signed characters, UTF-8 bytes from 0x80 up would be negative,
  // fall under the `<= ' '` test and get every Chinese text quoted.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuote(s)) {
    base::AppendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string ValueText(const base::Value& v) {
  if (v.kind() == base::Kind::String) return v.AsString();
  return base::ToText(v);
}

}  // namespace

// ------------------------------------------------------------------ levels

Level LevelFromNumber(LogLevel n) {
  // The numbers run against the enum's use: a higher number lets more records through. 0 to 2
  // share Error, and anything out of range counts as Info.
  switch (n) {
    case 0:
    case 1:
    case 2: return Level::Error;
    case 3: return Level::Warn;
    case 4: return Level::Info;
    case 5: return Level::Debug;
    default: return Level::Info;
  }
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enum.
  return "INFO";
}

std::string LogError::Message() const {
  // With a suggestion the text reads "message (suggestion)".
  std::string out = ERR.Message();
  if (!Suggest.empty()) {
    out += " (";
    out += Suggest;
    out += ')';
  }
  return out;
}

// Both ids need at least one byte that is not zero. The first such byte of the trace id leads to
// the scan of the span id, whose result is final.
bool SpanContext::Valid() const {
  for (uint8_t b : trace_id) {
    if (b != 0) {
      for (uint8_t s : span_id) {
        if (s != 0) return true;
      }
      return false;
    }
  }
  return false;
}

// ------------------------------------------------------------------ Logger

Logger::Logger() : shared_(CurrentShared()), attrs_(NoAttrs()), level_(shared_->level.get()) {}

// Changes the shared level, not this object, which is why it can be const. Every logger with the
// same shared state follows, including those derived through WithField.
void Logger::SetLevel(LogLevel n) const { shared_->level->store(static_cast<int>(LevelFromNumber(n))); }

bool Logger::IsLevelEnabled(LogLevel n) const { return Enabled(LevelFromNumber(n)); }

// `level_` points into the state that `shared_` keeps alive. Relaxed order is enough because no
// other data is published through the level; a change may just be seen a little later.
bool Logger::Enabled(Level l) const { return static_cast<int>(l) >= level_->load(std::memory_order_relaxed); }

const logger::Syslog& Logger::syslog() const { return shared_->syslog; }

// This logger is left as it is; the result shares its output and level. Attributes are appended
// without a check for equal keys, so a repeated key appears twice in each record.
Logger Logger::WithField(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  Logger out = *this;
  auto merged = std::make_shared<Attrs>();
  merged->list.reserve(attrs_->list.size() + attrs.size());
  merged->list = attrs_->list;
  merged->json = attrs_->json;
  for (auto& a : attrs) {
    merged->json += ',';
    // A new writer starts without a pending comma, so the one between attributes is added by hand
    // above. Its error is not asked for: a value that cannot be encoded is logged as null.
    json::Writer w(merged->json);
    w.Key(a.key).Value(a.value);
    // Moved only after it was encoded, since a moved-from attribute has no dependable content.
    merged->list.push_back(std::move(a));
  }
  out.attrs_ = std::move(merged);
  return out;
}

const std::vector<Attr>& Logger::attrs() const { return attrs_->list; }

Logger Logger::NewData(base::Value v) const {
  std::vector<Attr> attrs;
  attrs.push_back(Attr{"data", std::move(v)});
  return WithField(std::move(attrs));
}

namespace {

// Keys shared by the With/New functions that store a field and the From functions that read it.
// Most hold a std::string; kFocus holds a Focus, kStack a base::Error and kSpan a SpanContext, and
// both sides must use the same type.
const char kTable[] = "logger.table";
const char kTableData[] = "logger.tableData";
const char kTag[] = "logger.tag";
const char kGroup[] = "logger.group";
const char kModule[] = "logger.module";
const char kProject[] = "logger.project";
const char kService[] = "logger.service";
const char kTraceID[] = "logger.traceID";
const char kUserID[] = "logger.userID";
const char kFlow[] = "logger.flow";
const char kDetail[] = "logger.detail";
const char kFocus[] = "logger.focus";
const char kStack[] = "logger.stack";
const char kSuggest[] = "logger.suggest";
const char kSpan[] = "logger.span";

// An unset field and an empty one look the same to the caller.
std::string Str(const base::Context& c, const char* key) {
  const std::string* s = c.Get<std::string>(key);
  return s ? *s : std::string();
}

// The context's log fields as attributes, in the order log readers expect.
std::vector<Attr> ContextAttrs(const base::Context& c) {
  std::vector<Attr> attrs;
  auto add = [&](const char* key, std::string v) {
    // Empty fields are left out of the record altogether.
    if (!v.empty()) attrs.push_back(Attr{key, base::Value(std::move(v))});
  };
  add("trace_id", Str(c, kTraceID));
  add("user_id", Str(c, kUserID));
  add("tag", Str(c, kTag));
  if (const base::Error* e = c.Get<base::Error>(kStack); e != nullptr && *e) add("stack", base::Sprintf("%+v", *e));
  if (const SpanContext* span = SpanFromContext(c); span != nullptr && span->Valid()) {
    // Separate from "trace_id" above, which is the text set by WithTraceID; a record can carry
    // both.
    add("traceId", base::HexEncode(base::BytesView(span->trace_id, sizeof span->trace_id)));
    add("spanId", base::HexEncode(base::BytesView(span->span_id, sizeof span->span_id)));
  }
  // Falls back to the configured service name, so these two attributes can appear without
  // WithService having been called.
  std::string service = FromServiceContext(c);
  if (!service.empty()) {
    attrs.push_back(Attr{"logType", base::Value("__syslog__")});
    attrs.push_back(Attr{"service", base::Value(std::move(service))});
  }
  add("module", Str(c, kModule));
  add("projectId", FromProjectContext(c));
  add("table", Str(c, kTable));
  add("group", Str(c, kGroup));
  add("suggest", Str(c, kSuggest));
  // Zero means that no focus was set.
  if (Focus f = FromFocusContext(c); f > 0) attrs.push_back(Attr{"focus", base::Value(static_cast<int64_t>(f))});
  add("tableData", Str(c, kTableData));
  add("flow", Str(c, kFlow));
  add("detail", Str(c, kDetail));
  return attrs;
}

}  // namespace

Logger Logger::WithContext(const base::Context& c) const { return WithField(ContextAttrs(c)); }

void Logger::Write(Level l, std::string msg) const {
  // The level is tested here and not in WriteMessage.
  if (Enabled(l)) WriteMessage(l, msg);
}

void Logger::WriteFormatted(Level l, std::string_view f, std::span<const base::FmtArg> args) const {
  // Does not test the level, so a caller has to ask Enabled first. The message needs its own
  // buffer, because WriteMessage reads it while it fills the line buffer.
  Borrowed msg(tScratch.msg, tScratch.msgBusy);
  base::FormatInto(msg.text(), f, args);
  WriteMessage(l, msg.text());
}

void Logger::WriteMessage(Level l, std::string_view msg) const {
  // Taken before any formatting, so the record carries the time of the call.
  const auto now = std::chrono::system_clock::now();
  Borrowed buf(tScratch.line, tScratch.lineBusy);
  std::string& line = buf.text();
  // An estimate for the time, level and punctuation around the message; the string grows when
  // attributes or escapes need more.
  line.reserve(64 + msg.size() + attrs_->json.size());
  switch (shared_->format) {
    case Format::Plain: {
      // The process's plain logger: "YYYY/MM/DD hh:mm:ss LEVEL msg k=v".
      line = PlainPrefix(now);
      line += LevelName(l);
      line += ' ';
      line += msg;
      for (const auto& a : attrs_->list) {
        line += ' ';
        line += a.key;
        line += '=';
        AppendTextValue(line, ValueText(a.value));
      }
      break;
    }
    case Format::Json: {
      // As json::Writer puts it: the time and level need no escaping.
      line += "{\"time\":\"";
      AppendRecordTime(line, now);
      line += "\",\"level\":\"";
      line += LevelName(l);
      line += "\",\"msg\":";
      json::AppendString(line, msg);
      // Each encoded attribute starts with its comma, so they follow "msg" directly, and an empty
      // set adds nothing.
      line += attrs_->json;
      line += '}';
      break;
    }
    case Format::Text: {
      line += "time=";
      AppendRecordTime(line, now);
      line += " level=";
      line += LevelName(l);
      line += " msg=";
      AppendTextValue(line, msg);
      for (const auto& a : attrs_->list) {
        line += ' ';
        // Keys are quoted where needed as well, unlike in the plain format above.
        AppendTextValue(line, a.key);
        line += '=';
        AppendTextValue(line, ValueText(a.value));
      }
      break;
    }
  }
  line += '\n';
  // Hold copies the line, so the borrowed buffer is free again on return.
  if (tHeld.depth > 0) {
    Hold(shared_->sink, line);
    return;
  }
  shared_->sink->WriteLine(line);
}

// Scopes nest by counting. A scope must end on the thread it began on, because the count belongs
// to that thread.
BatchScope::BatchScope() { ++tHeld.depth; }

// Counts the calling thread's held records only.
size_t HeldBytes() { return tHeld.bytes; }

// The depth is left alone, so records logged afterwards in the same scope are held again.
void FlushHeldRecords() { FlushHeld(); }

BatchScope::~BatchScope() {
  // Only the outermost scope writes; an inner one leaves its records to it.
  if (--tHeld.depth == 0) FlushHeld();
}

void Logger::Exit(int code) {
  FlushHeld();  // the fatal record itself may be among them
  // _Exit does not flush stdio, so it is done by hand. Of the held records, only those of the
  // calling thread can be written.
  std::fflush(nullptr);
  // Other tasks may still be running; skip static destructors.
  std::_Exit(code);
}

// ------------------------------------------------------------------ package level

void InitLogger(const Config& cfg) {
  auto s = std::make_shared<Logger::Shared>();
  // "file" without a file name ends up on stdout, like any other output name except "stderr".
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotateOptions opt;
    opt.filename = cfg.OutputFile;
    // The setting is in units of 1024 * 1024 bytes. Zero or less means 100, which is 104857600
    // bytes.
    opt.max_bytes = (cfg.RotationSize > 0 ? cfg.RotationSize : 100) * 1024 * 1024;
    opt.max_backups = cfg.RotationCount;
    opt.max_age_days = cfg.MaxAge;
    opt.compress = true;
    s->sink = std::make_shared<FileSink>(std::move(opt));
  } else if (cfg.Output == "stderr") {
    s->sink = StderrSink();
  } else {
    s->sink = StdoutSink();
  }
  s->format = cfg.Format == "json" ? Format::Json : Format::Text;
  // A new level object: loggers made earlier keep theirs, and SetLevel no longer links the two
  // groups.
  s->level = std::make_shared<std::atomic<int>>(static_cast<int>(LevelFromNumber(cfg.Level)));
  s->syslog = cfg.Syslog;
  // Declared before the lock, so it is destroyed after it. Tearing down the old output then does
  // not hold up threads that ask for the default logger.
  std::shared_ptr<const Logger::Shared> next = std::move(s);
  DefaultSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  slot.current.swap(next);
  // `next` (the previous output) is released after the lock, unless older
  // loggers still hold it.
}

// Takes the slot's lock on each call and picks up the current state. A Logger that is kept does
// not follow a later InitLogger.
Logger Default() { return Logger(); }

// Acts on the state in place now; a later InitLogger brings its own level.
void SetLevel(LogLevel n) { Default().SetLevel(n); }

bool IsLevelEnabled(LogLevel n) { return Default().IsLevelEnabled(n); }

Logger WithContext(const base::Context& c) { return Default().WithContext(c); }

Logger NewDataContext(const base::Context& c, base::Value v) { return Default().WithContext(c).NewData(std::move(v)); }

// Before InitLogger the line is written without a level name, whatever the level, and at once: it
// does not join a BatchScope, so it can come out ahead of records held earlier. Afterwards it is
// an ordinary Info record and may be filtered out.
void PlainPrintln(std::string_view line) {
  auto shared = CurrentShared();
  if (shared->format == Format::Plain) {
    std::string out = PlainPrefix(std::chrono::system_clock::now());
    out += line;
    out += '\n';
    shared->sink->WriteLine(out);
    return;
  }
  Default().Write(Level::Info, std::string(line));
}

// ------------------------------------------------------------------ context fields

base::Context NewTDMContext(const base::Context& c, std::string table, std::string tableData, std::string module) {
  return c.WithValue(kTable, std::move(table))
      .WithValue(kTableData, std::move(tableData))
      .WithValue(kModule, std::move(module));
}
base::Context NewPMContext(const base::Context& c, std::string project, std::string module) {
  return c.WithValue(kProject, std::move(project)).WithValue(kModule, std::move(module));
}
base::Context NewGroupContext(const base::Context& c, std::string group) { return c.WithValue(kGroup, std::move(group)); }
base::Context NewErrorContext(const base::Context& c, const base::Error& err) {
  // No error leaves the context as it is, so an earlier detail stays.
  if (!err) return c;
  base::Context out = c.WithValue(kDetail, err.Message());
  if (const LogError* le = err.As<LogError>()) {
    // Stored as a Focus, the type that FromFocusContext asks for.
    out = out.WithValue(kSuggest, le->Suggest).WithValue(kFocus, Focus(le->FocusValue));
  }
  return out;
}
base::Context WithTable(const base::Context& c, std::string v) { return c.WithValue(kTable, std::move(v)); }
base::Context WithTableData(const base::Context& c, std::string v) { return c.WithValue(kTableData, std::move(v)); }
base::Context WithTag(const base::Context& c, std::string v) { return c.WithValue(kTag, std::move(v)); }
base::Context WithModule(const base::Context& c, std::string v) { return c.WithValue(kModule, std::move(v)); }
base::Context WithProject(const base::Context& c, std::string v) { return c.WithValue(kProject, std::move(v)); }
base::Context WithService(const base::Context& c, std::string v) { return c.WithValue(kService, std::move(v)); }
base::Context WithTraceID(const base::Context& c, std::string v) { return c.WithValue(kTraceID, std::move(v)); }
base::Context WithUserID(const base::Context& c, std::string v) { return c.WithValue(kUserID, std::move(v)); }
base::Context WithFlow(const base::Context& c, std::string v) { return c.WithValue(kFlow, std::move(v)); }
base::Context WithDetail(const base::Context& c, std::string v) { return c.WithValue(kDetail, std::move(v)); }
base::Context WithSuggest(const base::Context& c, std::string v) { return c.WithValue(kSuggest, std::move(v)); }
base::Context WithFocus(const base::Context& c, Focus focus) { return c.WithValue(kFocus, focus); }
base::Context WithStack(const base::Context& c, base::Error err) { return c.WithValue(kStack, std::move(err)); }

std::string FromTableContext(const base::Context& c) { return Str(c, kTable); }
std::string FromTableDataContext(const base::Context& c) { return Str(c, kTableData); }
std::string FromTagContext(const base::Context& c) { return Str(c, kTag); }
std::string FromGroupContext(const base::Context& c) { return Str(c, kGroup); }
std::string FromModuleContext(const base::Context& c) { return Str(c, kModule); }
std::string FromFlowContext(const base::Context& c) { return Str(c, kFlow); }
std::string FromDetailContext(const base::Context& c) { return Str(c, kDetail); }
std::string FromSuggestContext(const base::Context& c) { return Str(c, kSuggest); }
std::string FromTraceIDContext(const base::Context& c) { return Str(c, kTraceID); }
std::string FromUserIDContext(const base::Context& c) { return Str(c, kUserID); }
std::string FromServiceContext(const base::Context& c) {
  // A service name set in the context wins even when it is empty, which is how a caller can
  // suppress the configured one.
  if (const std::string* s = c.Get<std::string>(kService)) return *s;
  return CurrentShared()->syslog.ServiceName;
}
std::string FromProjectContext(const base::Context& c) {
  // The same rule as for the service: the configured project is used only when the context holds
  // none.
  if (const std::string* s = c.Get<std::string>(kProject)) return *s;
  return CurrentShared()->syslog.ProjectId;
}
Focus FromFocusContext(const base::Context& c) {
  const Focus* f = c.Get<Focus>(kFocus);
  return f ? *f : 0;
}
base::Error FromStackContext(const base::Context& c) {
  const base::Error* e = c.Get<base::Error>(kStack);
  return e ? *e : base::Error();
}

base::Context WithSpan(const base::Context& c, SpanContext span) { return c.WithValue(kSpan, span); }
// Null when the context carries no span. The ids may still be all zero, so ContextAttrs also asks
// Valid.
const SpanContext* SpanFromContext(const base::Context& c) { return c.Get<SpanContext>(kSpan); }

}  // namespace logger

namespace logger {

// Fields are printed in the order of these calls.
void GoFormat(std::string& out, const base::FmtOpts& s, const Syslog& v) {
  base::RecordFmt(out, s).Field("ServiceName", v.ServiceName).Field("ProjectId", v.ProjectId);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Config& v) {
  // A member added to Config shows up in its printed form only when it is listed here too.
  base::RecordFmt(out, s)
      .Field("Level", v.Level)
      .Field("Format", v.Format)
      .Field("Output", v.Output)
      .Field("OutputFile", v.OutputFile)
      .Field("MaxAge", v.MaxAge)
      .Field("RotationTime", v.RotationTime)
      .Field("RotationSize", v.RotationSize)
      .Field("RotationCount", v.RotationCount)
      .Field("Syslog", v.Syslog);
}

}  // namespace logger
