// serve's stream of events: the page's session, the bus's figures, refusals
// and the frames, a batch an event.
import { $ } from "./text.js";
import { counts, page } from "./held.js";

export function connect(onFrames, onRefused, onStatus) {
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
    onStatus(s);
  });
  events.addEventListener("refused", (e) => onRefused(JSON.parse(e.data)));
  events.onmessage = (e) => {
    counts.batches++;
    onFrames(e.data.split("\n"));
  };
  // A page left (even one the browser keeps to come back to) lets its
  // stream go, and with it its place and its repeated frame.
  window.addEventListener("pagehide", () => events.close(), { once: true });
}
