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

/** Trace `points` as a line, one vertical stroke (lowest to highest) per
 * pixel column where several points fall, so that a long series costs the
 * canvas as much as the chart is wide, and keeps its peaks. */
function tracePixels(ctx, points, x, y) {
  let column = NaN, low = 0, high = 0;
  for (const [t, v] of points) {
    const px = Math.round(x(t)), py = y(v);
    if (px === column) {
      if (py < low) low = py;
      if (py > high) high = py;
      continue;
    }
    if (column === column) {
      ctx.lineTo(column, low);
      if (high !== low) ctx.lineTo(column, high);
    } else {
      ctx.moveTo(px, py);
    }
    column = px;
    low = high = py;
  }
  if (column === column) {
    ctx.lineTo(column, low);
    if (high !== low) ctx.lineTo(column, high);
  }
}

/** The longest start of `text` (whole characters, never half a surrogate
 * pair) that fits `width` pixels in `ctx`'s font, with "…" when cut. */
export function fitText(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  const chars = Array.from(text);
  let lo = 0, hi = chars.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (ctx.measureText(`${chars.slice(0, mid).join("")}…`).width <= width) lo = mid;
    else hi = mid - 1;
  }
  return lo ? `${chars.slice(0, lo).join("")}…` : "";
}

const LEGEND_ROWS = 2;
const LEGEND_ROW_HEIGHT = 16;
const LEGEND_NAME_WIDTH = 180; // at most, in pixels; longer names are cut

/** A chart of several series against time, redrawn whole by draw().
 *
 * `unit` follows every value label ("ms", "fps").  The legend is laid out
 * in at most two rows inside the canvas; the entries that do not fit are
 * counted as "+N more".  `legend` holds what the last draw() placed, for
 * whoever wants to check where it went. */
export class LineChart {
  constructor(canvas, unit = "") {
    this.canvas = canvas;
    this.unit = unit;
    this.series = [];
    this.drawnPoints = 0; // how many points the last draw() plotted
    this.legend = []; // [{name, x, y, width}] of the last draw()
    this.legendHidden = 0;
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
    const rows = this.layoutLegend(ctx, shown, width);
    const left = 64, right = 12, bottom = 24;
    const top = 12 + Math.max(1, rows) * LEGEND_ROW_HEIGHT;
    const plotW = Math.max(10, width - left - right), plotH = Math.max(10, height - top - bottom);
    ctx.strokeStyle = "#c8ccd2";
    ctx.strokeRect(left + 0.5, top + 0.5, plotW, plotH);
    let count = 0;
    let t0 = Infinity, t1 = -Infinity, v0 = 0, v1 = -Infinity;
    for (const s of shown) {
      for (const [t, v] of s.points) {
        if (t < t0) t0 = t;
        if (t > t1) t1 = t;
        if (v < v0) v0 = v;
        if (v > v1) v1 = v;
      }
      for (const [t, , hi] of s.band ?? []) {
        if (t >= t0 && hi > v1) v1 = hi;
      }
      count += s.points.length;
    }
    this.drawnPoints = count;
    if (count === 0) {
      ctx.fillStyle = "#6b7280";
      ctx.textAlign = "left";
      ctx.textBaseline = "middle";
      ctx.fillText("no data yet", left + 12, top + plotH / 2);
      return;
    }
    if (t1 - t0 < 1000) t0 = t1 - 1000;
    if (v1 - v0 <= 0) v1 = v0 + 1;
    const vStep = niceStep(v1 - v0, Math.max(2, Math.min(4, Math.floor(plotH / 30))));
    v0 = Math.floor(v0 / vStep) * vStep;
    v1 = Math.ceil(v1 / vStep) * vStep;
    const x = (t) => left + ((t - t0) / (t1 - t0)) * plotW;
    const y = (v) => top + plotH - ((v - v0) / (v1 - v0)) * plotH;

    ctx.fillStyle = "#4b5563";
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    const unit = this.unit ? ` ${this.unit}` : "";
    for (let v = v0; v <= v1 + vStep / 2; v += vStep) {
      ctx.strokeStyle = "#eceef1";
      ctx.beginPath();
      ctx.moveTo(left + 1, Math.round(y(v)) + 0.5);
      ctx.lineTo(left + plotW, Math.round(y(v)) + 0.5);
      ctx.stroke();
      ctx.fillText(fitText(ctx, formatValue(v) + unit, left - 8), left - 6, y(v));
    }
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    const tStep = Math.max(1000, niceStep(t1 - t0, Math.max(2, Math.floor(plotW / 110)))); // whole seconds
    for (let t = Math.ceil(t0 / tStep) * tStep; t <= t1; t += tStep) {
      const label = formatTime(t);
      const half = ctx.measureText(label).width / 2;
      if (x(t) + half <= width && x(t) - half >= 0) ctx.fillText(label, x(t), top + plotH + 6);
    }

    ctx.save();
    ctx.beginPath();
    ctx.rect(left, top, plotW, plotH);
    ctx.clip();
    for (const s of shown) {
      if (s.band?.length) {
        // The band from its low to its high edge, one shape.
        ctx.fillStyle = s.colour;
        ctx.globalAlpha = 0.18;
        ctx.beginPath();
        s.band.forEach(([t, lo], i) => (i ? ctx.lineTo(x(t), y(lo)) : ctx.moveTo(x(t), y(lo))));
        for (let i = s.band.length - 1; i >= 0; i--) ctx.lineTo(x(s.band[i][0]), y(s.band[i][2]));
        ctx.closePath();
        ctx.fill();
        ctx.globalAlpha = 1;
      }
      ctx.strokeStyle = s.colour;
      ctx.fillStyle = s.colour;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      tracePixels(ctx, s.points, x, y);
      ctx.stroke();
      if (s.points.length === 1) {
        ctx.fillRect(x(s.points[0][0]) - 2, y(s.points[0][1]) - 2, 4, 4);
      }
      ctx.lineWidth = 1;
    }
    ctx.restore();
    this.drawLegend(ctx);
  }

