// gbt26875: decodes captured alarm transmission frames and shows the answer
// the monitoring centre gives them. Meant for field engineers who paste the
// hex of a capture.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fmt.h"
#include "base/time.h"
#include "internal/journal/journal.h"
#include "json/json.h"
#include "pkg/protocol/dataunit.h"
#include "pkg/protocol/pdu.h"

namespace {

using base::Bytes;
using base::BytesView;

// Type 1 (system state) from device 100000000001: system type 1 at address
// 2 with the state, delay and reset bits set, stamped 2023-07-01 12:00:00.
constexpr const char* kExample =
    "4040 3412 0101 1e0f08010212 100000000001 200000000002 0c00 02 01 01 01028120 00000c010717 a4 2323";

// The text stops in the middle of the example line on purpose: main appends kExample to it, then a
// second example for reply, so both show the same frame. Text added at the end here would land
// between "decode" and its hex.
constexpr const char* kDescription = R"(Decodes GB/T 26875.3-2011 frames captured from user information transmission
devices, and shows the answer the monitoring centre sends back.

  decode HEX...   one JSON object per frame, one per line:
                  {"frame":{...},"dataUnit":{"type","name","count"},"entries":[...],"error":"..."}
                  Hex digits may be separated by spaces; several frames in one
                  capture are cut at their "@@" .. "##" markers. With "-" every
                  line of standard input is one capture. A send-data frame
                  without application data is a link heartbeat ("heartbeat":true).
                  "error" appears only when the frame or its data unit fails;
                  the exit status is 1 then, else 0.
  reply HEX       the hex of the confirmation (data unit decodes, heartbeat)
                  or denial (data unit fails) answering a send-data or response
                  frame; nothing for frames that get no answer (commands 1, 3,
                  4, 6, a bad checksum, a frame that does not decode).
  journal DIR     the entries of the delivery journal in DIR not yet released,
                  one per line: id, key (device address), time received (RFC
                  3339, local), payload as hex. Reads without changing
                  anything; damage found is told on standard error. Exit 1
                  when the journal cannot be read.

Example:
  gbt26875 decode )";

// Joins all arguments before decoding, so a byte may even be split between two of them: "4" and
// "040" give 40 40. The returned text is the error message; an empty text means that out holds the
// bytes.
std::string HexInput(const std::vector<std::string>& parts, Bytes& out) {
  std::string compact;
  for (const auto& p : parts) {
    for (char c : p) {
      // '\r' matters for captures piped in from files with CRLF line ends, because getline strips
      // only the '\n'. Any other separator is passed on to the hex decoder.
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    }
  }
  if (base::Error e = base::HexDecode(compact, out)) return base::Sprintf("不是有效的 hex 字符串, %v", e);
  return {};
}

// Index of the first "@@", or b.size() when there is none. Writing the bound as i + 1 < size keeps
// an empty view from wrapping around, as size - 1 would.
size_t FindStart(BytesView b) {
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == '@' && b[i + 1] == '@') return i;
  return b.size();
}

// Cuts a capture into frames with the connection's scanner. A trailing
// partial frame and a capture without any frame are kept as pieces of their
// own so that the decoder can say what is wrong with them.
std::vector<BytesView> Cut(BytesView stream) {
  // The pieces are views into stream and copy nothing, so the caller's buffer must outlive them.
  std::vector<BytesView> pieces;
  size_t off = 0;
  while (off < stream.size()) {
    const BytesView rest = stream.subspan(off);
    const protocol::SplitResult r = protocol::Split(rest, true);
    if (r.frame) {
      pieces.push_back(*r.frame);
    } else {
      // No further frame: whatever begins at the next "@@" becomes one last piece, and noise in
      // front of it is dropped. Without any "@@" nothing is added here.
      const size_t start = FindStart(rest);
      if (start < rest.size()) pieces.push_back(rest.subspan(start));
      break;
    }
    // Without progress the next pass would see the same bytes again and never end.
    if (r.consumed == 0) break;
    off += r.consumed;
  }
  // Callers thus get at least one piece, even for an empty capture. For the bytes 01 02, which
  // hold no "@@", the single piece is both bytes.
  if (pieces.empty()) pieces.push_back(stream);
  return pieces;
}

