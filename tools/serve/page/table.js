// The identifier table: a row an identifier, named by the database, its
// signals opened under it live; sortable by every column when asked; rows
// silent for longer than three of their periods (or the database's cycle
// time) marked with when they were last heard. Only rows that changed and
// are in sight are written.
import { $, HEX, bytesText, clock, hexId, number, put } from "./text.js";
import { CHANGED_MS, changedIds, counts, dirty, ids, order } from "./held.js";
import { database, decode } from "./database.js";

const body = $("ids").tBodies[0];
const rows = new Map();
const inSight = new Set();
const marked = new Set();
const opened = new Set();
let sortKey = "id";
let sortUp = true;

const sight = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const id = Number(entry.target.dataset.number);
    if (entry.isIntersecting) {
      inSight.add(id);
      drawRow(id, performance.now());
    } else {
      inSight.delete(id);
    }
  }
}, { root: $("table-section") });

// How long it may be silent before it is marked: three periods, or three of
// the database's cycle times.
function silentAfterMs(e, m) {
  const cycle = m && m.cycleTimeMs ? m.cycleTimeMs : 0;
  const period = cycle || (e.count > 1 ? e.period : 0);
  return period > 0 ? Math.max(3 * period, 50) : 0;
}
const nowUs = () => Date.now() * 1000;
function silent(e, m) {
  const after = silentAfterMs(e, m);
  return after > 0 && (nowUs() - e.last) / 1000 > after;
}

function makeRow(id) {
  const tr = document.createElement("tr");
  const cell = () => tr.appendChild(document.createElement("td"));
  const r = { tr, id: cell(), name: cell(), count: cell(), rate: cell(), period: cell(), cycle: cell(), length: cell(),
              data: cell(), text: cell(), bytes: [], signals: null };
  for (let b = 0; b < 8; b++) {
    const span = r.data.appendChild(document.createElement("span"));
    span.className = "byte";
    r.bytes.push(span);
  }
  r.name.className = "name";
  tr.dataset.id = hexId(id);
  tr.dataset.number = String(id);
  return r;
}

export function drawRow(id, now) {
  const e = ids.get(id);
  const r = rows.get(id);
  if (!e || !r) return;
  counts.rowsDrawn++;
  const m = database.byId.get(id);
  put(r.id, hexId(id));
  put(r.name, m ? m.name : "");
  r.name.classList.toggle("opens", !!m);
  put(r.count, String(e.count));
  put(r.rate, String(e.rate));
  put(r.period, e.count > 1 ? e.period.toFixed(1) : "");
  put(r.cycle, m && m.cycleTimeMs ? number(m.cycleTimeMs) : "");
  // A period well past the cycle time the database gives: the message is late.
  const late = !!(m && m.cycleTimeMs && e.count > 1 && e.period > 1.5 * m.cycleTimeMs);
  r.cycle.classList.toggle("late", late);
  const quiet = silent(e, m);
  r.tr.classList.toggle("silent", quiet);
  put(r.length, `[${e.length}]`);
  let changing = false;
  for (let b = 0; b < 8; b++) {
    const span = r.bytes[b];
    put(span, b < e.length ? HEX[e.data[b]] : "");
    span.hidden = b >= e.length;
    const changed = b < e.length && now - e.changed[b] < CHANGED_MS;
    changing = changing || changed;
    if (span.classList.contains("changed") !== changed) span.classList.toggle("changed", changed);
  }
  put(r.text, quiet ? `silent since ${clock(e.last)}` : bytesText(e.data, e.length));
  if (changing) marked.add(id);
  else marked.delete(id);
  if (r.signals) drawSignals(r, m, e);
}

function drawSignals(r, m, e) {
  const cell = r.signals.firstChild;
  const decoded = m ? decode(m, e.data, e.length) : [];
  const lines = decoded.map((d) => `${d.signal.name}: ` + (d.name !== null ? `'${d.name}'` :
    `${String(d.value)}${d.signal.unit ? " " + d.signal.unit : ""}`));
  if (m && e.length !== m.length) lines.unshift(`${e.length} bytes, the database says ${m.length}`);
  put(cell, lines.join("\n"));
}

function toggleSignals(id) {
  const r = rows.get(id);
  if (!r || !database.byId.has(id)) return;
  if (r.signals) {
    r.signals.remove();
    r.signals = null;
    opened.delete(id);
    return;
  }
  r.signals = document.createElement("tr");
  r.signals.className = "signals";
  const td = r.signals.appendChild(document.createElement("td"));
  td.colSpan = 9;
  r.tr.after(r.signals);
  opened.add(id);
  drawRow(id, performance.now());
}

const value = {
  id: (e) => e.id, name: (e) => database.byId.get(e.id)?.name || "\uffff", count: (e) => e.count, rate: (e) => e.rate,
  period: (e) => e.period, cycle: (e) => database.byId.get(e.id)?.cycleTimeMs || Infinity, length: (e) => e.length,
  data: (e) => Array.from(e.data.subarray(0, e.length)).join(","), text: (e) => bytesText(e.data, e.length),
};

// The rows in the order asked for, now; they stay so until asked again.
export function sortBy(key) {
  sortUp = key === sortKey ? !sortUp : true;
  sortKey = key;
  const entries = [...ids.values()];
  const of = value[key];
  entries.sort((a, b) => {
    const x = of(a);
    const y = of(b);
    const c = x < y ? -1 : x > y ? 1 : a.id - b.id;
    return sortUp ? c : -c;
  });
  for (const e of entries) {
    const r = rows.get(e.id);
    if (!r) continue;
    body.appendChild(r.tr);
    if (r.signals) body.appendChild(r.signals);
  }
  for (const th of $("ids").tHead.rows[0].cells) {
    th.classList.toggle("sorted", th.dataset.sort === key);
    th.classList.toggle("down", th.dataset.sort === key && !sortUp);
  }
}

export function drawTable() {
  counts.tableDraws++;
  dirty.table = false;
  const now = performance.now();
  // From the last, so that the row after a new one is there already when
  // several new ones come side by side.
  for (let place = order.length - 1; place >= 0; place--) {
    const id = order[place];
    if (rows.has(id)) continue;
    const r = makeRow(id);
    rows.set(id, r);
    // In its place by identifier; under another order, last until sorted again.
    const next = sortKey === "id" && sortUp && place + 1 < order.length ? rows.get(order[place + 1]) : null;
    body.insertBefore(r.tr, next ? next.tr : null);
    sight.observe(r.tr);
  }
  for (const id of marked) changedIds.add(id);
  for (const id of opened) changedIds.add(id);
  for (const id of changedIds) {
    if (inSight.has(id)) drawRow(id, now);
    else marked.delete(id);
  }
  changedIds.clear();
  dirty.table = marked.size > 0;
}

// Once a second: rows that fell silent, or woke, are drawn again.
export function lookForSilence() {
  for (const [id, e] of ids) {
    const r = rows.get(id);
    if (r && r.tr.classList.contains("silent") !== silent(e, database.byId.get(id))) changedIds.add(id);
  }
  dirty.table = true;
}

// Names come with a database: every row in sight again.
export function renamed() {
  for (const id of ids.keys()) changedIds.add(id);
  dirty.table = true;
}

export function wireTable(pick) {
  for (const th of $("ids").tHead.rows[0].cells) th.addEventListener("click", () => sortBy(th.dataset.sort));
  body.addEventListener("click", (e) => {
    const tr = e.target.closest("tr");
    if (!tr || !tr.dataset.id) return;
    const id = Number(tr.dataset.number);
    if (e.target.closest("td.name")) toggleSignals(id);
    else pick(id);
  });
}
