// The stand-in is served with gRPC's callback API: a stream stays open
// until the stand-in decides to end it (close-streams) or the driver goes,
// and the callback API lets it end a stream in order at any time, even
// while a read is pending, where the synchronous API could only cancel it.
#include "tools/gateway-sim/sim.h"

#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <sstream>

#include "base/bytes.h"
#include "base/fmt.h"
#include "base/mutex.h"

namespace gatewaysim {

namespace {

using ::driver::DriverService;

// These words go into the "answer" member of health lines and differ from what ParseHealth
// accepts: "unknown" is parsed to ServiceUnknown and reported as "SERVICE_UNKNOWN".
const char* HealthName(Health h) {
  switch (h) {
    case Health::Serving: return "SERVING";
    case Health::ServiceUnknown: return "SERVICE_UNKNOWN";
    case Health::Unknown: return "UNKNOWN";
    case Health::NotServing: return "NOT_SERVING";
    case Health::Silent: return "silent";
  }
  return "?";
}

// False means the file could not be opened, and then `out` is left as it was. An empty file still
// gives true, with `out` empty.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// A byte field as the line shows it: its JSON when it is JSON, else text.
void WriteDecoded(json::Writer& w, const std::string& bytes) {
  json::Json j;
  // json::Parse gives back an error, so the negated call means that the bytes did parse.
  if (!bytes.empty() && !json::Parse(bytes, j)) {
    // Dumped again on a single line, whatever layout the sender used. Bytes that are not valid
    // UTF-8 are replaced, because the default handler of dump would throw on them.
    w.Raw(j.dump(-1, ' ', false, json::Json::error_handler_t::replace));
  } else {
    w.String(bytes);
  }
}

// Text that is not valid hex comes back unchanged, so a caller can pass a value without knowing
// whether it was encoded.
std::string HexDecoded(const std::string& hex) {
  base::Bytes b;
  if (base::HexDecode(hex, b)) return hex;
  return std::string(b.begin(), b.end());
}

// A line built member by member.
class Line {
 public:
  // The writer is built on out_, so out_ has to stay declared before w_: members are constructed
  // in the order of their declaration.
  Line() : w_(out_) { w_.BeginObject(); }
  json::Writer& w() { return w_; }
  Line& Str(const char* k, const std::string& v) {
    w_.Key(k).String(v);
    return *this;
  }
  Line& Decoded(const char* k, const std::string& v) {
    w_.Key(k);
    WriteDecoded(w_, v);
    return *this;
  }
  // Closes the object and moves the text out, so a Line gives its result once and takes no members
  // afterwards.
  std::string Done() {
    w_.EndObject();
    return std::move(out_);
  }

 private:
  std::string out_;
  json::Writer w_;
};

}  // namespace

// ------------------------------------------------------------------ state

class StreamBase {
 public:
  // The common face of the StreamReactor instances, whose message types differ, so that one list
  // can hold them all. The call name is what tells SendAll which instance a pointer really is.
  explicit StreamBase(std::string call) : call(std::move(call)) {}
  virtual ~StreamBase() = default;
  // Ends the stream in order once the queued requests have left.
  virtual void Close() = 0;
  // Ending: takes no more requests.
  virtual bool Closing() = 0;
  // Constant after construction, so SendAll and OpenStreams read it without the stream's lock.
  const std::string call;
};

// One object is both the gRPC service and the state behind Gateway. gRPC runs the service methods
// and the reactors on its own threads while Gateway's public methods run on the caller's, which is
// why the state both sides touch is guarded.
struct Gateway::Impl : public DriverService::CallbackService {
  explicit Impl(Output out) : out_(std::move(out)) {}

  // ---- reporting
  void Emit(std::string line) {
    {
      // The lock covers just the append. Waiters are woken and out_ is called with no lock held,
      // so a slow output does not block Lines or WaitLine. The price is that lines emitted by two
      // threads at once can reach out_ in another order than they have in lines_.
      base::MutexLock lock(linesMu_);
      lines_.push_back(line);
    }
    linesCv_.NotifyAll();
    if (out_) out_(line);
  }
  void Error(const std::string& text) { Emit(Line().Str("event", "error").Str("error", text).Done()); }

  // ---- streams
  void Register(StreamBase* s) {
    base::MutexLock lock(mu_);
    streams_.push_back(s);
  }
  void Unregister(StreamBase* s) {
    // Removing a pointer that is not listed does nothing. A refused stream relies on that: it is
    // never registered, yet its OnDone comes through here like any other.
    base::MutexLock lock(mu_);
    streams_.remove(s);
  }
  bool Refused(const std::string& call) {
    base::MutexLock lock(mu_);
    // Presence of the key decides; the mapped bool is not looked at.
    return refused_.count(call) != 0;
  }

