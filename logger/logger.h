// The process log: structured records (JSON or key=value text), one per line,
// on stdout, stderr or a size-rotated file. Every record made through a
// context carries that context's log fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/value.h"

namespace logger {

using LogLevel = uint32_t;

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// 0-2 error, 3 warn, 4 info, 5 debug, anything else info.
Level LevelFromNumber(LogLevel n);
const char* LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = 4;
  std::string Format = "json";
  std::string Output = "stdout";
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  logger::Syslog Syslog;
};

// %v / %+v of the settings (for the configuration dump).
void GoFormat(std::string& out, const base::FmtOpts& s, const Syslog& v);
void GoFormat(std::string& out, const base::FmtOpts& s, const Config& v);

using Focus = int64_t;

// An error with hints for the log reader.
class LogError : public base::ErrorImpl {
 public:
  LogError(std::string suggest, Focus focus, base::Error err)
      : Suggest(std::move(suggest)), FocusValue(focus), ERR(std::move(err)) {}
  std::string Message() const override;
  const base::Error* Unwrap() const override { return &ERR; }
  const char* TypeName() const override { return "*logger.LogError"; }
  std::string Suggest;
  Focus FocusValue;
  base::Error ERR;
};

// One attribute of a record.
struct Attr {
  std::string key;
  base::Value value;
};

class Sink;  // an output that writes whole lines under its own lock

class Logger {
 public:
  Logger();  // a logger without attributes on the current default output

  // ---- level
  void SetLevel(LogLevel n) const;
  bool IsLevelEnabled(LogLevel n) const;
  bool Enabled(Level l) const;

