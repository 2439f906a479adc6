// Text and JSON forms of the point, platform-call and gateway records.
#include "sdk/driver/entity/entity.h"

#include <algorithm>

namespace entity {

void GoFormat(std::string& out, const base::FmtOpts& s, const Field& f) {
  base::RecordFmt(out, s).Field("Tag", f.Tag).Field("Value", f.Value);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Point& p) {
  // One shared empty map, built once. Both arms of the conditional below are const maps of the
  // same type, so it yields a reference and the point's own map is not copied to be printed.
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

// Starts from an empty `out`, unlike the WritePoint form, which appends. The writer is asked for
// its error once, after the closing brace, so on failure `out` already holds text; check the
// result before using it.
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

// Does not pass the error on. Where `Data` may hold a NaN or infinite float, call the two-argument
// form instead.
std::string ToJson(const Event& e) {
  std::string out;
  ToJson(e, out);
  return out;
}

// The members are three strings and an integer, so no float can get in and there is no form that
// reports an error.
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

// Writes a complete object but no key before it, so it serves both as a whole text (ToJson below)
// and as the value of "tableData" in a warning. An error stays in `w` for the caller to read.
void WriteTableData(json::Writer& w, const TableData& t) {
  w.BeginObject();
  w.Key("table").String(t.TableID);
  w.Key("id").String(t.ID);
  w.Key("data");
  // Unset data becomes null, while a map that is set but empty becomes {}.
  if (t.Data) {
    w.BeginObject();
    for (const auto& [k, v] : *t.Data) w.Key(k).Value(v);  // std::map: byte order of keys
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

base::Error ToJson(const TableData& t, std::string& out) {
  out.clear();
  json::Writer w(out);
  WriteTableData(w, t);
  return w.error();
}

std::string ToJson(const TableData& t) {
  std::string out;
  ToJson(t, out);
  return out;
}

// Keeps items_ sorted by key with no key twice, which is what gives the published "fields" their
// order. With keys a and c present, setting b finds c as the insertion point and gives a, b, c;
// setting c replaces its value in place.
void FieldValues::Set(std::string_view key, base::Value v) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const Item& i, std::string_view k) { return i.first < k; });
  // lower_bound returns the first item not less than `key`, which may be a larger key or the end,
  // so equality has to be tested before the value is replaced.
  if (it != items_.end() && it->first == key) {
    it->second = std::move(v);
    return;
  }
  // `v` is moved from only in the branch that returns, so it is still whole here. The key is
  // copied into a string of its own, and inserting may invalidate iterators taken from begin() or
  // end().
  items_.emplace(it, std::string(key), std::move(v));
}

// Appends without clearing, so a caller that reuses a buffer must empty it first. ID, CID, Source
// and FieldTypes only refer to texts held elsewhere, which must outlive this call.
base::Error ToJson(const WritePoint& p, std::string& out) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("cid").String(p.CID);
  w.Key("source").String(p.Source);
  w.Key("fields").BeginObject();
  for (const auto& [k, v] : p.Fields) w.Key(k).Value(v);
  w.EndObject();
  w.Key("time").Int(p.UnixTime);
  w.Key("fieldTypes");
  // A null pointer gives null; a pointer to an empty map gives {}.
  if (p.FieldTypes) {
    w.BeginObject();
    for (const auto& [k, v] : *p.FieldTypes) w.Key(k).String(v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.error();
}

namespace {

// A warning's tag: the tag's members promoted, then "value".
void WriteWarnTag(json::Writer& w, const WarnTag& t) {
  w.BeginObject();
  // Writes bare members with no braces, so "value" below lands in the same object as the tag's
  // "id" and "name".
  WriteTagMembers(w, t.Tag);
  w.Key("value").Value(t.Value);
  w.EndObject();
}

// An unset list is written as null and an empty one as [], so a receiver can tell them apart. The
// caller has already written the key.
void WriteWarnTags(json::Writer& w, const std::optional<std::vector<WarnTag>>& tags) {
  if (!tags) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const WarnTag& t : *tags) WriteWarnTag(w, t);
  w.EndArray();
}

// An absent list is null.
void WriteStrings(json::Writer& w, const std::vector<std::string>* list) {
  if (list == nullptr) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

}  // namespace

// Appends to `out` like the WritePoint form. The nested helpers all write through the same `w`, so
// the error returned at the end covers the table data and the warning's tags too.
base::Error ToJson(const WarnSend& s, std::string& out) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("table").BeginObject().Key("id").String(s.Table.ID).EndObject();
  w.Key("tableData");
  WriteTableData(w, s.TableData);
  w.Key("level").String(s.Level);
  w.Key("ruleid").String(s.Ruleid);
  w.Key("fields");
  WriteWarnTags(w, s.Fields);
  w.Key("type");
  // Hands over a pointer into the optional, so the list is not copied; nullptr stands for the
  // unset case.
  WriteStrings(w, s.WarningType ? &*s.WarningType : nullptr);
  w.Key("processed").String(s.Processed);
  w.Key("time").String(s.Time);
  w.Key("alert").Bool(s.Alert);
  w.Key("status").String(s.Status);
  w.Key("handle").Bool(s.Handle);
  w.Key("desc").String(s.Desc);
  w.EndObject();
  return w.error();
}

base::Error ToJson(const WarnRecoverySend& r, std::string& out) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  // ID is a plain vector, so the pointer is never null and an empty list comes out as [], not
  // null.
  WriteStrings(w, &r.ID);
  w.Key("data").BeginObject();
  w.Key("recoveryTime").String(r.Data.RecoveryTime);
  w.Key("recoveryFields");
  WriteWarnTags(w, r.Data.RecoveryFields);
  w.EndObject();
  w.EndObject();
  return w.error();
}

std::string ToJson(const GrpcResult& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("code").Int(r.Code);
  w.Key("error").String(r.Error);
  // ResultJson goes in as it stands, without quoting, so it must hold one complete JSON value. An
  // empty string would leave the key without a value and break the object, so null takes its
  // place.
  w.Key("result").Raw(r.ResultJson.empty() ? std::string_view("null") : std::string_view(r.ResultJson));
  w.EndObject();
  return out;
}

}  // namespace entity
