// The databases that name the bus: serve's own (--dbc), and those the user
// opens from disk, which serve's reader reads (the page reads no DBC text
// itself). Frames of a message are decoded here from the database's JSON.
import { $ } from "./text.js";

export const database = { messages: [], byId: new Map(), files: [] };

// Later databases add messages; one of an identifier already named keeps
// the first database's.
export function merge(json, name) {
  for (const m of json.messages) {
    if (!m.extended && database.byId.has(m.identifier)) continue;
    database.messages.push(m);
    if (!m.extended) database.byId.set(m.identifier, m);
  }
  if (name) database.files.push(name);
}

// A signal's raw value from the frame's bytes, as DBC numbers its bits:
// Intel (little-endian) from the start bit up, Motorola (big-endian) from
// the start bit as the most significant, down through each byte.
function raw(s, bytes, length) {
  const little = s.byteOrder === "little_endian";
  let value = 0n;
  if (little) {
    if (s.start + s.length > length * 8) return null;
    for (let i = s.length - 1; i >= 0; i--) {
      const bit = s.start + i;
      value = (value << 1n) | BigInt((bytes[bit >> 3] >> (bit & 7)) & 1);
    }
  } else {
    let bit = s.start;
    for (let i = 0; i < s.length; i++) {
      if ((bit >> 3) >= length) return null;
      value = (value << 1n) | BigInt((bytes[bit >> 3] >> (bit & 7)) & 1);
      bit = (bit & 7) === 0 ? bit + 15 : bit - 1;
    }
  }
  return value;
}

function physical(s, value) {
  if (s.type === "float" || s.type === "double") {
    const view = new DataView(new ArrayBuffer(8));
    if (s.type === "float") {
      view.setUint32(0, Number(value & 0xffffffffn));
      return view.getFloat32(0) * s.factor + s.offset;
    }
    view.setBigUint64(0, value & 0xffffffffffffffffn);
    return view.getFloat64(0) * s.factor + s.offset;
  }
  let v = value;
  if (s.signed && s.length > 0 && (v >> BigInt(s.length - 1)) & 1n) v -= 1n << BigInt(s.length);
  return Number(v) * s.factor + s.offset;
}

// The signals the frame carries, with their values and names: of a
// multiplexed message, the multiplexer and those it selects.
export function decode(m, bytes, length) {
  const out = [];
  const raws = new Map();
  for (const s of m.signals) {
    if (s.multiplexor) raws.set(s.name, raw(s, bytes, length));
  }
  for (const s of m.signals) {
    if (s.selectedBy !== null || s.selectedRanges.length) {
      const by = s.selectedBySignal || m.signals.find((x) => x.multiplexor)?.name;
      const selector = raws.get(by);
      if (selector === null || selector === undefined) continue;
      const n = Number(selector);
      const chosen = s.selectedRanges.length ? s.selectedRanges.some(([lo, hi]) => n >= lo && n <= hi) : n === s.selectedBy;
      if (!chosen) continue;
    }
    const r = raw(s, bytes, length);
    if (r === null) continue;
    const value = physical(s, r);
    const named = s.valueNames[String(r)];
    out.push({ signal: s, value, name: named === undefined ? null : named });
  }
  return out;
}

export async function loadServed() {
  const answer = await fetch("database.json", { cache: "no-store" });
  merge(await answer.json(), null);
}

// A file from the user's disk, read by serve; the words of its refusal if any.
export async function openFile(file, session) {
  const answer = await fetch(`database?name=${encodeURIComponent(file.name)}`, {
    method: "POST", body: await file.text(), cache: "no-store",
    headers: { "Content-Type": "text/plain", "X-Zarazoz232-Session": session || "" },
  });
  const json = await answer.json().catch(() => ({ error: `serve answered ${answer.status}` }));
  if (json.error) return json.error;
  merge(json.database, file.name);
  return null;
}

export function describeFiles() {
  const n = database.messages.length;
  $("database-state").textContent = n === 0 ? "no database" :
    `${n} messages` + (database.files.length ? ` (${database.files.join(", ")} and serve's)` : "");
}
