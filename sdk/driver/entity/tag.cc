// JSON and text forms of the data point definition and its rule records.
#include "sdk/driver/entity/entity.h"

namespace entity {

namespace {

// The single reads are not checked; r.error() reports for all of them at the end. On an error
// `out` may be partly filled, which is why GetRecord reads into a temporary. This function does
// not test that `j` is an object; GetRecord does so first.
base::Error ReadTagValue(const json::Json& j, const std::string& record, TagValue& out) {
  json::ObjectReader r(j, record);
  r.Get("minValue", out.MinValue);
  r.Get("maxValue", out.MaxValue);
  r.Get("minRaw", out.MinRaw);
  r.Get("maxRaw", out.MaxRaw);
  return r.error();
}

// As in ReadTagValue, the caller checks that `j` is an object. A member missing from it leaves the
// default of RangeCondition: no number, false or an empty string.
base::Error ReadCondition(const json::Json& j, const std::string& record, RangeCondition& out) {
  json::ObjectReader r(j, record);
  r.Get("mode", out.Mode);
  r.Get("condition", out.Condition);
  r.Get("minValue", out.MinValue);
  r.Get("maxValue", out.MaxValue);
  r.Get("value", out.Value);
  r.Get("defaultCondition", out.DefaultCondition);
  r.Get("invalidType", out.InvalidType);
  return r.error();
}

base::Error ReadRange(const json::Json& j, const std::string& record, Range& out) {
  json::ObjectReader r(j, record);
  r.Get("method", out.Method);
  r.Get("minValue", out.MinValue);
  r.Get("maxValue", out.MaxValue);
  r.GetWith("conditions", [&](const json::Json& list, const std::string& path) -> base::Error {
    if (!list.is_array()) return r.TypeError(list, "conditions", "[]entity.RangeCondition");
    // The list is built aside and moved in only after the last item has been read, so a bad item
    // leaves out.Conditions as it was.
    std::vector<RangeCondition> conds;
    conds.reserve(list.size());
    for (const json::Json& item : list) {
      RangeCondition c;
      // A null item is kept as a default condition, so the positions of the others do not shift:
      // [null, {"mode":"delta"}] gives two conditions, the first with an empty mode.
      if (!item.is_null()) {
        if (!item.is_object()) return r.TypeError(item, "conditions", "entity.RangeCondition");
        // `path` names the record for errors inside the item; it is the same for all items and
        // carries no index.
        if (base::Error e = ReadCondition(item, path, c)) return e;
      }
      conds.push_back(std::move(c));
    }
    out.Conditions = std::move(conds);
    return {};
  });
  r.Get("active", out.Active);
  r.Get("fixedValue", out.FixedValue);
  r.Get("invalidAction", out.InvalidAction);
  return r.error();
}

// A nested optional record: absent or null leaves it unset.
template <class T, class F>
void GetRecord(json::ObjectReader& r, std::string_view key, const char* go_type, std::optional<T>& out, F read) {
  // `read` is one of the functions above and relies on the object check made here. The error it
  // returns goes back through GetWith to the outer reader `r`.
  r.GetWith(key, [&](const json::Json& j, const std::string& path) -> base::Error {
    if (!j.is_object()) return r.TypeError(j, key, go_type);
    // `out` is set only once the whole record has been read, so a record with one bad member is
    // not taken over half filled.
    T v;
    if (base::Error e = read(j, path, v)) return e;
    out = std::move(v);
    return {};
  });
}

// Keeps unset apart from zero: no value gives null, 0.0 gives a number. The conversion rules can
// thus treat a limit of 0 as a real limit after a round trip.
void WriteOptional(json::Writer& w, const std::optional<double>& v) {
  if (v) {
    w.Float64(*v);
  } else {
    w.Null();
  }
}

// Writes all seven members whether set or not, under the keys that ReadCondition reads; a key
// changed here has to change there too.
void WriteCondition(json::Writer& w, const RangeCondition& c) {
  w.BeginObject();
  w.Key("mode").String(c.Mode);
  w.Key("condition").String(c.Condition);
  w.Key("minValue");
  WriteOptional(w, c.MinValue);
  w.Key("maxValue");
  WriteOptional(w, c.MaxValue);
  w.Key("value");
  WriteOptional(w, c.Value);
  w.Key("defaultCondition").Bool(c.DefaultCondition);
  w.Key("invalidType").String(c.InvalidType);
  w.EndObject();
}

// The counterpart of ReadRange, with the same keys. The enum-like members are plain strings and
// are written as they are, so an unknown method or mode survives reading and writing.
void WriteRange(json::Writer& w, const Range& r) {
  w.BeginObject();
  w.Key("method").String(r.Method);
  w.Key("minValue");
  WriteOptional(w, r.MinValue);
  w.Key("maxValue");
  WriteOptional(w, r.MaxValue);
  w.Key("conditions");
  // An empty list is written as an absent one: the reader cannot tell them
  // apart once decoded, and absent is what the platform sends when unset.
  if (r.Conditions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const RangeCondition& c : r.Conditions) WriteCondition(w, c);
    w.EndArray();
  }
  w.Key("active").String(r.Active);
  w.Key("fixedValue");
  WriteOptional(w, r.FixedValue);
  w.Key("invalidAction").String(r.InvalidAction);
  w.EndObject();
}

}  // namespace

