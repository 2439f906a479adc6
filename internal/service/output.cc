// Output of decoded frames: the mapping rules make the points and events,
// this hands them to the platform, one after the other.
#include "internal/model/output.h"
#include "internal/service/client.h"

#include <functional>

#include "internal/service/delivery.h"

namespace service {

namespace {

// Passes each mapped point or event to the app through the shared retry path. A final failure is
// logged and goes no further, so the outputs after it still get their turn. It keeps references to
// its arguments, `source` included, and must not outlive them.
class AppSink : public model::OutputSink {
 public:
  AppSink(driver::App& app, const logger::Logger& log, const base::Context& loggerCtx, const std::string& source,
          RetryPolicy retry)
      : app_(app), log_(log), loggerCtx_(loggerCtx), source_(source), retry_(retry) {}

  void Point(const model::PointOutput& out) override {
    if (base::Error err = deliver([&] { return app_.WritePoints(bg_, out.point); })) {
      model::LogPointFailure(log_, loggerCtx_, out, err);
    }
  }
  void Event(const entity::Event& event, const protocol::Entry&) override {
    if (base::Error err = deliver([&] { return app_.WriteEvent(bg_, event); })) {
      model::LogEventFailure(loggerCtx_, event, err);
    }
  }

 private:
  base::Error deliver(const std::function<base::Error()>& attempt) {
    // The callback logs the failures that will be retried; the error left at the end is returned
    // for Point or Event to log.
    Delivery d = Deliver(attempt, retry_, [&](const base::Error& err) {
      log_.Warnf("发送数据: 设备地址=%s. 输出失败, 稍后重试, %v", source_, err);
    });
    // Logged only for a success that took more than one attempt, so ordinary output stays quiet.
    if (!d.err && d.attempts > 1) log_.Infof("发送数据: 设备地址=%s. 输出已恢复, 共尝试 %d 次", source_, d.attempts);
    return d.err;
  }

  driver::App& app_;
  const logger::Logger& log_;
  const base::Context& loggerCtx_;
  const std::string& source_;
  const RetryPolicy retry_;
  const base::Context bg_;  // neither deadline nor cancellation
};

}  // namespace

void TcpClient::sendPoints(const protocol::PDU& pdu, const protocol::Entries& entries) {
  // A local sink suffices: it borrows the address inside `pdu` and ends with this call.
  AppSink sink(app, log_, loggerCtx, pdu.Control.SourceAddress, RetryPolicy{opts_->retryOutput, &rt_.gate()});
  model::MapFrame(*devices, pdu.Control.SourceAddress, pdu.Data.Identifier, entries, log_, sink);
}

}  // namespace service
