// Sending: a frame, or a message of the databases composed from its
// signals (serve encodes it, as send --dbc does), once or every N ms; each
// frame repeated is a job of its own with its own period and Stop. serve
// answers in words what became of it.
import { $, put } from "./text.js";
import { page } from "./held.js";
import { database } from "./database.js";

const MOST_JOBS = 16;
let jobs = [];  // as serve's status says them: {job, frame, periodMs}

export function say(text, good) {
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

// What is sent: the message and the signals given a value, or the frame.
function written() {
  const m = database.messages.find((x) => x.name === $("message").value);
  if (!m) return $("frame").value;
  const words = [m.name];
  for (const input of $("signal-inputs").querySelectorAll("[data-signal]")) {
    if (input.value.trim() !== "") words.push(`${input.dataset.signal}=${input.value.trim()}`);
  }
  return words.join(" ");
}

// A field a signal of the chosen message, with its range and value names;
// an empty one takes the signal's start value.
function offerSignals() {
  const area = $("signal-inputs");
  area.replaceChildren();
  const m = database.messages.find((x) => x.name === $("message").value);
  $("frame").disabled = !!m;
  if (!m) return;
  for (const s of m.signals) {
    const label = document.createElement("label");
    label.append(`${s.name}${s.multiplexor ? " (multiplexor)" : s.selectedBy !== null ? ` (when ${s.selectedBy})` : ""} `);
    const names = Object.entries(s.valueNames);
    let input;
    if (names.length) {
      input = document.createElement("select");
      input.append(new Option(`(${s.startValue ?? 0})`, ""));
      for (const [value, name] of names) input.append(new Option(`${name} (${value})`, name));
    } else {
      input = document.createElement("input");
      input.size = 8;
      input.placeholder = String(s.startValue ?? 0);
      if (s.maximum > s.minimum) input.title = `${s.minimum} to ${s.maximum}${s.unit ? " " + s.unit : ""}`;
    }
    input.dataset.signal = s.name;
    label.append(input);
    if (s.unit) label.append(` ${s.unit}`);
    area.append(label);
  }
}

export function offerMessages() {
  const select = $("message");
  const keep = select.value;
  const names = database.messages.filter((m) => !m.extended).map((m) => m.name);
  while (select.options.length > 1) select.remove(1);
  for (const name of names) select.append(new Option(name, name));
  select.value = names.includes(keep) ? keep : "";
  offerSignals();
}

// The page's jobs as serve has them.
export function showJobs(list) {
  jobs = list || [];
  const ul = $("jobs");
  const have = [...ul.children].map((li) => li.dataset.key).join("|");
  const want = jobs.map((j) => `${j.job} ${j.frame} ${j.periodMs}`).join("|");
  $("start").classList.toggle("active", jobs.length > 0);
  if (have === want) return;
  ul.replaceChildren();
  for (const j of jobs) {
    const li = document.createElement("li");
    li.dataset.key = `${j.job} ${j.frame} ${j.periodMs}`;
    li.dataset.job = String(j.job);
    const text = document.createElement("span");
    put(text, `${j.frame} every ${j.periodMs} ms `);
    const stop = document.createElement("button");
    stop.type = "button";
    stop.textContent = "Stop";
    stop.addEventListener("click", () => post(`stop?job=${j.job}`, ""));
    li.append(text, stop);
    ul.append(li);
  }
}

export function wireSend() {
  $("message").addEventListener("change", offerSignals);
  $("send").addEventListener("click", () => post("send", written()));
  $("start").addEventListener("click", async () => {
    const taken = new Set(jobs.map((j) => j.job));
    let job = 1;
    while (taken.has(job) && job <= MOST_JOBS) job++;
    if (job > MOST_JOBS) return say(`at most ${MOST_JOBS} frames repeat at once: stop one first`, false);
    const period = encodeURIComponent($("period").value.trim());
    if (await post(`send?every=${period}&job=${job}`, written())) {
      jobs.push({ job, frame: "", periodMs: 0 });
      $("start").classList.add("active");
    }
  });
  $("stop").addEventListener("click", async () => {
    await post("stop", "");
    $("start").classList.remove("active");
  });
}
