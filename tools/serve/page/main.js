// The bus monitor: the bus as serve's stream brings it, drawn at most about
// 30 times a second however fast frames come, in a bounded window of the
// latest ones. Each part is a module of its own; this one joins them.
import { $, hexId } from "./text.js";
import { clearHeld, counts, dirty, page, setFilters, take, tickSecond } from "./held.js";
import { database, describeFiles, loadServed, openFile } from "./database.js";
import { drawTable, lookForSilence, renamed, wireTable } from "./table.js";
import { drawHeld, drawTrace, logLine, logText, noteHeld, pcapngBytes } from "./trace.js";
import { drawLoad, drawPlot, plot, plotTake, plotView, replot, wirePlot } from "./plot.js";
import { offerMessages, say, showJobs, wireSend } from "./send.js";
import { connect } from "./stream.js";

const DRAW_MS = 33;    // the trace and the plot drawn at most this often
const TABLE_MS = 200;  // the identifier table

// What tests and benchmarks read.
window.zarazoz232 = { counts, logText, logLine, pcapngBytes, page, database, plotView };

let lastDraw = 0;
let lastTable = 0;
function frame(now) {
  counts.animationFrames++;
  if (now - lastDraw >= DRAW_MS) {
    lastDraw = now;
    if (dirty.trace) drawTrace();
    else if (dirty.held) drawHeld();
    if (plot.dirty) drawPlot();
  }
  if (now - lastTable >= TABLE_MS && dirty.table) {
    lastTable = now;
    drawTable();
  }
  requestAnimationFrame(frame);
}

// The filter: dump's notation, or a message's name from the database.
function filterText(text) {
  return text.split(/[\s,]+/).filter(Boolean).map((word) => {
    if (/^[0-9a-fA-F]{1,8}[:~][0-9a-fA-F]{1,8}$/.test(word)) return word;
    const m = database.messages.find((x) => !x.extended && x.name.toLowerCase() === word.toLowerCase());
    if (!m) throw new Error(`not a filter: ${word} (id:mask or id~mask in hex, or a message's name)`);
    return `${hexId(m.identifier)}:7FF`;
  }).join(" ");
}

function databaseChanged() {
  describeFiles();
  offerMessages();
  renamed();
  replot();
  dirty.trace = true;
}

$("pause").addEventListener("click", () => {
  page.paused = !page.paused;
  page.passed = 0;
  $("pause").textContent = page.paused ? "Go on" : "Pause";
  $("pause").classList.toggle("active", page.paused);
  dirty.trace = true;
});
$("clear").addEventListener("click", clearHeld);
$("filter").addEventListener("input", () => {
  try {
    setFilters(filterText($("filter").value));
    $("filter-error").textContent = "";
  } catch (e) {
    $("filter-error").textContent = e.message;
  }
  dirty.trace = true;
});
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
$("download-log").addEventListener("click", () => download("bus.log", "text/plain", logText()));
$("download-pcapng").addEventListener("click", () => download("bus.pcapng", "application/octet-stream", pcapngBytes()));
$("database-file").addEventListener("change", async () => {
  for (const file of $("database-file").files) {
    const error = await openFile(file, page.session);
    $("database-error").textContent = error || "";
    if (!error) databaseChanged();
  }
  $("database-file").value = "";
});
wireSend();
wirePlot();
// A row of the table picks its identifier for the plot; its name opens its signals.
wireTable((id) => {
  $("plot-id").value = hexId(id);
  replot();
});

setInterval(() => {
  tickSecond();
  lookForSilence();
  drawLoad();
}, 1000);
drawLoad();
drawPlot();
requestAnimationFrame(frame);
loadServed().then(databaseChanged, () => {});
const start = () => connect((lines) => {
  for (const line of lines) take(line, plotTake, noteHeld);
}, (text) => say(text, false), (status) => showJobs(status.jobs));
window.addEventListener("pageshow", (e) => {
  if (e.persisted) start();
});
start();
