// api.test.mjs - padsim's JSON API on its own: every action, bad input
// answered with 400 and a message, foreign Host and Origin refused with
// 403, and the simulator still serving after all of it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startSim, post, request } from "./support.mjs";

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
  assert.equal(ownOrigin.status, 200);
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
