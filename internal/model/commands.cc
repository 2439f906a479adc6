/*
 * Turns the JSON arguments of the read and control commands into the typed records that
 * command_pdu.cc encodes as frame objects. Each ReadJson overload hands its record name and a
 * small body to readRecord, which accepts an object or null, runs the body on one ObjectReader and
 * returns the error that reader holds. The bodies just pair keys with fields; list commands go
 * through getList, which gives each element a reader of its own. Counts, address texts and start
 * times are not judged here: encodeObjects does that afterwards, choosing the object layout by the
 * fields a record has.
 */
#include "internal/model/commands.h"

#include <string_view>

namespace model {

namespace {

// A plain function pointer, so that readSystem and readComponent can serve both as the body of a
// whole document and as the reader of one list element.
template <class T>
using ElemFn = void (*)(json::ObjectReader&, T&);

void readSystem(json::ObjectReader& r, BFFSystem& out) {
  r.Get("systemType", out.SystemType);
  r.Get("systemAddress", out.SystemAddress);
}

void readComponent(json::ObjectReader& r, BFFComponent& out) {
  r.Get("systemType", out.SystemType);
  r.Get("systemAddress", out.SystemAddress);
  // The address stays text here; decodeComponentAddress makes its 4 bytes later, so "1,6,9,12" and
  // "0106090C" both end up as 01 06 09 0C.
  r.Get("componentAddress", out.ComponentAddress);
}

// Reads a list of records; `elemRecord` names the element record for kind
// errors ("BFFSystem.systems").
template <class T>
void getList(json::ObjectReader& r, std::string_view key, const char* listType, const char* elemType,
             const std::string& elemRecord, ElemFn<T> fn, std::vector<T>& out) {
  r.GetRecords(key, listType, elemType, out, [&](const json::Json& e, const std::string&, T& item) {
    json::ObjectReader er(e, elemRecord);
    fn(er, item);
    // er ends with this call, so an element's failure has to be handed back here or it would be
    // lost.
    return er.error();
  });
}

// The document must be an object (null reads as an empty record).
template <class T, class F>
base::Error readRecord(const json::Json& j, const char* record, const char* goType, T& out, F&& body) {
  json::ObjectReader r(j, record);
  if (base::Error e = r.CheckObject(goType)) return e;
  // Null has to leave before body runs. out keeps the values it came with, so a fresh list record
  // stays empty, and appendList then refuses it for having no items.
  if (j.is_null()) return {};
  body(r, out);
  // The bodies return nothing and do not look at the outcome of a single Get, so a field's failure
  // reaches the caller through this line.
  return r.error();
}

}  // namespace

// For a system that is a document of its own. Elements of a "systems" list do not pass through
// here: getList calls readSystem directly, under the list's record name.
base::Error ReadJson(const json::Json& j, BFFSystem& out) {
  return readRecord(j, "BFFSystem", "model.BFFSystem", out, readSystem);
}

base::Error ReadJson(const json::Json& j, BFFComponent& out) {
  return readRecord(j, "BFFComponent", "model.BFFComponent", out, readComponent);
}

base::Error ReadJson(const json::Json& j, ReadBFFSystemStateCommand& out) {
  return readRecord(j, "ReadBFFSystemStateCommand", "model.ReadBFFSystemStateCommand", out,
                    [](json::ObjectReader& r, ReadBFFSystemStateCommand& o) {
                      getList<BFFSystem>(r, "systems", "[]model.BFFSystem", "model.BFFSystem", "BFFSystem.systems",
                                         readSystem, o.Systems);
                    });
}

// Same shape as the state command, but its row in kCommands allows 3 systems against 102 there: a
// list of 4 can be read here and is then refused by appendList.
base::Error ReadJson(const json::Json& j, ReadBFFSystemConfigCommand& out) {
  return readRecord(j, "ReadBFFSystemConfigCommand", "model.ReadBFFSystemConfigCommand", out,
                    [](json::ObjectReader& r, ReadBFFSystemConfigCommand& o) {
                      getList<BFFSystem>(r, "systems", "[]model.BFFSystem", "model.BFFSystem", "BFFSystem.systems",
                                         readSystem, o.Systems);
                    });
}

// Two rows share this record, one with at most 22 components and one with at most 63, so the limit
// belongs to the row and not to the record.
base::Error ReadJson(const json::Json& j, ReadBFFComponentStateCommand& out) {
  return readRecord(j, "ReadBFFComponentStateCommand", "model.ReadBFFComponentStateCommand", out,
                    [](json::ObjectReader& r, ReadBFFComponentStateCommand& o) {
                      getList<BFFComponent>(r, "components", "[]model.BFFComponent", "model.BFFComponent",
                                            "BFFComponent.components", readComponent, o.Components);
                    });
}

base::Error ReadJson(const json::Json& j, ReadBFFComponentConfigCommand& out) {
  return readRecord(j, "ReadBFFComponentConfigCommand", "model.ReadBFFComponentConfigCommand", out,
                    [](json::ObjectReader& r, ReadBFFComponentConfigCommand& o) {
                      getList<BFFComponent>(r, "components", "[]model.BFFComponent", "model.BFFComponent",
                                            "BFFComponent.components", readComponent, o.Components);
                    });
}

// These fields become one object of 9 bytes: type, address, entries and six time bytes.
// appendRecordRange checks entries against the row's limit, so 102 passes and 103 is refused.
base::Error ReadJson(const json::Json& j, ReadBFFOperationInfoCommand& out) {
  return readRecord(j, "ReadBFFOperationInfoCommand", "model.ReadBFFOperationInfoCommand", out,
                    [](json::ObjectReader& r, ReadBFFOperationInfoCommand& o) {
                      r.Get("systemType", o.SystemType);
                      r.Get("systemAddress", o.SystemAddress);
                      r.Get("entries", o.Entries);
                      r.Get("startTime", o.StartTime);
                    });
}

base::Error ReadJson(const json::Json& j, ReadBFFSoftwareVersionCommand& out) {
  return readRecord(j, "ReadBFFSoftwareVersionCommand", "model.ReadBFFSoftwareVersionCommand", out,
                    [](json::ObjectReader& r, ReadBFFSoftwareVersionCommand& o) {
                      r.Get("systemType", o.SystemType);
                      r.Get("systemAddress", o.SystemAddress);
                    });
}

base::Error ReadJson(const json::Json& j, ReadBFFSystemTimeCommand& out) {
  return readRecord(j, "ReadBFFSystemTimeCommand", "model.ReadBFFSystemTimeCommand", out,
                    [](json::ObjectReader& r, ReadBFFSystemTimeCommand& o) {
                      r.Get("systemType", o.SystemType);
                      r.Get("systemAddress", o.SystemAddress);
                    });
}

// Without system fields encodeObjects skips that step, and the object is 7 bytes: entries, then
// the start time.
base::Error ReadJson(const json::Json& j, ReadUITDOperationInfoCommand& out) {
  return readRecord(j, "ReadUITDOperationInfoCommand", "model.ReadUITDOperationInfoCommand", out,
                    [](json::ObjectReader& r, ReadUITDOperationInfoCommand& o) {
                      r.Get("entries", o.Entries);
                      r.Get("startTime", o.StartTime);
                    });
}

base::Error ReadJson(const json::Json& j, InspectWorkCommand& out) {
  return readRecord(j, "InspectWorkCommand", "model.InspectWorkCommand", out,
                    [](json::ObjectReader& r, InspectWorkCommand& o) { r.Get("timeout", o.Timeout); });
}

}  // namespace model
