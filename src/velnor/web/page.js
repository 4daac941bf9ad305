// The live page of `velnor listen --web`: reads the feed, decodes each packet
// with decoder.js and shows the fleet table, the charts and the latest
// packets of each host.
//
// Every text from a packet goes into the page with textContent, never as
// markup, and is counted and cut by Unicode characters (code points), never
// inside a surrogate pair.  Everything kept is bounded: rows per host,
// points per series, hosts kept, statistics members drawn.

import { feedRecords } from "./feed.js";
import { LineChart, Series, seriesColour } from "./charts.js";

/** Latest packets kept per host, newest shown first; older ones are counted. */
export const ROWS_PER_CONNECTION = 50;
/** Hosts the page keeps beyond those the counters name (closed ones forgotten by the peer). */
const MAX_CONNECTIONS_KEPT = 64;
/** Statistics members drawn, each on its own axis; more are counted. */
const STATS_MEMBERS_SHOWN = 12;
export const TEXT_SHOWN = 160; // characters of a text in a table cell
/** Delays outside 0 ms .. 1 h mean the two clocks cannot be compared. */
const MAX_DELAY_MS = 3_600_000;
const KINDS = ["custom_data", "delay_metric", "performance_stats", "unknown"];
/** Hosts the delay and frame-rate charts draw when none is picked: the worst p99 first. */
export const HOSTS_DRAWN = 24;
/** Hosts picked at most for the delay chart to draw their percentile band. */
const BAND_HOSTS = 4;
/** Points of a host's p95 trend (one per counters message, two a second). */
const TREND_POINTS = 40;
const TREND_BARS = "▁▂▃▄▅▆▇█";
/** The close code of a feed the server refused (too many viewers). */
const TRY_AGAIN_LATER = 1013;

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