  template <class In, class Out>
  std::vector<std::string> SendAll(const std::string& call, const std::function<Out(const std::string& id)>& make);

  // ---- the service
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* ctx, const ::driver::HealthCheckRequest* req,
                                        ::driver::HealthCheckResponse* resp) override;
  grpc::ServerUnaryReactor* Event(grpc::CallbackServerContext* ctx, const ::driver::Request* req,
                                  ::driver::Response* resp) override {
    // The empty default leaves the reply as PlatformCall prepares it: status true, code 200, no
    // result.
    return PlatformCall(ctx, "Event", *req, resp, [](const ::driver::Request&, ::driver::Response&) {});
  }
  grpc::ServerUnaryReactor* CommandLog(grpc::CallbackServerContext* ctx, const ::driver::Request* req,
                                       ::driver::Response* resp) override {
    return PlatformCall(ctx, "CommandLog", *req, resp, [](const ::driver::Request&, ::driver::Response&) {});
  }
  grpc::ServerUnaryReactor* UpdateTableData(grpc::CallbackServerContext* ctx, const ::driver::Request* req,
                                            ::driver::Response* resp) override {
    // The updated record: what the driver set.
    return PlatformCall(ctx, "UpdateTableData", *req, resp, [](const ::driver::Request& r, ::driver::Response& a) {
      json::Json j;
      // Data of {"data":{"a":1}} gives the result {"a":1}. When the data does not parse, is no
      // object or has no "data", the result stays unset and the reply is still a success.
      if (!json::Parse(r.data(), j) && j.is_object() && j.contains("data")) a.set_result(j["data"].dump());
    });
  }
  grpc::ServerUnaryReactor* FindTableData(grpc::CallbackServerContext* ctx, const ::driver::TableDataRequest* req,
                                          ::driver::Response* resp) override;

  grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext* ctx) override;
  grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>* StartStream(
      grpc::CallbackServerContext* ctx) override;
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* RunStream(
      grpc::CallbackServerContext* ctx) override;
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* WriteTagStream(
      grpc::CallbackServerContext* ctx) override;
  grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext* ctx) override;
  grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DebugStream(grpc::CallbackServerContext* ctx) override;
  grpc::ServerBidiReactor<::driver::HttpProxyResult, ::driver::HttpProxyRequest>* HttpProxyStream(
      grpc::CallbackServerContext* ctx) override;

  // `byDefault(req, resp)` fills the answer given unless one was set.
  template <class Req, class Fn>
  grpc::ServerUnaryReactor* PlatformCall(grpc::CallbackServerContext* ctx, const char* call, const Req& req,
                                         ::driver::Response* resp, Fn&& byDefault);

  Output out_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  // Lock order: mu_, then a stream's lock; linesMu_ is never held with another.
  mutable base::Mutex linesMu_;
  base::CondVar linesCv_;
  std::vector<std::string> lines_ GUARDED_BY(linesMu_);

  mutable base::Mutex mu_;
  // Raw pointers that the list does not own: each stream deletes itself in OnDone, after
  // Unregister. As Unregister needs mu_, a pointer found here stays valid for as long as mu_ is
  // held, and no longer.
  std::list<StreamBase*> streams_ GUARDED_BY(mu_);
  std::map<std::string, bool> refused_ GUARDED_BY(mu_);
  std::map<std::string, Answer> answers_ GUARDED_BY(mu_);
  // The document sent to each StartStream as it opens and searched by FindTableData. Empty means
  // that none was set, and no first request is sent.
  std::string instance_ GUARDED_BY(mu_);
  Health health_ GUARDED_BY(mu_) = Health::Serving;
  std::vector<std::pair<int, std::string>> healthErrors_ GUARDED_BY(mu_);
  // Incremented before use, so the first id is "r-1". The counter is shared by all calls, which
  // keeps an id unique across streams of different kinds.
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
};

// ------------------------------------------------------------------ streams

namespace {

// One open stream. In: the driver's replies; Out: the gateway's requests.
template <class In, class Out>
class StreamReactor final : public grpc::ServerBidiReactor<In, Out>, public StreamBase {
 public:
  using Describe = std::function<void(Line&, const In&)>;

