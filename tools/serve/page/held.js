// What the page holds of the bus: the trace's window of the latest frames
// (a ring of parallel arrays), each identifier's figures, and the load a
// second at a time on serve's clock.
export const HELD = 20000;          // frames the trace keeps (and a download holds)
export const CHANGED_MS = 1000;     // a changed byte stays marked this long
export const LOAD_SECONDS = 300;    // the load plot's span
const BITS_A_CHARACTER = 11;        // 8N2: start, 8 data, 2 stop bits

export const page = { session: null, bus: "COM1", baud: 115200, readOnly: false, paused: false, passed: 0 };
export const counts = { draws: 0, tableDraws: 0, rowsDrawn: 0, batches: 0, frames: 0, animationFrames: 0 };

export const held = {
  time: new Float64Array(HELD), id: new Uint16Array(HELD), length: new Uint8Array(HELD),
  data: new Uint8Array(HELD * 8), next: 0, count: 0,
};
export const ids = new Map();
// Identifiers in their order, kept so as each comes first: no sort a frame.
export const order = [];
// Rows that changed since they were last drawn.
export const changedIds = new Set();
export const dirty = { trace: true, held: false, table: true };

// ---- the filter, in the notation dump takes ----
let filters = [];
export function setFilters(text) {
  const out = [];
  for (const word of text.split(/[\s,]+/).filter(Boolean)) {
    const m = /^([0-9a-fA-F]{1,8})([:~])([0-9a-fA-F]{1,8})$/.exec(word);
    if (!m) throw new Error(`not a filter: ${word} (id:mask or id~mask in hex)`);
    const mask = parseInt(m[3], 16) >>> 0;
    out.push({ id: (parseInt(m[1], 16) & mask) >>> 0, mask, inverted: m[2] === "~" });
  }
  filters = out;
}
export const passes = (id) => filters.length === 0 || filters.some((f) => (((id & f.mask) >>> 0) === f.id) !== f.inverted);

// ---- the bus load ----
export const load = { second: -1, frames: 0, bits: 0, history: [], offsetUs: null };
export function closeSeconds(upTo) {
  if (load.second < 0) load.second = upTo;
  while (load.second < upTo) {
    load.history.push({ frames: load.frames, bits: load.bits });
    if (load.history.length > LOAD_SECONDS) load.history.shift();
    load.frames = 0;
    load.bits = 0;
    load.second++;
    if (upTo - load.second > LOAD_SECONDS) load.second = upTo - LOAD_SECONDS;
  }
}
function countLoad(time, length) {
  const second = Math.floor(time / 1e6);
  if (second > load.second) closeSeconds(second);
  if (second === load.second) {
    load.frames++;
    load.bits += (12 + 2 * length) * BITS_A_CHARACTER;
  }
}

function note(id, time, length, bytes) {
  let e = ids.get(id);
  if (!e) {
    e = { id, count: 0, last: 0, period: 0, length: 0, data: new Uint8Array(8), changed: new Float64Array(8), mark: 0, rate: 0 };
    ids.set(id, e);
    let low = 0;
    let high = order.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (order[mid] < id) low = mid + 1;
      else high = mid;
    }
    order.splice(low, 0, id);
  }
  changedIds.add(id);
  const now = performance.now();
  if (e.count > 0) {
    const gap = (time - e.last) / 1000;
    e.period = e.count === 1 ? gap : e.period * 0.8 + gap * 0.2;
    for (let i = 0; i < Math.max(length, e.length); i++) {
      if (i >= length || i >= e.length || bytes[i] !== e.data[i]) e.changed[i] = now;
    }
  }
  e.count++;
  e.last = time;
  e.length = length;
  e.data.set(bytes.subarray(0, length));
  dirty.table = true;
}

// A frame as the stream brings it: "TIME ID LEN HEX"; `seen` each frame's
// listeners (the plot), called with its bytes.
const scratch = new Uint8Array(8);
export function take(line, seen, kept) {
  const parts = line.split(" ");
  if (parts.length < 3) return;
  const time = Number(parts[0]);
  const id = parseInt(parts[1], 16);
  const length = Math.min(8, Number(parts[2]));
  const hex = parts[3] || "";
  scratch.fill(0);
  for (let i = 0; i < length; i++) scratch[i] = parseInt(hex.substr(i * 2, 2), 16);
  counts.frames++;
  load.offsetUs = time - Date.now() * 1000;
  countLoad(time, length);
  note(id, time, length, scratch);
  seen(id, time, scratch, length);
  if (page.paused) {
    // Counted, and the count shown, while the trace stands still.
    page.passed++;
    dirty.held = true;
    return;
  }
  const at = held.next;
  held.time[at] = time;
  held.id[at] = id;
  held.length[at] = length;
  held.data.set(scratch.subarray(0, 8), at * 8);
  held.next = (at + 1) % HELD;
  if (held.count < HELD) held.count++;
  kept();
  dirty.trace = true;
}

// Each held frame, oldest first, that passes `wanted` (the filter unless told).
export function eachHeld(visit, wanted = passes) {
  const first = (held.next - held.count + HELD) % HELD;
  for (let k = 0; k < held.count; k++) {
    const i = (first + k) % HELD;
    if (wanted(held.id[i])) visit(i);
  }
}

export function clearHeld() {
  held.count = 0;
  held.next = 0;
  dirty.trace = true;
}

// Rates a second at a time, even while no frame comes.
export function tickSecond() {
  for (const [id, e] of ids) {
    const rate = e.count - e.mark;
    if (rate !== e.rate) changedIds.add(id);
    e.rate = rate;
    e.mark = e.count;
  }
  dirty.table = true;
  if (load.offsetUs !== null) closeSeconds(Math.floor((Date.now() * 1000 + load.offsetUs - 200000) / 1e6));
}
