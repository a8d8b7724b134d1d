// page.js - padsim's interactive page: sends the page's actions to the
// simulator's JSON API and shows what it streams back (the pad's state and
// the transcript, card data already masked by the simulator). The digits of
// a PIN go to the simulator only; this page shows asterisks and keeps them
// nowhere.
"use strict";

const KINDS = ["frame", "display", "key", "pin", "card", "apdu", "fault", "note"];
const MAX_ROWS = 4000;
const $ = (id) => document.getElementById(id);

let lastSeq = 0;
let state = null;
const shown = new Set(KINDS);

function say(text) {
  $("message").textContent = text;
}

async function act(action, body) {
  try {
    const res = await fetch("/api/" + action, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body || {}),
    });
    const answer = await res.json().catch(() => ({}));
    if (!res.ok) {
      say(answer.error || "refused: " + res.status);
      return false;
    }
    say(answer.ignored || "");
    return true;
  } catch (e) {
    say("padsim does not answer");
    return false;
  }
}

function press(key) {
  const button = document.querySelector('.keypad button[data-key="' + key + '"]');
  if (button) {
    button.classList.add("pressed");
    setTimeout(() => button.classList.remove("pressed"), 120);
  }
  act("key", { key: key });
}

// Fills a list once its items change, keeping the choice made; a new list
// starts at the first item that preferred accepts (else the first).
function fillSelect(select, items, labelOf, preferred = () => true) {
  const keep = select.value;
  const wanted = items.map((i) => i.name).join("\n");
  if (select.dataset.items !== wanted) {
    select.textContent = "";
    for (const item of items) {
      const option = document.createElement("option");
      option.value = item.name;
      option.textContent = labelOf(item);
      select.appendChild(option);
    }
    select.dataset.items = wanted;
    const first = items.find(preferred);
    if (items.some((i) => i.name === keep)) select.value = keep;
    else if (first) select.value = first.name;
  }
}

function cardLabel(card) {
  return card.label ? card.name + ": " + card.label : card.name + " (" + card.model + ")";
}

function render(s) {
  state = s;
  $("display-line1").textContent = s.display[0];
  $("display-line2").textContent = s.display[1];
  const collecting = s.pin.collecting;
  $("pin-entry").hidden = !collecting;
  $("pin-stars").textContent = "*".repeat(s.pin.digits);
  const power = $("pad-power");
  power.textContent = s.padOn ? "pad on" : s.silenceSeconds > 0 ? "silent " + s.silenceSeconds + " s" : "pad off";
  power.className = "badge " + (s.padOn ? "on" : "off");
  $("power-button").textContent = s.padOn ? "Switch off" : "Switch on";
  const wait = $("key-wait");
  wait.textContent = collecting ? "collecting PIN" : s.keyWait ? "waits for a key" : "no key wait";
  wait.className = "badge " + (collecting || s.keyWait ? "wait" : "idle");
  for (const r of s.readers) {
    const cell = $("reader-" + r.reader);
    if (cell) cell.textContent = r.card ? r.card + (r.powered ? " (powered)" : "") : "empty";
  }
  // A chip card's swipe is refused by the terminal: a stripe card comes first.
  fillSelect($("swipe-select"), s.swipes, (w) => (w.label ? w.label + " - " : "") + (w.pan || w.name), (w) => !w.chip);
  fillSelect($("card-select"), [...s.cards.filter((c) => !/sam/i.test(c.model)), ...s.cards.filter((c) => /sam/i.test(c.model))], cardLabel);
  // SAMs first for the SAM readers, chip cards first for the customer's.
  const isSam = (c) => /sam/i.test(c.model);
  fillSelect($("sam-card"), [...s.cards.filter(isSam), ...s.cards.filter((c) => !isSam(c))], cardLabel);
  const tear = $("tear-button");
  tear.setAttribute("aria-pressed", s.tear ? "true" : "false");
  tear.textContent = s.tear ? "Pull armed: next command" : "Pull during next command";
  $("damage-button").textContent = s.damage ? "Damage armed" : "Damage next answer";
  $("connect-folder").hidden = !s.connect.folder;
  $("connect-dir").textContent = s.connect.folder;
  $("connect-line").textContent = s.connect.line;
}

function seconds(ms) {
  return (ms / 1000).toFixed(3);
}

