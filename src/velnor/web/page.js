// The live page of `velnor listen --web`: reads the feed, decodes each packet
// with decoder.js and shows tables, counters and charts.
//
// Every text from a packet goes into the page with textContent, never as
// markup.  Everything kept is bounded: rows per connection, points per
// series, series per chart, connections shown.

import { feedRecords } from "./feed.js";
import { LineChart, Series, seriesColour } from "./charts.js";

const ROWS_PER_CONNECTION = 50;
const CONNECTIONS_SHOWN = 12;
const SERIES_PER_CHART = 12;
const MAX_CONNECTIONS_KEPT = 64;
const TEXT_SHOWN = 160; // characters of a text in a table cell
/** Delays outside 0 ms .. 1 h mean the two clocks cannot be compared. */
const MAX_DELAY_MS = 3_600_000;
const KINDS = ["custom_data", "delay_metric", "performance_stats", "unknown"];

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function clockTime(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
}

function hexStart(bytes, count = 24) {
  const shown = Array.from(bytes.subarray(0, count), (b) => b.toString(16).padStart(2, "0")).join(" ");
  return bytes.length > count ? `${shown} …` : shown;
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

class State {
  constructor() {
    this.connections = new Map(); // id -> {id, name, open, counts, bytes, rows, lastMarker}
    this.delay = new Map(); // connection id -> Series
    this.fps = new Map();
    this.stats = new Map(); // "connection member" -> Series
    this.seriesDropped = 0; // series that made room for newer ones, in all charts
    this.incomparable = { count: 0, last: null, name: "" };
    this.counters = null;
    this.undecodable = 0;
  }

  connection(id) {
    let conn = this.connections.get(id);
    if (!conn) {
      conn = { id, name: `connection ${id}`, open: true, counts: {}, bytes: 0, rows: [], lastMarker: null };
      this.connections.set(id, conn);
    }
    return conn;
  }

  /** The series `key` of `map`, made on first use.  Past SERIES_PER_CHART
   * the series updated longest ago makes room, and is counted. */
  series(map, key, conn, member = "") {
    let s = map.get(key);
    if (!s) {
      let colour = seriesColour(map.size);
      if (map.size >= SERIES_PER_CHART) {
        const last = (series) => series.points.at(-1)?.[0] ?? -Infinity;
        const [oldKey, oldest] = [...map].reduce((a, b) => (last(b[1]) < last(a[1]) ? b : a));
        map.delete(oldKey);
        colour = oldest.colour;
        this.seriesDropped += 1;
      }
      s = new Series("", colour);
      s.connection = conn; // named when drawn: the counters may name the connection later
      s.member = member;
      map.set(key, s);
    }
    return s;
  }

  /** Forget connections beyond MAX_CONNECTIONS_KEPT that the counters no longer name. */
  forget(named) {
    for (const id of this.connections.keys()) {
      if (this.connections.size <= MAX_CONNECTIONS_KEPT) break;
      if (!named.has(id)) this.connections.delete(id);
    }
  }

  named(map) {
    const all = [...map.values()];
    for (const s of all) s.name = s.member ? `${s.connection.name} ${s.member}` : s.connection.name;
    return all;
  }

  add(record) {
    const conn = this.connection(record.connection);
    if (record.error !== undefined) {
      this.undecodable += 1;
      return;
    }
    const packet = record.packet;
    const text = packet.textOrNull();
    conn.rows.push({ kind: packet.kind, size: record.size, receivedMs: record.receivedMs, text, data: packet.data });
    if (conn.rows.length > ROWS_PER_CONNECTION) conn.rows.shift();
    conn.dirty = true;
    if (text === null) return;
    if (packet.kind === "delay_metric") this.addMarker(conn, record.receivedMs, parseJson(text));
    else if (packet.kind === "performance_stats") this.addStats(conn, record.receivedMs, parseJson(text));
  }

  addMarker(conn, receivedMs, marker) {
    if (!marker || typeof marker !== "object") return;
    const { frame_count: frames, timestamp_ms: sentMs } = marker;
    if (typeof sentMs !== "number" || !Number.isFinite(sentMs)) return;
    const delay = receivedMs - sentMs;
    if (delay < 0 || delay > MAX_DELAY_MS) {
      this.incomparable = { count: this.incomparable.count + 1, last: delay, name: conn.name };
    } else {
      this.series(this.delay, conn.id, conn).add(receivedMs, delay);
    }
    if (typeof frames === "number" && Number.isFinite(frames)) {
      const last = conn.lastMarker;
      if (last && sentMs > last.sentMs && frames >= last.frames) {
        const fps = (frames - last.frames) / ((sentMs - last.sentMs) / 1000);
        this.series(this.fps, conn.id, conn).add(receivedMs, fps);
      }
      conn.lastMarker = { frames, sentMs };
    }
  }

  addStats(conn, receivedMs, stats) {
    if (!stats || typeof stats !== "object" || Array.isArray(stats)) return;
    const members = [];
    for (const [key, value] of Object.entries(stats)) {
      if (typeof value === "number" && Number.isFinite(value)) members.push([key, value]);
      else if (value && typeof value === "object" && !Array.isArray(value)) {
        for (const [inner, v] of Object.entries(value)) {
          if (typeof v === "number" && Number.isFinite(v)) members.push([`${key}.${inner}`, v]);
        }
      }
    }
    for (const [member, value] of members) {
      this.series(this.stats, `${conn.id} ${member}`, conn, member).add(receivedMs, value);
    }
  }
}

let state = new State();
const charts = {
  delay: new LineChart($("delay-chart"), " ms"),
  fps: new LineChart($("fps-chart")),
  stats: new LineChart($("stats-chart")),
};
let renderQueued = false;

function render() {
  renderQueued = false;
  renderCounters();
  renderTables();
  charts.delay.series = state.named(state.delay);
  charts.fps.series = state.named(state.fps);
  charts.stats.series = state.named(state.stats);
  for (const chart of Object.values(charts)) chart.draw();
  const note = $("delay-note");
  const bad = state.incomparable;
  note.hidden = bad.count === 0;
  if (bad.count) {
    const why = bad.last < 0 ? "the sender's clock is ahead of this peer's" : "more than an hour: the clocks disagree";
    note.textContent =
      `${bad.count} delay marker(s) could not be compared with this peer's clock ` +
      `(last from ${bad.name}: ${Math.round(bad.last)} ms, ${why}); they are not drawn.`;
  }
  const statsNote = $("stats-note");
  statsNote.hidden = state.seriesDropped === 0;
  statsNote.textContent =
    `Each chart draws the ${SERIES_PER_CHART} series updated last; ` +
    `${state.seriesDropped} older series made room.`;
}

function scheduleRender() {
  if (!renderQueued) {
    renderQueued = true;
    requestAnimationFrame(render);
  }
}

function renderCounters() {
  const counters = state.counters;
  if (!counters) return;
  const body = $("connections").tBodies[0];
  const rows = counters.connections.map((c) => {
    const tr = element("tr", c.open ? "open" : "closed");
    tr.append(element("td", "name", c.name), element("td", "state", c.open ? "open" : "closed"));
    for (const kind of KINDS) tr.append(element("td", "num", String(c.counts[kind] ?? 0)));
    tr.append(element("td", "num", String(c.bytes)));
    tr.append(element("td", "time", c.last_ms === null ? "–" : clockTime(c.last_ms)));
    return tr;
  });
  body.replaceChildren(...rows);
  const total = counters.connections.reduce((n, c) => n + KINDS.reduce((m, k) => m + (c.counts[k] ?? 0), 0), 0);
  $("total").textContent = String(total);
  $("viewers").textContent = String(counters.viewers);
  $("dropped").textContent = String(counters.dropped);
  $("shed").textContent = String(counters.shed);
  $("viewers-closed").textContent = String(counters.viewers_closed);
  state.forget(new Set(counters.connections.map((c) => c.id)));
  for (const c of counters.connections) {
    const conn = state.connection(c.id);
    if (conn.name !== c.name || conn.open !== c.open) conn.dirty = true;
    conn.name = c.name;
    conn.open = c.open;
  }
}

function packetCell(row) {
  if (row.text === null) return element("td", "text binary", `not UTF-8: ${hexStart(row.data)}`);
  const cut = row.text.length > TEXT_SHOWN;
  const cell = element("td", cut ? "text cut" : "text", cut ? `${row.text.slice(0, TEXT_SHOWN)}…` : row.text);
  if (cut) cell.title = `${row.text.length} characters, the first ${TEXT_SHOWN} shown`;
  return cell;
}

function renderTables() {
  const holder = $("packets");
  const shown = [...state.connections.values()].filter((c) => c.rows.length).slice(-CONNECTIONS_SHOWN);
  for (const conn of shown) {
    let section = holder.querySelector(`section[data-connection="${conn.id}"]`);
    if (!section) {
      section = element("section", "connection");
      section.dataset.connection = String(conn.id);
      const table = element("table", "packets");
      const head = table.createTHead().insertRow();
      for (const title of ["kind", "size", "received", "text"]) {
        head.append(element("th", title === "size" ? "num" : "", title));
      }
      table.createTBody();
      section.append(element("h3"), table);
      holder.append(section);
      conn.dirty = true;
    }
    if (!conn.dirty) continue;
    conn.dirty = false;
    section.querySelector("h3").textContent = `${conn.name}${conn.open ? "" : " (closed)"}`;
    const rows = conn.rows
      .slice()
      .reverse()
      .map((row) => {
        const tr = element("tr", row.kind);
        tr.append(
          element("td", "kind", row.kind),
          element("td", "num", String(row.size)),
          element("td", "time", clockTime(row.receivedMs)),
          packetCell(row),
        );
        return tr;
      });
    section.querySelector("tbody").replaceChildren(...rows);
  }
  const keep = new Set(shown.map((c) => String(c.id)));
  for (const section of holder.querySelectorAll("section.connection")) {
    if (!keep.has(section.dataset.connection)) section.remove();
  }
  $("no-packets").hidden = shown.length > 0;
}

function onMessage(event) {
  if (typeof event.data === "string") {
    const message = parseJson(event.data);
    if (message?.type === "hello") {
      state = new State(); // a new feed starts with the whole history again
      $("packets").replaceChildren();
    } else if (message?.type === "counters") {
      state.counters = message;
    }
  } else {
    for (const record of feedRecords(event.data)) state.add(record);
  }
  scheduleRender();
}

function connect(retryMs = 500) {
  const token = new URLSearchParams(location.search).get("token");
  const query = token === null ? "" : `?token=${encodeURIComponent(token)}`;
  const socket = new WebSocket(`ws://${location.host}/feed${query}`);
  socket.binaryType = "arraybuffer";
  const status = $("status");
  socket.onopen = () => {
    retryMs = 500;
    status.textContent = "live";
    status.className = "status live";
  };
  socket.onmessage = onMessage;
  socket.onclose = () => {
    status.textContent = `disconnected; retrying in ${Math.round(retryMs / 1000)} s`;
    status.className = "status down";
    setTimeout(() => connect(Math.min(retryMs * 2, 10_000)), retryMs);
  };
}

globalThis.addEventListener("resize", scheduleRender);
scheduleRender();
connect();
