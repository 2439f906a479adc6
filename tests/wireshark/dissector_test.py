#!/usr/bin/env python3
"""The Wireshark dissector against the centre's own decoder.

Builds TCP captures of device and centre traffic (frames cut across
segments, several frames in one segment, a bad checksum, frames the centre
denies, one or more frames of every data unit type the centre decodes, and
the frames uitd-sim sends when it is given), lets tshark dissect them with
tools/wireshark/gbt26875.lua, and compares every dissected frame with what
`gbt26875 decode` makes of the same bytes. Then checks the ways the
dissector is reached: the port preference, Decode As and the heuristic.

usage: dissector_test.py GBT26875_TOOL [--uitd-sim UITD_SIM] [--script LUA]
Exits 77 (skipped) when tshark is not installed.
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ET

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SCRIPT = os.path.join(HERE, "..", "..", "tools", "wireshark", "gbt26875.lua")

DEVICE = bytes.fromhex("100000000001")
CENTRE = bytes.fromhex("200000000002")
# 2023-07-01 12:00:00: second, minute, hour, day, month, year in the century.
T0 = bytes([0, 0, 12, 1, 7, 23])
T1 = bytes([1, 0, 12, 1, 7, 23])
CENTRE_PORT = 9000

failures = []
compared = 0


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)
    return ok


# ---------------------------------------------------------------- frames


def frame(cmd, unit_type=None, count=0, objects=b"", seq=1, src=DEVICE, dst=CENTRE, time=T0,
          version=(1, 0), bad_checksum=False):
    unit = b"" if unit_type is None else bytes([unit_type, count]) + objects
    body = (struct.pack("<H", seq) + bytes(version) + time + src + dst + struct.pack("<H", len(unit)) +
            bytes([cmd]) + unit)
    checksum = sum(body) % 256
    if bad_checksum:
        checksum = (checksum + 1) % 256
    return b"@@" + body + bytes([checksum]) + b"##"


def gbk(text):
    return text.encode("gbk")


def system_state(st, sa, word, time=T0):
    return bytes([st, sa]) + struct.pack("<H", word) + time


def component_state(st, sa, ct, addr, word, description, time=T0):
    return bytes([st, sa, ct]) + bytes.fromhex(addr) + struct.pack("<H", word) + description.ljust(31, b"\0") + time


def analog(addr, kind, value, time=T0):
    return bytes([1, 2, 3]) + bytes.fromhex(addr) + bytes([kind]) + struct.pack("<h", value) + time


# Flag words in which every two bits differ somewhere (bit i of the k-th
# word is bit k of i), so that no two flags can be mixed up unseen.
WORDS16 = [0xAAAA, 0xCCCC, 0xF0F0, 0xFF00]
FLAGS8 = [0xAA, 0xCC, 0xF0]


def with_checksum(value, build):
    """The frame build(b) whose checksum is `value`, for a byte b."""
    return next(f for f in map(build, range(256)) if f[-3] == value)


# Device to centre: every decoded type, heartbeat, checksum and denial cases.
DEVICE_FRAMES = [
    frame(2, 1, 5, system_state(1, 2, 0x2081) + b"".join(system_state(10, i, w, T1) for i, w in enumerate(WORDS16)),
          seq=1),
    frame(2, 2, 5, component_state(1, 2, 40, "00010aff", 0x0103, gbk("一层烟感")) +
          component_state(1, 2, 41, "00000002", WORDS16[0], b"B" * 31) +
          b"".join(component_state(1, 2, 42, "0000000%d" % i, w, b"", T1) for i, w in enumerate(WORDS16[1:], 3)),
          seq=2),
    # One component at one second gives one entry (a later value of a kind
    # replaces the earlier one); another component, another second: more.
    frame(2, 3, 5, analog("00000001", 3, 215) + analog("00000001", 3, -200) + analog("00000001", 8, 220) +
          analog("00000002", 13, 5) + analog("00000001", 25, 7, T1), seq=3),
    frame(2, 4, 4, bytes([1, 2, 0x21, 1]) + T0 + b"".join(bytes([1, 2, w, 2 + i]) + T1 for i, w in enumerate(FLAGS8)),
          seq=4),
    frame(2, 5, 1, bytes([1, 0, 2, 10]), seq=5),
    frame(2, 6, 2, bytes([1, 1, 8]) + gbk("火警主机") + bytes([2, 3, 5]) + b"cfg-B", seq=6),
    frame(2, 8, 1, bytes([1, 1]) + bytes([59, 59, 23, 29, 2, 24]), seq=7),
    frame(2, 21, 1, bytes([FLAGS8[0]]) + T1, seq=8),
    frame(2, 24, 4, bytes([0x20, 7]) + T0 + b"".join(bytes([w, 8 + i]) + T1 for i, w in enumerate(FLAGS8)), seq=9),
    frame(2, 25, 1, bytes([3, 7]), seq=10),
    frame(2, 26, 1, bytes([5]) + b"ABCDE", seq=11),
    frame(2, 28, 1, bytes([30, 15, 8, 1, 2, 18]), seq=12),
    frame(2, seq=13),  # heartbeat
    frame(2, 1, 1, system_state(1, 2, 0x0001), seq=14, bad_checksum=True),
    frame(2, 24, 2, bytes([0x20, 7]) + T0 + bytes([0x01, 8]) + T1[:5], seq=15),  # one byte short
    frame(2, 7, 1, bytes(8), seq=16),  # no decoder
    frame(2, 6, 2, bytes([1, 1, 2]) + b"ok" + bytes([2, 3, 6]) + b"short", seq=17),  # one text byte short
    frame(2, 1, 0, seq=18),  # no object at all
    frame(2, 6, 2, bytes([1, 1, 2]) + b"ok" + bytes([2, 3]), seq=22),  # the second header cut short
    # "##" in the serial number and the address and a checksum of 0x23: cut
    # by the length field all the same.
    with_checksum(0x23, lambda b: frame(2, 21, 1, bytes([FLAGS8[1]]) + T0, seq=0x2323,
                                        src=bytes.fromhex("232323232323"), dst=CENTRE[:5] + bytes([b]))),
    frame(5, 25, 1, bytes([1, 2]), seq=19),
    frame(5, 28, 1, bytes(5), seq=21),  # a response one byte short
    # Times beyond the calendar carry over: month 13, day 0.
    frame(2, 21, 1, bytes([FLAGS8[2]]) + bytes([0, 0, 0, 0, 3, 24]), seq=20, time=bytes([0, 0, 0, 31, 13, 23])),
]


# Serial numbers of the frames above that the centre refuses: a bad
# checksum, or a data unit that does not decode.
REFUSED = {14, 15, 16, 17, 18, 21, 22}


# Bytes of the device stream per TCP segment: frame i is DEVICE_FRAMES[i].
def device_segments(frames):
    ends = []
    pos = 0
    for f in frames:
        pos += len(f)
        ends.append(pos)
    starts = [e - len(f) for e, f in zip(ends, frames)]
    cuts = [
        ends[0],                 # a whole frame
        starts[1] + 20,          # frame 1 in three segments: inside its header,
        starts[1] + 70,          # then inside its objects
        ends[3],                 # the rest of frame 1, frames 2 and 3 in one segment
        starts[4] + 10,          # frame 4's first 10 bytes alone (not even a header)
        starts[5] + 40,          # the rest of 4 and the start of 5
    ]
    cuts += ends[5:]             # then one frame per segment
    stream = b"".join(frames)
    segs, prev = [], 0
    for c in cuts:
        segs.append(stream[prev:c])
        prev = c
    assert prev == len(stream)
    return segs


# ---------------------------------------------------------------- captures


class Capture:
    """A pcap of TCP connections to the centre, with their handshakes."""

    def __init__(self):
        self.packets = []
        self.usec = 0

    def _packet(self, src, sport, dst, dport, seq, ack, flags, payload):
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
        eth = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00"
        self.usec += 1000
        self.packets.append((self.usec, eth + ip + tcp + payload))

    def connection(self, client_port, segments, server_port=CENTRE_PORT):
        """segments: (from_device, bytes) in the order they travel."""
        dev, ctr = ("127.0.0.2", client_port), ("127.0.0.1", server_port)
        dseq, cseq = 1000, 5000
        self._packet(*dev, *ctr, dseq, 0, 0x02, b"")
        self._packet(*ctr, *dev, cseq, dseq + 1, 0x12, b"")
        dseq, cseq = dseq + 1, cseq + 1
        self._packet(*dev, *ctr, dseq, cseq, 0x10, b"")
        for from_device, payload in segments:
            if from_device:
                self._packet(*dev, *ctr, dseq, cseq, 0x18, payload)
                dseq += len(payload)
            else:
                self._packet(*ctr, *dev, cseq, dseq, 0x18, payload)
                cseq += len(payload)

    def write(self, path):
        with open(path, "wb") as out:
            out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for usec, data in self.packets:
                out.write(struct.pack("<IIII", usec // 1000000, usec % 1000000, len(data), len(data)))
                out.write(data)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, check=False, **kw)


# ---------------------------------------------------------------- the decoder's view


def decode(tool, frames):
    """`gbt26875 decode` of each frame, one JSON object each."""
    r = run([tool, "decode", "-"], input=b"".join(f.hex().encode() + b"\n" for f in frames))
    lines = [json.loads(l) for l in r.stdout.decode().splitlines()]
    if len(lines) != len(frames):
        raise RuntimeError("gbt26875 decode gave %d lines for %d frames: %s" %
                           (len(lines), len(frames), r.stderr.decode(errors="replace")))
    return lines


def answers(tool, frames):
    """The centre's answers (confirmations, denials) to the device's frames."""
    r = run([tool, "reply", b"".join(frames).hex()])
    return [bytes.fromhex(l) for l in r.stdout.decode().split()]


# ---------------------------------------------------------------- the dissector's view


def camel(snake):
    head, *rest = snake.split("_")
    return head + "".join(w[:1].upper() + w[1:] for w in rest)


def children(el, name):
    return [c for c in el if c.get("name") == name]


def one(el, name):
    found = children(el, name)
    return found[0].get("show") if found else None


def flags(el, group):
    """Boolean items gbt26875.<group>.<key> under the flags item of an object."""
    out = {}
    for holder in children(el, "gbt26875." + group):
        for bit in holder:
            name = bit.get("name", "")
            if name.startswith("gbt26875." + group + "."):
                out[camel(name[len("gbt26875." + group) + 1:])] = bit.get("show") == "1"
    return out


def expert_messages(proto, name):
    out = []
    for ex in proto.iter("field"):
        if ex.get("name") == "_ws.expert" and any(c.get("name") == name for c in ex):
            out.append(one(ex, "_ws.expert.message"))
    return out


def system_id(st, sa):
    return st << 24 | sa << 16 | 0xFFFF


def entries_of(unit_type, objects, control_time):
    """What the centre makes of the dissected objects, in its decoder's form."""
    entries = []  # no decoder: the frame is denied, and this is not asked

    def system(kind, o, identifier=None, time=None, fields=None):
        st, sa = int(one(o, "gbt26875.system_type")), int(one(o, "gbt26875.system_address"))
        return {"kind": kind, "identifier": system_id(st, sa) if identifier is None else identifier,
                "time": time, "systemType": st, "systemAddress": sa, "fields": fields}

    def component(o, fields):
        e = system("bffComponent", o, time=one(o, "gbt26875.object_time"), fields=fields)
        e["componentType"] = int(one(o, "gbt26875.component_type"))
        e["componentAddress"] = one(o, "gbt26875.component_address")
        return e

    def uitd(identifier, time, fields):
        return {"kind": "uitd", "identifier": identifier, "time": time, "fields": fields}

    def operation(o, group):
        return dict({"operator": int(one(o, "gbt26875.operator")),
                     "operationTime": one(o, "gbt26875.operation_time")}, **flags(o, group))

    first = objects[:1]
    if unit_type == 1:
        entries = [system("bffSystem", o, time=one(o, "gbt26875.object_time"), fields=flags(o, "system_state"))
                   for o in objects]
    elif unit_type == 2:
        entries = [component(o, dict(flags(o, "component_state"), description=one(o, "gbt26875.description")))
                   for o in objects]
    elif unit_type == 3:
        groups = {}
        for o in objects:
            e = component(o, {})
            key = (e["systemType"], e["systemAddress"], e["componentType"], e["componentAddress"], e["time"])
            kind = children(o, "gbt26875.analog.type")[0].get("showname")
            name = kind[len("Analog type: "):kind.rindex(" (")]
            groups.setdefault(key, e)["fields"][name] = int(one(o, "gbt26875.analog.value"))
        entries = list(groups.values())
    elif unit_type == 4:
        entries = [system("bffOperation", o, identifier=4, time=one(o, "gbt26875.operation_time"),
                          fields=operation(o, "bff_operation")) for o in objects]
    elif unit_type == 5:
        entries = [system("bffSystem", o, time=control_time,
                          fields={"softwareVersion": one(o, "gbt26875.software_version")}) for o in first]
    elif unit_type == 6:
        entries = [system("bffSystem", o, time=control_time,
                          fields={"systemConfig": one(o, "gbt26875.system_config")}) for o in objects]
    elif unit_type == 8:
        entries = [system("bffSystem", o, time=control_time,
                          fields={"systemTime": one(o, "gbt26875.system_time")}) for o in first]
    elif unit_type == 21:
        entries = [uitd(21, one(o, "gbt26875.object_time"), flags(o, "uitd_state")) for o in first]
    elif unit_type == 24:
        entries = [{"kind": "uitdOperation", "identifier": 24, "time": one(o, "gbt26875.operation_time"),
                    "fields": operation(o, "uitd_operation")} for o in objects]
    elif unit_type == 25:
        entries = [uitd(25, control_time, {"uitdSoftwareVersion": one(o, "gbt26875.uitd_software_version")})
                   for o in first]
    elif unit_type == 26:
        # With one object the centre's text is that object's text.
        entries = [uitd(26, control_time, {"uitdConfig": one(o, "gbt26875.uitd_config")}) for o in first]
    elif unit_type == 28:
        entries = [uitd(28, control_time, {"uitdSystemTime": one(o, "gbt26875.uitd_system_time")})
                   for o in first]
    return entries