// Keys depend on the kind: the three kinds tested first carry a system, and only BFFComponent
// carries a component as well. Other kinds leave these keys out rather than writing zeros, so a
// reader of the output must test for their presence.
void WriteEntry(json::Writer& w, const protocol::Entry& e) {
  using protocol::EntryKind;
  w.BeginObject();
  w.Key("kind").String(protocol::EntryKindName(e.kind));
  w.Key("identifier").Uint(e.Identifier());
  w.Key("time").String(base::FormatDateTime(e.time));
  if (e.kind == EntryKind::BFFSystem || e.kind == EntryKind::BFFComponent || e.kind == EntryKind::BFFOperation) {
    w.Key("systemType").Uint(e.systemType);
    w.Key("systemAddress").Uint(e.systemAddress);
  }
  if (e.kind == EntryKind::BFFComponent) {
    w.Key("componentType").Uint(e.componentType);
    w.Key("componentAddress").String(e.componentAddr);
  }
  w.Key("fields").FieldMap(e.fields);
  w.EndObject();
}

// Shared by decode and reply, so that both subcommands agree on which frames have their data unit
// decoded.
bool CarriesData(const protocol::PDU& p) {
  return p.Control.Command == protocol::Command::SendData || p.Control.Command == protocol::Command::Response;
}

// One frame as a JSON line; false when the frame or its data unit fails.
bool DecodeOne(BytesView piece, std::string& out) {
  json::Writer w(out);
  w.BeginObject();
  auto [pdu, err] = protocol::Unmarshal(piece);
  // Nothing of the frame can be shown in this case, so the object holds "error" alone.
  if (err) {
    w.Key("error").String(err.Message());
    w.EndObject();
    return false;
  }
  const protocol::ControlPDU& c = pdu.Control;
  w.Key("frame").BeginObject();
  w.Key("seq").Uint(c.Seq);
  w.Key("majorVersion").Uint(c.MajorVersion);
  w.Key("subVersion").Uint(c.SubVersion);
  w.Key("time").String(base::FormatDateTime(c.Time));
  w.Key("source").String(c.SourceAddress);
  w.Key("target").String(c.TargetAddress);
  // Length of the application data unit. In kExample 0c00, low byte first, is 12: the type byte,
  // the count byte and one object of 10 bytes.
  w.Key("dataLength").Uint(c.DataLength);
  w.Key("command").Uint(static_cast<uint8_t>(c.Command));
  w.Key("checksum").BeginObject();
  // In kExample the bytes after "@@" up to the checksum add up to 420; 420 mod 256 is 164, the a4
  // in front of "2323".
  w.Key("carried").Uint(pdu.Checksum);
  w.Key("computed").Uint(pdu.GotChecksum);
  w.Key("ok").Bool(pdu.CheckPass());
  w.EndObject();
  w.EndObject();

  std::vector<std::string> errors;
  // A wrong checksum does not end the decoding. It is noted, and the data unit is still tried, so
  // one line can report both problems.
  if (!pdu.CheckPass()) {
    errors.push_back(base::Sprintf("校验码不匹配, 期望校验码 %d, 实际为 %d", pdu.Checksum, pdu.GotChecksum));
  }
  if (protocol::IsHeartbeat(pdu)) {
    w.Key("heartbeat").Bool(true);
  } else {
    w.Key("dataUnit").BeginObject();
    w.Key("type").Uint(pdu.Data.Identifier);
    w.Key("name").String(protocol::DataUnitTypeName(pdu.Data.Identifier));
    w.Key("count").Int(pdu.Data.Entries);
    w.EndObject();
    // For other commands the type, name and count are shown but no "entries".
    if (CarriesData(pdu)) {
      const protocol::DecodedUnit unit = protocol::DecodeDataUnit(pdu);
      // On failure the "entries" key is absent, which tells a failed unit from one that decoded to
      // an empty list.
      if (unit.err) {
        errors.push_back(unit.err.Message());
      } else {
        w.Key("entries").BeginArray();
        for (const auto& e : unit.entries) WriteEntry(w, e);
        w.EndArray();
      }
    }
  }
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    w.Key("error").String(joined);
  }
  w.EndObject();
  return errors.empty();
}

// Decodes one capture; prints a line per frame.
bool DecodeCapture(const std::vector<std::string>& parts) {
  Bytes bytes;
  std::string line;
  // Bad hex still yields a JSON line, so each capture produces output that a script can read.
  if (std::string bad = HexInput(parts, bytes); !bad.empty()) {
    json::Writer(line).BeginObject().Key("error").String(bad).EndObject();
    std::cout << line << '\n';
    return false;
  }
  bool ok = true;
  for (BytesView piece : Cut(bytes)) {
    line.clear();
    // DecodeOne stands left of && so that it runs even after an earlier failure; the other way
    // round, later frames would print as empty lines.
    ok = DecodeOne(piece, line) && ok;
    std::cout << line << '\n';
  }
  return ok;
}