base::Error ReadTag(const json::Json& j, const std::string& record, Tag& out) {
  json::ObjectReader r(j, record);
  // Leaves before any member is read when `j` is not an object, so `out` is then untouched. The
  // readers of the nested records have this check in their callers instead.
  if (base::Error e = r.CheckObject("entity.Tag")) return e;
  r.Get("id", out.ID);
  r.Get("name", out.Name);
  // The nested record is handed its reader as a function. If it is absent or null the optional
  // stays as it was, so pass in a fresh Tag to have it end up unset.
  GetRecord(r, "tagValue", "entity.TagValue", out.TagValue, ReadTagValue);
  r.Get("fixed", out.Fixed);
  r.Get("mod", out.Mod);
  GetRecord(r, "range", "entity.Range", out.Range, ReadRange);
  return r.error();
}

void WriteTag(json::Writer& w, const Tag& t) {
  w.BeginObject();
  WriteTagMembers(w, t);
  w.EndObject();
}

// The caller must have an object open and must close it. WriteTag adds only the braces;
// WriteWarnTag adds "value" as well, so a member added here shows up in both forms.
void WriteTagMembers(json::Writer& w, const Tag& t) {
  w.Key("id").String(t.ID);
  w.Key("name").String(t.Name);
  w.Key("tagValue");
  if (t.TagValue) {
    const TagValue& v = *t.TagValue;
    w.BeginObject();
    w.Key("minValue");
    WriteOptional(w, v.MinValue);
    w.Key("maxValue");
    WriteOptional(w, v.MaxValue);
    w.Key("minRaw");
    WriteOptional(w, v.MinRaw);
    w.Key("maxRaw");
    WriteOptional(w, v.MaxRaw);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("fixed");
  // Fixed is an integer and is written as one; WriteOptional would convert it to a double first. A
  // Fixed of 0 is written as 0, not null.
  if (t.Fixed) {
    w.Int(*t.Fixed);
  } else {
    w.Null();
  }
  w.Key("mod");
  WriteOptional(w, t.Mod);
  w.Key("range");
  if (t.Range) {
    WriteRange(w, *t.Range);
  } else {
    w.Null();
  }
}

// The optionals are passed on as they are, so how an unset one prints is left to base::RecordFmt.
void GoFormat(std::string& out, const base::FmtOpts& s, const TagValue& t) {
  base::RecordFmt(out, s)
      .Field("MinValue", t.MinValue)
      .Field("MaxValue", t.MaxValue)
      .Field("MinRaw", t.MinRaw)
      .Field("MaxRaw", t.MaxRaw);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const RangeCondition& c) {
  base::RecordFmt(out, s)
      .Field("Mode", c.Mode)
      .Field("Condition", c.Condition)
      .Field("MinValue", c.MinValue)
      .Field("MaxValue", c.MaxValue)
      .Field("Value", c.Value)
      .Field("DefaultCondition", c.DefaultCondition)
      .Field("InvalidType", c.InvalidType);
}

// Labels are the C++ member names, not the JSON keys. An empty Conditions is passed as an empty
// list here, whereas WriteRange turns it into null.
void GoFormat(std::string& out, const base::FmtOpts& s, const Range& r) {
  base::RecordFmt(out, s)
      .Field("Method", r.Method)
      .Field("MinValue", r.MinValue)
      .Field("MaxValue", r.MaxValue)
      .Field("Conditions", r.Conditions)
      .Field("Active", r.Active)
      .Field("FixedValue", r.FixedValue)
      .Field("InvalidAction", r.InvalidAction);
}

// This text uses "ID" and "TagValue" where the JSON has "id" and "tagValue", so ReadTag cannot
// take it back.
void GoFormat(std::string& out, const base::FmtOpts& s, const Tag& t) {
  base::RecordFmt(out, s)
      .Field("ID", t.ID)
      .Field("Name", t.Name)
      .Field("TagValue", t.TagValue)
      .Field("Fixed", t.Fixed)
      .Field("Mod", t.Mod)
      .Field("Range", t.Range);
}

}  // namespace entity