  // `first`: a request sent as soon as the stream is open.
  StreamReactor(Gateway::Impl* g, grpc::CallbackServerContext* ctx, std::string call, Describe describe,
                std::optional<Out> first = std::nullopt)
      : StreamBase(std::move(call)), g_(g), describe_(std::move(describe)) {
    // The "open" line is emitted before anything else happens to the stream, so it precedes the
    // lines for its replies, its first request and its close, even when the stream is refused.
    Line l;
    l.Str("event", "open").Str("call", this->call).Str("peer", ctx->peer());
    l.w().Key("metadata").BeginObject();
    // Copied into an ordered map so that the members come out in a fixed order. If the driver
    // sends a key twice, the value seen last is kept.
    std::map<std::string, std::string> md;
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key == "serviceid" || key == "projectid" || key == "driverid" || key == "drivername") {
        md[key] = std::string(v.data(), v.size());
      }
    }
    for (const auto& [k, v] : md) l.w().Key(k).String(v);
    l.w().EndObject().Key("decoded").BeginObject();
    for (const auto& [k, v] : md) l.w().Key(k).String(HexDecoded(v));
    l.w().EndObject();
    // Who the driver's certificate says it is, when it showed one.
    if (std::shared_ptr<const grpc::AuthContext> auth = ctx->auth_context()) {
      std::vector<grpc::string_ref> cn = auth->FindPropertyValues("x509_common_name");
      if (!cn.empty()) l.Str("client", std::string(cn[0].data(), cn[0].size()));
    }
    g_->Emit(l.Done());

    if (g_->Refused(this->call)) {
      base::MutexLock lock(mu_);
      // Set before Finish so that Send and finishIfIdle leave the stream alone from here on;
      // Finish may be called only once. The stream is not registered and starts no read, but
      // OnDone still follows, emits "close" and deletes it.
      finished_ = true;
      this->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "refused by the stand-in"));
      return;
    }
    if (first) {
      // The id is copied first because the next line moves the message away.
      const std::string id = first->request();
      // Sent before Register, so no request from SendAll can get ahead of it in the queue.
      Send(std::move(*first));
      g_->Emit(Line().Str("event", "request").Str("call", this->call).Str("request", id).Done());
    }
    g_->Register(this);
    this->StartRead(&in_);
  }

  // Queues a request; false when the stream is ending.
  bool Send(Out msg) {
    base::MutexLock lock(mu_);
    // Once the end has begun the message is dropped, and the caller must not report its id as
    // sent.
    if (finishing_ || finished_) return false;
    queue_.push_back(std::move(msg));
    // gRPC allows one write at a time and reads the message through the pointer until OnWriteDone,
    // so the message stays at the front of the queue while it is written. Appending to a deque
    // does not move its elements. With A being written, Send(B) only queues B; OnWriteDone then
    // pops A and starts B.
    if (!writing_) {
      writing_ = true;
      this->StartWrite(&queue_.front());
    }
    return true;
  }

  // May be called repeatedly and from several places: CloseStreams, and OnReadDone when the driver
  // stops. With a write under way it only sets the flag, and OnWriteDone ends the stream after the
  // queue has drained. CloseStreams holds the gateway's mu_ here, so this must not take that lock
  // again.
  void Close() override {
    base::MutexLock lock(mu_);
    finishing_ = true;
    finishIfIdle();
  }

  bool Closing() override {
    base::MutexLock lock(mu_);
    return finishing_ || finished_;
  }

  void OnReadDone(bool ok) override {
    // No further read is started on this path. It is also taken by a read still pending when the
    // stream was finished; Close then finds finished_ set and does nothing more.
    if (!ok) {  // the driver half-closed or went away
      Close();
      return;
    }
    Line l;
    l.Str("call", call);
    describe_(l, in_);
    g_->Emit(l.Done());
    in_ = In();
    // The next read starts only after the line is out, so replies of one stream are reported in
    // the order received, and in_ and describe_ need no lock.
    this->StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    base::MutexLock lock(mu_);
    // gRPC is done with the front message only now, so this is the earliest point at which it may
    // be destroyed.
    queue_.pop_front();
    if (ok && !queue_.empty()) {
      this->StartWrite(&queue_.front());
      return;
    }
    if (!ok) {
      // After a failed write the remaining requests cannot be delivered. They are dropped, and the
      // stream goes straight to its end instead of trying each one.
      queue_.clear();
      finishing_ = true;
    }
    writing_ = false;
    finishIfIdle();
  }

  void OnDone() override {
    // Unregister waits for mu_, so no loop over streams_ can still be using this object when it is
    // deleted. It also comes before the "close" line: whoever sees that line no longer finds this
    // stream in OpenStreams.
    g_->Unregister(this);
    g_->Emit(Line().Str("event", "close").Str("call", call).Done());
    delete this;
  }

 private:
  void finishIfIdle() REQUIRES(mu_) {
    // Finishes at most once, and only with no write under way. Both Close and OnWriteDone call
    // this, so whichever comes last does the work. A pending read does not hold it up.
    if (!finishing_ || finished_ || writing_) return;
    finished_ = true;
    this->Finish(grpc::Status::OK);
  }

  Gateway::Impl* g_;
  Describe describe_;
  In in_;
  base::Mutex mu_;
  std::deque<Out> queue_ GUARDED_BY(mu_);  // the front is being written
  bool writing_ GUARDED_BY(mu_) = false;
  // finishing_ bars new requests while queued ones still leave; finished_ means that Finish has
  // been called. Closing reports either.
  bool finishing_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
};

