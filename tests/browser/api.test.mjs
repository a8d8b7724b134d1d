// api.test.mjs - padsim's JSON API on its own: every action, bad input
// answered with 400 and a message, foreign Host and Origin refused with
// 403, only JSON taken, the page never framed, a port in use refused, slow
// and idle clients given up, and the simulator still serving after all of it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, lstatSync } from "node:fs";
import { join } from "node:path";
import { startSim, post, request, slowClients, WAIT_MS } from "./support.mjs";

let sim;

before(async () => {
  sim = await startSim();
});

after(async () => {
  const result = await sim.stop();
  assert.equal(result.code, 0, "padsim stops cleanly");
});

async function state() {
  const res = await request(sim, { path: "/api/state" });
  assert.equal(res.status, 200);
  return res.json;
}

function transcript() {
  return readFileSync(join(sim.dir, "transcript.jsonl"), "utf8")
    .split("\n")
    .filter((l) => l)
    .map((l) => JSON.parse(l));
}

test("the state offers the scenario's cards and stripe cards", async () => {
  const s = await state();
  assert.deepEqual(s.cards.map((c) => c.name).sort(), ["emv", "purse", "sam"]);
  assert.equal(s.cards.find((c) => c.name === "emv").model, "emv");
  const stripe = s.swipes.find((w) => w.name === "stripe");
  assert.equal(stripe.pan, "400012******1234", "the PAN masked");
  assert.equal(stripe.chip, false, "service code 101");
  assert.equal(s.swipes.find((w) => w.name === "chipStripe").chip, true, "service code 201");
  assert.deepEqual(s.connect, { folder: "", line: sim.pty }, "no --ui-config: the line only");
  assert.equal(s.readers.find((r) => r.reader === "B").card, "sam");
  assert.equal(s.padOn, true);
});

test("every action is carried out on the pad", async () => {
  const actions = [
    ["key", { key: "next" }, (e) => e.type === "key" && e.code === "FF"],
    ["swipe", { swipe: "stripe" }, (e) => e.type === "swipe" && e.fate === "pending"],
    ["insert", { card: "emv" }, (e) => e.type === "card" && e.action === "insert" && e.card === "emv" && e.reader === "A"],
    ["remove", { reader: "A" }, (e) => e.type === "card" && e.action === "remove" && e.reader === "A"],
    ["insert", { card: "purse", reader: "C" }, (e) => e.type === "card" && e.action === "insert" && e.reader === "C"],
    ["tear", { on: true }, (e) => e.type === "event" && e.action === "tear armed"],
    ["tear", { on: false }, (e) => e.type === "event" && e.action === "tear disarmed"],
    ["damage", { all: false }, (e) => e.type === "event" && e.action === "damage next answer"],
    ["power", { on: false }, (e) => e.type === "power_switch" && e.on === false],
    ["power", { on: true }, (e) => e.type === "power_switch" && e.on === true],
    ["silence", { seconds: 1 }, (e) => e.type === "power_switch" && e.on === false],
  ];
  for (const [action, body, recorded] of actions) {
    const before = transcript().length;
    const res = await post(sim, action, body);
    assert.equal(res.status, 200, action + ": " + res.body);
    assert.deepEqual(res.json, { ok: true });
    assert.ok(transcript().slice(before).some(recorded), action + " " + JSON.stringify(body) + " is in the transcript");
  }
  const s = await state();
  assert.equal(s.readers.find((r) => r.reader === "C").card, "purse");
  assert.equal(s.padOn, false, "silent for the second asked");
  assert.equal(s.damage, "once");
});