def as_decoded(proto):
    """One dissected frame in the form `gbt26875 decode` prints."""
    num = lambda name: int(one(proto, name), 0)
    version = children(proto, "gbt26875.version")[0]
    control_time = one(proto, "gbt26875.time")
    cmd = num("gbt26875.cmd")
    status = num("gbt26875.checksum.status")
    carried = num("gbt26875.checksum")
    computed = carried if status == 1 else num("gbt26875.checksum.calculated")
    out = {"frame": {
        "seq": num("gbt26875.seq"),
        "majorVersion": int(one(version, "gbt26875.version.major")),
        "subVersion": int(one(version, "gbt26875.version.sub")),
        "time": control_time,
        "source": one(proto, "gbt26875.src"),
        "target": one(proto, "gbt26875.dst"),
        "dataLength": num("gbt26875.length"),
        "command": cmd,
        "checksum": {"carried": carried, "computed": computed, "ok": status == 1},
    }}
    errors = expert_messages(proto, "gbt26875.checksum.bad")
    if children(proto, "gbt26875.heartbeat"):
        out["heartbeat"] = True
    else:
        shown = children(proto, "gbt26875.unit_type")[0].get("showname")
        unit_type = num("gbt26875.unit_type")
        out["dataUnit"] = {"type": unit_type, "name": shown[len("Data unit type: "):shown.rindex(" (")],
                           "count": num("gbt26875.unit_count")}
        denied = expert_messages(proto, "gbt26875.denied")
        errors += denied
        if cmd in (2, 5) and not denied:
            out["entries"] = entries_of(unit_type, children(proto, "gbt26875.object"), control_time)
    if errors:
        out["error"] = "; ".join(errors)
    return out


