/*
 * Turns the instance document of a start request into records and the records into cache entries.
 * DecodeInstance reads the nested lists through one reader per object, and a reader's error
 * travels up through the callbacks. FillCaches then walks the decoded tables.
 */
#include "sdk/driver/gateway/instance.h"

#include "json/json.h"

namespace gateway {

namespace {

// Reads a list member of records; null elements are zero records.
template <class T, class ReadFn>
void getList(json::ObjectReader& r, std::string_view key, const char* listType, const char* elemType, ReadFn read,
             std::vector<T>& out) {
  r.GetRecords(key, listType, elemType, out, [&](const json::Json& e, const std::string& path, T& item) {
    json::ObjectReader inner(e, path);
    return read(inner, item);
  });
}

base::Error readDevice(json::ObjectReader& r, InstanceDevice& d) {
  r.Get("id", d.Id);
  return r.error();
}

base::Error readTable(json::ObjectReader& r, InstanceTable& t) {
  r.Get("id", t.Id);
  getList(r, "devices", "[]entity.Device", "entity.Device", readDevice, t.Devices);
  return r.error();
}

}  // namespace

base::Error DecodeInstance(base::BytesView config, Instance& out) {
  json::Json j;
  if (base::Error err = json::Parse(base::AsText(config), j)) return err;
  json::ObjectReader r(j, "Instance");
  if (base::Error err = r.CheckObject("entity.Instance")) return err;
  r.Get("id", out.ID);
  r.Get("debug", out.Debug);
  r.Get("groupId", out.GroupId);
  getList(r, "tables", "[]entity.Table", "entity.Table", readTable, out.Tables);
  // The reads above are not checked one by one: the reader's error is asked for once, here, and
  // `out` may be partly filled by then.
  return r.error();
}

void FillCaches(const Instance& inst, TableCaches& caches) {
  // Cleared first, so that devices dropped from a newer document do not linger.
  caches.Clear();
  for (const InstanceTable& t : inst.Tables) {
    for (const InstanceDevice& d : t.Devices) caches.Add(t.Id, d.Id);
  }
}

}  // namespace gateway
