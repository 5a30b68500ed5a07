// The plots: the bus load over five minutes, and signals over time: several
// at once, each in its own colour, an axis for each unit, a time axis, a
// readout at the pointer, zoom (wheel) and pan (drag) on time. Each series
// keeps ten minutes in 2 ms buckets (the least and most value of each), so
// a plot keeps its history while the trace is paused, bounded however fast
// its frames come. A byte or word of an identifier the database does not
// name is plotted as well, with why when it cannot be.
import { $, clock, hexId, number } from "./text.js";
import { LOAD_SECONDS, eachHeld, held, load, page } from "./held.js";
import { database, decode } from "./database.js";

const BUCKET_US = 2000;
const BUCKETS = (10 * 60 * 1e6) / BUCKET_US;  // ten minutes
const COLOURS = ["#b2471f", "#1f6fb2", "#2e7d32", "#8e44ad", "#c27c0e", "#00838f", "#ad1457", "#5d4037"];
const MOST_SERIES = 8;
const AXIS_PX = 56;

function setupCanvas(canvas, redraw) {
  const g = canvas.getContext("2d");
  const fit = () => {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.round(canvas.clientWidth * ratio);
    if (width > 0 && width !== canvas.width) {
      canvas.height = Math.round((canvas.height / canvas.width) * width);
      canvas.width = width;
    }
    g.font = `${Math.round(11 * ratio)}px system-ui, sans-serif`;
  };
  fit();
  window.addEventListener("resize", () => {
    fit();
    redraw();
  });
  return g;
}

// Round steps for an axis: 1, 2 or 5 times a power of ten, about `count` of them.
function ticks(low, high, count) {
  const span = high - low;
  if (!(span > 0)) return [low];
  const raw = span / count;
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw);
  const out = [];
  for (let v = Math.ceil(low / step) * step; v <= high + step * 1e-9; v += step) out.push(+v.toPrecision(12));
  return out;
}

// ---- the load ----
const loadCanvas = $("load-plot");
const loadG = setupCanvas(loadCanvas, () => drawLoad());
export function drawLoad() {
  const h = load.history;
  const last = h.length ? h[h.length - 1] : { frames: 0, bits: 0 };
  $("rate").textContent = String(last.frames);
  $("load").textContent = ((last.bits / page.baud) * 100).toFixed(1);
  const g = loadG;
  const w = loadCanvas.width;
  const ht = loadCanvas.height;
  g.clearRect(0, 0, w, ht);
  g.strokeStyle = "#d0d5db";
  g.strokeRect(0.5, 0.5, w - 1, ht - 1);
  const ys = h.map((s) => (s.bits / page.baud) * 100);
  const high = Math.max(1, ...ys);
  const axis = ticks(0, high, 3);
  const left = AXIS_PX;
  const top = 18;
  const bottom = ht - 6;
  g.fillStyle = "#5b6470";
  g.textAlign = "right";
  for (const v of axis) {
    const y = bottom - (v / high) * (bottom - top);
    g.fillText(`${number(v)} %`, left - 6, y + 4);
    g.strokeStyle = "#eef1f4";
    g.beginPath();
    g.moveTo(left, y);
    g.lineTo(w - 4, y);
    g.stroke();
  }
  g.textAlign = "left";
  g.strokeStyle = "#1f6fb2";
  g.lineWidth = 1.5;
  g.beginPath();
  ys.forEach((v, k) => {
    const x = left + ((LOAD_SECONDS - ys.length + k) / Math.max(1, LOAD_SECONDS - 1)) * (w - 4 - left);
    const y = bottom - (v / high) * (bottom - top);
    if (k === 0) g.moveTo(x, y);
    else g.lineTo(x, y);
  });
  g.stroke();
  g.lineWidth = 1;
  g.fillStyle = "#1c1f24";
  g.fillText(`load over the last ${LOAD_SECONDS / 60} minutes, a point a second`, left + 4, 12);
}