def normalised(decoded):
    """Analog entries come in no particular order."""
    d = json.loads(json.dumps(decoded))
    if d.get("dataUnit", {}).get("type") == 3 and "entries" in d:
        d["entries"].sort(key=lambda e: (e["componentAddress"], e["time"], sorted(e["fields"])))
    return d


def dissected(pdml):
    """Per packet: TCP ports and the dissected frames, in stream order."""
    packets = []
    for packet in pdml.iter("packet"):
        ports = None
        frames = []
        for proto in packet.findall("proto"):
            if proto.get("name") == "tcp":
                ports = (int(one(proto, "tcp.srcport")), int(one(proto, "tcp.dstport")))
            elif proto.get("name") == "gbt26875":
                frames.append(proto)
        packets.append((ports, frames))
    return packets


# ---------------------------------------------------------------- uitd-sim


def uitd_sim_frames(uitd_sim, tool):
    """A frame of every decoded type as uitd-sim sends it, each confirmed by
    the centre's own answer."""
    cases = [
        ["--type", "1", "--state", "0x0003", "--system-address", "2"],
        ["--type", "2", "--count", "2", "--description", "二层手报", "--component-address", "00010aff"],
        ["--type", "3", "--analog", "3=215", "--analog", "8=-5"],
        ["--type", "4", "--operation-flags", "0x21", "--operator", "9"],
        ["--type", "5", "--version", "2.10"],
        ["--type", "6", "--config", "消防主机配置"],
        ["--type", "8"],
        ["--type", "21", "--state", "0x03"],
        ["--type", "24", "--count", "3", "--operation-flags", "0x20"],
        ["--type", "25", "--version", "3.7"],
        ["--type", "26", "--config", "uitd-sim"],
        ["--type", "28"],
    ]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    port = listener.getsockname()[1]
    frames = []
    try:
        for args in cases:
            got = {}

            def serve():
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(10)
                    held = b""
                    while len(held) < 26 or len(held) < struct.unpack_from("<H", held, 24)[0] + 30:
                        chunk = conn.recv(4096)
                        if not chunk:
                            return
                        held += chunk
                    got["frame"] = held[:struct.unpack_from("<H", held, 24)[0] + 30]
                    for answer in answers(tool, [got["frame"]]):
                        conn.sendall(answer)

            server = threading.Thread(target=serve)
            server.start()
            r = run([uitd_sim, "--port", str(port), "--address", "0A0B0C0D0E0F", "--wait", "5000", *args])
            server.join()
            if check("frame" in got and r.returncode == 0,
                     "uitd-sim %s: %s" % (" ".join(args), r.stdout.decode(errors="replace"))):
                frames.append(got["frame"])
    finally:
        listener.close()
    return frames


