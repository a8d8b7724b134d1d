// page.test.mjs - padsim's interactive page in headless Chromium against a
// till (pos_driver) using the library: the first state, a swipe sale, an EMV card inserted
// from the page with the application chosen and the PIN typed on the
// page's keypad, a card pulled during a command, and the transcript view.
// A screenshot of each state goes to ARTIFACTS.
import { test, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import puppeteer from "puppeteer-core";
import { startSim, startDriver, artifactsDir, launchOptions, WAIT_MS } from "./support.mjs";

let browser;
let sim;
let page;
let driver;

before(async () => {
  browser = await puppeteer.launch(launchOptions());
});

after(async () => {
  await browser.close();
});

beforeEach(async () => {
  sim = await startSim();
  page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(sim.url);
  await page.waitForFunction(() => document.getElementById("link").textContent === "live", { timeout: WAIT_MS });
});

afterEach(async () => {
  if (driver) driver.kill();
  driver = null;
  await page.close();
  const result = await sim.stop();
  assert.equal(result.code, 0, "padsim stops cleanly");
});

async function shot(name) {
  await page.screenshot({ path: join(artifactsDir(), name + ".png") });
}

function displayShows(text) {
  return page.waitForFunction(
    (t) => (document.getElementById("display-line1").textContent + "\n" + document.getElementById("display-line2").textContent).includes(t),
    { timeout: WAIT_MS },
    text,
  );
}

function entryShows(kind, text) {
  return page.waitForFunction(
    (k, t) => [...document.querySelectorAll('.entry[data-kind="' + k + '"]')].some((e) => e.textContent.includes(t)),
    { timeout: WAIT_MS },
    kind,
    text,
  );
}

function transcript() {
  return readFileSync(join(sim.dir, "transcript.jsonl"), "utf8")
    .split("\n")
    .filter((l) => l)
    .map((l) => JSON.parse(l));
}

// The page's display entries, each "line1 | line2" with blanks trimmed.
function pageScreens() {
  return page.$$eval('.entry[data-kind="display"] .detail', (ds) => ds.map((d) => d.textContent));
}

function inOrder(screens, wanted) {
  let i = 0;
  for (const s of screens) if (i < wanted.length && s.includes(wanted[i])) i++;
  return i === wanted.length;
}

test("a page opened before anything happens shows the whole state, asks for nothing missing", async () => {
  // Nothing has reached padsim's loop yet: no line byte, timer or API call.
  const fresh = await browser.newPage();
  const problems = [];
  fresh.on("response", (r) => r.status() >= 400 && problems.push(r.status() + " " + r.url()));
  fresh.on("requestfailed", (r) => problems.push("failed " + r.url()));
  fresh.on("console", (m) => m.type() === "error" && problems.push("console: " + m.text()));
  try {
    await fresh.setViewport({ width: 1280, height: 800 });
    await fresh.goto(sim.url);
    await fresh.waitForFunction(() => document.getElementById("reader-B").textContent === "sam", { timeout: WAIT_MS });
    const shown = await fresh.evaluate(() => ({
      swipe: document.getElementById("swipe-select").value,
      swipes: [...document.querySelectorAll("#swipe-select option")].map((o) => o.value),
      cards: [...document.querySelectorAll("#card-select option")].map((o) => o.value),
      readerA: document.getElementById("reader-A").textContent,
      line: document.getElementById("connect-line").textContent,
      folderShown: !document.getElementById("connect-folder").hidden,
    }));
    assert.deepEqual(shown.swipes, ["chipStripe", "stripe"], "the scenario's stripe cards");
    assert.equal(shown.swipe, "stripe", "the first one the stripe rule accepts is chosen");
    assert.deepEqual(shown.cards, ["emv", "purse", "sam"]);
    assert.equal(shown.readerA, "empty");
    assert.equal(shown.line, sim.pty, "the panel names the pad's line");
    assert.equal(shown.folderShown, false, "and no folder, none given");
    await fresh.screenshot({ path: join(artifactsDir(), "first-state.png") });
    assert.deepEqual(problems, [], "no failed request, no error on the console");
  } finally {
    await fresh.close();
  }
});

test("a swipe sale: the page swipes and PP_iGetCard returns the card", async () => {
  driver = startDriver(sim, ["getcard"]);
  await driver.step((l) => l.step === "getcard" && l.waiting, "getcard started");
  await displayShows("Insira ou");
  await shot("swipe-1-waiting");
  await page.select("#swipe-select", "stripe");
  await page.click("#swipe-button");
  const result = await driver.step((l) => l.step === "getcard" && "rc" in l, "getcard result");
  assert.equal(result.rc, 0);
  assert.equal(result.cardKind, 1, "a stripe card");
  assert.equal(result.pan, "4000123412341234");
  await entryShows("card", "swipe (sent)");
  await entryShows("frame", "stripe answer");
  await shot("swipe-2-done");
  // The transcript view shows the frames, card data masked.
  const shown = await page.$eval("#entries", (e) => e.textContent);
  assert.ok(shown.includes("stripe poll"));
  assert.ok(!shown.includes("4000123412341234"), "the PAN is masked in the view");
  assert.ok(!shown.includes("SILVA"), "the name is masked in the view");
  assert.ok(shown.includes("400012******1234"));
});

test("an EMV card from the page: the application chosen and the PIN typed on the page's keypad", async () => {
  driver = startDriver(sim, ["getcard", "remove"]);
  await driver.step((l) => l.step === "getcard" && l.waiting, "getcard started");
  await displayShows("Insira ou");
  await page.select("#card-select", "emv");
  await page.click("#insert-button");
  await displayShows("Selecionar");
  await displayShows("CREDITO");
  await shot("emv-1-menu");
  await page.click('.keypad button[data-key="next"]');
  await displayShows("DEBITO");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#pin-entry:not([hidden])", { timeout: WAIT_MS });
  for (const digit of "1234") await page.keyboard.press(digit);
  await page.waitForFunction(() => document.getElementById("pin-stars").textContent === "****", { timeout: WAIT_MS });
  await shot("emv-2-pin");
  await page.keyboard.press("Enter");
  const result = await driver.step((l) => l.step === "getcard" && "rc" in l, "getcard result", 60000);
  assert.equal(result.rc, 0, JSON.stringify(result));
  assert.equal(result.cardKind, 3, "an EMV card");
  assert.equal(result.pan, "5890001234567891");
  await entryShows("apdu", "VERIFY - 9000 ok");
  await displayShows("RETIRE");
  await shot("emv-3-remove");
  await page.click("#pull-button");
  const removed = await driver.step((l) => l.step === "remove", "remove result");
  assert.equal(removed.rc, 0);

  const verify = transcript().find((e) => e.type === "apdu" && e.form === "verify");
  assert.ok(verify, "the pad sent VERIFY");
  assert.equal(verify.response, "9000");
  assert.equal(verify.pinHidden, true);
  assert.equal(verify.pin, "");
  const whole = readFileSync(join(sim.dir, "transcript.jsonl"), "utf8");
  assert.ok(!whole.includes("241234FF"), "the typed PIN is in no transcript line");
  assert.ok(!sim.stderr.lines.join("\n").includes("1234F"), "nor on padsim's standard error");
  const viewText = await page.$eval("#entries", (e) => e.textContent);
  assert.ok(!viewText.includes("241234"), "nor in the page's transcript");
  const screens = await pageScreens();
  assert.ok(
    inOrder(screens, ["Insira ou", "PROCESSANDO", "CREDITO", "DEBITO", "Selecionado", "RETIRE"]),
    "the library's screens in order:\n" + screens.join("\n"),
  );
});

test("a card pulled from the page during a command", async () => {
  driver = startDriver(sim, ["getcard"]);
  await driver.step((l) => l.step === "getcard" && l.waiting, "getcard started");
  await displayShows("Insira ou");
  await page.select("#card-select", "emv");
  await page.click("#insert-button");
  await displayShows("Selecionar");
  await page.click("#tear-button");
  await page.waitForSelector('#tear-button[aria-pressed="true"]', { timeout: WAIT_MS });
  await shot("tear-1-armed");
  await page.click('.keypad button[data-key="confirm"]');
  const result = await driver.step((l) => l.step === "getcard" && "rc" in l, "getcard result", 60000);
  assert.ok(result.rc < 0, "PP_iGetCard fails: " + result.rc);
  assert.equal(result.pan, "", "no card data handed out");
  await page.waitForFunction(() => document.getElementById("reader-A").textContent === "empty", { timeout: WAIT_MS });
  await entryShows("apdu", "refused (no card)");
  await page.waitForSelector('#tear-button[aria-pressed="false"]', { timeout: WAIT_MS });
  await shot("tear-2-pulled");
  const t = transcript();
  const tear = t.findIndex((e) => e.type === "event" && e.action === "tear");
  assert.ok(tear >= 0);
  assert.ok(t.slice(tear).some((e) => e.type === "apdu_refused" && e.reader === "A" && e.status === "03"));
});

test("the transcript view: kinds filtered, download as JSON lines, usable at 1024 wide", async () => {
  await page.setViewport({ width: 1024, height: 768 });
  driver = startDriver(sim, ["display:  padsim\r  interactivo"]);
  await driver.step((l) => l.step === "close", "driver done");
  await entryShows("frame", "display \"");
  await entryShows("display", "interactivo");
  const frames = await page.$$eval('.entry[data-kind="frame"]', (es) => es.map((e) => e.textContent));
  assert.ok(frames.some((f) => f.includes("identification")), "the greeting's frames");
  assert.ok(frames.some((f) => f.includes("ACK")));
  await page.click("#filter-frame");
  const hidden = await page.$$eval('.entry[data-kind="frame"]', (es) => es.every((e) => e.classList.contains("hidden")));
  assert.ok(hidden, "frames filtered out");
  const href = await page.$eval("#download", (a) => a.getAttribute("href"));
  assert.ok(href.includes("kinds=") && !href.includes("frame"), href);
  const body = await page.evaluate((h) => fetch(h).then((r) => r.text()), href);
  const kinds = new Set(body.split("\n").filter((l) => l).map((l) => JSON.parse(l).kind));
  assert.ok(kinds.has("display"));
  assert.ok(!kinds.has("frame"));
  await shot("transcript-1024");
});