  // ---- records
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    if (Enabled(Level::Debug)) Compose(Level::Debug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    if (Enabled(Level::Info)) Compose(Level::Info, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    if (Enabled(Level::Warn)) Compose(Level::Warn, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    if (Enabled(Level::Error)) Compose(Level::Error, f, a...);
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    Infof(f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Write(Level::Error, base::Sprintf(f, a...));
    Exit(1);
  }
  template <class... A>
  void Debugln(const A&... a) const {
    if (Enabled(Level::Debug)) Write(Level::Debug, Join(a...));
  }
  template <class... A>
  void Infoln(const A&... a) const {
    if (Enabled(Level::Info)) Write(Level::Info, Join(a...));
  }
  template <class... A>
  void Warnln(const A&... a) const {
    if (Enabled(Level::Warn)) Write(Level::Warn, Join(a...));
  }
  template <class... A>
  void Errorln(const A&... a) const {
    if (Enabled(Level::Error)) Write(Level::Error, Join(a...));
  }
  template <class... A>
  void Println(const A&... a) const {
    Infoln(a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Write(Level::Error, Join(a...));
    Exit(1);
  }
  // Records that also carry the context's fields.
  template <class... A>
  void DebugContext(const base::Context& c, std::string_view f, const A&... a) const {
    if (Enabled(Level::Debug)) WithContext(c).Write(Level::Debug, base::Sprintf(f, a...));
  }
  template <class... A>
  void InfoContext(const base::Context& c, std::string_view f, const A&... a) const {
    if (Enabled(Level::Info)) WithContext(c).Write(Level::Info, base::Sprintf(f, a...));
  }
  template <class... A>
  void WarnContext(const base::Context& c, std::string_view f, const A&... a) const {
    if (Enabled(Level::Warn)) WithContext(c).Write(Level::Warn, base::Sprintf(f, a...));
  }
  template <class... A>
  void ErrorContext(const base::Context& c, std::string_view f, const A&... a) const {
    if (Enabled(Level::Error)) WithContext(c).Write(Level::Error, base::Sprintf(f, a...));
  }

  // ---- derivation (attributes appended; level shared)
  Logger WithField(std::vector<Attr> attrs) const;
  template <class... KV>
  Logger WithFields(const KV&... kv) const {
    std::vector<Attr> attrs;
    Collect(attrs, kv...);
    return WithField(std::move(attrs));
  }
  Logger WithContext(const base::Context& c) const;
  Logger NewData(base::Value v) const;

  void Write(Level l, std::string msg) const;
  const logger::Syslog& syslog() const;
  const std::vector<Attr>& attrs() const;

 private:
  friend void InitLogger(const Config&);
  friend Logger Default();
  template <class... A>
  static std::string Join(const A&... a) {
    std::string out;
    bool first = true;
    ((out += (first ? "" : " "), first = false, out += base::ToText(a)), ...);
    return out;
  }
  // Formats into a buffer the thread keeps: a record costs no allocation
  // of its own text.
  template <class... A>
  void Compose(Level l, std::string_view f, const A&... a) const {
    if constexpr (sizeof...(A) == 0) {
      WriteFormatted(l, f, {});
    } else {
      const base::FmtArg arr[] = {base::MakeArg(a)...};
      WriteFormatted(l, f, std::span<const base::FmtArg>(arr, sizeof...(A)));
    }
  }
  void WriteFormatted(Level l, std::string_view f, std::span<const base::FmtArg> args) const;
  void WriteMessage(Level l, std::string_view msg) const;
  static void Collect(std::vector<Attr>&) {}
  template <class V, class... Rest>
  static void Collect(std::vector<Attr>& attrs, std::string_view k, const V& v, const Rest&... rest) {
    attrs.push_back(Attr{std::string(k), base::Value(v)});
    Collect(attrs, rest...);
  }
  [[noreturn]] static void Exit(int code);

 public:
  struct Shared;  // output, format, level variable, syslog
  struct Attrs;   // the attributes, and their JSON members made once

 private:
  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<const Attrs> attrs_;
  // shared_->level, held by shared_: asked before every record, and read
  // without touching the output's counts that every copy of a logger
  // changes (other threads copy loggers all the time).
  const std::atomic<int>* level_;
};

// Holds back the records this thread writes until the outermost scope ends
// (or about 64 KiB are held), then writes them with one call per output.
// For threads that handle bursts of short events, the device I/O threads:
// one write per burst instead of one or two per frame. Within the thread
// the records keep their order, and each record stays whole.
class BatchScope {
 public:
  BatchScope();
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
};
// Bytes of records the calling thread holds in its batch, not yet written.
size_t HeldBytes();
// Writes what the calling thread holds now (its batch goes on).
void FlushHeldRecords();

// ---- the process default logger
void InitLogger(const Config& cfg);
Logger Default();
void SetLevel(LogLevel n);
bool IsLevelEnabled(LogLevel n);
Logger WithContext(const base::Context& c);
Logger NewDataContext(const base::Context& c, base::Value v);
// Writes one plain line through the default output (the version line and
// the loader's fatal lines use it): before InitLogger a "YYYY/MM/DD hh:mm:ss "
// prefixed line on stderr, afterwards an information record.
void PlainPrintln(std::string_view line);

template <class... A>
void Debugf(std::string_view f, const A&... a) {
  Default().Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  Default().Infof(f, a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  Default().Warnf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  Default().Errorf(f, a...);
}
template <class... A>
void Errorln(const A&... a) {
  Default().Errorln(a...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  Default().Fatalf(f, a...);
}
template <class... A>
void WarnContext(const base::Context& c, std::string_view f, const A&... a) {
  Default().WarnContext(c, f, a...);
}
template <class... KV>
Logger WithField(const KV&... kv) {
  return Default().WithFields(kv...);
}

// ---- context fields
base::Context NewTDMContext(const base::Context& c, std::string table, std::string tableData, std::string module);
base::Context NewPMContext(const base::Context& c, std::string project, std::string module);
base::Context NewGroupContext(const base::Context& c, std::string group);
base::Context NewErrorContext(const base::Context& c, const base::Error& err);
base::Context WithTable(const base::Context& c, std::string table);
base::Context WithTableData(const base::Context& c, std::string tableData);
base::Context WithTag(const base::Context& c, std::string tag);
base::Context WithModule(const base::Context& c, std::string module);
base::Context WithProject(const base::Context& c, std::string project);
base::Context WithService(const base::Context& c, std::string service);
base::Context WithTraceID(const base::Context& c, std::string id);
base::Context WithUserID(const base::Context& c, std::string id);
base::Context WithFlow(const base::Context& c, std::string flow);
base::Context WithDetail(const base::Context& c, std::string detail);
base::Context WithSuggest(const base::Context& c, std::string suggest);
base::Context WithFocus(const base::Context& c, Focus focus);
base::Context WithStack(const base::Context& c, base::Error err);

std::string FromTableContext(const base::Context& c);
std::string FromTableDataContext(const base::Context& c);
std::string FromTagContext(const base::Context& c);
std::string FromGroupContext(const base::Context& c);
std::string FromModuleContext(const base::Context& c);
std::string FromFlowContext(const base::Context& c);
std::string FromDetailContext(const base::Context& c);
std::string FromSuggestContext(const base::Context& c);
std::string FromTraceIDContext(const base::Context& c);
std::string FromUserIDContext(const base::Context& c);
std::string FromServiceContext(const base::Context& c);
std::string FromProjectContext(const base::Context& c);
Focus FromFocusContext(const base::Context& c);
base::Error FromStackContext(const base::Context& c);

// Distributed-tracing span carried by a context (ids as raw bytes; valid when
// not all zero).
struct SpanContext {
  uint8_t trace_id[16] = {};
  uint8_t span_id[8] = {};
  bool Valid() const;
};
base::Context WithSpan(const base::Context& c, SpanContext span);
const SpanContext* SpanFromContext(const base::Context& c);

}  // namespace logger