# ---------------------------------------------------------------- the tests


def centre_frames():
    """What the centre sends on its own: reads of operation records and of
    component states, and an inspection."""
    return [
        frame(4, 64, 1, bytes.fromhex("010105001e08010717"), seq=100, src=CENTRE, dst=DEVICE),
        frame(1, 91, 1, bytes([30]), seq=101, src=CENTRE, dst=DEVICE),
        frame(4, 62, 2, bytes.fromhex("01020001000a" "0a0000000002"), seq=102, src=CENTRE, dst=DEVICE),
    ]


def centre_streams(tool, uitd_sim):
    """Connections to the centre's port: client port -> (device frames,
    centre frames, segments in the order they travel)."""
    streams = {}
    segs = [(True, s) for s in device_segments(DEVICE_FRAMES)]
    centre = answers(tool, DEVICE_FRAMES) + centre_frames()
    # The centre's side: two frames in one segment, one split in two, the rest whole.
    csegs = [(False, centre[0] + centre[1]), (False, centre[2][:5]), (False, centre[2][5:])]
    csegs += [(False, f) for f in centre[3:]]
    streams[40001] = (DEVICE_FRAMES, centre, segs[:3] + csegs[:3] + segs[3:] + csegs[3:])
    # Every name: analog values of each kind (one component each, so that
    # none replaces another), and confirmations of each data unit type.
    kinds = [frame(2, 3, 64, b"".join(analog("%08x" % kind, kind, kind) for kind in range(first, first + 64)),
                   seq=first) for first in range(0, 256, 64)]
    types = [frame(3, code, 0, seq=code, src=CENTRE, dst=DEVICE) for code in range(256)]
    streams[40003] = (kinds, types, [(True, f) for f in kinds] + [(False, f) for f in types])
    if uitd_sim:
        sim = uitd_sim_frames(uitd_sim, tool)
        sim_replies = answers(tool, sim)
        streams[40002] = (sim, sim_replies, [(True, f) for f in sim] + [(False, f) for f in sim_replies])
    return streams


