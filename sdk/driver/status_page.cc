#include "sdk/driver/status_page.h"

namespace driver {

// Self-contained: commissioning happens where the site's network reaches
// this process and nothing else, so the page loads no asset of its own.
// Every text from the document is set as text, never as markup: device
// frames carry descriptions of the site's choosing. With thousands of
// devices it never asks for the whole fleet: the summary, then one page of
// the list (devices in alarm first), narrowed by an address prefix.
const char kStatusPage[] = R"HTML(<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>状态 / status</title>
<style>
body{font-family:system-ui,sans-serif;margin:1.2em;color:#222;background:#fafafa}
h1{font-size:1.3em;margin:0 0 .6em}
h2{font-size:1.1em;margin:1.2em 0 .4em}
table{border-collapse:collapse;background:#fff}
th,td{border:1px solid #ccc;padding:.25em .5em;text-align:left;vertical-align:top;font-size:.92em}
th{background:#eee}
.ok{color:#070}
.bad{color:#b00;font-weight:bold}
.alarm{background:#fdd;color:#900;font-weight:bold}
.none{color:#888}
.recent td,.recent th{font-size:.85em}
#err{color:#b00}
code{font-family:monospace}
#summary{display:flex;gap:.8em;margin:0 0 1em}
.card{background:#fff;border:1px solid #ccc;padding:.4em 1em;min-width:9em}
.card .n{font-size:1.8em;font-weight:bold}
.card.hot{border-color:#b00;background:#fdd;color:#900}
#controls{display:flex;gap:1em;align-items:center;margin:.4em 0;flex-wrap:wrap}
#controls input{font-family:monospace;width:14em;padding:.2em}
#controls a.off{color:#aaa;pointer-events:none;text-decoration:none}
tr.inalarm td{background:#fff4f4}
tr.offline td{color:#888}
details summary{cursor:pointer}
</style>
</head>
<body>
<h1>gbt26875d 状态 / status</h1>
<div id="err"></div>
<div id="summary">
<div class="card"><div class="n" id="connected">—</div>在线 connected</div>
<div class="card"><div class="n" id="offline">—</div>离线 offline (configured)</div>
<div class="card" id="alarmcard"><div class="n" id="inalarm">—</div>告警 in alarm</div>
</div>
<table id="service"><tbody></tbody></table>
<h2>设备 / devices</h2>
<div id="controls">
<input id="q" type="search" placeholder="地址前缀 address prefix" autocomplete="off" spellcheck="false">
<label>每页 per page <select id="size"><option>20</option><option>50</option><option>100</option><option>200</option><option>500</option><option>1000</option></select></label>
<a id="prev" href="#">‹ 上一页 previous</a>
<span id="range"></span>
<a id="next" href="#">下一页 next ›</a>
</div>
<div id="devices"><p class="none">无设备 / no device</p></div>
<p class="none">告警设备在前, 其余按地址排序 / devices in alarm first, the others by address · 每 2 秒刷新 / refreshes every 2 s · <a href="status.json">status.json</a> · <span id="at"></span></p>
<script>
"use strict";
// The page asks for one page of the device list at a time; what it shows
// (filter, page, page size) lives in the address's fragment, so that a
// refresh, a reload or a link keeps it.
var SIZES = [20, 50, 100, 200, 500, 1000];
function el(tag, text, cls) {
  var e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function time(ms) {
  if (!ms) return "—";
  var d = new Date(ms), p = function (n) { return (n < 10 ? "0" : "") + n; };
  return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " +
      p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
}
function span(s) {
  var h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60);
  return (h ? h + "h " : "") + (h || m ? m + "m " : "") + (s % 60) + "s";
}
function state(up, yes, no) { return el("span", up ? yes : no, up ? "ok" : "bad"); }
function row(body, name, value) {
  var tr = el("tr");
  tr.appendChild(el("th", name));
  var td = el("td");
  if (value instanceof Node) td.appendChild(value); else td.textContent = String(value);
  tr.appendChild(td);
  body.appendChild(tr);
}
function alarmText(a) {
  var what = [];
  if (a.fire) what.push("火警 fire alarm");
  if (a.fault) what.push("故障 fault");
  var where = a.typeName + " (" + a.dataUnitType + ")";
  if (a.systemType !== undefined) where += ", 系统 system " + a.systemType + "/" + a.systemAddress;
  if (a.componentType !== undefined) where += ", 部件 component " + a.componentType + "/" + a.componentAddress;
  return what.join(", ") + " — " + where + " — " + time(a.time);
}
var commands = {1: "控制", 2: "发送数据", 3: "确认", 4: "请求", 5: "应答", 6: "否认"};

// ---- what is shown: #q=PREFIX&offset=N&limit=N
function view() {
  var v = {q: "", offset: 0, limit: 100};
  location.hash.replace(/^#/, "").split("&").forEach(function (kv) {
    var i = kv.indexOf("="), k = i < 0 ? kv : kv.slice(0, i), val = i < 0 ? "" : kv.slice(i + 1);
    try { val = decodeURIComponent(val.replace(/\+/g, " ")); } catch (e) { return; }
    if (k === "q") v.q = val.trim();
    var n = parseInt(val, 10);
    if (k === "offset" && n >= 0) v.offset = n;
    if (k === "limit" && SIZES.indexOf(n) >= 0) v.limit = n;
  });
  return v;
}
function fragment(v) {
  return "#q=" + encodeURIComponent(v.q) + "&offset=" + v.offset + "&limit=" + v.limit;
}
function go(v, replace) {
  var f = fragment(v);
  if (f === location.hash) { refresh(); return; }
  if (replace) location.replace(f); else location.hash = f;  // hashchange refreshes
}
function link(a, v, on) {
  a.setAttribute("href", fragment(v));
  a.className = on ? "" : "off";
}

function renderService(s) {
  var body = document.querySelector("#service tbody");
  body.textContent = "";
  row(body, "版本 version", s.version);
  if (s.ha) {
    row(body, "主备 role", state(s.ha.role === "leader", "主节点 leader (" + s.ha.name + ")", "备节点 standby (" + s.ha.name + ")"));
    row(body, "主节点 leader", (s.ha.leader || "—") + " — " + s.ha.election);
  }
  row(body, "运行时间 uptime", span(s.uptimeSeconds) + " (" + time(s.startedAt) + ")");
  row(body, "网关 gateway", state(s.gateway.up, "已连接 up (" + s.gateway.streams + " streams)", "未连接 down"));
  row(body, "消息队列 broker", state(s.broker.up, (s.broker.type || "—") + " 正常 up", (s.broker.type || "—") + " 异常 down"));
  row(body, "连接 connections", s.connections);
  row(body, "待输出 output backlog", s.outputBacklog + " 帧 frames");
  var j = s.journal;
  row(body, "持久化队列 journal", j.present ?
      j.pending + " 待确认 pending, " + j.bytes + " bytes" + (j.appendErrors ? ", " + j.appendErrors + " 写入失败 append errors" : "") :
      el("span", "未启用 not in use", "none"));
}
function recentTable(d) {
  var box = el("details"), rt = el("table"), rb = el("tbody"), hr = el("tr");
  box.appendChild(el("summary", d.recent.length + " 帧 frames"));
  rt.className = "recent";
  ["时间 time", "命令 command", "类型 type", "内容 summary"].forEach(function (h) { hr.appendChild(el("th", h)); });
  rb.appendChild(hr);
  d.recent.forEach(function (f) {
    var tr = el("tr");
    tr.appendChild(el("td", time(f.time)));
    tr.appendChild(el("td", (commands[f.command] || "?") + " (" + f.command + ")"));
    tr.appendChild(el("td", f.dataUnitType === null ? "—" : f.dataUnitType));
    tr.appendChild(el("td", f.summary));
    rb.appendChild(tr);
  });
  rt.appendChild(rb);
  box.appendChild(rt);
  return box;
}
function cell(tr, value) {
  var td = el("td");
  if (value instanceof Node) td.appendChild(value); else td.textContent = String(value);
  tr.appendChild(td);
}
function renderDevices(doc, v) {
  var list = document.getElementById("devices"), open = {};
  // Frames a reader unfolded stay unfolded across refreshes.
  list.querySelectorAll("details[open]").forEach(function (e) { open[e.getAttribute("data-key")] = true; });
  list.textContent = "";
  if (!doc.devices.length) {
    list.appendChild(el("p", v.q ? "无匹配的设备 / no device matches" : "无设备 / no device", "none"));
    return;
  }
  var t = el("table"), b = el("tbody"), hr = el("tr");
  ["地址 address", "状态 state", "对端 remote", "连接时间 connected", "最近接收 last heard", "帧数 frames",
   "时钟偏差 clock skew", "最近告警 last alarm", "最近帧 recent"].forEach(function (h) { hr.appendChild(el("th", h)); });
  b.appendChild(hr);
  doc.devices.forEach(function (d) {
    var tr = el("tr");
    tr.setAttribute("data-address", d.address);
    cell(tr, el("code", d.address));
    if (d.connected === false) {
      tr.className = "device offline";
      cell(tr, el("span", "离线 offline", "bad"));
      for (var i = 0; i < 7; i++) cell(tr, "—");
    } else {
      tr.className = d.lastAlarm ? "device inalarm" : "device";
      cell(tr, el("span", "在线 online", "ok"));
      cell(tr, d.remote);
      cell(tr, time(d.connectedAt));
      cell(tr, time(d.lastHeard));
      cell(tr, d.frames);
      cell(tr, d.clockSkew === null || d.clockSkew === undefined ? "—" : d.clockSkew + " s");
      cell(tr, d.lastAlarm ? el("span", alarmText(d.lastAlarm), "alarm") : el("span", "无 none", "none"));
      var key = d.address + " " + d.remote, r = recentTable(d);
      r.setAttribute("data-key", key);
      if (open[key]) r.open = true;
      cell(tr, r);
    }
    b.appendChild(tr);
  });
  t.className = "devices";
  t.appendChild(b);
  list.appendChild(t);
}
function render(doc, v) {
  renderService(doc.service);
  var s = doc.summary;
  document.getElementById("connected").textContent = s.connected;
  document.getElementById("offline").textContent = s.offline;
  document.getElementById("inalarm").textContent = s.inAlarm;
  document.getElementById("alarmcard").className = s.inAlarm ? "card hot" : "card";
  // A page past the end (the list got shorter): the last page instead.
  if (!doc.devices.length && doc.total > 0 && v.offset > 0) {
    go({q: v.q, offset: Math.floor((doc.total - 1) / v.limit) * v.limit, limit: v.limit}, true);
    return;
  }
  var from = doc.devices.length ? v.offset + 1 : 0, to = v.offset + doc.devices.length;
  document.getElementById("range").textContent = from + "–" + to + " / " + doc.total +
      " (第 " + (Math.floor(v.offset / v.limit) + 1) + "/" + Math.max(1, Math.ceil(doc.total / v.limit)) + " 页 page)";
  link(document.getElementById("prev"), {q: v.q, offset: Math.max(0, v.offset - v.limit), limit: v.limit}, v.offset > 0);
  link(document.getElementById("next"), {q: v.q, offset: v.offset + v.limit, limit: v.limit}, to < doc.total);
  renderDevices(doc, v);
  document.getElementById("at").textContent = time(Date.now());
}

// One request at a time; a change of view asks at once, and an answer to
// an older view is not shown.
var timer = null, asked = 0;
function refresh() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  var v = view(), n = ++asked;
  fetch("status.json?limit=" + v.limit + "&offset=" + v.offset + "&q=" + encodeURIComponent(v.q), {cache: "no-store"}).then(function (r) {
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r.json();
  }).then(function (doc) {
    if (n !== asked) return;
    document.getElementById("err").textContent = "";
    render(doc, v);
  }).catch(function (e) {
    if (n !== asked) return;
    document.getElementById("err").textContent = "无法读取状态 / cannot read the status: " + e.message;
  }).finally(function () {
    if (n === asked) timer = setTimeout(refresh, 2000);
  });
}
function showView() {
  var v = view(), q = document.getElementById("q");
  if (document.activeElement !== q) q.value = v.q;
  document.getElementById("size").value = String(v.limit);
}
var typing = null;
document.getElementById("q").addEventListener("input", function () {
  if (typing !== null) clearTimeout(typing);
  typing = setTimeout(function () {
    var v = view();
    go({q: document.getElementById("q").value.trim(), offset: 0, limit: v.limit}, true);
  }, 300);
});
document.getElementById("size").addEventListener("change", function () {
  var v = view(), limit = parseInt(this.value, 10);
  // The page that holds the first device shown before.
  go({q: v.q, offset: Math.floor(v.offset / limit) * limit, limit: limit}, false);
});
window.addEventListener("hashchange", function () { showView(); refresh(); });
showView();
refresh();
</script>
</body>
</html>
)HTML";

}  // namespace driver
