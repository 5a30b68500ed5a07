// The plots: the bus load over five minutes, and one identifier's byte,
// word or signal (by name, from the database) over time.
import { $, hexId, number } from "./text.js";
import { LOAD_SECONDS, eachHeld, held, load, page } from "./held.js";
import { database, decode } from "./database.js";

const PLOT_POINTS = 20000;  // values the signal plot keeps

// A canvas as many pixels wide as it is shown, so that its text stays sharp.
function setupCanvas(canvas) {
  const g = canvas.getContext("2d");
  const fit = () => {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.round(canvas.clientWidth * ratio);
    if (width > 0 && width !== canvas.width) {
      canvas.height = Math.round((canvas.height / canvas.width) * width);
      canvas.width = width;
    }
    g.font = `${Math.round(12 * ratio)}px system-ui, sans-serif`;
  };
  fit();
  window.addEventListener("resize", () => {
    fit();
    plot.dirty = true;
  });
  return g;
}
const loadG = setupCanvas($("load-plot"));
const plotG = setupCanvas($("plot"));

// A line plot of `ys` (x from 0 to 1) with its range written on it.
function plotLine(g, canvas, xs, ys, color, label) {
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.strokeStyle = "#d0d5db";
  g.strokeRect(0.5, 0.5, canvas.width - 1, canvas.height - 1);
  if (ys.length === 0) {
    g.fillStyle = "#5b6470";
    g.fillText(label, 8, 16);
    return;
  }
  let low = Infinity;
  let high = -Infinity;
  for (const y of ys) {
    low = Math.min(low, y);
    high = Math.max(high, y);
  }
  if (high === low) {
    high += 1;
    low -= low === 0 ? 0 : 1;
  }
  const top = 20;
  const bottom = canvas.height - 8;
  const left = 4;
  const right = canvas.width - 4;
  g.strokeStyle = color;
  g.lineWidth = 1.5;
  g.beginPath();
  for (let k = 0; k < ys.length; k++) {
    const x = left + xs[k] * (right - left);
    const y = bottom - ((ys[k] - low) / (high - low)) * (bottom - top);
    if (k === 0) g.moveTo(x, y);
    else g.lineTo(x, y);
  }
  g.stroke();
  g.fillStyle = "#1c1f24";
  g.fillText(`${label}   range ${number(low)} … ${number(high)}`, 8, 14);
}

export function drawLoad() {
  const h = load.history;
  const last = h.length ? h[h.length - 1] : { frames: 0, bits: 0 };
  $("rate").textContent = String(last.frames);
  $("load").textContent = ((last.bits / page.baud) * 100).toFixed(1);
  const xs = h.map((_, k) => (LOAD_SECONDS - h.length + k) / Math.max(1, LOAD_SECONDS - 1));
  plotLine(loadG, $("load-plot"), xs, h.map((s) => (s.bits / page.baud) * 100), "#1f6fb2",
    `load % over the last ${LOAD_SECONDS / 60} minutes, a point a second`);
}

export const plot = { id: -1, times: [], values: [], dirty: true, why: "" };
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
let wanted = settings();

function valueOf(bytes, length, s) {
  const m = s.signal ? database.byId.get(s.id) : null;
  if (m) {
    const d = decode(m, bytes, length).find((x) => x.signal.name === s.signal);
    return d ? d.value : null;
  }
  const width = s.wide ? 2 : 1;
  if (s.offset + width > length) return null;
  let v = bytes[s.offset];
  if (s.wide) v = s.big ? (v << 8) | bytes[s.offset + 1] : v | (bytes[s.offset + 1] << 8);
  if (s.signed) {
    const top = s.wide ? 0x8000 : 0x80;
    if (v & top) v -= top * 2;
  }
  return v * s.scale + s.add;
}

export function plotTake(id, time, bytes, length) {
  if (id !== plot.id) return;
  const v = valueOf(bytes, length, wanted);
  if (v === null) {
    plot.why = wanted.signal ? `${hexId(id)}'s frames of ${length} bytes do not carry ${wanted.signal}` :
      `${hexId(id)}'s frames have ${length} bytes: no ${wanted.wide ? "word" : "byte"} at ${wanted.offset}`;
    plot.dirty = true;
    return;
  }
  plot.why = "";
  plot.times.push(time);
  plot.values.push(v);
  if (plot.times.length > PLOT_POINTS) {
    plot.times.splice(0, plot.times.length - PLOT_POINTS);
    plot.values.splice(0, plot.values.length - PLOT_POINTS);
  }
  plot.dirty = true;
}

// The signals of the chosen identifier's message to pick from.
function offerSignals(id) {
  const select = $("plot-signal");
  const m = database.byId.get(id);
  const names = m ? m.signals.map((s) => s.name) : [];
  const have = [...select.options].slice(1).map((o) => o.value);
  if (have.join("\n") === names.join("\n")) return;
  const keep = select.value;
  while (select.options.length > 1) select.remove(1);
  for (const name of names) {
    const option = document.createElement("option");
    option.value = name;
    option.textContent = name;
    select.appendChild(option);
  }
  select.value = names.includes(keep) ? keep : "";
}

export function replot() {
  const id = parseInt($("plot-id").value, 16);
  offerSignals(Number.isNaN(id) ? -1 : id);
  wanted = settings();
  plot.id = wanted.id;
  plot.times = [];
  plot.values = [];
  plot.why = "";
  // What the trace holds of it, then what comes.
  eachHeld((i) => {
    const v = valueOf(held.data.subarray(i * 8, i * 8 + 8), held.length[i], wanted);
    if (v === null) return;
    plot.times.push(held.time[i]);
    plot.values.push(v);
  }, (id) => id === plot.id);
  plot.dirty = true;
}

export function drawPlot() {
  plot.dirty = false;
  const t = plot.times;
  const span = t.length > 1 ? t[t.length - 1] - t[0] : 1;
  const xs = t.map((x) => (t.length > 1 ? (x - t[0]) / span : 1));
  const s = wanted;
  const m = s.signal ? database.byId.get(s.id) : null;
  const sig = m ? m.signals.find((x) => x.name === s.signal) : null;
  const what = s.id < 0 ? "name an identifier to plot one of its signals, bytes or words"
    : sig ? `${m.name}.${sig.name}${sig.unit ? " (" + sig.unit + ")" : ""}`
    : `${hexId(s.id)} ${s.wide ? `word at ${s.offset}, ${s.big ? "big" : "little"} endian` : `byte ${s.offset}`}` +
      `${s.signed ? ", signed" : ""} × ${s.scale} + ${s.add}`;
  plotLine(plotG, $("plot"), xs, plot.values, "#b2471f",
    what + (t.length > 1 ? `, ${(span / 1e6).toFixed(1)} s` : "") + (plot.why && !t.length ? ` — ${plot.why}` : ""));
  $("plot-value").textContent = plot.values.length ? `last ${+plot.values[plot.values.length - 1].toPrecision(8)}` :
    plot.why;
}

export function wirePlot() {
  for (const id of ["plot-id", "plot-signal", "plot-offset", "plot-width", "plot-order", "plot-signed", "plot-scale",
                    "plot-add"]) {
    $(id).addEventListener("input", replot);
    $(id).addEventListener("change", replot);
  }
}