test("bad input is answered with 400 and a message", async () => {
  const cases = [
    ["insert", { card: "nosuch" }, /unknown card "nosuch"/],
    ["insert", { card: "emv", reader: "F" }, /reader: a letter A to E/],
    ["swipe", { swipe: "nosuch" }, /unknown stripe card "nosuch"/],
    ["key", { key: "enter!" }, /unknown key "enter!"/],
    ["key", { key: 5 }, /unknown key/],
    ["remove", { reader: "D" }, /reader D holds no card/],
    ["silence", { seconds: 0 }, /seconds: a whole number from 1 to 300/],
    ["silence", { seconds: "5" }, /seconds/],
    ["power", {}, /on: true or false/],
    ["key", "{not json", /not a JSON object/],
    ["key", "[1, 2]", /not a JSON object/],
    ["key", JSON.stringify({ key: "x".repeat(5000) }), /too long/],
    ["key", JSON.stringify({ key: "x".repeat(100000) }), /too long/],
  ];
  for (const [action, body, message] of cases) {
    const res = await post(sim, action, body);
    assert.equal(res.status, 400, action + " " + String(body).slice(0, 40) + ": " + res.status + " " + res.body.slice(0, 200));
    assert.match(res.json.error, message);
  }
  const unknown = await post(sim, "nosuch", {});
  assert.equal(unknown.status, 404);
  assert.match(unknown.json.error, /unknown action "nosuch"/);
  assert.ok(sim.running(), "padsim still runs");
  assert.equal((await state()).cards.length, 3, "and still answers");
});

test("only the page's own requests are served", async () => {
  const foreignHost = await request(sim, { path: "/api/state", headers: { Host: "padsim.example:" + sim.port } });
  assert.equal(foreignHost.status, 403);
  assert.match(foreignHost.json.error, /Host or Origin refused/);
  const wrongPort = await request(sim, { path: "/", headers: { Host: "127.0.0.1:1" } });
  assert.equal(wrongPort.status, 403);
  const foreignOrigin = await request(sim, {
    method: "POST",
    path: "/api/key",
    headers: { "Content-Type": "application/json", Origin: "http://evil.example" },
    body: JSON.stringify({ key: "1" }),
  });
  assert.equal(foreignOrigin.status, 403);
  const ownOrigin = await request(sim, {
    method: "POST",
    path: "/api/key",
    headers: { "Content-Type": "application/json", Origin: "http://localhost:" + sim.port, Host: "localhost:" + sim.port },
    body: JSON.stringify({ key: "1" }),
  });
  assert.equal(ownOrigin.status, 200, ownOrigin.body);
  const form = await request(sim, {
    method: "POST",
    path: "/api/key",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: "key=1",
  });
  assert.equal(form.status, 415, "a form post is refused");
  const preflight = await request(sim, {
    method: "OPTIONS",
    path: "/api/key",
    headers: { Origin: "http://localhost:" + sim.port, "Access-Control-Request-Method": "POST" },
  });
  assert.notEqual(preflight.status, 200);
  for (const res of [foreignHost, ownOrigin, form, preflight]) {
    assert.equal(res.headers["access-control-allow-origin"], undefined, "no CORS headers");
  }
});

test("the page and the transcript download are served", async () => {
  const page = await request(sim, { path: "/" });
  assert.equal(page.status, 200);
  assert.match(page.headers["content-type"], /text\/html/);
  assert.match(page.body, /<script src="\/page.js">/);
  const js = await request(sim, { path: "/page.js" });
  assert.match(js.headers["content-type"], /javascript/);
  const lines = await request(sim, { path: "/api/transcript.jsonl?kinds=card" });
  assert.equal(lines.status, 200);
  assert.match(lines.headers["content-disposition"], /attachment/);
  const entries = lines.body.split("\n").filter((l) => l).map((l) => JSON.parse(l));
  assert.ok(entries.length > 0);
  assert.ok(entries.every((e) => e.kind === "card"));
  assert.ok(!lines.body.includes("4000123412341234"), "the swiped PAN is masked");
  assert.ok(entries.some((e) => e.text === "PAN 400012******1234"));
});