  /** Place the legend's entries in rows inside `width`; the number of rows used. */
  layoutLegend(ctx, shown, width) {
    this.legend = [];
    this.legendHidden = 0;
    const margin = 8, gap = 14;
    let lineX = margin, row = 0;
    for (let i = 0; i < shown.length; i++) {
      const s = shown[i];
      const name = fitText(ctx, s.name, Math.min(LEGEND_NAME_WIDTH, width - 2 * margin - 18));
      const entry = 18 + ctx.measureText(name).width;
      if (lineX > margin && lineX + entry > width - margin && row < LEGEND_ROWS - 1) {
        row += 1;
        lineX = margin;
      }
      const y = 12 + row * LEGEND_ROW_HEIGHT;
      const more = `+${shown.length - i} more`;
      const moreWidth = ctx.measureText(more).width;
      const room = row === LEGEND_ROWS - 1 && i < shown.length - 1 ? moreWidth + gap : 0;
      if (lineX + entry + room > width - margin) {
        this.legendHidden = shown.length - i;
        if (lineX + moreWidth <= width - margin) this.legend.push({ name: more, x: lineX, y, width: moreWidth, more: true });
        break;
      }
      this.legend.push({ name, x: lineX, y, width: entry, colour: s.colour });
      lineX += entry + gap;
    }
    return this.legend.length ? Math.max(...this.legend.map((e) => (e.y - 12) / LEGEND_ROW_HEIGHT)) + 1 : 1;
  }

  drawLegend(ctx) {
    ctx.textAlign = "left";
    ctx.textBaseline = "middle";
    for (const e of this.legend) {
      if (e.more) {
        ctx.fillStyle = "#6b7280";
        ctx.fillText(e.name, e.x, e.y);
        continue;
      }
      ctx.fillStyle = e.colour;
      ctx.fillRect(e.x, e.y - 1, 14, 3);
      ctx.fillStyle = "#1f2937";
      ctx.fillText(e.name, e.x + 18, e.y);
    }
  }
}
