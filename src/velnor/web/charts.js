// Line charts over time on a canvas, drawn by hand.
//
// Why not a charting library: the page needs a few line plots of numbers
// over time and nothing else.  The one that Debian packages (chart.js) is
// about 200 KB, needs a date adapter that Debian does not package for a
// time axis, changes its API between the major versions that Debian
// releases carry, and would have to be vendored here with its license.
// These hundred-odd lines draw what the page needs, load as an ES module
// under the page's Content-Security-Policy and touch no style attribute.

const PALETTE = [
  "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
  "#e377c2", "#17becf", "#7f7f7f", "#bcbd22", "#393b79", "#637939",
];

/** The colour of the n-th series. */
export function seriesColour(n) {
  return PALETTE[n % PALETTE.length];
}

/** A series of [time ms, value] points, at most `limit` of them (oldest dropped). */
export class Series {
  constructor(name, colour, limit = 600) {
    this.name = name;
    this.colour = colour;
    this.limit = limit;
    this.points = [];
  }

  add(t, v) {
    this.points.push([t, v]);
    if (this.points.length > this.limit) {
      this.points.splice(0, this.points.length - this.limit);
    }
  }
}

function niceStep(span, ticks) {
  const raw = span / Math.max(1, ticks);
  const power = 10 ** Math.floor(Math.log10(raw));
  const unit = raw / power;
  return (unit <= 1 ? 1 : unit <= 2 ? 2 : unit <= 5 ? 5 : 10) * power;
}

function formatValue(v) {
  const a = Math.abs(v);
  if (a >= 1e6) return `${(v / 1e6).toPrecision(3)}M`;
  if (a >= 1e4) return `${(v / 1e3).toPrecision(3)}k`;
  if (a >= 100 || v === 0) return v.toFixed(0);
  return v.toPrecision(3).replace(/\.?0+$/, "");
}

function formatTime(ms) {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

/** A chart of several series against time, redrawn whole by draw(). */
export class LineChart {
  constructor(canvas, unit = "") {
    this.canvas = canvas;
    this.unit = unit;
    this.series = [];
    this.drawnPoints = 0; // how many points the last draw() plotted
  }

  draw() {
    const canvas = this.canvas;
    const ratio = globalThis.devicePixelRatio || 1;
    const width = canvas.clientWidth || 600;
    const height = canvas.clientHeight || 220;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    ctx.font = "12px system-ui, sans-serif";

    const shown = this.series.filter((s) => s.points.length > 0);
    const points = shown.flatMap((s) => s.points);
    this.drawnPoints = points.length;
    const left = 56, right = 12, top = 28, bottom = 24;
    const plotW = width - left - right, plotH = height - top - bottom;
    ctx.strokeStyle = "#c8ccd2";
    ctx.strokeRect(left + 0.5, top + 0.5, plotW, plotH);
    if (points.length === 0) {
      ctx.fillStyle = "#6b7280";
      ctx.fillText("no data yet", left + 12, top + plotH / 2);
      return;
    }

    let t0 = Math.min(...points.map((p) => p[0])), t1 = Math.max(...points.map((p) => p[0]));
    let v0 = Math.min(0, ...points.map((p) => p[1])), v1 = Math.max(...points.map((p) => p[1]));
    if (t1 - t0 < 1000) t0 = t1 - 1000;
    if (v1 - v0 <= 0) v1 = v0 + 1;
    const vStep = niceStep(v1 - v0, 4);
    v0 = Math.floor(v0 / vStep) * vStep;
    v1 = Math.ceil(v1 / vStep) * vStep;
    const x = (t) => left + ((t - t0) / (t1 - t0)) * plotW;
    const y = (v) => top + plotH - ((v - v0) / (v1 - v0)) * plotH;

    ctx.fillStyle = "#4b5563";
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    for (let v = v0; v <= v1 + vStep / 2; v += vStep) {
      ctx.strokeStyle = "#eceef1";
      ctx.beginPath();
      ctx.moveTo(left + 1, Math.round(y(v)) + 0.5);
      ctx.lineTo(left + plotW, Math.round(y(v)) + 0.5);
      ctx.stroke();
      ctx.fillText(formatValue(v) + this.unit, left - 6, y(v));
    }
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    const tStep = Math.max(1000, niceStep(t1 - t0, Math.max(2, Math.floor(plotW / 110)))); // whole seconds
    for (let t = Math.ceil(t0 / tStep) * tStep; t <= t1; t += tStep) {
      const label = formatTime(t);
      const half = ctx.measureText(label).width / 2;
      if (x(t) + half <= width && x(t) - half >= 0) ctx.fillText(label, x(t), top + plotH + 6);
    }

    let legendX = left;
    ctx.textAlign = "left";
    ctx.textBaseline = "middle";
    for (const s of shown) {
      ctx.strokeStyle = s.colour;
      ctx.fillStyle = s.colour;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      s.points.forEach(([t, v], i) => (i ? ctx.lineTo(x(t), y(v)) : ctx.moveTo(x(t), y(v))));
      ctx.stroke();
      if (s.points.length === 1) {
        ctx.fillRect(x(s.points[0][0]) - 2, y(s.points[0][1]) - 2, 4, 4);
      }
      ctx.fillRect(legendX, 10, 14, 3);
      ctx.fillStyle = "#1f2937";
      ctx.fillText(s.name, legendX + 18, 12);
      legendX += 18 + ctx.measureText(s.name).width + 16;
      ctx.lineWidth = 1;
    }
  }
}