function addEntry(e) {
  if (e.seq <= lastSeq) return;
  lastSeq = e.seq;
  const li = document.createElement("li");
  li.className = "entry" + (shown.has(e.kind) ? "" : " hidden");
  li.dataset.kind = e.kind;
  li.dataset.seq = e.seq;
  const dir = e.dir === "in" ? "\u2192" : e.dir === "out" ? "\u2190" : "";
  li.innerHTML = '<span class="t"></span><span class="dir"></span><span class="kind"></span><span class="title"></span>';
  li.children[0].textContent = seconds(e.t);
  li.children[1].textContent = dir;
  li.children[1].title = e.dir === "in" ? "to the pad" : e.dir === "out" ? "from the pad" : "";
  li.children[2].textContent = e.kind;
  li.children[3].textContent = e.title;
  const details = [];
  if (e.text) details.push(e.text);
  if (e.command) details.push("C: " + e.command);
  if (e.response) details.push("R: " + e.response);
  if (e.bytes && e.kind === "frame") details.push(e.bytes);
  for (const text of details) {
    const d = document.createElement("div");
    d.className = "detail";
    d.textContent = text;
    li.appendChild(d);
  }
  const list = $("entries");
  list.appendChild(li);
  while (list.children.length > MAX_ROWS) list.removeChild(list.firstChild);
  if ($("follow").checked && !li.classList.contains("hidden")) li.scrollIntoView({ block: "end" });
}

function buildFilters() {
  const box = $("filters");
  for (const kind of KINDS) {
    const label = document.createElement("label");
    label.innerHTML = '<input type="checkbox" checked> ';
    label.appendChild(document.createTextNode(kind));
    const input = label.firstChild;
    input.id = "filter-" + kind;
    input.addEventListener("change", () => {
      if (input.checked) shown.add(kind);
      else shown.delete(kind);
      for (const li of document.querySelectorAll('.entry[data-kind="' + kind + '"]')) li.classList.toggle("hidden", !input.checked);
      const kinds = KINDS.filter((k) => shown.has(k));
      $("download").href = "/api/transcript.jsonl" + (kinds.length === KINDS.length ? "" : "?kinds=" + kinds.join(","));
    });
    box.appendChild(label);
  }
}

function connect() {
  const source = new EventSource("/api/events");
  source.addEventListener("open", () => {
    $("link").textContent = "live";
    $("link").className = "badge on";
  });
  source.addEventListener("error", () => {
    $("link").textContent = "reconnecting";
    $("link").className = "badge off";
  });
  source.addEventListener("state", (m) => render(JSON.parse(m.data)));
  source.addEventListener("entry", (m) => addEntry(JSON.parse(m.data)));
}

const KEYBOARD = { Enter: "confirm", Escape: "cancel", Backspace: "clear", ArrowUp: "previous", ArrowDown: "next" };

function onKeyboard(e) {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const t = e.target;
  const inForm = t.closest && t.closest("select, input, textarea, .reader button, .transcript");
  if (inForm) return;
  let key = null;
  if (/^[0-9]$/.test(e.key)) key = e.key;
  else if (KEYBOARD[e.key]) key = KEYBOARD[e.key];
  else if (e.key === "f" || e.key === "F") key = "function";
  if (!key) return;
  e.preventDefault();
  press(key);
}

function wire() {
  buildFilters();
  document.querySelector(".keypad").addEventListener("click", (e) => {
    const key = e.target.dataset && e.target.dataset.key;
    if (key) act("key", { key: key });
  });
  document.addEventListener("keydown", onKeyboard);
  $("swipe-button").addEventListener("click", () => act("swipe", { swipe: $("swipe-select").value }));
  $("insert-button").addEventListener("click", () => act("insert", { reader: "A", card: $("card-select").value }));
  $("pull-button").addEventListener("click", () => act("remove", { reader: "A" }));
  $("tear-button").addEventListener("click", () => act("tear", { on: !(state && state.tear) }));
  $("damage-button").addEventListener("click", () => act("damage", { all: $("damage-all").checked }));
  $("silence-button").addEventListener("click", () => act("silence", { seconds: Number($("silence-seconds").value) }));
  $("sam-insert").addEventListener("click", () => act("insert", { reader: $("sam-reader").value, card: $("sam-card").value }));
  $("sam-pull").addEventListener("click", () => act("remove", { reader: $("sam-reader").value }));
  $("power-button").addEventListener("click", () => act("power", { on: !(state && state.padOn) }));
  connect();
}

wire();
