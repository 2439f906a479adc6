// Output of decoded frames: the mapping rules make the points and events,
// this hands them to the platform, one after the other.
#include "internal/model/output.h"
#include "internal/service/client.h"

namespace service {

namespace {

class AppSink : public model::OutputSink {
 public:
  AppSink(driver::App& app, const logger::Logger& log, const base::Context& loggerCtx)
      : app_(app), log_(log), loggerCtx_(loggerCtx) {}

  void Point(const model::PointOutput& out) override {
    if (base::Error err = app_.WritePoints(bg_, out.point)) model::LogPointFailure(log_, loggerCtx_, out, err);
  }
  void Event(const entity::Event& event, const protocol::Entry&) override {
    if (base::Error err = app_.WriteEvent(bg_, event)) model::LogEventFailure(loggerCtx_, event, err);
  }

 private:
  driver::App& app_;
  const logger::Logger& log_;
  const base::Context& loggerCtx_;
  const base::Context bg_;  // neither deadline nor cancellation
};

}  // namespace

void TcpClient::sendPoints(const protocol::PDU& pdu, const protocol::Entries& entries) {
  AppSink sink(app, log_, loggerCtx);
  model::MapFrame(*devices, pdu.Control.SourceAddress, pdu.Data.Identifier, entries, log_, sink);
}

}  // namespace service