OTHER_PORT = 7777
FIRST = frame(2, 21, 1, bytes([0x01]) + T0, seq=1)
SECOND = frame(2, 25, 1, bytes([1, 0]), seq=2)
THIRD = frame(2, 1, 1, system_state(1, 1, 1), seq=3)


def add_other_port_streams(cap):
    """Device traffic on a port that is not the default one, and traffic of
    other protocols, for the heuristic, the port preference and Decode As."""
    # A whole frame first, then one split across segments.
    cap.connection(41000, [(True, FIRST), (True, SECOND[:30]), (True, SECOND[30:] + THIRD)],
                   server_port=OTHER_PORT)
    # Only the start of a frame first: its control unit has to look right.
    cap.connection(41001, [(True, SECOND[:28]), (True, SECOND[28:])], server_port=OTHER_PORT)
    # Not this protocol: a start marker with nothing behind it, text, and a
    # frame-shaped run of bytes whose checksum is wrong.
    cap.connection(41002, [(True, b"@@" + bytes(40)), (True, b"GET / HTTP/1.0\r\n\r\n")], server_port=7778)
    cap.connection(41003, [(True, b"@@" + bytes(22) + b"\x02\x00\x02\x15\x01\x01" + bytes(4) + b"##")],
                   server_port=7778)


