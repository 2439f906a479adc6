-- Wireshark dissector for GB/T 26875.3-2011 frames (urban fire protection
-- remote monitoring, alarm transmission network), as exchanged between user
-- information transmission devices and the monitoring centre over TCP.
--
-- Install: copy to ~/.local/lib/wireshark/plugins/ (or pass
-- -X lua_script:gbt26875.lua to tshark). Frames on TCP port 9000 (the
-- preference "gbt26875.tcp_port") are dissected; other ports are found by the
-- heuristic or chosen with Decode As.
--
-- What is shown mirrors the monitoring centre's own decoder: addresses as 12
-- hex digits in frame byte order, times as local wall-clock text in the
-- current century, and for send-data and response frames the verdict the
-- centre gives (an expert item carries the reason of a denial).

local gbt = Proto("gbt26875", "GB/T 26875.3 Alarm Transmission")

local HEADER_LEN = 26   -- start marker and control unit up to the length field
local ENVELOPE_LEN = 30 -- a frame is its application data length + 30 bytes
-- The centre's stream scanner gives up on a start marker whose frame would
-- be longer than this; such a length is noise, not a frame.
local MAX_FRAME_LEN = 2048

local commands = {
  [1] = "control", [2] = "send data", [3] = "confirm",
  [4] = "request", [5] = "response", [6] = "deny",
}

-- A name for every byte value: the known one, else the format of the
-- first range { low, high, format } that holds the code, else `other`.
local function byte_names(known, ranges, other)
  local names = {}
  for code = 0, 255 do
    local format = other
    for _, r in ipairs(ranges) do
      if code >= r[1] and code <= r[2] then
        format = r[3]
        break
      end
    end
    names[code] = known[code] or string.format(format, code)
  end
  return names
end

-- Data unit type names as the centre prints them.
local unit_names = byte_names({
  [0] = "预留",
  [1] = "上传建筑消防设施系统状态",
  [2] = "上传建筑消防设施部件运行状态",
  [3] = "上传建筑消防设施部件模拟量值",
  [4] = "上传建筑消防设施操作信息",
  [5] = "上传建筑消防设施软件版本",
  [6] = "上传建筑消防设施系统配置情况",
  [7] = "上传建筑消防设施部件配置情况",
  [8] = "上传建筑消防设施系统时间",
  [21] = "上传用户信息传输装置运行状态",
  [24] = "上传用户信息传输装置操作信息",
  [25] = "上传用户信息传输装置软件版本",
  [26] = "上传用户信息传输装置配置情况",
  [28] = "上传用户信息传输装置系统时间",
  [61] = "读建筑消防设施系统状态",
  [62] = "读建筑消防设施部件运行状态",
  [63] = "读建筑消防设施部件模拟量值",
  [64] = "读建筑消防设施操作信息",
  [65] = "读建筑消防设施软件版本",
  [66] = "读建筑消防设施系统配置情况",
  [67] = "读建筑消防设施部件配置情况",
  [68] = "读建筑消防设施系统时间",
  [81] = "读用户信息传输装置运行状态",
  [84] = "读用户信息传输装置操作信息",
  [85] = "读用户信息传输装置软件版本",
  [86] = "读用户信息传输装置配置情况",
  [88] = "读用户信息传输装置系统时间",
  [89] = "初始化用户信息传输装置",
  [90] = "同步用户信息传输装置时钟",
  [91] = "查岗",
}, { { 92, 127, "预留(%d)" } }, "用户自定义(%d)")

-- Analog value kinds: the keys the centre files the values under.
local analog_names = byte_names({
  [0] = "unused", "eventCounter", "height", "temperature", "pressureMPa", "pressureKPa",
  "gasConcentration", "time", "voltage", "amps", "flow", "airVolume", "airVelocity",
}, { { 25, 127, "reverse(%d)" } }, "userCustomDefined(%d)")

