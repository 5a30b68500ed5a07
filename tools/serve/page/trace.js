// The trace: the newest frames that pass the filter, each with its message
// decoded beside it; and the downloads of what it holds, as it shows it.
import { $, bytesHex, bytesText, clock, hexId, put } from "./text.js";
import { HELD, counts, dirty, eachHeld, held, page, passes } from "./held.js";
import { database, decode } from "./database.js";

// Every frame held can be scrolled to, newest first; only the rows in sight
// exist, so that the tab stays bounded however much is held. The view
// follows the newest while it is at the top; scrolled away, it stays on the
// frames it shows as new ones come.
const view = $("trace-scroll");
const space = $("trace-space");
const body = $("trace").tBodies[0];
const rows = [];
let rowHeight = 0;
let matches = new Int32Array(HELD);  // ring places of the frames that pass, newest first
let matchCount = 0;
let newestSeen = -1;                 // the total count of frames at the last draw
let total = 0;                       // frames ever held, to tell how many came since

export function noteHeld() {
  total++;
}

function row() {
  const tr = document.createElement("tr");
  tr.className = "frame";
  const tds = [];
  for (let c = 0; c < 6; c++) tds.push(tr.appendChild(document.createElement("td")));
  return { tr, tds };
}

function collect() {
  matchCount = 0;
  for (let k = 0; k < held.count; k++) {
    const i = (held.next - 1 - k + HELD * 2) % HELD;
    if (passes(held.id[i])) matches[matchCount++] = i;
  }
}

// "EngineData(EngineSpeed: 2000 rpm, Gear: 'Third')", as dump --dbc prints it.
export function decodedText(id, bytes, length) {
  const m = database.byId.get(id);
  if (!m) return "";
  if (length !== m.length) return `${m.name}: ${length} bytes, the database says ${m.length}`;
  const parts = decode(m, bytes, length).map((d) => `${d.signal.name}: ` +
    (d.name !== null ? `'${d.name}'` : `${String(d.value)}${d.signal.unit ? " " + d.signal.unit : ""}`));
  return `${m.name}(${parts.join(", ")})`;
}

export function drawTrace() {
  counts.draws++;
  dirty.trace = false;
  collect();
  if (rowHeight === 0 && rows.length) rowHeight = rows[0].tr.getBoundingClientRect().height || 0;
  const height = rowHeight || 20;
  // Scrolled away, the view stays on its frames: those that came since and
  // pass the filter push it down by as many rows.
  const arrived = newestSeen < 0 ? 0 : Math.min(total - newestSeen, held.count);
  newestSeen = total;
  if (view.scrollTop > height / 2 && arrived > 0) {
    let added = 0;
    for (let k = 0; k < arrived; k++) {
      if (passes(held.id[(held.next - 1 - k + HELD * 2) % HELD])) added++;
    }
    view.scrollTop += added * height;
  }
  const showing = Math.max(1, Math.ceil(view.clientHeight / height));
  const first = Math.min(Math.floor(view.scrollTop / height), Math.max(0, matchCount - showing));
  space.style.height = `${Math.max(0, matchCount - showing) * height}px`;
  let shown = 0;
  for (let k = first; k < matchCount && shown < showing + 1; k++) {
    const i = matches[k];
    if (rows.length <= shown) {
      rows.push(row());
      body.appendChild(rows[shown].tr);
    }
    const r = rows[shown++];
    const data = held.data.subarray(i * 8, i * 8 + 8);
    put(r.tds[0], clock(held.time[i]));
    put(r.tds[1], hexId(held.id[i]));
    put(r.tds[2], `[${held.length[i]}]`);
    put(r.tds[3], bytesHex(data, held.length[i], " "));
    put(r.tds[4], bytesText(data, held.length[i]));
    put(r.tds[5], decodedText(held.id[i], data, held.length[i]));
    r.tr.hidden = false;
  }
  for (let k = shown; k < rows.length; k++) rows[k].tr.hidden = true;
  drawHeld();
}

view.addEventListener("scroll", () => {
  dirty.trace = true;
});

export function drawHeld() {
  dirty.held = false;
  $("held").textContent = `${held.count} frames held (at most ${HELD})` +
    (page.paused ? `, paused: ${page.passed} passed by` : "");
}

// "(1700000000.123456) can0 123#11AA", as dump -L writes it.
export function logLine(t, bus, id, data, length) {
  return `(${Math.floor(t / 1e6)}.${String(t % 1e6).padStart(6, "0")}) ${bus} ${hexId(id)}#` +
    `${bytesHex(data, length, "")}\n`;
}
export function logText() {
  let out = "";
  eachHeld((i) => {
    out += logLine(held.time[i], page.bus, held.id[i], held.data.subarray(i * 8, i * 8 + 8), held.length[i]);
  });
  return out;
}

// pcapng of SocketCAN's link type (227), a 16-byte frame a packet.
export function pcapngBytes() {
  const name = new TextEncoder().encode(page.bus);
  const namePad = (4 - (name.length % 4)) % 4;
  const idbLength = 20 + 4 + name.length + namePad + 4;
  const chosen = [];
  eachHeld((i) => chosen.push(i));
  const bytes = new Uint8Array(28 + idbLength + chosen.length * 48);
  const v = new DataView(bytes.buffer);
  let at = 0;
  const u32 = (x) => { v.setUint32(at, x, true); at += 4; };
  const u16 = (x) => { v.setUint16(at, x, true); at += 2; };
  u32(0x0a0d0d0a); u32(28); u32(0x1a2b3c4d); u16(1); u16(0); u32(0xffffffff); u32(0xffffffff); u32(28);
  u32(1); u32(idbLength); u16(227); u16(0); u32(16);
  u16(2); u16(name.length); bytes.set(name, at); at += name.length + namePad;
  u16(0); u16(0);
  u32(idbLength);
  for (const i of chosen) {
    const t = held.time[i];
    u32(6); u32(48); u32(0);
    u32(Math.floor(t / 4294967296)); u32(t % 4294967296);
    u32(16); u32(16);
    v.setUint32(at, held.id[i], false); at += 4;
    bytes[at] = held.length[i]; at += 4;
    bytes.set(held.data.subarray(i * 8, i * 8 + 8), at); at += 8;
    u32(48);
  }
  return bytes;
}
