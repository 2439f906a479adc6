// Text and JSON forms of the point, platform-call and gateway records.
#include "sdk/driver/entity/entity.h"

namespace entity {

void GoFormat(std::string& out, const base::FmtOpts& s, const Field& f) {
  base::RecordFmt(out, s).Field("Tag", f.Tag).Field("Value", f.Value);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Point& p) {
  static const std::map<std::string, std::string> kNoTypes;
  base::RecordFmt(out, s)
      .Field("Table", p.Table)
      .Field("ID", p.ID)
      .Field("CID", p.CID)
      .Field("Fields", p.Fields)
      .Field("UnixTime", p.UnixTime)
      .Field("FieldTypes", p.FieldTypes ? *p.FieldTypes : kNoTypes);  // an absent map prints as map[]
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Event& e) {
  base::RecordFmt(out, s)
      .Field("Table", e.Table)
      .Field("ID", e.ID)
      .Field("EventID", e.EventID)
      .Field("UnixTime", e.UnixTime)
      .Field("Data", e.Data);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Log& l) {
  base::RecordFmt(out, s)
      .Field("SerialNo", l.SerialNo)
      .Field("Status", l.Status)
      .Field("UnixTime", l.UnixTime)
      .Field("Desc", l.Desc);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Command& c) {
  base::RecordFmt(out, s)
      .Field("Table", c.Table)
      .Field("Id", c.Id)
      .Field("SerialNo", c.SerialNo)
      .Field("Command", c.Command);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const BatchCommand& c) {
  base::RecordFmt(out, s)
      .Field("Table", c.Table)
      .Field("Ids", c.Ids)
      .Field("SerialNo", c.SerialNo)
      .Field("Command", c.Command);
}

base::Error ToJson(const Event& e, std::string& out) {
  out.clear();
  json::Writer w(out);
  w.BeginObject();
  w.Key("table").String(e.Table);
  w.Key("id").String(e.ID);
  w.Key("eventId").String(e.EventID);
  w.Key("time").Int(e.UnixTime);
  w.Key("data").Value(e.Data);
  w.EndObject();
  return w.error();
}

std::string ToJson(const Event& e) {
  std::string out;
  ToJson(e, out);
  return out;
}

std::string ToJson(const Log& l) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("serialNo").String(l.SerialNo);
  w.Key("status").String(l.Status);
  w.Key("time").Int(l.UnixTime);
  w.Key("desc").String(l.Desc);
  w.EndObject();
  return out;
}

base::Error ToJson(const TableData& t, std::string& out) {
  out.clear();
  json::Writer w(out);
  w.BeginObject();
  w.Key("table").String(t.TableID);
  w.Key("id").String(t.ID);
  w.Key("data");
  if (t.Data) {
    w.BeginObject();
    for (const auto& [k, v] : *t.Data) w.Key(k).Value(v);  // std::map: byte order of keys
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.error();
}

std::string ToJson(const TableData& t) {
  std::string out;
  ToJson(t, out);
  return out;
}

std::string ToJson(const GrpcResult& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("code").Int(r.Code);
  w.Key("error").String(r.Error);
  w.Key("result").Raw(r.ResultJson.empty() ? std::string_view("null") : std::string_view(r.ResultJson));
  w.EndObject();
  return out;
}

}  // namespace entity
