// Sending: a frame once, or every N ms until stopped, through serve, which
// answers in words what became of it.
import { $ } from "./text.js";
import { page } from "./held.js";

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

export function wireSend() {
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
}