test("actions are taken only as application/json, with a charset at most", async () => {
  const cases = [
    ["application/json", 200],
    ["application/json; charset=utf-8", 200],
    ["Application/JSON;charset=UTF-8", 200],
    [null, 415],
    ["", 415],
    ["application/jsonx", 415],
    ["application/json-patch+json", 415],
    ["application/json, text/plain", 415],
    ["application/json;", 415],
    ["application/json; boundary=x", 415],
    ["application/json; charset=", 415],
    ["text/plain", 415],
    ["text/plain; application/json", 415],
  ];
  for (const [type, status] of cases) {
    const headers = type === null ? {} : { "Content-Type": type };
    const res = await request(sim, { method: "POST", path: "/api/key", headers, body: JSON.stringify({ key: "1" }) });
    assert.equal(res.status, status, "Content-Type " + JSON.stringify(type) + ": " + res.body);
  }
});

test("every answer forbids framing the page", async () => {
  const answers = [
    await request(sim, { path: "/" }),
    await request(sim, { path: "/page.js" }),
    await request(sim, { path: "/api/state" }),
    await request(sim, { path: "/nosuch" }),
    await request(sim, { path: "/", headers: { Host: "evil.example:" + sim.port } }),
    await post(sim, "nosuch", {}),
    await request(sim, { method: "POST", path: "/api/key", headers: { "Content-Type": "text/plain" }, body: "x" }),
  ];
  for (const res of answers) {
    assert.equal(res.headers["content-security-policy"], "frame-ancestors 'none'", "answer " + res.status);
    assert.equal(res.headers["x-frame-options"], "DENY", "answer " + res.status);
  }
  assert.deepEqual(
    answers.map((r) => r.status),
    [200, 200, 200, 404, 403, 404, 415],
  );
});

// padsim with the arguments until it exits: {code, stdout, stderr}.
function runPadsim(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.PADSIM, args, { stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill("SIGTERM");
      reject(new Error("padsim " + args.join(" ") + " still runs after " + WAIT_MS + " ms: " + stdout));
    }, WAIT_MS);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

test("a second padsim on the page's port is refused at start and leaves the first alone", async () => {
  const link = join(sim.dir, "second-pad");
  const second = await runPadsim(["--ui", String(sim.port), "--scenario", process.env.PADSIM_SCENARIO, "--link", link]);
  assert.notEqual(second.code, 0);
  assert.match(second.stderr, new RegExp("cannot listen on 127\\.0\\.0\\.1:" + sim.port + ": the port is in use"));
  assert.doesNotMatch(second.stdout, /^(PTY|UI) /m, "it announced no pad");
  assert.throws(() => lstatSync(link), "it published no link");
  assert.equal((await request(sim, { path: "/api/state" })).status, 200, "the first still answers");
});

test("the page's panel names the configuration folder given", async () => {
  const other = await startSim(["--ui-config", "/srv/pos/config"]);
  try {
    const res = await request(other, { path: "/api/state" });
    assert.deepEqual(res.json.connect, { folder: "/srv/pos/config", line: other.pty });
  } finally {
    assert.equal((await other.stop()).code, 0);
  }
});

test("slow and idle clients are given up and do not hold up the page's requests", async () => {
  // A dozen clients that trickle a header byte every second: the page is
  // served at once beside them, and each of them is closed unanswered.
  const trickling = slowClients(sim, 12, 1000);
  try {
    await Promise.all(trickling.clients.map((c) => new Promise((r) => c.socket.once("connect", r))));
    const res = await request(sim, { path: "/api/state" });
    assert.equal(res.status, 200);
    await trickling.closed;
    assert.ok(trickling.clients.every((c) => c.answer === ""), "no answer to an incomplete request");
  } finally {
    trickling.destroy();
  }
  // Far more idle connections than the server serves and keeps waiting:
  // those beyond are answered 503 and closed, the others given up; then
  // the page is served again.
  const idle = slowClients(sim, 100, 0);
  try {
    await idle.closed;
    const busy = idle.clients.filter((c) => c.answer.startsWith("HTTP/1.1 503"));
    assert.ok(busy.length > 0, "connections beyond the bound are refused");
    assert.ok(idle.clients.some((c) => c.answer === ""), "the others were taken and given up");
  } finally {
    idle.destroy();
  }
  const res = await request(sim, { path: "/api/state" });
  assert.equal(res.status, 200);
  assert.ok(sim.running());
});