-- Flag names per bit, least significant first: the centre's field keys.
local system_state_keys = {
  "state", "fire", "fault", "shield", "supervisory", "running", "feedback", "delay",
  "mainPowerFault", "backupPowerFault", "busFault", "manual", "configChanged", "reset",
  "reverse14", "reverse15",
}
local component_state_keys = {
  "state", "fire", "fault", "shield", "supervisory", "running", "feedback", "delay",
  "powerFault", "reverse9", "reverse10", "reverse11", "reverse12", "reverse13", "reverse14",
  "reverse15",
}
local bff_operation_keys = {
  "reset", "silencer", "manualAlarm", "eliminateAlarm", "selfCheck", "confirm", "testOp", "reverse",
}
local uitd_state_keys = {
  "state", "fire", "fault", "mainPowerFault", "backupPowerFault", "communication",
  "connectionLine", "reverse",
}
local uitd_operation_keys = {
  "reset", "silencer", "manualAlarm", "eliminateAlarm", "selfCheck", "inspectWorkResp", "testOp",
  "reverse",
}

-- Filter names are the keys in Wireshark's style: mainPowerFault becomes
-- main_power_fault.
local function snake(key)
  return (key:gsub("%u", function(c) return "_" .. c:lower() end))
end

local function label(key)
  local words = snake(key):gsub("_", " ")
  return words:sub(1, 1):upper() .. words:sub(2)
end