def check_against_decoder(tool, streams, packets):
    global compared
    for port, (device_frames, centre_side, segments) in streams.items():
        for from_device, frames in ((True, device_frames), (False, centre_side)):
            direction = (port, CENTRE_PORT) if from_device else (CENTRE_PORT, port)
            name = "%s side of client port %d" % ("device" if from_device else "centre", port)
            got = [p for ports, ps in packets if ports == direction for p in ps]
            if not check(len(got) == len(frames), "%s: %d frames dissected, %d sent" % (name, len(got), len(frames))):
                continue
            # A frame shows in the segment that completes it.
            sent = [s for d, s in segments if d == from_device]
            ends, pos = [], 0
            for f in frames:
                pos += len(f)
                ends.append(pos)
            want, pos = [], 0
            for s in sent:
                pos += len(s)
                want.append(sum(1 for e in ends if pos - len(s) < e <= pos))
            per_packet = [len(ps) for ports, ps in packets if ports == direction]
            per_packet = per_packet[len(per_packet) - len(sent):]
            check(per_packet == want, "%s: frames per segment %s, want %s" % (name, per_packet, want))
            for i, (proto, expected) in enumerate(zip(got, decode(tool, frames))):
                compared += 1
                try:
                    mine = normalised(as_decoded(proto))
                except (TypeError, ValueError, IndexError) as e:
                    check(False, "%s, frame %d (%s): items missing: %r" % (name, i, frames[i].hex(), e))
                    continue
                theirs = normalised(expected)
                check(mine == theirs, "%s, frame %d (%s):\n  tshark  %s\n  decoder %s" % (
                    name, i, frames[i].hex(), json.dumps(mine, ensure_ascii=False),
                    json.dumps(theirs, ensure_ascii=False)))

    # What the comparison cannot see: the checksum convention, and the
    # centre's command parameters.
    by_seq = {int(one(p, "gbt26875.seq")): p for ports, ps in packets for p in ps if 40001 in ports}
    bad = by_seq[14]
    check(one(bad, "gbt26875.checksum.status") == "0" and one(bad, "gbt26875.checksum.calculated") is not None,
          "bad checksum: status Bad with the calculated value")
    check(one(by_seq[1], "gbt26875.checksum.status") == "1" and
          one(by_seq[1], "gbt26875.checksum.calculated") is None, "good checksum: status Good")
    read = children(by_seq[100], "gbt26875.object")
    check(len(read) == 1 and one(read[0], "gbt26875.request.entries") == "5" and
          one(read[0], "gbt26875.request.start_time") == "2023-07-01 08:30:00" and
          one(read[0], "gbt26875.system_type") == "1", "read request parameters")
    inspect = children(by_seq[101], "gbt26875.object")
    check(len(inspect) == 1 and one(inspect[0], "gbt26875.request.timeout") == "30", "inspection timeout")
    components = [(one(o, "gbt26875.system_type"), one(o, "gbt26875.system_address"),
                   one(o, "gbt26875.component_address")) for o in children(by_seq[102], "gbt26875.object")]
    check(components == [("1", "2", "0001000a"), ("10", "0", "00000002")],
          "component state read: %s" % components)


