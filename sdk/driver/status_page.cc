#include "sdk/driver/status_page.h"

namespace driver {

// Self-contained: commissioning happens where the site's network reaches
// this process and nothing else, so the page loads no asset of its own.
// Every text from the document is set as text, never as markup: device
// frames carry descriptions of the site's choosing.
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
.recent td{font-size:.85em}
#err{color:#b00}
code{font-family:monospace}
</style>
</head>
<body>
<h1>gbt26875d 状态 / status</h1>
<div id="err"></div>
<table id="service"><tbody></tbody></table>
<h2>设备 / devices (<span id="count">0</span>)</h2>
<div id="devices"><p class="none">无连接的设备 / no device connected</p></div>
<p class="none">每 2 秒刷新 / refreshes every 2 s · <a href="status.json">status.json</a> · <span id="at"></span></p>
<script>
"use strict";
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
function render(doc) {
  var s = doc.service, body = document.querySelector("#service tbody");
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

  var list = document.getElementById("devices");
  document.getElementById("count").textContent = doc.devices.length;
  list.textContent = "";
  if (!doc.devices.length) list.appendChild(el("p", "无连接的设备 / no device connected", "none"));
  doc.devices.forEach(function (d) {
    var t = el("table"), b = el("tbody");
    t.className = "device";
    t.setAttribute("data-address", d.address);
    row(b, "地址 address", el("code", d.address));
    row(b, "对端 remote", d.remote);
    row(b, "连接时间 connected", time(d.connectedAt));
    row(b, "最近接收 last heard", time(d.lastHeard));
    row(b, "帧数 frames", d.frames);
    row(b, "最近告警 last alarm", d.lastAlarm ? el("span", alarmText(d.lastAlarm), "alarm") : el("span", "无 none", "none"));
    var rt = el("table"), rb = el("tbody");
    rt.className = "recent";
    var hr = el("tr");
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
    row(b, "最近帧 recent", rt);
    t.appendChild(b);
    list.appendChild(el("h2", d.address));
    list.appendChild(t);
  });
  document.getElementById("at").textContent = time(Date.now());
}
function refresh() {
  fetch("status.json", {cache: "no-store"}).then(function (r) {
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r.json();
  }).then(function (doc) {
    document.getElementById("err").textContent = "";
    render(doc);
  }).catch(function (e) {
    document.getElementById("err").textContent = "无法读取状态 / cannot read the status: " + e.message;
  }).finally(function () { setTimeout(refresh, 2000); });
}
refresh();
</script>
</body>
</html>
)HTML";

}  // namespace driver