local fields = {}
local function field(pf)
  fields[#fields + 1] = pf
  return pf
end

-- The fields: filter name after "gbt26875.", type, display base ("-" for
-- none) and label. Value names come from `value_names`.
local field_table = [[
seq                     uint16  DEC  Serial number
version                 string  -    Protocol version
version.major           uint8   DEC  Major version
version.sub             uint8   DEC  Sub version
time                    string  -    Time
src                     string  -    Source address
dst                     string  -    Destination address
length                  uint16  DEC  Application data length
cmd                     uint8   DEC  Command
heartbeat               none    -    Link heartbeat
unit_type               uint8   DEC  Data unit type
unit_count              uint8   DEC  Information objects
checksum                uint8   HEX  Checksum
checksum.status         uint8   DEC  Checksum status
checksum.calculated     uint8   HEX  Calculated checksum
object                  none    -    Information object
data                    bytes   -    Object data
stray                   bytes   -    Bytes outside a frame
system_type             uint8   DEC  System type
system_address          uint8   DEC  System address
component_type          uint8   DEC  Component type
component_address       string  -    Component address
object_time             string  -    Object time
system_state            uint16  HEX  System state
component_state         uint16  HEX  Component state
description             string  -    Description
analog.type             uint8   DEC  Analog type
analog.value            int16   DEC  Analog value
bff_operation           uint8   HEX  Operation
uitd_operation          uint8   HEX  Operation
operator                uint8   DEC  Operator
operation_time          string  -    Operation time
software_version        string  -    Software version
config_length           uint8   DEC  Configuration length
system_config           string  -    System configuration
system_time             string  -    System time
uitd_state              uint8   HEX  Transmission device state
uitd_software_version   string  -    Transmission device software version
uitd_config             string  -    Transmission device configuration
uitd_system_time        string  -    Transmission device system time
request.entries         uint8   DEC  Records asked for
request.start_time      string  -    Records from
request.timeout         uint8   DEC  Inspection timeout
request.reserved        uint8   DEC  Reserved
]]

local value_names = {
  cmd = commands,
  unit_type = unit_names,
  ["analog.type"] = analog_names,
  -- Wireshark's checksum status convention.
  ["checksum.status"] = { [0] = "Bad", [1] = "Good", [2] = "Unverified" },
}

local f = {}
for key, kind, display, name in field_table:gmatch("(%S+) +(%S+) +(%S+) +([^\n]+)") do
  if display == "-" then
    f[key] = field(ProtoField[kind]("gbt26875." .. key, name))
  else
    f[key] = field(ProtoField[kind]("gbt26875." .. key, name, base[display], value_names[key]))
  end
end

local function bit_fields(group, keys, bits)
  local list = {}
  for i, key in ipairs(keys) do
    list[i] = field(ProtoField.bool("gbt26875." .. group .. "." .. snake(key), label(key), bits, nil,
      bit32.lshift(1, i - 1)))
  end
  return list
end

local system_state_bits = bit_fields("system_state", system_state_keys, 16)
local component_state_bits = bit_fields("component_state", component_state_keys, 16)
local bff_operation_bits = bit_fields("bff_operation", bff_operation_keys, 8)
local uitd_state_bits = bit_fields("uitd_state", uitd_state_keys, 8)
local uitd_operation_bits = bit_fields("uitd_operation", uitd_operation_keys, 8)

gbt.fields = fields

local e_checksum = ProtoExpert.new("gbt26875.checksum.bad", "Bad checksum: the centre drops the frame",
  expert.group.CHECKSUM, expert.severity.ERROR)
local e_denied = ProtoExpert.new("gbt26875.denied", "The centre denies the frame",
  expert.group.PROTOCOL, expert.severity.WARN)
local e_end_marker = ProtoExpert.new("gbt26875.end_marker", "No end marker \"##\" where the length ends",
  expert.group.MALFORMED, expert.severity.ERROR)
local e_bad_length = ProtoExpert.new("gbt26875.bad_length", "Length beyond any frame the centre accepts",
  expert.group.MALFORMED, expert.severity.ERROR)
local e_truncated = ProtoExpert.new("gbt26875.truncated", "Frame cut short",
  expert.group.MALFORMED, expert.severity.ERROR)
gbt.experts = { e_checksum, e_denied, e_end_marker, e_bad_length, e_truncated }

gbt.prefs.tcp_port = Pref.uint("TCP port", 9000,
  "Device-side port of the monitoring centre (its server.port); 0: none")

---------------------------------------------------------------- helpers

local function hex(range)
  return range:bytes():tohex(true)
end

-- Six time bytes (second .. year within the century) as local wall-clock
-- text. Out-of-range bytes carry over the way the centre's calendar does
-- (month 13 is January of the next year), which os.time also does.
local function time_text(range)
  local century = math.floor(tonumber(os.date("%Y")) / 100) * 100
  local t = os.time({
    year = century + range(5, 1):uint(),
    month = range(4, 1):uint(),
    day = range(3, 1):uint(),
    hour = range(2, 1):uint(),
    min = range(1, 1):uint(),
    sec = range(0, 1):uint(),
  })
  if t == nil then return "(not a time)" end
  return os.date("%Y-%m-%d %H:%M:%S", t)
end

local function add_time(tree, pf, range)
  return tree:add(pf, range, time_text(range))
end

local function checksum_of(tvb, total)
  local bytes = tvb(2, total - 5):bytes()
  local sum = 0
  for i = 0, bytes:len() - 1 do
    sum = sum + bytes:get_index(i)
  end
  return sum % 256
end

-- Bits of a flags byte or a little-endian word, each as a boolean item;
-- returns the names of the bits that are set.
local function add_bits(tree, bits, keys, range)
  local word = range:le_uint()
  local set = {}
  for i, pf in ipairs(bits) do
    tree:add_le(pf, range)
    if bit32.band(word, bit32.lshift(1, i - 1)) ~= 0 then set[#set + 1] = keys[i] end
  end
  return set
end

local function add_system(tree, range)
  tree:add(f.system_type, range(0, 1))
  tree:add(f.system_address, range(1, 1))
  return string.format("system %d/%d", range(0, 1):uint(), range(1, 1):uint())
end

local function add_component(tree, range)
  local text = add_system(tree, range)
  tree:add(f.component_type, range(2, 1))
  tree:add(f.component_address, range(3, 4), hex(range(3, 4)))
  return string.format("%s, component %d %s", text, range(2, 1):uint(), hex(range(3, 4)))
end

local function flags_text(set)
  if #set == 0 then return "no flag" end
  return table.concat(set, " ")
end

-- Text items are decoded by Wireshark itself (TvbRange:string cuts the
-- result of a multi-byte decoding to the length of its bytes). An empty
-- text still gets its item, over `whole`.
local function add_text(tree, pf, range, encoding, whole)
  if range then return tree:add_packet_field(pf, range, encoding) end
  return tree:add(pf, whole, "")
end

-- The bytes of a range up to its first zero byte; nil when that is none.
local function up_to_zero(range)
  local bytes = range:bytes()
  for i = 0, bytes:len() - 1 do
    if bytes:get_index(i) == 0 then return i > 0 and range(0, i) or nil end
  end
  return range
end

---------------------------------------------------------------- objects

-- Fixed-size objects by data unit type: the size and a function that adds
-- the object's items and returns its summary.
local fixed = {}

fixed[1] = { size = 10, add = function(tree, r)
  local text = add_system(tree, r)
  local st = tree:add_le(f.system_state, r(2, 2))
  local set = add_bits(st, system_state_bits, system_state_keys, r(2, 2))
  add_time(tree, f.object_time, r(4, 6))
  return text .. ": " .. flags_text(set)
end }

fixed[2] = { size = 46, add = function(tree, r)
  local text = add_component(tree, r)
  local st = tree:add_le(f.component_state, r(7, 2))
  local set = add_bits(st, component_state_bits, component_state_keys, r(7, 2))
  add_text(tree, f.description, up_to_zero(r(9, 31)), ENC_GB18030, r(9, 31))
  add_time(tree, f.object_time, r(40, 6))
  return text .. ": " .. flags_text(set)
end }

fixed[3] = { size = 16, add = function(tree, r)
  local text = add_component(tree, r)
  tree:add(f["analog.type"], r(7, 1))
  tree:add_le(f["analog.value"], r(8, 2))
  add_time(tree, f.object_time, r(10, 6))
  return string.format("%s: %s=%d", text, analog_names[r(7, 1):uint()], r(8, 2):le_int())
end }

fixed[4] = { size = 10, add = function(tree, r)
  local text = add_system(tree, r)
  local op = tree:add(f.bff_operation, r(2, 1))
  local set = add_bits(op, bff_operation_bits, bff_operation_keys, r(2, 1))
  tree:add(f.operator, r(3, 1))
  add_time(tree, f.operation_time, r(4, 6))
  return string.format("%s: operator %d %s", text, r(3, 1):uint(), flags_text(set))
end }

fixed[5] = { size = 4, add = function(tree, r)
  local text = add_system(tree, r)
  local version = string.format("%d.%d", r(2, 1):uint(), r(3, 1):uint())
  tree:add(f.software_version, r(2, 2), version)
  return text .. ": version " .. version
end }

fixed[8] = { size = 8, add = function(tree, r)
  local text = add_system(tree, r)
  local clock = time_text(r(2, 6))
  tree:add(f.system_time, r(2, 6), clock)
  return text .. ": clock " .. clock
end }

fixed[21] = { size = 7, add = function(tree, r)
  local st = tree:add(f.uitd_state, r(0, 1))
  local set = add_bits(st, uitd_state_bits, uitd_state_keys, r(0, 1))
  add_time(tree, f.object_time, r(1, 6))
  return flags_text(set)
end }

fixed[24] = { size = 8, add = function(tree, r)
  local op = tree:add(f.uitd_operation, r(0, 1))
  local set = add_bits(op, uitd_operation_bits, uitd_operation_keys, r(0, 1))
  tree:add(f.operator, r(1, 1))
  add_time(tree, f.operation_time, r(2, 6))
  return string.format("operator %d %s", r(1, 1):uint(), flags_text(set))
end }

fixed[25] = { size = 2, add = function(tree, r)
  local version = string.format("%d.%d", r(0, 1):uint(), r(1, 1):uint())
  tree:add(f.uitd_software_version, r(0, 2), version)
  return "version " .. version
end }

fixed[28] = { size = 6, add = function(tree, r)
  local clock = time_text(r(0, 6))
  tree:add(f.uitd_system_time, r(0, 6), clock)
  return "clock " .. clock
end }

-- Parameters of the centre's read and control commands. A component is
-- asked for by system and address only, without its type.
local function components_request(tree, r)
  local text = add_system(tree, r)
  tree:add(f.component_address, r(2, 4), hex(r(2, 4)))
  return string.format("%s, component %s", text, hex(r(2, 4)))
end
local function reserved_request(tree, r)
  tree:add(f["request.reserved"], r(0, 1))
  return "no parameter"
end
local function records_request(tree, r)
  tree:add(f["request.entries"], r(0, 1))
  add_time(tree, f["request.start_time"], r(1, 6))
  return string.format("%d records from %s", r(0, 1):uint(), time_text(r(1, 6)))
end
fixed[61] = { size = 2, add = add_system }
fixed[62] = { size = 6, add = components_request }
fixed[63] = { size = 6, add = components_request }
fixed[64] = { size = 9, add = function(tree, r)
  return add_system(tree, r) .. ": " .. records_request(tree, r(2, 7))
end }
fixed[65] = { size = 2, add = add_system }
fixed[66] = { size = 2, add = add_system }
fixed[67] = { size = 6, add = components_request }
fixed[68] = { size = 2, add = add_system }
fixed[84] = { size = 7, add = records_request }
for _, code in ipairs({ 81, 85, 86, 88, 89, 90 }) do
  fixed[code] = { size = 1, add = reserved_request }
end
fixed[91] = { size = 1, add = function(tree, r)
  tree:add(f["request.timeout"], r(0, 1))
  return string.format("timeout %d", r(0, 1):uint())
end }

local function add_object(tree, range)
  return tree:add(f.object, range)
end

-- Adds the objects of a unit; returns how many bytes of `data` they used.
local function add_objects(tree, unit_type, count, data)
  local m = data and data:len() or 0
  local off = 0
  local index = 0
  local spec = fixed[unit_type]
  if spec then
    while index < count and off + spec.size <= m do
      index = index + 1
      local r = data(off, spec.size)
      local item = add_object(tree, r)
      item:set_text(string.format("Object %d: %s", index, spec.add(item, r)))
      off = off + spec.size
    end
  elseif unit_type == 6 then
    while index < count and off + 3 <= m do
      local len = data(off + 2, 1):uint()
      if off + 3 + len > m then break end
      index = index + 1
      local r = data(off, 3 + len)
      local item = add_object(tree, r)
      local text = add_system(item, r)
      item:add(f.config_length, r(2, 1))
      add_text(item, f.system_config, len > 0 and r(3, len) or nil, ENC_GB18030, r(2, 1))
      item:set_text(string.format("Object %d: %s: %d bytes of configuration", index, text, len))
      off = off + 3 + len
    end
  elseif unit_type == 26 then
    while index < count and off < m do
      local len = data(off, 1):uint()
      if off + 1 + len > m then break end
      index = index + 1
      local r = data(off, 1 + len)
      local item = add_object(tree, r)
      item:add(f.config_length, r(0, 1))
      -- The centre takes these bytes as they are, without transcoding.
      add_text(item, f.uitd_config, len > 0 and r(1, len) or nil, ENC_UTF_8, r(0, 1))
      item:set_text(string.format("Object %d: %d bytes of configuration", index, len))
      off = off + 1 + len
    end
  end
  return off
end

-- Why the centre would deny a send-data or response frame with this unit
-- (its own message), or nil when it confirms it.
local decoder_sizes = { [1] = 10, [2] = 46, [3] = 16, [4] = 10, [5] = 4, [8] = 8,
  [21] = 7, [24] = 8, [25] = 2, [28] = 6 }

local function length_error(count, size, m)
  return string.format("应用数据单元校验: 应用数据长度不匹配, "
    .. "信息对象数目为 %d, 期望的数据长度为 %d, 实际数据长度为 %d", count, size * count, m)
end

local function denial(unit_type, count, data)
  local m = data and data:len() or 0
  local size = decoder_sizes[unit_type]
  if unit_type == 26 then size = m == 0 and 1 or data(0, 1):uint() + 1 end
  if size then
    if m ~= size * count then return length_error(count, size, m) end
  elseif unit_type == 6 then
    local off = 0
    for i = 1, count do
      if off + 3 > m then
        return string.format("解析系统配置: 第 %d 个信息对象. 数据单元长度不匹配, "
          .. "读取数据头 data[%d-%d], 实际 data 的长度为 %d", i, off, off + 3, m)
      end
      local finish = off + 3 + data(off + 2, 1):uint()
      if finish > m then
        return string.format("解析系统配置: 系统类型=%d,系统地址=%d. 数据单元长度不匹配, "
          .. "读取数据内容为 data[%d-%d], 实际 data 的长度为 %d",
          data(off, 1):uint(), data(off + 1, 1):uint(), off, finish, m)
      end
      off = finish
    end
  else
    return "不支持的数据单元类型 " .. unit_names[unit_type]
  end
  if count == 0 then
    return string.format("无效的应用数据单元,信息对象数目为 %d 项, 实际解析结果为 %d 项", count, 0)
  end
  return nil
end

---------------------------------------------------------------- frames

local function add_info(pinfo, text)
  -- Several frames in one segment share the Info column.
  if tostring(pinfo.cols.protocol) == "GBT26875" then
    pinfo.cols.info:append(" | " .. text)
  else
    pinfo.cols.protocol = "GBT26875"
    pinfo.cols.info:set(text)
  end
end

-- One whole frame (`tvb` holds exactly its bytes).
local function dissect_frame(tvb, pinfo, tree)
  local total = tvb:len()
  local length = tvb(24, 2):le_uint()
  local cmd = tvb(26, 1):uint()
  local root = tree:add(gbt, tvb())

  root:add_le(f.seq, tvb(2, 2))
  local version = root:add(f.version, tvb(4, 2), string.format("%d.%d", tvb(4, 1):uint(), tvb(5, 1):uint()))
  version:add(f["version.major"], tvb(4, 1))
  version:add(f["version.sub"], tvb(5, 1))
  add_time(root, f.time, tvb(6, 6))
  root:add(f.src, tvb(12, 6), hex(tvb(12, 6)))
  root:add(f.dst, tvb(18, 6), hex(tvb(18, 6)))
  root:add_le(f.length, tvb(24, 2))
  root:add(f.cmd, tvb(26, 1))

  local summary = string.format("%s seq=%d %s -> %s", commands[cmd] or string.format("command %d", cmd),
    tvb(2, 2):le_uint(), hex(tvb(12, 6)), hex(tvb(18, 6)))
  local verdict
  if length < 2 then
    -- No room for a type and a count: the link heartbeat some devices send.
    if cmd == 2 then
      root:add(f.heartbeat, tvb(24, 2)):set_generated()
      summary = summary .. " heartbeat"
    end
    if length == 1 then root:add(f.data, tvb(27, 1)) end
  else
    local unit_type = tvb(27, 1):uint()
    local count = tvb(28, 1):uint()
    local data = length > 2 and tvb(29, length - 2) or nil
    root:add(f.unit_type, tvb(27, 1))
    root:add(f.unit_count, tvb(28, 1))
    local used = add_objects(root, unit_type, count, data)
    if data and used < data:len() then root:add(f.data, data(used)) end
    if cmd == 2 or cmd == 5 then verdict = denial(unit_type, count, data) end
    summary = string.format("%s %s ×%d", summary, unit_names[unit_type], count)
  end

  local carried = tvb(total - 3, 1):uint()
  local computed = checksum_of(tvb, total)
  local sum = root:add(f.checksum, tvb(total - 3, 1))
  if carried == computed then
    sum:append_text(" [correct]")
    root:add(f["checksum.status"], tvb(total - 3, 1), 1):set_generated()
  else
    sum:append_text(string.format(" [incorrect, should be 0x%02x]", computed))
    root:add(f["checksum.calculated"], tvb(total - 3, 1), computed):set_generated()
    root:add(f["checksum.status"], tvb(total - 3, 1), 0):set_generated()
    root:add_proto_expert_info(e_checksum,
      string.format("校验码不匹配, 期望校验码 %d, 实际为 %d", carried, computed))
    summary = summary .. " [bad checksum]"
  end
  if tvb(total - 2, 2):uint() ~= 0x2323 then root:add_proto_expert_info(e_end_marker) end
  if verdict then
    root:add_proto_expert_info(e_denied, verdict)
    summary = summary .. " [denied]"
  end
  add_info(pinfo, summary)
end

local function find_start(tvb, from)
  for i = from, tvb:len() - 2 do
    if tvb(i, 1):uint() == 0x40 and tvb(i + 1, 1):uint() == 0x40 then return i end
  end
  return nil
end

-- The stream: frames are cut by their length field; bytes before a start
-- marker are shown as stray. A frame that continues in later segments is
-- left to TCP reassembly.
local function dissect_stream(tvb, pinfo, tree)
  local n = tvb:len()
  local off = 0
  while off < n do
    local start = find_start(tvb, off)
    if start == nil then
      tree:add(f.stray, tvb(off))
      return n
    end
    if start > off then tree:add(f.stray, tvb(off, start - off)) end
    off = start
    local rest = n - off
    if rest < HEADER_LEN then
      if pinfo.can_desegment > 0 then
        pinfo.desegment_offset = off
        pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
        return n
      end
      tree:add(gbt, tvb(off)):add_proto_expert_info(e_truncated)
      return n
    end
    local total = tvb(off + 24, 2):le_uint() + ENVELOPE_LEN
    if total > MAX_FRAME_LEN then
      tree:add(f.stray, tvb(off, 2)):add_proto_expert_info(e_bad_length)
      off = off + 2
    elseif rest < total then
      if pinfo.can_desegment > 0 then
        pinfo.desegment_offset = off
        pinfo.desegment_len = total - rest
        return n
      end
      tree:add(gbt, tvb(off)):add_proto_expert_info(e_truncated)
      return n
    else
      dissect_frame(tvb(off, total):tvb(), pinfo, tree)
      off = off + total
    end
  end
  return n
end

gbt.dissector = dissect_stream

---------------------------------------------------------------- registration

-- A control unit that could come from a device: version 0 or 1, a known
-- command and a time whose fields are in range.
local function plausible_header(tvb)
  local major, cmd = tvb(4, 1):uint(), tvb(26, 1):uint()
  local sec, min, hour = tvb(6, 1):uint(), tvb(7, 1):uint(), tvb(8, 1):uint()
  local day, month = tvb(9, 1):uint(), tvb(10, 1):uint()
  return major <= 1 and cmd >= 1 and cmd <= 6 and sec < 60 and min < 60 and hour < 24
    and day >= 1 and day <= 31 and month >= 1 and month <= 12
end

-- Claims a TCP payload that starts with a frame: start marker, a length the
-- centre accepts, and, when the whole frame is here, its end marker and
-- checksum; a frame that goes on in later segments needs a plausible
-- control unit instead. The rest of the connection then comes here directly.
local function heuristic(tvb, pinfo, tree)
  local n = tvb:len()
  if n < HEADER_LEN or tvb(0, 2):uint() ~= 0x4040 then return false end
  local total = tvb(24, 2):le_uint() + ENVELOPE_LEN
  if total > MAX_FRAME_LEN then return false end
  if n >= total then
    if tvb(total - 2, 2):uint() ~= 0x2323 then return false end
    if checksum_of(tvb(0, total):tvb(), total) ~= tvb(total - 3, 1):uint() then return false end
  elseif not plausible_header(tvb) then
    return false
  end
  pinfo.conversation = gbt
  -- Called as a function, not through gbt.dissector (a handle): a call
  -- through a handle would take away the right to ask TCP for more bytes.
  dissect_stream(tvb, pinfo, tree)
  return true
end

gbt:register_heuristic("tcp", heuristic)

local tcp_ports = DissectorTable.get("tcp.port")
tcp_ports:add_for_decode_as(gbt)
local registered_port = 0

local function register_port()
  if registered_port ~= 0 then tcp_ports:remove(registered_port, gbt) end
  registered_port = gbt.prefs.tcp_port
  if registered_port ~= 0 then tcp_ports:add(registered_port, gbt) end
end

function gbt.prefs_changed()
  if gbt.prefs.tcp_port ~= registered_port then register_port() end
end

register_port()
