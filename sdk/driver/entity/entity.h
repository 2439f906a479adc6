// Records shared between the runtime and the device service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/time.h"
#include "base/value.h"
#include "json/json.h"

namespace entity {

// ---- data point definition and its conversion rules

struct TagValue {
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> MinRaw;    // "minRaw"
  std::optional<double> MaxRaw;    // "maxRaw"
};

using RangeMethod = std::string;    // "valid", "invalid"
using Active = std::string;         // "fixed", "latest", "discard", "boundary"
using InvalidAction = std::string;  // "save"
using ConditionMode = std::string;  // "number", "delta", "rate"
using Condition = std::string;      // "range", "greater", "less"

struct RangeCondition {
  ConditionMode Mode;              // "mode"
  entity::Condition Condition;     // "condition"
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> Value;     // "value"
  bool DefaultCondition = false;   // "defaultCondition"
  std::string InvalidType;         // "invalidType"
};

struct Range {
  RangeMethod Method;                     // "method"
  std::optional<double> MinValue;         // "minValue"
  std::optional<double> MaxValue;         // "maxValue"
  std::vector<RangeCondition> Conditions;  // "conditions"
  entity::Active Active;                  // "active"
  std::optional<double> FixedValue;       // "fixedValue"
  entity::InvalidAction InvalidAction;    // "invalidAction"
};

struct Tag {
  std::string ID;                         // "id"
  std::string Name;                       // "name"
  std::optional<entity::TagValue> TagValue;  // "tagValue"
  std::optional<int32_t> Fixed;           // "fixed"
  std::optional<double> Mod;              // "mod"
  std::optional<entity::Range> Range;     // "range"
};

// JSON of the tag records (implemented with the conversion rules).
// Reads the members of a Tag from an object that may hold further members.
base::Error ReadTag(const json::Json& j, const std::string& record, Tag& out);
void WriteTag(json::Writer& w, const Tag& t);  // all six members, null where unset
// The six members without the enclosing braces, for records that promote the
// tag's members into their own object (a warning's tag adds "value").
void WriteTagMembers(json::Writer& w, const Tag& t);
void GoFormat(std::string& out, const base::FmtOpts& s, const Tag& t);
void GoFormat(std::string& out, const base::FmtOpts& s, const TagValue& t);
void GoFormat(std::string& out, const base::FmtOpts& s, const Range& t);
void GoFormat(std::string& out, const base::FmtOpts& s, const RangeCondition& t);

// ---- points

struct Field {
  entity::Tag Tag;     // "tag"
  base::Value Value;   // "value"
};

struct Point {
  std::string Table;                                      // "table"
  std::string ID;                                         // "id"
  std::string CID;                                        // "cid"
  std::vector<Field> Fields;                              // "fields"
  int64_t UnixTime = 0;                                   // "time", milliseconds
  std::optional<std::map<std::string, std::string>> FieldTypes;  // "fieldTypes"
};

void GoFormat(std::string& out, const base::FmtOpts& s, const Field& f);
void GoFormat(std::string& out, const base::FmtOpts& s, const Point& p);

// The converted values of one point, one per key, kept in key order (the
// order of the JSON members). A point carries a handful of values, so a
// sorted vector costs less than a node per value.
class FieldValues {
 public:
  using Item = std::pair<std::string, base::Value>;

