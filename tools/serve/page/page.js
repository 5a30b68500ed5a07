// The bus monitor: the bus as serve's stream of events brings it. Every
// text from the bus or the server goes into the page as text, never as
// HTML. The page draws at most about 30 times a second however fast
// frames come, and keeps a bounded window of the latest ones.
"use strict";

(() => {
  const HELD = 20000;          // frames the trace keeps (and a download holds)
  const SHOWN = 200;           // rows of the trace on the page
  const DRAW_MS = 33;          // the trace drawn at most this often
  const TABLE_MS = 200;        // the identifier table
  const CHANGED_MS = 1000;     // a changed byte stays marked this long
  const LOAD_SECONDS = 300;    // the load plot's span
  const PLOT_POINTS = 20000;   // values the signal plot keeps
  const BITS_A_CHARACTER = 11; // 8N2: start, 8 data, 2 stop bits

  const $ = (id) => document.getElementById(id);
  const page = { session: null, bus: "COM1", baud: 115200, readOnly: false, paused: false, passed: 0 };
  // What tests and benchmarks read: draws and events so far.
  const counts = { draws: 0, tableDraws: 0, rowsDrawn: 0, batches: 0, frames: 0, animationFrames: 0 };
  window.zarazoz232 = { counts, logText, logLine, pcapngBytes, page };

  // The trace's window: a ring of parallel arrays.
  const held = {
    time: new Float64Array(HELD), id: new Uint16Array(HELD), length: new Uint8Array(HELD),
    data: new Uint8Array(HELD * 8), next: 0, count: 0,
  };
  const ids = new Map();
  // Identifiers in their order, kept so as each comes first: no sort a draw.
  const order = [];
  // Rows that changed since they were last drawn.
  const changedIds = new Set();
  let traceDirty = true;
  let heldDirty = false;
  let tableDirty = true;

  // ---- numbers as text ----
  const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).toUpperCase().padStart(2, "0"));
  const hexId = (id) => id.toString(16).toUpperCase().padStart(3, "0");
  const bytesHex = (bytes, length, sep) => {
    let out = "";
    for (let i = 0; i < length; i++) out += (i && sep ? sep : "") + HEX[bytes[i]];
    return out;
  };
  const bytesText = (bytes, length) => {
    let out = "";
    for (let i = 0; i < length; i++) out += bytes[i] >= 0x20 && bytes[i] < 0x7f ? String.fromCharCode(bytes[i]) : ".";
    return out;
  };
  const clock = (us) => {
    const d = new Date(Math.floor(us / 1000));
    const two = (n) => String(n).padStart(2, "0");
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(Math.floor(us % 1e6)).padStart(6, "0")}`;
  };

  // ---- the filter, in the notation dump takes ----
  let filters = [];
  function parseFilters(text) {
    const out = [];
    for (const word of text.split(/[\s,]+/).filter(Boolean)) {
      const m = /^([0-9a-fA-F]{1,8})([:~])([0-9a-fA-F]{1,8})$/.exec(word);
      if (!m) throw new Error(`not a filter: ${word} (id:mask or id~mask in hex)`);
      const mask = parseInt(m[3], 16) >>> 0;
      out.push({ id: (parseInt(m[1], 16) & mask) >>> 0, mask, inverted: m[2] === "~" });
    }
    return out;
  }
  const passes = (id) => filters.length === 0 || filters.some((f) => (((id & f.mask) >>> 0) === f.id) !== f.inverted);

  // ---- the bus load: a second at a time, on serve's clock ----
  const load = { second: -1, frames: 0, bits: 0, history: [], offsetUs: null };
  function closeSeconds(upTo) {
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

  // ---- frames as they come ----
  const scratch = new Uint8Array(8);
  function take(line) {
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
    note(id, time, length);
    plotTake(id, time, length);
    if (page.paused) {
      // Counted, and the count shown, while the trace stands still.
      page.passed++;
      heldDirty = true;
      return;
    }
    const at = held.next;
    held.time[at] = time;
    held.id[at] = id;
    held.length[at] = length;
    held.data.set(scratch.subarray(0, 8), at * 8);
    held.next = (at + 1) % HELD;
    if (held.count < HELD) held.count++;
    traceDirty = true;
  }

  function note(id, time, length) {
    let e = ids.get(id);
    if (!e) {
      e = { count: 0, last: 0, period: 0, length: 0, data: new Uint8Array(8), changed: new Float64Array(8), mark: 0, rate: 0 };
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
        if (i >= length || i >= e.length || scratch[i] !== e.data[i]) e.changed[i] = now;
      }
    }
    e.count++;
    e.last = time;
    e.length = length;
    e.data.set(scratch.subarray(0, length));
    tableDirty = true;
  }

  // Each held frame, oldest first, that passes `wanted` (the filter unless told).
  function eachHeld(visit, wanted = passes) {
    const first = (held.next - held.count + HELD) % HELD;
    for (let k = 0; k < held.count; k++) {
      const i = (first + k) % HELD;
      if (wanted(held.id[i])) visit(i);
    }
  }

  // ---- drawing ----
  const traceBody = $("trace").tBodies[0];
  const rows = [];
  function row(cells) {
    const tr = document.createElement("tr");
    const tds = [];
    for (let c = 0; c < cells; c++) tds.push(tr.appendChild(document.createElement("td")));
    return { tr, tds };
  }
  function drawTrace() {
    counts.draws++;
    traceDirty = false;
    let shown = 0;
    for (let k = 0; k < held.count && shown < SHOWN; k++) {
      const i = (held.next - 1 - k + HELD * 2) % HELD;
      if (!passes(held.id[i])) continue;
      if (rows.length <= shown) {
        rows.push(row(5));
        traceBody.appendChild(rows[shown].tr);
      }
      const r = rows[shown++];
      const data = held.data.subarray(i * 8, i * 8 + 8);
      r.tds[0].textContent = clock(held.time[i]);
      r.tds[1].textContent = hexId(held.id[i]);
      r.tds[2].textContent = `[${held.length[i]}]`;
      r.tds[3].textContent = bytesHex(data, held.length[i], " ");
      r.tds[4].textContent = bytesText(data, held.length[i]);
      r.tr.hidden = false;
    }
    for (let k = shown; k < rows.length; k++) rows[k].tr.hidden = true;
    drawHeld();
  }
  function drawHeld() {
    heldDirty = false;
    $("held").textContent = `${held.count} frames held (at most ${HELD})` +
      (page.paused ? `, paused: ${page.passed} passed by` : "");
  }

  const tableBody = $("ids").tBodies[0];
  const tableRows = new Map();
  // Only rows in sight are written; one that comes into sight is written then.
  const inSight = new Set();
  const markedIds = new Set();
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
  // A text written only when it differs: the page's work is what changed.
  const put = (node, text) => {
    if (node.textContent !== text) node.textContent = text;
  };
  function drawRow(id, now) {
    const e = ids.get(id);
    const r = tableRows.get(id);
    counts.rowsDrawn++;
    r.stale = false;
    put(r.tds[0], hexId(id));
    put(r.tds[1], String(e.count));
    put(r.tds[2], String(e.rate));
    put(r.tds[3], e.count > 1 ? e.period.toFixed(1) : "");
    put(r.tds[4], `[${e.length}]`);
    let marked = false;
    for (let b = 0; b < 8; b++) {
      const span = r.bytes[b];
      put(span, b < e.length ? HEX[e.data[b]] : "");
      span.hidden = b >= e.length;
      const changed = b < e.length && now - e.changed[b] < CHANGED_MS;
      marked = marked || changed;
      if (span.classList.contains("changed") !== changed) span.classList.toggle("changed", changed);
    }
    put(r.tds[6], bytesText(e.data, e.length));
    // A mark goes once its time is over: the row is drawn again till then.
    if (marked) markedIds.add(id);
    else markedIds.delete(id);
  }
  function drawTable() {
    counts.tableDraws++;
    tableDirty = false;
    const now = performance.now();
    // New identifiers' rows, each in its place.
    for (let place = 0; place < order.length; place++) {
      const id = order[place];
      if (tableRows.has(id)) continue;
      const r = row(7);
      r.bytes = [];
      for (let b = 0; b < 8; b++) {
        const span = r.tds[5].appendChild(document.createElement("span"));
        span.className = "byte";
        r.bytes.push(span);
      }
      r.tr.dataset.id = hexId(id);
      r.tr.dataset.number = String(id);
      r.stale = true;
      tableRows.set(id, r);
      const next = place + 1 < order.length ? tableRows.get(order[place + 1]) : null;
      tableBody.insertBefore(r.tr, next ? next.tr : null);
      sight.observe(r.tr);
    }
    for (const id of markedIds) changedIds.add(id);
    for (const id of changedIds) {
      const r = tableRows.get(id);
      if (inSight.has(id)) {
        drawRow(id, now);
      } else {
        r.stale = true;
        markedIds.delete(id);
      }
    }
    changedIds.clear();
    tableDirty = markedIds.size > 0;
  }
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

  // A line plot of `values` (x from 0 to 1) with its range written on it.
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
    g.fillText(`${label}   range ${+low.toPrecision(6)} … ${+high.toPrecision(6)}`, 8, 14);
  }

  function drawLoad() {
    const h = load.history;
    const last = h.length ? h[h.length - 1] : { frames: 0, bits: 0 };
    $("rate").textContent = String(last.frames);
    $("load").textContent = ((last.bits / page.baud) * 100).toFixed(1);
    const xs = h.map((_, k) => (LOAD_SECONDS - h.length + k) / Math.max(1, LOAD_SECONDS - 1));
    plotLine(loadG, $("load-plot"), xs, h.map((s) => (s.bits / page.baud) * 100), "#1f6fb2",
      `load % over the last ${LOAD_SECONDS / 60} minutes, a point a second`);
  }

  // ---- the signal plot: a byte or a word of one identifier over time ----
  const plot = { id: -1, times: [], values: [], dirty: true };
  function plotSettings() {
    const id = parseInt($("plot-id").value, 16);
    return {
      id: Number.isNaN(id) ? -1 : id,
      offset: Math.max(0, Math.min(7, parseInt($("plot-offset").value, 10) || 0)),
      wide: $("plot-width").value === "16",
      big: $("plot-order").value === "be",
      signed: $("plot-signed").checked,
      scale: Number($("plot-scale").value) || 0,
      add: Number($("plot-add").value) || 0,
    };
  }
  let plotWanted = plotSettings();
  function valueOf(bytes, length, s) {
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
  function plotTake(id, time, length) {
    if (id !== plot.id) return;
    const v = valueOf(scratch, length, plotWanted);
    if (v === null) return;
    plot.times.push(time);
    plot.values.push(v);
    if (plot.times.length > PLOT_POINTS) {
      plot.times.splice(0, plot.times.length - PLOT_POINTS);
      plot.values.splice(0, plot.values.length - PLOT_POINTS);
    }
    plot.dirty = true;
  }
  function replot() {
    plotWanted = plotSettings();
    plot.id = plotWanted.id;
    plot.times = [];
    plot.values = [];
    // What the trace holds of it, then what comes.
    eachHeld((i) => {
      const v = valueOf(held.data.subarray(i * 8, i * 8 + 8), held.length[i], plotWanted);
      if (v === null) return;
      plot.times.push(held.time[i]);
      plot.values.push(v);
    }, (id) => id === plot.id);
    plot.dirty = true;
  }
  function drawPlot() {
    plot.dirty = false;
    const t = plot.times;
    const span = t.length > 1 ? t[t.length - 1] - t[0] : 1;
    const xs = t.map((x) => (t.length > 1 ? (x - t[0]) / span : 1));
    const s = plotWanted;
    const what = s.id < 0 ? "name an identifier to plot one of its bytes or words"
      : `${hexId(s.id)} ${s.wide ? `word at ${s.offset}, ${s.big ? "big" : "little"} endian` : `byte ${s.offset}`}` +
        `${s.signed ? ", signed" : ""} × ${s.scale} + ${s.add}` + (t.length > 1 ? `, ${(span / 1e6).toFixed(1)} s` : "");
    plotLine(plotG, $("plot"), xs, plot.values, "#b2471f", what);
    $("plot-value").textContent = plot.values.length ? `last ${+plot.values[plot.values.length - 1].toPrecision(8)}` : "";
  }

  // One frame of the page at most every DRAW_MS, and only what changed.
  let lastDraw = 0;
  let lastTable = 0;
  function frame(now) {
    counts.animationFrames++;
    if (now - lastDraw >= DRAW_MS) {
      lastDraw = now;
      if (traceDirty) drawTrace();
      else if (heldDirty) drawHeld();
      if (plot.dirty) drawPlot();
    }
    if (now - lastTable >= TABLE_MS && tableDirty) {
      lastTable = now;
      drawTable();
    }
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
  // Rates and the load a second at a time, even while no frame comes.
  setInterval(() => {
    for (const [id, e] of ids) {
      const rate = e.count - e.mark;
      if (rate !== e.rate) changedIds.add(id);
      e.rate = rate;
      e.mark = e.count;
    }
    tableDirty = true;
    if (load.offsetUs !== null) closeSeconds(Math.floor((Date.now() * 1000 + load.offsetUs - 200000) / 1e6));
    drawLoad();
  }, 1000);

  // ---- downloads: what the trace holds, as it shows it ----
  // "(1700000000.123456) can0 123#11AA", as dump -L writes it.
  function logLine(t, bus, id, data, length) {
    return `(${Math.floor(t / 1e6)}.${String(t % 1e6).padStart(6, "0")}) ${bus} ${hexId(id)}#` +
      `${bytesHex(data, length, "")}\n`;
  }
  function logText() {
    let out = "";
    eachHeld((i) => {
      out += logLine(held.time[i], page.bus, held.id[i], held.data.subarray(i * 8, i * 8 + 8), held.length[i]);
    });
    return out;
  }

  // pcapng of SocketCAN's link type (227), a 16-byte frame a packet.
  function pcapngBytes() {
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

  function download(name, type, content) {
    const url = URL.createObjectURL(new Blob([content], { type }));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // ---- sending ----
  function say(text, good) {
    const out = $("send-result");
    out.textContent = text;
    out.className = good ? "ok" : "error";
  }
  async function post(path, body) {
    if (!page.session) return say("not connected to serve", false);
    try {
      const answer = await fetch(path, {
        method: "POST", body, cache: "no-store",
        headers: { "Content-Type": "text/plain", "X-Zarazoz232-Session": page.session },
      });
      // A refusal comes as words ("refused: ..."), never as a failed request.
      const text = (await answer.text()).trim();
      const good = answer.ok && !text.startsWith("refused");
      say(answer.ok ? text : `refused: ${text}`, good);
      return good;
    } catch (e) {
      say(`not sent: ${e.message}`, false);
      return false;
    }
  }

  // ---- the stream ----
  function connect() {
    const events = new EventSource("events");
    const badge = $("state");
    events.onopen = () => {
      badge.textContent = "live";
      badge.className = "badge live";
    };
    events.onerror = () => {
      badge.textContent = "reconnecting…";
      badge.className = "badge bad";
      page.session = null;
      $("start").classList.remove("active");
    };
    events.addEventListener("hello", (e) => {
      const hello = JSON.parse(e.data);
      page.session = hello.session;
      page.bus = hello.bus;
      page.baud = hello.baud;
      page.readOnly = hello.readOnly;
      $("bus").textContent = hello.bus;
      $("baud").textContent = String(hello.baud);
      $("read-only").hidden = !hello.readOnly;
    });
    events.addEventListener("status", (e) => {
      const s = JSON.parse(e.data);
      $("dropped").textContent = String(s.dropped);
      $("from-adapter").textContent = String(s.fromAdapter);
      $("clients").textContent = String(s.clients);
      $("start").classList.toggle("active", s.repeating);
    });
    events.addEventListener("refused", (e) => say(JSON.parse(e.data), false));
    events.onmessage = (e) => {
      counts.batches++;
      for (const line of e.data.split("\n")) take(line);
    };
    // A page left (even one the browser keeps to come back to) lets its
    // stream go, and with it its place and its repeated frame.
    window.addEventListener("pagehide", () => events.close(), { once: true });
  }
  window.addEventListener("pageshow", (e) => {
    if (e.persisted) connect();
  });

  $("pause").addEventListener("click", () => {
    page.paused = !page.paused;
    page.passed = 0;
    $("pause").textContent = page.paused ? "Go on" : "Pause";
    $("pause").classList.toggle("active", page.paused);
    traceDirty = true;
  });
  $("clear").addEventListener("click", () => {
    held.count = 0;
    held.next = 0;
    traceDirty = true;
  });
  $("filter").addEventListener("input", () => {
    try {
      filters = parseFilters($("filter").value);
      $("filter-error").textContent = "";
    } catch (e) {
      $("filter-error").textContent = e.message;
    }
    traceDirty = true;
  });
  $("download-log").addEventListener("click", () => download("bus.log", "text/plain", logText()));
  $("download-pcapng").addEventListener("click", () => download("bus.pcapng", "application/octet-stream", pcapngBytes()));
  $("send").addEventListener("click", () => post("send", $("frame").value));
  $("start").addEventListener("click", async () => {
    if (await post(`send?every=${encodeURIComponent($("period").value.trim())}`, $("frame").value)) {
      $("start").classList.add("active");
    }
  });
  $("stop").addEventListener("click", async () => {
    await post("stop", "");
    $("start").classList.remove("active");
  });
  for (const id of ["plot-id", "plot-offset", "plot-width", "plot-order", "plot-signed", "plot-scale", "plot-add"]) {
    $(id).addEventListener("input", replot);
    $(id).addEventListener("change", replot);
  }
  // A row of the table picks its identifier for the plot.
  tableBody.addEventListener("click", (e) => {
    const tr = e.target.closest("tr");
    if (!tr || !tr.dataset.id) return;
    $("plot-id").value = tr.dataset.id;
    replot();
  });
  drawLoad();
  drawPlot();
  connect();
})();