function hexAll(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** `text` cut to `limit` Unicode characters: {shown, length, cut}. */
export function cutText(text, limit = TEXT_SHOWN) {
  const chars = Array.from(text); // by code point: a surrogate pair stays whole
  const cut = chars.length > limit;
  return { shown: cut ? `${chars.slice(0, limit).join("")}…` : text, length: chars.length, cut };
}

/** One CSV field: quoted, and a leading = + - @ made inert for spreadsheets. */
function csvField(value) {
  let text = String(value ?? "");
  if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[",\r\n']/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

class State {
  constructor() {
    this.connections = new Map(); // id -> {id, name, open, counts, rows, rowsDropped, lastMarker, ...}
    this.delay = new Map(); // connection id -> Series
    this.fps = new Map();
    this.stats = new Map(); // member -> Map(connection id -> Series)
    this.statsHidden = new Set(); // members past STATS_MEMBERS_SHOWN
    this.incomparable = { count: 0, last: null, name: "" };
    this.counters = null;
    this.previousCounters = null;
    this.undecodable = 0;
  }

  connection(id) {
    let conn = this.connections.get(id);
    if (!conn) {
      conn = {
        id, name: `connection ${id}`, open: true, openedMs: null, closedMs: null,
        counts: {}, bytes: 0, lastMs: null, rows: [], rowsDropped: 0, lastMarker: null, dirty: true,
        reconnects: 0, worker: null, delay: null, trend: [], band: [],
      };
      this.connections.set(id, conn);
    }
    return conn;
  }

  /** The series of `conn` in `map`, made on first use.  A series is never
   * dropped while its host is kept: it holds its own last points. */
  series(map, conn) {
    let s = map.get(conn.id);
    if (!s) {
      s = new Series("", seriesColour(conn.id - 1));
      s.connection = conn;
      map.set(conn.id, s);
    }
    return s;
  }

  /** Forget hosts beyond MAX_CONNECTIONS_KEPT that the counters no longer name. */
  forget(named) {
    for (const id of this.connections.keys()) {
      if (this.connections.size <= Math.max(MAX_CONNECTIONS_KEPT, named.size)) break;
      if (!named.has(id)) {
        this.connections.delete(id);
        this.delay.delete(id);
        this.fps.delete(id);
        for (const members of this.stats.values()) members.delete(id);
      }
    }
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
    if (conn.rows.length > ROWS_PER_CONNECTION) {
      conn.rows.shift();
      conn.rowsDropped += 1;
    }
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
      this.series(this.delay, conn).add(receivedMs, delay);
    }
    if (typeof frames === "number" && Number.isFinite(frames)) {
      const last = conn.lastMarker;
      if (last && sentMs > last.sentMs && frames >= last.frames) {
        const fps = (frames - last.frames) / ((sentMs - last.sentMs) / 1000);
        this.series(this.fps, conn).add(receivedMs, fps);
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
      let byConnection = this.stats.get(member);
      if (!byConnection) {
        if (this.stats.size >= STATS_MEMBERS_SHOWN) {
          this.statsHidden.add(member);
          continue;
        }
        byConnection = new Map();
        this.stats.set(member, byConnection);
      }
      this.series(byConnection, conn).add(receivedMs, value);
    }
  }
}

/** The unit of a statistics member, from its name ("p50_ms" is in ms). */
function memberUnit(member) {
  const match = /_(ms|us|s|fps|bytes|mb|kb|pct|percent)$/i.exec(member);
  if (!match) return "";
  const unit = match[1].toLowerCase();
  return unit === "pct" || unit === "percent" ? "%" : unit;
}

// -- what the viewer chose -------------------------------------------------

const view = {
  paused: false,
  pausedArrivals: 0, // packets that came in while paused (kept within the bounds)
  feedUp: false,
  selected: new Set(), // host ids picked in the fleet table; none: every host
  sortKey: "p99", // the worst delay first
  sortDescending: true,
  hostFilter: "",
  search: "",
  kind: "",
  filtersChanged: false, // every host's rows are to be drawn again
  countersDirty: true, // the fleet table is to be drawn again
};

let state = new State();
const charts = {
  delay: new LineChart($("delay-chart"), "ms"),
  fps: new LineChart($("fps-chart"), "fps"),
};
const statsCharts = new Map(); // member -> LineChart
let renderQueued = false;

/** A host's p99 over the last 10 s, -Infinity without one (for "worst first"). */
function worstDelay(conn) {
  return conn.delay?.p99_ms ?? -Infinity;
}

/** The series of the picked hosts, or of the HOSTS_DRAWN worst when none is
 * picked; `drawn.hidden` counts the ones left out. */
function shownHosts(series, drawn = null) {
  const all = [...series.values()];
  let picked = view.selected.size ? all.filter((s) => view.selected.has(s.connection.id)) : all;
  if (!view.selected.size && picked.length > HOSTS_DRAWN) {
    picked = picked.sort((a, b) => worstDelay(b.connection) - worstDelay(a.connection)).slice(0, HOSTS_DRAWN);
  }
  if (drawn) drawn.hidden = all.length - picked.length;
  const bands = view.selected.size > 0 && picked.length <= BAND_HOSTS;
  for (const s of picked) {
    s.name = s.connection.name;
    s.band = bands && series === state.delay ? s.connection.band : null;
  }
  return picked;
}

function render() {
  renderQueued = false;
  renderPause();
  if (view.paused) return;
  renderCounters();
  renderTables();
  const now = performance.now();
  if (chartQueue.length === 0) {
    if (now - chartsDrawnAt < CHARTS_EVERY_MS && !view.filtersChanged) {
      chartsDue();
    } else {
      chartsDrawnAt = now;
      drawCharts();
    }
  }
  // One chart a frame: a redraw of every chart spreads over a few frames
  // instead of holding one of them.
  const chart = chartQueue.shift();
  if (chart) {
    chart.draw();
    if (chartQueue.length) scheduleRender();
  }
  const note = $("delay-note");
  const bad = state.incomparable;
  note.hidden = bad.count === 0;
  if (bad.count) {
    const why = bad.last < 0 ? "the sender's clock is ahead of this peer's" : "more than an hour: the clocks disagree";
    note.textContent =
      `${bad.count} delay marker(s) could not be compared with this peer's clock ` +
      `(last from ${bad.name}: ${Math.round(bad.last)} ms, ${why}); they are not drawn.`;
  }
}

/** Milliseconds between two redraws of the charts. */
const CHARTS_EVERY_MS = 200;
let chartsDrawnAt = -Infinity;
let chartsTimer = null;
const chartQueue = []; // charts whose series are set, to draw one a frame

function chartsDue() {
  if (chartsTimer === null) {
    chartsTimer = setTimeout(() => {
      chartsTimer = null;
      scheduleRender();
    }, CHARTS_EVERY_MS);
  }
}

function drawCharts() {
  const drawn = { hidden: 0 };
  charts.delay.series = shownHosts(state.delay, drawn);
  charts.fps.series = shownHosts(state.fps);
  chartQueue.push(...Object.values(charts));
  const drawnNote = $("delay-drawn");
  drawnNote.hidden = drawn.hidden === 0 && !charts.delay.series.some((s) => s.band);
  drawnNote.textContent = charts.delay.series.some((s) => s.band)
    ? "The band runs from p50 to p99 over the last 10 s, the line is each marker's delay."
    : `Drawn: the ${HOSTS_DRAWN} hosts with the worst p99 over 10 s; ${drawn.hidden} more: pick them in the table.`;
  renderStats();
}

function renderStats() {
  const holder = $("stats-charts");
  for (const [member, byConnection] of state.stats) {
    let chart = statsCharts.get(member);
    if (!chart) {
      const figure = element("figure", "small");
      figure.dataset.member = member;
      const canvas = element("canvas");
      figure.append(element("figcaption", "", member), canvas);
      holder.append(figure);
      chart = new LineChart(canvas, memberUnit(member));
      statsCharts.set(member, chart);
    }
    chart.series = shownHosts(byConnection);
    chartQueue.push(chart);
  }
  for (const [member, chart] of statsCharts) {
    if (!state.stats.has(member)) {
      chart.canvas.parentElement.remove();
      statsCharts.delete(member);
    }
  }
  $("stats-empty").hidden = state.stats.size > 0;
  const note = $("stats-note");
  note.hidden = state.statsHidden.size === 0;
  note.textContent =
    `The first ${STATS_MEMBERS_SHOWN} members are drawn; ${state.statsHidden.size} more are not ` +
    `(${[...state.statsHidden].slice(0, 5).join(", ")}${state.statsHidden.size > 5 ? ", …" : ""}).`;
}

function scheduleRender() {
  if (!renderQueued) {
    renderQueued = true;
    requestAnimationFrame(render);
  }
}

function renderPause() {
  const button = $("pause");
  button.textContent = view.paused ? "Resume" : "Pause";
  button.setAttribute("aria-pressed", String(view.paused));
  const note = $("paused-note");
  note.hidden = !view.paused;
  note.textContent = `paused: ${view.pausedArrivals} packet(s) arrived since, kept within the page's bounds`;
}

/** What the state column says of host `c`. */
function stateText(c) {
  if (!view.feedUp) return "unknown: the page lost the peer";
  if (c.open) return c.openedMs === null ? "open" : `open since ${clockTime(c.openedMs)}`;
  return c.closedMs === null ? "closed" : `closed at ${clockTime(c.closedMs)}`;
}

function stateClass(c) {
  return !view.feedUp ? "lost" : c.open ? "open" : "closed";
}

const delayOf = (key) => (c) => c.delay?.[key] ?? -Infinity;
const SORT_VALUES = {
  id: (c) => c.id,
  name: (c) => c.name,
  state: (c) => (c.open ? 0 : 1),
  bytes: (c) => c.bytes,
  last: (c) => c.lastMs ?? -Infinity,
  reconnects: (c) => c.reconnects,
  worker: (c) => c.worker ?? -Infinity,
  p50: delayOf("p50_ms"),
  p95: delayOf("p95_ms"),
  p99: delayOf("p99_ms"),
  max: delayOf("max_ms"),
  fps: delayOf("fps"),
  ...Object.fromEntries(KINDS.map((k) => [k, (c) => c.counts[k] ?? 0])),
};

/** The hosts of the fleet table, filtered and sorted as the viewer chose. */
function fleetRows() {
  const filter = view.hostFilter.toLowerCase();
  const rows = [...state.connections.values()].filter((c) => state.counters && (!filter || c.name.toLowerCase().includes(filter)));
  const value = SORT_VALUES[view.sortKey] ?? SORT_VALUES.id;
  rows.sort((a, b) => {
    const [x, y] = [value(a), value(b)];
    const order = x < y ? -1 : x > y ? 1 : a.id - b.id;
    return view.sortDescending ? -order : order;
  });
  return rows;
}

function ms(value) {
  return value === null || value === undefined ? "–" : value < 10 ? value.toFixed(2) : value.toFixed(1);
}

/** A few characters that rise and fall with `values` (nulls as gaps). */
function sparkline(values) {
  const known = values.filter((v) => v !== null);
  if (!known.length) return "";
  const low = Math.min(...known), high = Math.max(...known);
  const step = high > low ? (high - low) / (TREND_BARS.length - 1) : 1;
  return values.map((v) => (v === null ? " " : TREND_BARS[Math.round((v - low) / step)])).join("");
}

/** The classes of the fleet table's cells, in column order. */
const FLEET_CELLS = [
  "name", "state", "num", "num", "num", "num", "num", "num", "num delay", "num delay", "num delay", "num delay", "trend", "num", "time",
];
const fleetRowElements = new WeakMap(); // host -> its <tr>, made once
let shownFleet = []; // the hosts of the fleet table as last drawn, in its order

function renderCounters() {
  const counters = state.counters;
  if (!counters || !view.countersDirty) return;
  view.countersDirty = false;
  const body = $("connections").tBodies[0];
  shownFleet = fleetRows();
  const rows = shownFleet.map((c) => {
    let tr = fleetRowElements.get(c);
    if (!tr) {
      tr = element("tr");
      tr.dataset.connection = String(c.id);
      for (let i = 0; i < FLEET_CELLS.length; i++) tr.append(element("td", FLEET_CELLS[i]));
      fleetRowElements.set(c, tr);
    }
    tr.className = stateClass(c);
    if (view.selected.has(c.id)) tr.classList.add("selected");
    const texts = [c.name, stateText(c), ...KINDS.map((k) => String(c.counts[k] ?? 0)), String(c.reconnects), c.worker === null ? "–" : String(c.worker)];
    for (const key of ["p50_ms", "p95_ms", "p99_ms", "max_ms"]) texts.push(ms(c.delay?.[key]));
    texts.push(sparkline(c.trend), c.delay?.fps == null ? "–" : c.delay.fps.toFixed(1));
    texts.push(c.lastMs === null ? "–" : clockTime(c.lastMs));
    texts.forEach((text, i) => {
      const cell = tr.children[i];
      if (cell.textContent !== text) cell.textContent = text;
    });
    return tr;
  });
  body.replaceChildren(...rows);
  for (const th of $("connections").tHead.rows[0].cells) {
    const sorted = th.dataset.sort === view.sortKey;
    th.classList.toggle("sorted", sorted);
    th.setAttribute("aria-sort", sorted ? (view.sortDescending ? "descending" : "ascending") : "none");
  }
  const total = counters.connections.reduce((n, c) => n + KINDS.reduce((m, k) => m + (c.counts[k] ?? 0), 0), 0);
  $("total").textContent = String(total);
  const up = counters.connections.filter((c) => c.open).length;
  $("hosts-up").textContent = view.feedUp ? String(up) : "?";
  $("hosts-down").textContent = view.feedUp ? String(counters.connections.length - up) : "?";
  $("rate").textContent = String(state.rate ?? 0);
  $("viewers").textContent = String(counters.viewers);
  $("dropped").textContent = String(counters.dropped);
  $("shed").textContent = String(counters.shed);
  $("viewers-closed").textContent = String(counters.viewers_closed);
  $("clear-selection").hidden = view.selected.size === 0;
}

function takeCounters(counters) {
  view.countersDirty = true;
  const before = state.counters;
  state.counters = counters;
  const total = (m) => m.connections.reduce((n, c) => n + KINDS.reduce((s, k) => s + (c.counts[k] ?? 0), 0), 0);
  if (before && counters.now_ms > before.now_ms) {
    // Closed hosts the peer forgot leave the sum: the rate never goes below 0.
    state.rate = Math.max(0, Math.round(((total(counters) - total(before)) * 1000) / (counters.now_ms - before.now_ms)));
  }
  state.forget(new Set(counters.connections.map((c) => c.id)));
  for (const c of counters.connections) {
    const conn = state.connection(c.id);
    if (conn.name !== c.name || conn.open !== c.open) conn.dirty = true;
    Object.assign(conn, {
      name: c.name, open: c.open, openedMs: c.opened_ms, closedMs: c.closed_ms, counts: c.counts,
      bytes: c.bytes, lastMs: c.last_ms, reconnects: c.reconnects ?? 0, worker: c.worker ?? null,
      delay: c.delay ?? null,
    });
    const d = conn.delay;
    conn.trend.push(d && d.count ? d.p95_ms : null);
    if (conn.trend.length > TREND_POINTS) conn.trend.shift();
    if (d && d.count) {
      conn.band.push([counters.now_ms, d.p50_ms, d.p99_ms]);
      if (conn.band.length > 600) conn.band.shift();
    }
  }
}

function packetCell(row) {
  if (row.text === null) return element("td", "text binary", `not UTF-8: ${hexStart(row.data)}`);
  const { shown, length, cut } = cutText(row.text);
  const cell = element("td", cut ? "text cut" : "text", shown);
  if (cut) cell.title = `${length} characters, the first ${TEXT_SHOWN} shown`;
  return cell;
}

/** The text a row's "copy" button copies: the whole text, or the data as hex. */
function rowText(row) {
  return row.text === null ? hexAll(row.data) : row.text;
}

function rowMatches(row) {
  if (view.kind && row.kind !== view.kind) return false;
  if (!view.search) return true;
  return row.text !== null && row.text.toLowerCase().includes(view.search.toLowerCase());
}

function connectionSection(conn) {
  const section = element("details", "connection");
  section.autoOpen = false; // what the page chose; the viewer's own choice sticks
  section.dataset.connection = String(conn.id);
  section.addEventListener("toggle", () => {
    if (section.open !== section.autoOpen) conn.sectionChoice = section.open;
    conn.dirty = true;
    scheduleRender();
  });
  const head = element("summary", "connection-head");
  const title = element("h3");
  const exportButton = element("button", "export-jsonl", "Export JSON lines");
  exportButton.type = "button";
  head.append(title, element("span", "limit"), exportButton);
  const table = element("table", "packets");
  const headRow = table.createTHead().insertRow();
  for (const title of ["kind", "size", "received", "text", ""]) {
    headRow.append(element("th", title === "size" ? "num" : "", title));
  }
  table.createTBody();
  const wrapper = element("div", "scroll rows");
  wrapper.append(table);
  section.append(head, wrapper);
  return section;
}

/** Hosts whose latest packets are open: the ones that sent last (or the
 * picked ones).  The others are listed closed, their rows drawn once the
 * viewer opens them; a host the viewer opened or closed stays so. */
export const SECTIONS_OPEN = 12;
/** Milliseconds between two redraws of the latest packets. */
const TABLES_EVERY_MS = 250;
let tablesDrawnAt = -Infinity;
const sections = new Map(); // host id -> its <details> in #packets
let tablesTimer = null;

/** Draw the latest packets again once TABLES_EVERY_MS has passed. */
function tablesDue() {
  if (tablesTimer === null) {
    tablesTimer = setTimeout(() => {
      tablesTimer = null;
      scheduleRender();
    }, TABLES_EVERY_MS);
  }
}

const rowElements = new WeakMap(); // packet row -> its <tr>, made once
const rowOfButton = new WeakMap(); // copy button -> its packet row

function rowElement(row) {
  let tr = rowElements.get(row);
  if (!tr) {
    tr = element("tr", row.kind);
    const copy = element("button", "copy", "copy");
    copy.type = "button";
    rowOfButton.set(copy, row);
    const cell = element("td", "copy-cell");
    cell.append(copy);
    tr.append(
      element("td", "kind", row.kind),
      element("td", "num", String(row.size)),
      element("td", "time", clockTime(row.receivedMs)),
      packetCell(row),
      cell,
    );
    rowElements.set(row, tr);
  }
  return tr;
}

function renderTables() {
  const now = performance.now();
  if (now - tablesDrawnAt < TABLES_EVERY_MS && !view.filtersChanged) {
    tablesDue();
    return;
  }
  tablesDrawnAt = now;
  const holder = $("packets");
  const picked = (c) => !view.selected.size || view.selected.has(c.id);
  const shown = [...state.connections.values()].filter((c) => c.rows.length && picked(c));
  const filtering = Boolean(view.search || view.kind);
  const latest = (c) => c.rows.at(-1).receivedMs;
  const recent = new Set(
    view.selected.size ? view.selected : [...shown].sort((a, b) => latest(b) - latest(a)).slice(0, SECTIONS_OPEN).map((c) => c.id),
  );
  for (const conn of shown) {
    let section = sections.get(conn.id);
    if (!section) {
      section = connectionSection(conn);
      sections.set(conn.id, section);
      holder.append(section);
      conn.dirty = true;
    }
    const open = view.selected.has(conn.id) || (conn.sectionChoice ?? recent.has(conn.id));
    if (section.open !== open) {
      section.autoOpen = open;
      section.open = open;
      conn.dirty = true;
    }
    if (!conn.dirty && !view.filtersChanged) continue;
    conn.dirty = false;
    const status = view.feedUp ? (conn.open ? "" : " (closed)") : " (the page lost the peer)";
    section.querySelector("h3").textContent = `${conn.name}${status}`;
    const matching = conn.rows.filter(rowMatches);
    section.querySelector(".limit").textContent =
      `latest ${conn.rows.length} of at most ${ROWS_PER_CONNECTION}, newest first; ${conn.rowsDropped} older dropped` +
      (filtering ? `; ${matching.length} match` : "");
    if (!section.open) {
      section.querySelector("tbody").replaceChildren();
      continue;
    }
    const rows = matching.reverse().map(rowElement);
    section.querySelector("tbody").replaceChildren(...rows);
  }
  view.filtersChanged = false;
  const keep = new Set(shown.map((c) => c.id));
  for (const [id, section] of sections) {
    if (!keep.has(id)) {
      section.remove();
      sections.delete(id);
    }
  }
  $("no-packets").hidden = shown.length > 0;
}

// -- export and copy ----------------------------------------------------------

function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = element("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

/** The fleet table as it is shown (its hosts, filter and order), as CSV. */
export function fleetCsv() {
  const delays = ["p50_ms", "p95_ms", "p99_ms", "max_ms", "fps"];
  const header = ["host", "state", ...KINDS, "reconnects", "worker", ...delays.map((k) => `${k}_10s`), "data_bytes", "opened", "closed", "last_packet"];
  const iso = (ms) => (ms === null || ms === undefined ? "" : new Date(ms).toISOString());
  const lines = [header.join(",")];
  for (const c of shownFleet) {
    const fields = [c.name, view.feedUp ? (c.open ? "open" : "closed") : "unknown", ...KINDS.map((k) => c.counts[k] ?? 0)];
    fields.push(c.reconnects, c.worker ?? "", ...delays.map((k) => c.delay?.[k] ?? ""), c.bytes, iso(c.openedMs), iso(c.closedMs), iso(c.lastMs));
    lines.push(fields.map(csvField).join(","));
  }
  return `${lines.join("\r\n")}\r\n`;
}

/** A host's latest packets, oldest first, one JSON object a line. */
export function packetsJsonLines(id) {
  const conn = state.connections.get(id);
  if (!conn) return "";
  return conn.rows
    .map((row) => {
      const line = { host: conn.name, received_ms: row.receivedMs, kind: row.kind, size: row.size };
      if (row.text === null) line.data_hex = hexAll(row.data);
      else line.text = row.text;
      return `${JSON.stringify(line)}\n`;
    })
    .join("");
}

function fileStamp() {
  return new Date().toISOString().replaceAll(":", "-").slice(0, 19);
}

async function copyRow(button) {
  const row = rowOfButton.get(button);
  if (!row) return;
  try {
    await navigator.clipboard.writeText(rowText(row));
    button.textContent = "copied";
  } catch {
    button.textContent = "copy failed";
  }
  setTimeout(() => (button.textContent = "copy"), 1500);
}

// -- the viewer's controls ----------------------------------------------------

/** Draw everything again: the viewer changed what is shown. */
function refresh() {
  view.countersDirty = true;
  view.filtersChanged = true;
  scheduleRender();
}

$("pause").addEventListener("click", () => {
  view.paused = !view.paused;
  view.pausedArrivals = 0;
  refresh();
});

$("host-filter").addEventListener("input", (event) => {
  view.hostFilter = event.target.value;
  refresh();
});

$("search").addEventListener("input", (event) => {
  view.search = event.target.value;
  refresh();
});

$("kind-filter").addEventListener("change", (event) => {
  view.kind = event.target.value;
  refresh();
});

$("export-csv").addEventListener("click", () => download(`velnor-fleet-${fileStamp()}.csv`, "text/csv", fleetCsv()));

$("clear-selection").addEventListener("click", () => {
  view.selected.clear();
  refresh();
});

$("connections").tHead.addEventListener("click", (event) => {
  const key = event.target.closest("th")?.dataset.sort;
  if (!key) return;
  view.sortDescending = view.sortKey === key ? !view.sortDescending : false;
  view.sortKey = key;
  refresh();
});

$("connections").tBodies[0].addEventListener("click", (event) => {
  const id = Number(event.target.closest("tr")?.dataset.connection);
  if (!id) return;
  if (event.ctrlKey || event.metaKey) {
    if (view.selected.has(id)) view.selected.delete(id);
    else view.selected.add(id);
  } else if (view.selected.size === 1 && view.selected.has(id)) {
    view.selected.clear();
  } else {
    view.selected = new Set([id]);
  }
  refresh();
});

$("packets").addEventListener("click", (event) => {
  const button = event.target.closest("button");
  if (!button) return;
  event.preventDefault(); // a button in a host's summary does not open or close it
  if (button.classList.contains("copy")) copyRow(button);
  else if (button.classList.contains("export-jsonl")) {
    const id = Number(button.closest(".connection").dataset.connection);
    const name = state.connections.get(id)?.name ?? String(id);
    download(`velnor-${name.replaceAll(/[^\w.-]+/g, "_")}-${fileStamp()}.jsonl`, "application/x-ndjson", packetsJsonLines(id));
  }
});

// -- the feed -----------------------------------------------------------------

function onMessage(event) {
  if (typeof event.data === "string") {
    const message = parseJson(event.data);
    if (message?.type === "hello") {
      state = new State(); // a new feed starts with the whole history again
      chartQueue.length = 0;
      view.pausedArrivals = 0;
      view.countersDirty = true;
      $("packets").replaceChildren();
      sections.clear();
    } else if (message?.type === "counters") {
      takeCounters(message);
    }
  } else {
    for (const record of feedRecords(event.data)) {
      state.add(record);
      if (view.paused) view.pausedArrivals += 1;
    }
  }
  scheduleRender();
}

function connect(retryMs = 500) {
  const token = new URLSearchParams(location.search).get("token");
  const query = token === null ? "" : `?token=${encodeURIComponent(token)}`;
  const socket = new WebSocket(`ws://${location.host}/feed${query}`);
  socket.binaryType = "arraybuffer";
  const status = $("status");
  socket.onmessage = (event) => {
    if (!view.feedUp) {
      // Live from the first message (the hello): a refused feed opens too, then closes.
      view.feedUp = true;
      retryMs = 500;
      status.textContent = "live";
      status.className = "status live";
    }
    onMessage(event);
  };
  socket.onclose = (event) => {
    const wasUp = view.feedUp;
    view.feedUp = false;
    for (const conn of state.connections.values()) conn.dirty = true;
    view.countersDirty = true;
    const retry = `retrying in ${Math.round(retryMs / 1000)} s`;
    if (event.code === TRY_AGAIN_LATER) {
      status.textContent = `refused by the page's server: ${event.reason || "try again later"}; ${retry}`;
      status.className = "status down refused";
    } else {
      status.textContent = `disconnected${wasUp ? " from the peer" : ""}; ${retry}`;
      status.className = "status down";
    }
    scheduleRender();
    setTimeout(() => connect(Math.min(retryMs * 2, 10_000)), retryMs);
  };
}

// What the page holds, for the console and the browser tests; nothing reads it back.
globalThis.velnorPage = Object.freeze({ state: () => state, charts, statsCharts, view });

globalThis.addEventListener("resize", scheduleRender);
scheduleRender();
connect();