// Replies carry the envelope in `message` or, for debug and proxy, `data`.
template <class In>
void DescribeMessage(Line& l, const In& in) {
  l.Str("request", in.request()).Decoded("message", in.message());
}
template <class In>
void DescribeData(Line& l, const In& in) {
  l.Str("request", in.request()).Decoded("data", in.data());
}

}  // namespace

// Sends one request to each open stream of `call` and returns the ids of those accepted. Each
// stream gets its own id, as `make` runs once per stream: with two streams open the first send
// yields "r-1" and "r-2". An ending stream uses up an id that is not returned. If nothing was
// accepted, an error line is emitted and the result is empty.
template <class In, class Out>
std::vector<std::string> Gateway::Impl::SendAll(const std::string& call,
                                                 const std::function<Out(const std::string& id)>& make) {
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    for (StreamBase* s : streams_) {
      if (s->call != call) continue;
      std::string id = "r-" + std::to_string(++nextId_);
      // The cast is unchecked and rests on the call name alone. In and Out must be the very types
      // with which the service method of that name creates its StreamReactor.
      if (static_cast<StreamReactor<In, Out>*>(s)->Send(make(id))) ids.push_back(std::move(id));
    }
  }
  if (ids.empty()) {
    Error("no open " + call);
    return ids;
  }
  // Emitted after mu_ is released, to keep linesMu_ from being held with another lock. The write
  // has already started, so a quick driver's reply can appear before the "request" line; match the
  // two by id, not by position.
  for (const std::string& id : ids) Emit(Line().Str("event", "request").Str("call", call).Str("request", id).Done());
  return ids;
}

grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>* Gateway::Impl::SchemaStream(
    grpc::CallbackServerContext* ctx) {
  return new StreamReactor<::driver::SchemaResult, ::driver::SchemaRequest>(
      this, ctx, "SchemaStream", DescribeMessage<::driver::SchemaResult>);
}

grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>* Gateway::Impl::StartStream(
    grpc::CallbackServerContext* ctx) {
  // The document goes out as the first request, so a driver that connects after SetInstance gets
  // its configuration without a further command. The id is taken even if the constructor then
  // refuses the stream, so ids may have gaps.
  std::optional<::driver::StartRequest> first;
  {
    base::MutexLock lock(mu_);
    if (!instance_.empty()) {
      first.emplace();
      first->set_request("r-" + std::to_string(++nextId_));
      first->set_config(instance_);
    }
  }
  return new StreamReactor<::driver::StartResult, ::driver::StartRequest>(
      this, ctx, "StartStream", DescribeMessage<::driver::StartResult>, std::move(first));
}

grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* Gateway::Impl::RunStream(
    grpc::CallbackServerContext* ctx) {
  return new StreamReactor<::driver::RunResult, ::driver::RunRequest>(this, ctx, "RunStream",
                                                                      DescribeMessage<::driver::RunResult>);
}

grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* Gateway::Impl::WriteTagStream(
    grpc::CallbackServerContext* ctx) {
  // Same message types as RunStream; only the call name keeps the two apart in SendAll and in the
  // lines.
  return new StreamReactor<::driver::RunResult, ::driver::RunRequest>(this, ctx, "WriteTagStream",
                                                                      DescribeMessage<::driver::RunResult>);
}

grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>* Gateway::Impl::BatchRunStream(
    grpc::CallbackServerContext* ctx) {
  return new StreamReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>(
      this, ctx, "BatchRunStream", DescribeMessage<::driver::BatchRunResult>);
}

grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* Gateway::Impl::DebugStream(
    grpc::CallbackServerContext* ctx) {
  return new StreamReactor<::driver::Debug, ::driver::Debug>(this, ctx, "DebugStream",
                                                             DescribeData<::driver::Debug>);
}

grpc::ServerBidiReactor<::driver::HttpProxyResult, ::driver::HttpProxyRequest>* Gateway::Impl::HttpProxyStream(
    grpc::CallbackServerContext* ctx) {
  return new StreamReactor<::driver::HttpProxyResult, ::driver::HttpProxyRequest>(
      this, ctx, "HttpProxyStream", DescribeData<::driver::HttpProxyResult>);
}

// ------------------------------------------------------------------ unary calls

