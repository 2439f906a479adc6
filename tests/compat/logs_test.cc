// The process log as log collectors read it: the record layout in both
// forms, the level names, and the records of the gateway link.
#include "tools/gateway-sim/sim.h"  // first: it brings gRPC

#include <string>

#include "logger/logger.h"
#include "tests/compat/support.h"

namespace compat {
namespace {

// Records at every level through a context that carries every log field,
// and one plain record without any.
// Their messages are what no other record of the binary says: records of
// earlier tests' threads may land in the same file meanwhile.
const std::vector<std::string> kMessages = {
    "存数据点: 设备表=t-log,设备=d-log. 设备数据点值为空",
    "执行指令: 设备表=t-log,设备=d-log,serialNo=sn-log. 执行结果 ",
    "客户端连接: 客户端 '192.0.2.1:40000' 断开连接",
    "健康检查: 健康检查第 9 次错误",
    "pprof启动: 地址=192.0.2.1:6060",
};

void WriteRecords() {
  base::Context c;
  c = logger::WithTraceID(c, "trace-1");
  c = logger::WithUserID(c, "user-1");
  c = logger::WithTag(c, "temp");
  logger::SpanContext span;
  for (int i = 0; i < 16; ++i) span.trace_id[i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 8; ++i) span.span_id[i] = static_cast<uint8_t>(0xa0 + i);
  c = logger::WithSpan(c, span);
  c = logger::NewTDMContext(c, "t1", "d1", "执行指令");
  c = logger::NewGroupContext(c, "g1");
  c = logger::WithSuggest(c, "检查设备地址");
  c = logger::WithFocus(c, 2);
  c = logger::WithFlow(c, "flow-1");
  c = logger::WithDetail(c, "原因 a=\"b\"");
  const logger::Logger log = logger::WithContext(c);
  log.Debugf("存数据点: 设备表=%s,设备=%s. 设备数据点值为空", "t-log", "d-log");
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. 执行结果 %+v", "t-log", "d-log", "sn-log", nullptr);
  log.Warnf("客户端连接: 客户端 '%s' 断开连接", "192.0.2.1:40000");
  log.Errorf("健康检查: 健康检查第 %d 次错误", 9);
  logger::Infof("pprof启动: 地址=%s", "192.0.2.1:6060");
}

TEST(LogFormat, RecordsInBothForms) {
  ZoneScope zone;
  ExpectGolden("log_format_json.txt", RecordsIn("json", WriteRecords, kMessages));
  ExpectGolden("log_format_text.txt", RecordsIn("text", WriteRecords, kMessages));
}

TEST(LogFormat, LevelNumbers) {
  std::string out;
  for (logger::LogLevel n = 0; n <= 6; ++n) {
    out += std::to_string(n) + " " + logger::LevelName(logger::LevelFromNumber(n)) + "\n";
  }
  ExpectGolden("log_levels.txt", out);
}

// The gateway link's records, against the stand-in gateway served in this
// process: a stream it refuses, a health check that does not know the
// driver, one that does not answer.
TEST(LogFormat, GatewayLinkLogTexts) {
  GatewayRig rig;
  gatewaysim::Gateway& sim = rig.sim();
  std::string out;
  size_t mark = LogMark();
  sim.RefuseStream("RunStream", true);
  rig.StartClient();
  out += WaitRecord("执行指令: stream创建错误", mark, true) + "\n";
  out += WaitRecord("流数量不匹配", mark) + "\n";
  sim.RefuseStream("RunStream", false);

  mark = LogMark();
  sim.SetHealth(gatewaysim::Health::ServiceUnknown);
  out += WaitRecord("服务端未找到本驱动服务", mark) + "\n";

  mark = LogMark();
  sim.SetHealth(gatewaysim::Health::Silent);
  out += WaitRecord("健康检查第", mark) + "\n";
  ExpectGolden("log_texts_gateway.txt", out);
}

}  // namespace
}  // namespace compat