int RunDecode(const std::vector<std::string>& args) {
  bool ok = true;
  // "-" means standard input only when it is the sole argument; next to others it is treated as
  // hex text.
  if (args.size() == 1 && args[0] == "-") {
    std::string line;
    while (std::getline(std::cin, line)) {
      // A blank line would otherwise count as an empty capture and print a line of its own.
      if (base::TrimSpace(line).empty()) continue;
      ok = DecodeCapture({line}) && ok;
    }
  } else {
    ok = DecodeCapture(args);
  }
  return ok ? 0 : 1;
}

// The answer to one frame, or nothing (empty text) when it gets none.
std::string Answer(BytesView frame, std::string& problem) {
  auto [pdu, err] = protocol::Unmarshal(frame);
  if (err) {
    problem = err.Message();
    return {};
  }
  // These frames get no answer and set no problem, so they leave the exit status at 0.
  if (!pdu.CheckPass() || !CarriesData(pdu)) return {};
  protocol::Command cmd = protocol::Command::Confirm;
  // A heartbeat is confirmed without decoding, since it has no data unit to judge. For the rest, a
  // decoding error turns the confirmation into a denial.
  if (!protocol::IsHeartbeat(pdu) && protocol::DecodeDataUnit(pdu).err) cmd = protocol::Command::Deny;
  auto [answer, berr] = protocol::BuildAnswer(pdu.Control, pdu.Data.Identifier, cmd);
  if (berr) {
    problem = berr.Message();
    return {};
  }
  return base::HexEncode(answer->Raw);
}

// Answers go to standard output and problems to standard error, piece by piece. A good frame
// followed by a truncated one prints its answer, then the message, and the exit status is 1.
int RunReply(const std::vector<std::string>& args) {
  Bytes bytes;
  if (std::string bad = HexInput(args, bytes); !bad.empty()) {
    std::cerr << bad << '\n';
    return 1;
  }
  int status = 0;
  for (BytesView piece : Cut(bytes)) {
    std::string problem;
    const std::string hex = Answer(piece, problem);
    if (!hex.empty()) std::cout << hex << '\n';
    if (!problem.empty()) {
      std::cerr << problem << '\n';
      status = 1;
    }
  }
  return status;
}

int RunJournal(const std::string& dir) {
  std::vector<journal::Entry> pending;
  std::string damage;
  if (base::Error e = journal::ListPending(dir, pending, damage)) {
    std::cerr << e.Message() << '\n';
    return 1;
  }
  // Damage is only a notice: the entries that could be read are still listed and the status stays
  // 0.
  if (!damage.empty()) std::cerr << damage << '\n';
  for (const journal::Entry& e : pending) {
    std::cout << e.id << ' ' << e.rec.key << ' ' << base::FormatRFC3339Nano(base::FromUnixMilli(e.rec.timeMs)) << ' '
              << base::HexEncode(e.rec.payload) << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{std::string(kDescription) + kExample + "\n  gbt26875 reply " + kExample + "\n", "gbt26875"};
  // Exactly one subcommand must be given, which is why the last line of main can take reply for
  // granted.
  app.require_subcommand(1);
  // The options write into these variables while parsing, so they must stay alive until
  // CLI11_PARSE has run.
  std::vector<std::string> decode_args, reply_args;
  auto* decode = app.add_subcommand("decode", "decode frames to JSON lines (\"-\" reads captures from stdin)");
  decode->add_option("hex", decode_args, "frame hex; spaces allowed; \"-\" for stdin")->required();
  auto* reply = app.add_subcommand("reply", "print the hex of the centre's answer frame");
  reply->add_option("hex", reply_args, "frame hex; spaces allowed")->required();
  std::string journal_dir;
  auto* journal = app.add_subcommand("journal", "list the delivery journal's entries not yet released");
  journal->add_option("dir", journal_dir, "the journal's directory")->required();
  decode->allow_extras(false);
  // Leaves main by itself for a usage error or --help, with the exit code CLI11 chooses.
  CLI11_PARSE(app, argc, argv);

  // The dereferenced subcommand converts to true when it was given on the command line.
  if (*decode) return RunDecode(decode_args);
  if (*journal) return RunJournal(journal_dir);
  return RunReply(reply_args);
}