namespace {

// Never answers; ends when the driver gives up (its deadline) or the
// stand-in stops.
class SilentReactor final : public grpc::ServerUnaryReactor {
 public:
  // Finish is needed even for a cancelled call: without it OnDone would not come, the reactor
  // would not be deleted and the server's shutdown would keep waiting.
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerUnaryReactor* Gateway::Impl::HealthCheck(grpc::CallbackServerContext* ctx,
                                                     const ::driver::HealthCheckRequest* req,
                                                     ::driver::HealthCheckResponse* resp) {
  Health h;
  std::vector<std::pair<int, std::string>> errors;
  {
    base::MutexLock lock(mu_);
    // Copied so that Emit and the filling of the reply run without mu_.
    h = health_;
    errors = healthErrors_;
  }
  Emit(Line()
           .Str("call", "HealthCheck")
           .Str("service", req->service())
           .Str("projectId", req->projectid())
           .Str("driverId", req->driverid())
           .Str("answer", HealthName(h))
           .Done());
  // Decided after the line is emitted, so an unanswered check can still be seen in the lines.
  if (h == Health::Silent) return new SilentReactor();
  switch (h) {
    case Health::Serving:
      resp->set_status(::driver::HealthCheckResponse::SERVING);
      // The set errors travel only with SERVING; the other states ignore them.
      for (const auto& [code, msg] : errors) {
        ::driver::Error* e = resp->add_errors();
        e->set_code(static_cast<::driver::Error_ErrorCode>(code));
        e->set_message(msg);
      }
      break;
    case Health::ServiceUnknown: resp->set_status(::driver::HealthCheckResponse::SERVICE_UNKNOWN); break;
    case Health::NotServing: resp->set_status(::driver::HealthCheckResponse::NOT_SERVING); break;
    // Reached for Health::Unknown, as Silent has already returned.
    default: resp->set_status(::driver::HealthCheckResponse::UNKNOWN); break;
  }
  // The default reactor belongs to the call's context, unlike SilentReactor, which deletes itself.
  grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
  r->Finish(grpc::Status::OK);
  return r;
}

template <class Req, class Fn>
grpc::ServerUnaryReactor* Gateway::Impl::PlatformCall(grpc::CallbackServerContext* ctx, const char* call,
                                                      const Req& req, ::driver::Response* resp, Fn&& byDefault) {
  std::optional<Answer> answer;
  {
    base::MutexLock lock(mu_);
    auto it = answers_.find(call);
    if (it != answers_.end()) answer = it->second;
  }
  // Three layers in this order: a plain success, then byDefault, then the set answer. The answer
  // always replaces status, code and info, but replaces the result only if it has one. So an
  // UpdateTableData with {"data":{"a":1}} and a failing answer without a result gives status
  // false, code 400 and still the result {"a":1}.
  resp->set_status(true);
  resp->set_code(200);
  byDefault(req, *resp);
  if (answer) {
    resp->set_status(answer->status);
    resp->set_code(answer->status ? 200 : 400);
    resp->set_info(answer->info);
    if (answer->result) resp->set_result(*answer->result);
  }
  Line l;
  l.Str("call", call);
  // Has to be resolved at compile time: the two request types have different fields, and the
  // branch not taken would not compile.
  if constexpr (std::is_same_v<Req, ::driver::Request>) {
    l.Str("project", req.project()).Decoded("data", req.data());
  } else {
    l.Str("projectId", req.projectid())
        .Str("service", req.service())
        .Str("driverId", req.driverid())
        .Str("tableId", req.tableid())
        .Str("tableDataId", req.tabledataid());
  }
  if (answer && answer->silent) {
    // A silent call is reported with "silent" in place of "status", since the driver never
    // receives the reply prepared above.
    l.w().Key("silent").Bool(true);
    Emit(l.Done());
    return new SilentReactor();
  }
  l.w().Key("status").Bool(resp->status());
  Emit(l.Done());
  grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
  r->Finish(grpc::Status::OK);
  return r;
}

grpc::ServerUnaryReactor* Gateway::Impl::FindTableData(grpc::CallbackServerContext* ctx,
                                                       const ::driver::TableDataRequest* req,
                                                       ::driver::Response* resp) {
  std::string doc;
  {
    base::MutexLock lock(mu_);
    // Copied in a scope of its own because PlatformCall locks mu_ itself, and so that the parsing
    // is done without the lock.
    doc = instance_;
  }
  // The device's record in the instance document, when it lists it.
  return PlatformCall(ctx, "FindTableData", *req, resp,
                      [doc](const ::driver::TableDataRequest& r, ::driver::Response& a) {
                        json::Json j;
                        // With no document, or one without a table list, the reply stays a success
                        // with no result. The 404 below is given only after a table list was
                        // searched in vain.
                        if (doc.empty() || json::Parse(doc, j) || !j.is_object()) return;
                        const json::Json* tables = json::Find(j, "tables");
                        if (tables == nullptr || !tables->is_array()) return;
                        for (const json::Json& t : *tables) {
                          const json::Json* id = json::Find(t, "id");
                          const json::Json* devices = json::Find(t, "devices");
                          // The ids are compared as JSON with a string, so a numeric id 7 in the
                          // document does not match "7". A matching table without the device does
                          // not end the search; a later table with the same id is tried too.
                          if (!id || *id != r.tableid() || !devices || !devices->is_array()) continue;
                          for (const json::Json& d : *devices) {
                            const json::Json* did = json::Find(d, "id");
                            if (did && *did == r.tabledataid()) {
                              // For a document with table "t1" holding device "d1", a request for
                              // t1 and d1 returns that device's whole object, while t1 and d2
                              // falls through to the 404.
                              a.set_result(d.dump());
                              return;
                            }
                          }
                        }
                        a.set_status(false);
                        a.set_code(404);
                        a.set_info("记录不存在");
                      });
}

// ------------------------------------------------------------------ Gateway

std::optional<Health> ParseHealth(const std::string& text) {
  if (text == "serving") return Health::Serving;
  // Two different states: "unknown" says that the service is not known, and "status-unknown" is
  // the plain UNKNOWN status.
  if (text == "unknown") return Health::ServiceUnknown;
  if (text == "status-unknown") return Health::Unknown;
  if (text == "not-serving") return Health::NotServing;
  if (text == "silent") return Health::Silent;
  return std::nullopt;
}

Gateway::Gateway(Output out) : impl_(std::make_unique<Impl>(std::move(out))) {}

// Streams and calls hold a raw pointer to Impl, so the server has to be stopped before impl_ is
// destroyed.
Gateway::~Gateway() { Shutdown(); }

namespace {

// With no TLS option set the server speaks plain text. Otherwise both certificate and key are
// needed, and `creds` is set only when nullptr, meaning success, is returned.
base::Error ServerCredentials(const ListenOptions& o, std::shared_ptr<grpc::ServerCredentials>& creds) {
  if (o.tlsCert.empty() && o.tlsKey.empty() && o.tlsClientCA.empty()) {
    creds = grpc::InsecureServerCredentials();
    return nullptr;
  }
  // Also catches a client CA given alone, so that request fails instead of falling back to plain
  // text.
  if (o.tlsCert.empty() || o.tlsKey.empty()) return base::Error::New("TLS needs a certificate and its key");
  // Naming a client CA makes a verified client certificate compulsory, and the constructor of
  // StreamReactor can then report its common name as "client".
  grpc::SslServerCredentialsOptions opts(o.tlsClientCA.empty()
                                             ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                             : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!ReadFile(o.tlsCert, pair.cert_chain)) return base::Errorf("cannot read the certificate %s", o.tlsCert);
  if (!ReadFile(o.tlsKey, pair.private_key)) return base::Errorf("cannot read the key %s", o.tlsKey);
  if (!o.tlsClientCA.empty() && !ReadFile(o.tlsClientCA, opts.pem_root_certs)) {
    return base::Errorf("cannot read the client CA %s", o.tlsClientCA);
  }
  opts.pem_key_cert_pairs.push_back(std::move(pair));
  creds = grpc::SslServerCredentials(opts);
  return nullptr;
}

}  // namespace

base::Error Gateway::Listen(const std::string& host, int port, const ListenOptions& opts) {
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (base::Error err = ServerCredentials(opts, creds)) return err;
  grpc::ServerBuilder b;
  // Port 0 lets the system choose. The port really bound is written to port_ by BuildAndStart, so
  // port() is meaningful only after a successful Listen.
  b.AddListeningPort(host + ":" + std::to_string(port), creds, &impl_->port_);
  b.RegisterService(impl_.get());
  impl_->server_ = b.BuildAndStart();
  // A port still at 0 means that the address was not bound, so the server is dropped and Shutdown
  // will have nothing to do.
  if (!impl_->server_ || impl_->port_ == 0) {
    impl_->server_.reset();
    return base::Errorf("cannot listen on %s:%d", host, port);
  }
  return nullptr;
}

int Gateway::port() const { return impl_->port_; }

void Gateway::Shutdown() {
  // Makes a repeated call harmless, such as the destructor's after an explicit Shutdown, and
  // covers a Gateway that never listened.
  if (!impl_->server_) return;
  // Comes first so that streams with no write under way start an orderly OK end before the
  // immediate deadline below cancels whatever remains.
  CloseStreams();
  // Calls still running (a silent health check) are cancelled at once.
  impl_->server_->Shutdown(std::chrono::system_clock::now());
  impl_->server_->Wait();
  impl_->server_.reset();
}

void Gateway::SetInstance(std::string doc) {
  base::MutexLock lock(impl_->mu_);
  // Affects streams opened from now on and later FindTableData calls. Nothing is sent to streams
  // already open; Start does that.
  impl_->instance_ = std::move(doc);
}

std::vector<std::string> Gateway::Start(std::string doc) {
  // Stored as well as sent, so the document also reaches a StartStream opened afterwards. With
  // none open, the send reports an error but the document stays in place.
  SetInstance(doc);
  return StartRaw(doc);
}

// Sends the text as it is and leaves the stored instance alone, so the driver can be given a
// config that later streams and FindTableData do not use.
std::vector<std::string> Gateway::StartRaw(const std::string& config) {
  return impl_->SendAll<::driver::StartResult, ::driver::StartRequest>("StartStream", [&](const std::string& id) {
    ::driver::StartRequest r;
    r.set_request(id);
    r.set_config(config);
    return r;
  });
}

namespace {

::driver::RunRequest RunRequestOf(const std::string& id, const std::string& table, const std::string& device,
                                  const std::string& serial, const std::string& command) {
  ::driver::RunRequest r;
  r.set_request(id);
  r.set_tableid(table);
  r.set_id(device);
  r.set_serialno(serial);
  r.set_command(command);
  return r;
}

}  // namespace

std::vector<std::string> Gateway::Run(const std::string& table, const std::string& device, const std::string& serial,
                                      const std::string& command) {
  return impl_->SendAll<::driver::RunResult, ::driver::RunRequest>(
      "RunStream", [&](const std::string& id) { return RunRequestOf(id, table, device, serial, command); });
}

std::vector<std::string> Gateway::WriteTag(const std::string& table, const std::string& device,
                                           const std::string& serial, const std::string& command) {
  return impl_->SendAll<::driver::RunResult, ::driver::RunRequest>(
      "WriteTagStream", [&](const std::string& id) { return RunRequestOf(id, table, device, serial, command); });
}

std::vector<std::string> Gateway::BatchRun(const std::string& table, const std::vector<std::string>& devices,
                                           const std::string& serial, const std::string& command) {
  return impl_->SendAll<::driver::BatchRunResult, ::driver::BatchRunRequest>(
      "BatchRunStream", [&](const std::string& id) {
        ::driver::BatchRunRequest r;
        r.set_request(id);
        r.set_tableid(table);
        // All devices go into one request. Three devices over one open stream therefore give one
        // id, not three.
        for (const std::string& d : devices) r.add_id(d);
        r.set_serialno(serial);
        r.set_command(command);
        return r;
      });
}

std::vector<std::string> Gateway::Schema() {
  return impl_->SendAll<::driver::SchemaResult, ::driver::SchemaRequest>("SchemaStream", [](const std::string& id) {
    ::driver::SchemaRequest r;
    r.set_request(id);
    return r;
  });
}

std::vector<std::string> Gateway::Debug(const std::string& data) {
  return impl_->SendAll<::driver::Debug, ::driver::Debug>("DebugStream", [&](const std::string& id) {
    ::driver::Debug r;
    r.set_request(id);
    r.set_data(data);
    return r;
  });
}

std::vector<std::string> Gateway::HttpProxy(const std::string& type, const std::string& headers,
                                            const std::string& data) {
  return impl_->SendAll<::driver::HttpProxyResult, ::driver::HttpProxyRequest>(
      "HttpProxyStream", [&](const std::string& id) {
        ::driver::HttpProxyRequest r;
        r.set_request(id);
        r.set_type(type);
        r.set_headers(headers);
        r.set_data(data);
        return r;
      });
}

void Gateway::SetHealth(Health h) {
  base::MutexLock lock(impl_->mu_);
  impl_->health_ = h;
}

void Gateway::SetHealthErrors(std::vector<std::pair<int, std::string>> errors) {
  base::MutexLock lock(impl_->mu_);
  impl_->healthErrors_ = std::move(errors);
}

void Gateway::SetAnswer(const std::string& call, Answer a) {
  base::MutexLock lock(impl_->mu_);
  // Replaces an earlier answer and applies to each later call of that name. Only names that go
  // through PlatformCall are looked up: Event, CommandLog, UpdateTableData and FindTableData.
  impl_->answers_[call] = std::move(a);
}

// Looked at only when a stream opens, so streams already open go on until they are closed.
void Gateway::RefuseStream(const std::string& call, bool refuse) {
  base::MutexLock lock(impl_->mu_);
  if (refuse) {
    impl_->refused_[call] = true;
  } else {
    impl_->refused_.erase(call);
  }
}

// Counts each registered stream, including those already ending, as a stream leaves the list only
// in OnDone. Two calls in quick succession can count the same stream twice.
int Gateway::CloseStreams() {
  base::MutexLock lock(impl_->mu_);
  int n = 0;
  for (StreamBase* s : impl_->streams_) {
    s->Close();
    ++n;
  }
  return n;
}

int Gateway::OpenStreams(const std::string& call) const {
  base::MutexLock lock(impl_->mu_);
  int n = 0;
  for (StreamBase* s : impl_->streams_) {
    // An empty `call` matches every kind. Closing takes the stream's lock while mu_ is held, which
    // is the permitted order.
    if ((call.empty() || s->call == call) && !s->Closing()) ++n;
  }
  return n;
}

std::vector<std::string> Gateway::Lines() const {
  base::MutexLock lock(impl_->linesMu_);
  return impl_->lines_;
}

// Taken before an action and passed to WaitLine as `from`, the count keeps older lines from
// matching.
size_t Gateway::LineCount() const {
  base::MutexLock lock(impl_->linesMu_);
  return impl_->lines_.size();
}

std::optional<json::Json> Gateway::WaitLine(const std::function<bool(const json::Json&)>& match,
                                            std::chrono::milliseconds timeout, size_t from) {
  // One deadline for the whole wait; lines that do not match do not extend it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(impl_->linesMu_);
  size_t next = from;
  while (true) {
    for (; next < impl_->lines_.size(); ++next) {
      json::Json j;
      // `match` runs with linesMu_ held, so it must not call Lines, LineCount or anything that
      // emits. Lines that do not parse are skipped.
      if (!json::Parse(impl_->lines_[next], j) && match(j)) return j;
    }
    // `next` keeps its place, so each line is tested once. With 5 lines and `from` 5 the loop
    // above does nothing; after a sixth arrives, index 5 is tested. Giving up also requires that
    // no untested line is left, so one that arrives right at the deadline is still looked at.
    if (!impl_->linesCv_.WaitUntil(impl_->linesMu_, until) && next == impl_->lines_.size()) return std::nullopt;
  }
}

// ------------------------------------------------------------------ commands

namespace {

// The first word of `rest` (removed from it).
std::string Word(std::string& rest) {
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string::npos) {
    rest.clear();
    return "";
  }
  size_t e = rest.find_first_of(" \t", b);
  std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
  // The separator stays in front and is skipped by the next call: "run t1 d1" gives "run" and
  // leaves " t1 d1".
  rest = e == std::string::npos ? "" : rest.substr(e);
  return w;
}

std::string Rest(const std::string& rest) { return std::string(base::TrimSpace(rest)); }

}  // namespace

void Gateway::Execute(const std::string& line) {
  std::string rest = line;
  const std::string cmd = Word(rest);
  if (cmd.empty() || cmd[0] == '#') return;
  if (cmd == "run" || cmd == "writetag") {
    // Each declarator is complete before the next begins, so the words are taken from left to
    // right. As arguments of a single function call, their order would not be fixed.
    std::string table = Word(rest), device = Word(rest), serial = Word(rest), command = Rest(rest);
    // Checking the last part is enough: the words fill from the left, so a command that is not
    // empty means that the three before it were present. Rest keeps inner blanks, so the JSON may
    // contain spaces.
    if (command.empty()) return impl_->Error(cmd + ": want TABLE DEVICE SERIAL JSON");
    if (cmd == "run") {
      Run(table, device, serial, command);
    } else {
      WriteTag(table, device, serial, command);
    }
  } else if (cmd == "batchrun") {
    // The id list is a single word and so must not contain blanks: "d1,d2" gives two devices,
    // while "d1, d2" would make "d2" the serial.
    std::string table = Word(rest), ids = Word(rest), serial = Word(rest), command = Rest(rest);
    if (command.empty()) return impl_->Error("batchrun: want TABLE ID,ID,... SERIAL JSON");
    std::vector<std::string> devices;
    for (std::string_view id : base::Split(ids, ',')) devices.emplace_back(id);
    BatchRun(table, devices, serial, command);
  } else if (cmd == "schema") {
    Schema();
  } else if (cmd == "start") {
    std::string path = Rest(rest), doc;
    if (path.empty() || !ReadFile(path, doc)) return impl_->Error("start: cannot read '" + path + "'");
    Start(doc);
  } else if (cmd == "debug") {
    Debug(Rest(rest));
  } else if (cmd == "httpproxy") {
    std::string type = Word(rest), headers = Word(rest), data = Rest(rest);
    // Only the type is required; missing headers and data are sent empty.
    if (type.empty()) return impl_->Error("httpproxy: want TYPE HEADERS|- DATA");
    // The "-" holds the place of empty headers, as the first word of the data would otherwise be
    // taken for them.
    HttpProxy(type, headers == "-" ? "" : headers, data);
  } else if (cmd == "health") {
    std::string mode = Rest(rest);
    std::optional<Health> h = ParseHealth(mode);
    if (!h) return impl_->Error("health: want serving|unknown|status-unknown|not-serving|silent, got '" + mode + "'");
    SetHealth(*h);
    impl_->Emit(Line().Str("event", "health").Str("answer", HealthName(*h)).Done());
  } else if (cmd == "close-streams") {
    const int n = CloseStreams();
    Line l;
    l.Str("event", "close-streams");
    l.w().Key("streams").Int(n);
    impl_->Emit(l.Done());
  } else {
    impl_->Error("unknown command '" + cmd + "'");
  }
}

}  // namespace gatewaysim