// ---- series ----
class Series {
  constructor(choice, colour) {
    this.choice = choice;
    this.colour = colour;
    this.time = new Float64Array(BUCKETS);  // each bucket's start, µs
    this.low = new Float64Array(BUCKETS);
    this.high = new Float64Array(BUCKETS);
    this.lastValue = new Float64Array(BUCKETS);
    this.next = 0;
    this.count = 0;
    this.why = "";
  }
  add(time, v) {
    const bucket = Math.floor(time / BUCKET_US) * BUCKET_US;
    const at = (this.next - 1 + BUCKETS) % BUCKETS;
    if (this.count > 0 && this.time[at] === bucket) {
      this.low[at] = Math.min(this.low[at], v);
      this.high[at] = Math.max(this.high[at], v);
      this.lastValue[at] = v;
      return;
    }
    this.time[this.next] = bucket;
    this.low[this.next] = this.high[this.next] = this.lastValue[this.next] = v;
    this.next = (this.next + 1) % BUCKETS;
    if (this.count < BUCKETS) this.count++;
  }
  place(k) {
    return (this.next - this.count + k + BUCKETS) % BUCKETS;
  }
  // The first bucket at or after `t`.
  find(t) {
    let lo = 0;
    let hi = this.count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.time[this.place(mid)] < t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  last() {
    return this.count ? this.lastValue[this.place(this.count - 1)] : null;
  }
}

function describe(choice) {
  const m = choice.signal ? database.byId.get(choice.id) : null;
  const s = m ? m.signals.find((x) => x.name === choice.signal) : null;
  if (s) return { label: `${m.name}.${s.name}`, unit: s.unit || "" };
  return {
    label: `${hexId(choice.id)} ${choice.wide ? `word ${choice.offset} ${choice.big ? "BE" : "LE"}` : `byte ${choice.offset}`}` +
      `${choice.signed ? " signed" : ""}${choice.scale !== 1 || choice.add !== 0 ? ` ×${choice.scale}+${choice.add}` : ""}`,
    unit: "",
  };
}

function valueOf(bytes, length, s) {
  if (s.signal) {
    const m = database.byId.get(s.id);
    if (!m) return { why: `${hexId(s.id)} is no message of the databases` };
    const d = decode(m, bytes, length).find((x) => x.signal.name === s.signal);
    return d ? { value: d.value } : { why: `${hexId(s.id)}'s frame of ${length} bytes does not carry ${s.signal}` };
  }
  const width = s.wide ? 2 : 1;
  if (s.offset + width > length) {
    return { why: `${hexId(s.id)}'s frames have ${length} bytes: no ${s.wide ? "word" : "byte"} at ${s.offset}` };
  }
  let v = bytes[s.offset];
  if (s.wide) v = s.big ? (v << 8) | bytes[s.offset + 1] : v | (bytes[s.offset + 1] << 8);
  if (s.signed) {
    const top = s.wide ? 0x8000 : 0x80;
    if (v & top) v -= top * 2;
  }
  return { value: v * s.scale + s.add };
}

function settings() {
  const id = parseInt($("plot-id").value, 16);
  return {
    id: Number.isNaN(id) ? -1 : id,
    signal: $("plot-signal").value,
    offset: Math.max(0, Math.min(7, parseInt($("plot-offset").value, 10) || 0)),
    wide: $("plot-width").value === "16",
    big: $("plot-order").value === "be",
    signed: $("plot-signed").checked,
    scale: Number($("plot-scale").value) || 0,
    add: Number($("plot-add").value) || 0,
  };
}

// The series being chosen (the controls'), and those added beside it.
let editing = new Series(settings(), COLOURS[0]);
const added = [];
const all = () => (editing.choice.id >= 0 ? [editing, ...added] : [...added]);
export const plot = { dirty: true };
const view = { live: true, spanUs: 30e6, endUs: 0, pointer: null };

export function plotTake(id, time, bytes, length) {
  for (const s of all()) {
    if (s.choice.id !== id) continue;
    const v = valueOf(bytes, length, s.choice);
    if (v.why !== undefined) {
      s.why = v.why;
      continue;
    }
    s.why = "";
    s.add(time, v.value);
    plot.dirty = true;
  }
  if (view.live && time > view.endUs) view.endUs = time;
}

function offerSignals(id) {
  const select = $("plot-signal");
  const m = database.byId.get(id);
  const names = m ? m.signals.map((s) => s.name) : [];
  const have = [...select.options].slice(1).map((o) => o.value);
  if (have.join("\n") === names.join("\n")) return;
  const keep = select.value;
  while (select.options.length > 1) select.remove(1);
  for (const name of names) select.append(new Option(name, name));
  select.value = names.includes(keep) ? keep : "";
}

// The chosen series anew: what the trace holds of it, then what comes.
export function replot() {
  const id = parseInt($("plot-id").value, 16);
  offerSignals(Number.isNaN(id) ? -1 : id);
  editing = new Series(settings(), COLOURS[added.length % COLOURS.length]);
  eachHeld((i) => {
    const v = valueOf(held.data.subarray(i * 8, i * 8 + 8), held.length[i], editing.choice);
    if (v.why !== undefined) editing.why = v.why;
    else editing.add(held.time[i], v.value);
  }, (i) => i === editing.choice.id);
  plot.dirty = true;
}

const canvas = $("plot");
const g = setupCanvas(canvas, () => {
  plot.dirty = true;
});

function drawChips() {
  const ul = $("plot-series");
  const want = added.map((s) => `${describe(s.choice).label}|${s.colour}`).join("\n");
  if (ul.dataset.key === want) return;
  ul.dataset.key = want;
  ul.replaceChildren();
  added.forEach((s, k) => {
    const li = document.createElement("li");
    li.style.borderColor = s.colour;
    li.append(describe(s.choice).label + " ");
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "×";
    remove.title = "remove";
    remove.addEventListener("click", () => {
      added.splice(k, 1);
      plot.dirty = true;
    });
    li.append(remove);
    ul.append(li);
  });
}

export function drawPlot() {
  plot.dirty = false;
  drawChips();
  const series = all();
  const w = canvas.width;
  const ht = canvas.height;
  g.clearRect(0, 0, w, ht);
  g.strokeStyle = "#d0d5db";
  g.strokeRect(0.5, 0.5, w - 1, ht - 1);
  // One axis a unit, on the left, in the order the units come.
  const units = [...new Set(series.map((s) => describe(s.choice).unit))];
  const left = AXIS_PX * Math.max(1, units.length);
  const right = w - 8;
  const top = 22;
  const bottom = ht - 22;
  const end = view.endUs;
  // Live, a plot of less than its window shows what there is, from its start.
  let span = view.spanUs;
  if (view.live) {
    const first = Math.min(...series.filter((s) => s.count).map((s) => s.time[s.place(0)]));
    if (Number.isFinite(first)) span = Math.min(span, Math.max(1e6, end - first));
  }
  const start = end - span;
  const x = (t) => left + ((t - start) / span) * (right - left);
  // Each unit's range over what is in sight.
  const range = new Map(units.map((u) => [u, [Infinity, -Infinity]]));
  for (const s of series) {
    const r = range.get(describe(s.choice).unit);
    for (let k = s.find(start); k < s.count; k++) {
      const p = s.place(k);
      if (s.time[p] > end) break;
      r[0] = Math.min(r[0], s.low[p]);
      r[1] = Math.max(r[1], s.high[p]);
    }
  }
  for (const r of range.values()) {
    if (!Number.isFinite(r[0])) {
      r[0] = 0;
      r[1] = 1;
    } else if (r[0] === r[1]) {
      r[0] -= 1;
      r[1] += 1;
    }
  }
  // Axes: time below, values at the left, their grid for the first unit.
  g.fillStyle = "#5b6470";
  g.textAlign = "center";
  const timeTicks = ticks(start / 1e6, end / 1e6, Math.max(2, Math.floor((right - left) / 120)));
  for (const t of timeTicks) {
    const px = x(t * 1e6);
    g.strokeStyle = "#eef1f4";
    g.beginPath();
    g.moveTo(px, top);
    g.lineTo(px, bottom);
    g.stroke();
    const d = new Date(t * 1000);
    const two = (n) => String(n).padStart(2, "0");
    const fraction = span < 10e6 ? `.${String(Math.round((t % 1) * 1000)).padStart(3, "0")}` : "";
    g.fillText(`${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}${fraction}`, px, bottom + 14);
  }
  g.textAlign = "right";
  units.forEach((u, k) => {
    const [low, high] = range.get(u);
    const axisX = AXIS_PX * (k + 1) - 6;
    const owner = series.find((s) => describe(s.choice).unit === u);
    g.fillStyle = owner ? owner.colour : "#5b6470";
    for (const v of ticks(low, high, 4)) {
      const py = bottom - ((v - low) / (high - low)) * (bottom - top);
      g.fillText(`${number(v)}${u ? " " + u : ""}`, axisX, py + 4);
      if (k === 0) {
        g.strokeStyle = "#eef1f4";
        g.beginPath();
        g.moveTo(left, py);
        g.lineTo(right, py);
        g.stroke();
      }
    }
  });
  // The series: a pixel column's least and most value, joined.
  g.save();
  g.beginPath();
  g.rect(left, top, right - left, bottom - top);
  g.clip();
  for (const s of series) {
    const [low, high] = range.get(describe(s.choice).unit);
    const y = (v) => bottom - ((v - low) / (high - low)) * (bottom - top);
    g.strokeStyle = s.colour;
    g.lineWidth = 1.5;
    g.beginPath();
    let column = -1;
    let colLow = 0;
    let colHigh = 0;
    let started = false;
    const flush = () => {
      if (column < 0) return;
      if (!started) {
        g.moveTo(column, y(colLow));
        started = true;
      } else {
        g.lineTo(column, y(colLow));
      }
      if (colHigh !== colLow) g.lineTo(column, y(colHigh));
    };
    for (let k = Math.max(0, s.find(start) - 1); k < s.count; k++) {
      const p = s.place(k);
      if (s.time[p] > end + BUCKET_US) break;
      const px = Math.round(x(s.time[p]));
      if (px !== column) {
        flush();
        column = px;
        colLow = s.low[p];
        colHigh = s.high[p];
      } else {
        colLow = Math.min(colLow, s.low[p]);
        colHigh = Math.max(colHigh, s.high[p]);
      }
    }
    flush();
    g.stroke();
  }
  g.restore();
  g.lineWidth = 1;
  // Names, or why nothing can be drawn.
  g.textAlign = "left";
  let lx = left + 4;
  if (series.length === 0) {
    g.fillStyle = "#5b6470";
    g.fillText("name an identifier to plot one of its signals, bytes or words", lx, 14);
  }
  for (const s of series) {
    const d = describe(s.choice);
    const text = `${d.label}${d.unit ? " (" + d.unit + ")" : ""}${!s.count && s.why ? " — " + s.why : ""}`;
    g.fillStyle = s.colour;
    g.fillText(text, lx, 14);
    lx += g.measureText(text).width + 16;
  }
  // The readout at the pointer: each series' value there.
  if (view.pointer !== null && view.pointer >= left && view.pointer <= right) {
    const t = start + ((view.pointer - left) / (right - left)) * span;
    g.strokeStyle = "#9aa3ad";
    g.beginPath();
    g.moveTo(view.pointer, top);
    g.lineTo(view.pointer, bottom);
    g.stroke();
    const lines = series.map((s) => {
      const k = Math.min(s.count - 1, s.find(t));
      if (k < 0) return null;
      const p = s.place(k);
      return { s, text: `${describe(s.choice).label}: ${number(s.lastValue[p])}${describe(s.choice).unit ? " " + describe(s.choice).unit : ""}` };
    }).filter(Boolean);
    $("plot-readout").textContent = [clock(Math.round(t)), ...lines.map((l) => l.text)].join("   ");
  }
  const last = editing.last();
  $("plot-value").textContent = last !== null ? `last ${+last.toPrecision(8)}` : editing.why;
}

export function wirePlot() {
  for (const id of ["plot-id", "plot-signal", "plot-offset", "plot-width", "plot-order", "plot-signed", "plot-scale",
                    "plot-add"]) {
    $(id).addEventListener("input", replot);
    $(id).addEventListener("change", replot);
  }
  $("plot-add-series").addEventListener("click", () => {
    if (editing.choice.id < 0 || added.length >= MOST_SERIES) return;
    added.push(editing);
    replot();
  });
  $("plot-live").addEventListener("click", () => {
    view.live = true;
    view.spanUs = 30e6;
    plot.dirty = true;
  });
  const ratio = () => canvas.width / canvas.clientWidth;
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    // Zoom about the pointer's time.
    const left = AXIS_PX * Math.max(1, new Set(all().map((s) => describe(s.choice).unit)).size);
    const px = e.offsetX * ratio();
    const fraction = Math.min(1, Math.max(0, (px - left) / (canvas.width - 8 - left)));
    const at = view.endUs - view.spanUs * (1 - fraction);
    const span = Math.min(600e6, Math.max(10e3, view.spanUs * (e.deltaY > 0 ? 1.25 : 0.8)));
    view.endUs = at + span * (1 - fraction);
    view.spanUs = span;
    view.live = false;
    plot.dirty = true;
  }, { passive: false });
  let dragging = null;
  canvas.addEventListener("mousedown", (e) => {
    dragging = { x: e.offsetX, end: view.endUs };
  });
  window.addEventListener("mouseup", () => {
    dragging = null;
  });
  canvas.addEventListener("mousemove", (e) => {
    view.pointer = e.offsetX * ratio();
    if (dragging) {
      const perPx = view.spanUs / (canvas.clientWidth || 1);
      view.endUs = dragging.end - (e.offsetX - dragging.x) * perPx;
      view.live = false;
    }
    plot.dirty = true;
  });
  canvas.addEventListener("mouseleave", () => {
    view.pointer = null;
    plot.dirty = true;
  });
}

// The view as it stands: live, or the window of time the user chose.
export function plotView() {
  return { ...view, series: all().map((s) => ({ label: describe(s.choice).label, unit: describe(s.choice).unit,
                                                  count: s.count, colour: s.colour })) };
}