def frames_by_client(rows):
    """(source port, destination port, serial numbers) rows -> client port ->
    serial numbers of the frames its device sent; "centre port" when any
    frame on the default port was dissected."""
    got = {}
    for sport, dport, seqs in rows:
        if seqs and CENTRE_PORT in (sport, dport):
            got["centre port"] = True
        elif seqs:
            got.setdefault(sport, []).extend(seqs)
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("gbt26875")
    ap.add_argument("--uitd-sim")
    ap.add_argument("--script", default=DEFAULT_SCRIPT)
    args = ap.parse_args()
    if shutil.which("tshark") is None:
        print("SKIP: tshark is not installed (Debian package tshark)")
        return SKIP
    # Frame times are local wall-clock times; both sides read them in this zone.
    os.environ["TZ"] = "Asia/Shanghai"
    script = os.path.abspath(args.script)
    tool = os.path.abspath(args.gbt26875)

    streams = centre_streams(tool, args.uitd_sim)
    cap = Capture()
    for port, (_, _, segments) in streams.items():
        cap.connection(port, segments)
    add_other_port_streams(cap)

    no_heuristic = ["--disable-heuristic", "gbt26875_tcp"]
    fields = ["-T", "fields", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "gbt26875.seq"]
    runs = {
        "defaults": ["-T", "pdml"],
        "the port preference": fields + no_heuristic + ["-o", "gbt26875.tcp_port:%d" % OTHER_PORT],
        # No default port: Decode As alone brings the dissector in.
        "Decode As": fields + no_heuristic + ["-o", "gbt26875.tcp_port:0",
                                              "-d", "tcp.port==%d,gbt26875" % OTHER_PORT],
    }
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "centre.pcap")
        cap.write(path)
        # tshark takes a second or two to start: the runs go side by side.
        procs = {name: subprocess.Popen(["tshark", "-n", "-r", path, "-X", "lua_script:" + script, *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for name, options in runs.items()}
        out = {}
        for name, proc in procs.items():
            try:
                stdout, stderr = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                for p in procs.values():
                    p.kill()
                    p.wait()
                print("FAIL: tshark (%s) did not finish within 120 s" % name)
                return 1
            if proc.returncode != 0 or b"Lua: Error" in stderr:
                print("FAIL: tshark (%s): %s" % (name, stderr.decode(errors="replace")))
                return 1
            out[name] = stdout

    decoded = decode(tool, DEVICE_FRAMES)
    refused = {d["frame"]["seq"] for d in decoded if "error" in d}
    check(refused == REFUSED, "fixture: the centre refuses frames %s, meant %s" % (sorted(refused), sorted(REFUSED)))
    pdml = ET.fromstring(out["defaults"])
    packets = dissected(pdml)
    broken = sorted({f.get("name") for f in pdml.iter("field")
                     if f.get("name") in ("_ws.lua.error", "_ws.malformed")})
    check(not broken, "dissection errors: %s" % broken)
    check_against_decoder(tool, streams, packets)

    other = {41000: [1, 2, 3], 41001: [2]}
    heuristic = frames_by_client((ports[0], ports[1], [int(one(p, "gbt26875.seq")) for p in ps])
                                 for ports, ps in packets if ports and CENTRE_PORT not in ports)
    check(heuristic == other, "the heuristic: frames by client port %s, want %s" % (heuristic, other))
    for name, want in (("the port preference", other), ("Decode As", other)):
        rows = []
        for line in out[name].decode().splitlines():
            sport, dport, seqs = (line.split("\t") + ["", "", ""])[:3]
            rows.append((int(sport), int(dport), [int(s) for s in seqs.split(",") if s]))
        got = frames_by_client(rows)
        check(got == want, "%s: frames by client port %s, want %s" % (name, got, want))

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("dissector: %d frames agree with gbt26875 decode; all checks passed" % compared)
    return 0


if __name__ == "__main__":
    sys.exit(main())
