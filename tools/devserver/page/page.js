// The devserver's live page. It starts from the snapshot the event stream
// sends first and applies each update as it comes; a lost stream reconnects
// by itself and starts again from a fresh snapshot.
// Everything shown comes from an agent, so it is only ever set as text.
"use strict";

const HISTORY = 40;
const CHART = { width: 164, height: 26, bar: 3, gap: 1 };
const state = { assignments: [], scan: null, hello: null, inventory: null, connection: {}, events: [] };
const openPaths = new Set(["$"]); // inventory branches the user opened; they stay open across updates

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function svgEl(tag, attrs) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

function shortTime(ts) {
  const d = new Date(ts);
  return isNaN(d) ? String(ts || "") : d.toLocaleTimeString([], { hour12: false });
}

function latencyText(ms) {
  return typeof ms === "number" ? `${ms} ms` : "–";
}

function statusClass(status) {
  return ["ok", "degraded", "down"].includes(status) ? status : "other";
}

// One bar per result, oldest left: its height is the latency against the
// window's slowest, its colour the status. A down result fills the height,
// so an outage reads as a wall of red whatever the latencies were.
function chart(history) {
  const { width, height, bar, gap } = CHART;
  const svg = svgEl("svg", { class: "chart", width, height, viewBox: `0 0 ${width} ${height}`, role: "img" });
  const points = history.slice(-HISTORY);
  const slowest = Math.max(1, ...points.map((p) => (typeof p.latencyMs === "number" ? p.latencyMs : 0)));
  svg.append(svgEl("line", { class: "base", x1: 0, y1: height - 0.5, x2: width, y2: height - 0.5 }));
  const offset = width - points.length * (bar + gap);
  points.forEach((p, i) => {
    const cls = statusClass(p.status);
    const lat = typeof p.latencyMs === "number" ? p.latencyMs : 0;
    const h = cls === "down" ? height : Math.max(3, Math.round((lat / slowest) * (height - 2)));
    const r = svgEl("rect", { class: cls, x: offset + i * (bar + gap), y: height - h, width: bar, height: h });
    const tip = svgEl("title", {});
    tip.textContent = `${shortTime(p.ts)} ${p.status} ${latencyText(p.latencyMs)}${p.error ? " – " + p.error : ""}`;
    r.append(tip);
    svg.append(r);
  });
  svg.dataset.points = String(points.length);
  const scale = `${points.length} recent results, the tallest bar ${slowest} ms`;
  svg.setAttribute("aria-label", scale);
  const title = svgEl("title", {});
  title.textContent = scale;
  svg.prepend(title);
  return svg;
}

function checkRow(a) {
  const last = a.history[a.history.length - 1];
  const status = last ? last.status : "waiting";
  const tr = el("tr", { "data-assignment": a.id, class: a.assigned ? "" : "unassigned" });
  tr.append(
    el("td", { class: "id", text: a.id }),
    el("td", { text: a.kind }),
    el("td", { text: a.target }),
    el("td", { class: "status" }, el("span", { class: `badge status-${statusClass(status)}`, "data-status": status, text: status })),
    // A failed check measured nothing: the agent sends no latency for it.
    el("td", { class: "num latency", text: !last ? "" : status === "down" && !last.latencyMs ? "–" : latencyText(last.latencyMs) }),
    el("td", { class: "mono", text: last ? shortTime(last.ts) : "" }),
    el("td", {}, chart(a.history)),
    el("td", { class: "error", text: last ? last.error : a.assigned ? "" : "not in the list sent" }),
  );
  return tr;
}

function renderChecks() {
  const body = document.querySelector("#checks tbody");
  body.replaceChildren(...state.assignments.map(checkRow));
  renderChecksSummary();
  document.getElementById("checks").hidden = state.assignments.length === 0;
  document.getElementById("checks-empty").hidden = state.assignments.length > 0;
}

function updateCheck(id, point) {
  const a = state.assignments.find((x) => x.id === id);
  if (!a) return;
  a.history.push(point);
  if (a.history.length > HISTORY) a.history.splice(0, a.history.length - HISTORY);
  const old = document.querySelector(`#checks tr[data-assignment="${CSS.escape(id)}"]`);
  if (old) old.replaceWith(checkRow(a));
  else renderChecks();
  renderChecksSummary();
}

function renderChecksSummary() {
  const counts = {};
  for (const a of state.assignments) {
    const last = a.history[a.history.length - 1];
    const s = last ? last.status : "waiting";
    counts[s] = (counts[s] || 0) + 1;
  }
  document.getElementById("checks-summary").textContent =
    Object.entries(counts).map(([s, n]) => `${n} ${s}`).join(" · ");
}

function renderScan() {
  const scan = state.scan;
  const body = document.querySelector("#scan tbody");
  const hosts = scan ? scan.hosts : [];
  body.replaceChildren(...hosts.map((h) => el("tr", { "data-ip": h.ip, class: typeof h.latencyMs === "number" ? "up" : "silent" },
    el("td", { class: "mono", text: h.ip }),
    el("td", { text: h.hostname === null ? "–" : h.hostname }),
    el("td", { class: "num", text: typeof h.latencyMs === "number" ? `${h.latencyMs} ms` : "no reply" }))));
  const answered = hosts.filter((h) => typeof h.latencyMs === "number").length;
  document.getElementById("scan-summary").textContent =
    scan ? `at ${shortTime(scan.at)}: ${hosts.length} probed, ${answered} answered` : "";
  document.getElementById("scan").hidden = !scan || hosts.length === 0;
  const empty = document.getElementById("scan-empty");
  empty.hidden = !!scan && hosts.length > 0;
  if (scan && hosts.length === 0) empty.textContent = "The last sweep found no address to probe.";
}