  void reserve(size_t n) { items_.reserve(n); }
  // Sets `key`, replacing what an earlier call set under it.
  void Set(std::string_view key, base::Value v);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

// The record published for one point ("data" topic). It lives only while its
// point is written, so it refers to the point's texts instead of copying them.
struct WritePoint {
  std::string_view ID;                  // "id"
  std::string_view CID;                 // "cid"
  std::string_view Source = "device";   // "source"
  FieldValues Fields;                   // "fields"
  int64_t UnixTime = 0;                 // "time", milliseconds
  const std::map<std::string, std::string>* FieldTypes = nullptr;  // "fieldTypes", null when absent
};

// Appends the record to `out`; a value without JSON form (a NaN or infinite
// float) is reported and leaves `out` incomplete.
base::Error ToJson(const WritePoint& p, std::string& out);

// ---- platform calls

struct Event {
  std::string Table;    // "table"
  std::string ID;       // "id"
  std::string EventID;  // "eventId"
  int64_t UnixTime = 0; // "time"
  base::Value Data;     // "data"
};

struct Log {
  std::string SerialNo;  // "serialNo"
  std::string Status;    // "status"
  int64_t UnixTime = 0;  // "time"
  std::string Desc;      // "desc"
};

struct TableData {
  std::string TableID;                   // "table"
  std::string ID;                        // "id"
  std::optional<base::Map> Data;         // "data"
};

void GoFormat(std::string& out, const base::FmtOpts& s, const Event& e);
void GoFormat(std::string& out, const base::FmtOpts& s, const Log& l);
std::string ToJson(const Event& e);
std::string ToJson(const Log& l);
std::string ToJson(const TableData& t);
// The object alone, for records that embed it (a warning's "tableData").
void WriteTableData(json::Writer& w, const TableData& t);
// The same encodings, reporting a value that has no JSON form (a NaN or
// infinite float inside "data"); `out` then holds an incomplete text.
base::Error ToJson(const Event& e, std::string& out);
base::Error ToJson(const TableData& t, std::string& out);

// ---- gateway requests

struct Command {
  std::string Table;     // "table"
  std::string Id;        // "id"
  std::string SerialNo;  // "serialNo"
  base::Bytes Command;   // "command"
};

struct BatchCommand {
  std::string Table;             // "table"
  std::vector<std::string> Ids;  // "ids"
  std::string SerialNo;          // "serialNo"
  base::Bytes Command;           // "command"
};

void GoFormat(std::string& out, const base::FmtOpts& s, const Command& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const BatchCommand& c);

struct GrpcResult {
  int Code = 200;            // "code"
  std::string Error;         // "error"
  std::string ResultJson = "null";  // "result", already encoded
};
std::string ToJson(const GrpcResult& r);

// ---- warnings (published on the message queue)

struct WarnTag {
  entity::Tag Tag;
  base::Value Value;
};

struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  std::string Processed;
  std::optional<base::Time> Time;
  bool Alert = false;
  std::string Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryData {
  std::optional<base::Time> Time;
  std::optional<std::vector<WarnTag>> Fields;
};

struct WarnRecovery {
  std::vector<std::string> ID;
  WarnRecoveryData Data;
};

// The published forms: times as RFC 3339 text, the table as an object.

struct Table {
  std::string ID;  // "id"
};

struct WarnSend {
  std::string ID;                                      // "id"
  entity::Table Table;                                 // "table"
  entity::TableData TableData;                         // "tableData"
  std::string Level;                                   // "level"
  std::string Ruleid;                                  // "ruleid"
  std::optional<std::vector<WarnTag>> Fields;          // "fields"
  std::optional<std::vector<std::string>> WarningType; // "type"
  std::string Processed;                               // "processed"
  std::string Time;                                    // "time"
  bool Alert = false;                                  // "alert"
  std::string Status;                                  // "status"
  bool Handle = false;                                 // "handle"
  std::string Desc;                                    // "desc"
};

struct WarnRecoveryDataSend {
  std::string RecoveryTime;                         // "recoveryTime"
  std::optional<std::vector<WarnTag>> RecoveryFields;  // "recoveryFields"
};

struct WarnRecoverySend {
  std::vector<std::string> ID;  // "id"
  WarnRecoveryDataSend Data;    // "data"
};

base::Error ToJson(const WarnSend& w, std::string& out);
base::Error ToJson(const WarnRecoverySend& r, std::string& out);

}  // namespace entity
