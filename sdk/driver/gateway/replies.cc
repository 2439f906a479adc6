/*
 * Builds the JSON envelopes of the replies and decodes two kinds of JSON text that arrive. Both
 * envelope functions send an error through Failed and otherwise put their result into the same
 * record. The decoders share one pattern: parse, accept null as nothing, refuse a wrong kind by
 * name.
 */
#include "sdk/driver/gateway/replies.h"

#include "base/fmt.h"
#include "sdk/driver/entity/entity.h"

namespace gateway {

namespace {

std::string Failed(const base::Error& err) {
  entity::GrpcResult r;
  r.Code = 400;
  r.Error = err.Message();
  return entity::ToJson(r);
}

base::Error KindError(const json::Json& j, const char* goType) {
  return base::Errorf("json: cannot unmarshal %s into Go value of type %s", json::KindWord(j), goType);
}

}  // namespace

std::string Envelope(const base::Value& result, const base::Error& err) {
  if (err) return Failed(err);
  entity::GrpcResult r;
  r.ResultJson.clear();
  // A result that cannot be marshalled drops this record and is answered with code 400 instead.
  if (base::Error e = json::Marshal(result, r.ResultJson)) return Failed(e);
  return entity::ToJson(r);
}

std::string SchemaEnvelope(const std::string& schema, const base::Error& err) {
  if (err) return Failed(err);
  entity::GrpcResult r;
  r.ResultJson.clear();
  json::AppendString(r.ResultJson, schema);
  return entity::ToJson(r);
}

base::Error DecodeHeader(base::BytesView headers, driver::Driver::Header& out) {
  json::Json j;
  if (base::Error err = json::Parse(base::AsText(headers), j)) return err;
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return KindError(j, "http.Header");
  // Filled aside, so that a wrong kind halfway leaves `out` as it was.
  driver::Driver::Header h;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Looked up before the null check: a header whose list is null still appears, with no values.
    std::vector<std::string>& values = h[it.key()];
    const json::Json& list = it.value();
    if (list.is_null()) continue;
    if (!list.is_array()) return KindError(list, "[]string");
    for (const json::Json& v : list) {
      if (v.is_null()) {
        // A null among the values counts as an empty string.
        values.emplace_back();
        continue;
      }
      if (!v.is_string()) return KindError(v, "string");
      values.push_back(v.get<std::string>());
    }
  }
  out = std::move(h);
  return nullptr;
}

base::Error DecodeMap(base::BytesView text, base::Map& out) {
  json::Json j;
  if (base::Error err = json::Parse(base::AsText(text), j)) return err;
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return KindError(j, "map[string]interface {}");
  out = json::ToValue(j).AsMap();
  return nullptr;
}

}  // namespace gateway