function renderHost() {
  const dl = document.getElementById("host");
  const facts = state.hello ? state.hello.facts : null;
  const rows = [];
  if (facts) {
    const rt = facts.runtime || {};
    const disk = rt.disk;
    const add = (name, value) => { if (value !== undefined && value !== null && value !== "") rows.push([name, value]); };
    add("Host name", facts.hostname);
    add("Agent version", facts.version);
    add("Protocol", facts.protocolVer);
    add("IPv4", facts.ipv4);
    add("Local IPv4s", Array.isArray(facts.localIpv4s) ? facts.localIpv4s.join(", ") : facts.localIpv4s);
    add("External IP", facts.externalIp);
    add("Platform", [rt.platform, rt.arch].filter(Boolean).join(" / "));
    add("Release", rt.release);
    add("Memory", typeof rt.memTotalMib === "number" ? `${rt.memTotalMib} MiB` : rt.memTotalMib);
    if (disk && typeof disk === "object") add("System drive", `${disk.path}: ${disk.freeMib} MiB free of ${disk.totalMib} MiB`);
    else if (rt.disk === null) add("System drive", "unknown");
  }
  dl.replaceChildren(...rows.flatMap(([k, v]) => [el("dt", { text: k }), el("dd", { "data-fact": k, text: v })]));
  document.getElementById("host-summary").textContent = state.hello ? `hello at ${shortTime(state.hello.received)}` : "";
  document.getElementById("host-empty").hidden = !!facts;
}

function itemLabel(value, key) {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    for (const k of ["name", "displayName", "model", "description", "path", "mount"]) {
      if (typeof value[k] === "string" && value[k]) return `${key}: ${value[k]}`;
    }
  }
  return String(key);
}

function treeNode(value, key, path) {
  if (value !== null && typeof value === "object") {
    const entries = Array.isArray(value) ? value.map((v, i) => [i, v]) : Object.entries(value);
    const details = el("details", { "data-path": path });
    if (openPaths.has(path)) details.open = true;
    details.addEventListener("toggle", () => (details.open ? openPaths.add(path) : openPaths.delete(path)));
    const count = Array.isArray(value) ? `[${entries.length}]` : `{${entries.length}}`;
    details.append(el("summary", {}, el("span", { class: "k", text: itemLabel(value, key) }), el("span", { class: "count", text: count })));
    const ul = el("ul");
    for (const [k, v] of entries) ul.append(treeNode(v, k, `${path}/${k}`));
    details.append(ul);
    return el("li", {}, details);
  }
  const text = value === null ? "null" : typeof value === "string" ? JSON.stringify(value) : String(value);
  return el("li", {}, el("span", { class: "k", text: String(key) }), ": ",
    el("span", { class: value === null ? "v null" : "v", text }));
}

function renderInventory() {
  const inv = state.inventory;
  const box = document.getElementById("inventory");
  if (!inv) {
    box.replaceChildren();
  } else {
    const root = treeNode(inv.report, "systemReport", "$");
    box.replaceChildren(el("ul", {}, root));
  }
  const r = inv && inv.report;
  document.getElementById("inventory-summary").textContent = r
    ? `from the ${inv.source === "hello" ? "hello" : "system_info_report"} at ${shortTime(inv.received)}: ` +
      `${(r.applications || []).length} applications, ${(r.services || []).length} services, ${(r.adapters || []).length} adapters`
    : "";
  document.getElementById("inventory-empty").hidden = !!inv;
}

function eventItem(e) {
  return el("li", {}, el("time", { text: shortTime(e.time) }), e.text);
}

function renderEvents() {
  document.getElementById("events").replaceChildren(...state.events.slice().reverse().map(eventItem));
}

function renderConnection() {
  const c = state.connection || {};
  const badge = document.getElementById("agent");
  badge.className = c.connected ? "badge on" : "badge off";
  badge.textContent = c.connected ? `agent ${c.peer} connected` : "no agent connected";
  document.body.dataset.agent = c.connected ? "connected" : "disconnected";
}

function renderAll() {
  renderConnection();
  renderChecks();
  renderScan();
  renderHost();
  renderInventory();
  renderEvents();
}

const handlers = {
  snapshot(data) { Object.assign(state, data); renderAll(); },
  assignments(data) { state.assignments = data; renderChecks(); },
  result(data) { updateCheck(data.id, data.point); },
  scan(data) { state.scan = data; renderScan(); },
  hello(data) { state.hello = data; renderHost(); },
  inventory(data) { state.inventory = data; renderInventory(); },
  connection(data) { state.connection = data; renderConnection(); },
  event(data) {
    state.events.push(data);
    if (state.events.length > 100) state.events.shift();
    document.getElementById("events").prepend(eventItem(data));
  },
};

function setStream(live) {
  const badge = document.getElementById("stream");
  badge.className = live ? "badge on" : "badge off";
  badge.textContent = live ? "live" : "reconnecting…";
  document.body.dataset.stream = live ? "live" : "reconnecting";
}

function connect() {
  const source = new EventSource("events");
  source.onopen = () => setStream(true);
  source.onerror = () => setStream(false);
  for (const [kind, apply] of Object.entries(handlers)) {
    source.addEventListener(kind, (ev) => apply(JSON.parse(ev.data)));
  }
}

connect();
