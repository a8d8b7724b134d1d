// till.test.mjs - the till (padlink_till) on padsim as a person uses them
// with ./dev pad: the cards inserted and the keys pressed through the
// page's API, the till's answers typed on its standard input. A whole purse
// sale (card read, amount, debit confirmed on the pad, the log read back),
// a stripe card, and Ctrl-C during the wait for a card.
import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startSim, startTill, post, waitState } from "./support.mjs";

let sim;
let till;

beforeEach(async () => {
  sim = await startSim();
});

afterEach(async () => {
  if (till) till.signal("SIGKILL");
  till = null;
  const result = await sim.stop();
  assert.equal(result.code, 0, "padsim stops cleanly");
});

async function act(action, body) {
  const res = await post(sim, action, body);
  assert.equal(res.status, 200, action + ": " + res.body);
}

test("a purse sale: the card read, 2,50 debited after the pad's confirmation, the log listed", async () => {
  till = startTill(sim);
  let at = await till.out.waitText("== Sale 1: insert or swipe a card");
  await waitState(sim, (s) => s.display[1].includes("passe o cartao"), "the card prompt");
  await act("insert", { card: "purse" });
  at = await till.out.waitText("purse balance 10,00", at);
  assert.match(till.out.text, /card kind 4 \(purse\), PAN 990012\*{6}0001/);
  at = await till.out.waitText("Amount to debit", at);
  till.type("2,5x");
  at = await till.out.waitText('not an amount: "2,5x"', at);
  at = await till.out.waitText("Amount to debit", at);
  till.type("2,50");
  // The confirmation waits for the pad's Enter; a key pressed before it
  // would be drained, so the test waits for the screen.
  await waitState(sim, (s) => s.keyWait && s.display[0].includes("VALOR A DEBITAR"), "the confirmation");
  await act("key", { key: "confirm" });
  at = await till.out.waitText("PP_iKCDebit of 2,50 -> 0 (OK), log status 0", at);
  at = await till.out.waitText("amount 2,50, balance after 7,50", at);
  at = await till.out.waitText("log of the card, newest first:", at);
  at = await till.out.waitText("Take the card out of the reader", at);
  const log = till.out.text.split("\n").filter((l) => /^ {4}\d+ /.test(l));
  assert.match(log[0], /^ {4}42 +debit +2,50 +7,50 +\d\d\/\d\d\/\d\d \d\d:\d\d$/, "the new entry first:\n" + log.join("\n"));
  assert.equal(log.length, 4, "and the card's three earlier ones");
  await act("remove", { reader: "A" });
  at = await till.out.waitText("PP_iRemoveCard -> 0 (card taken)", at);
  at = await till.out.waitText("Enter: next sale, q: quit > ", at);
  till.type("q");
  await till.out.waitText("PP_iClose -> 0", at);
  assert.deepEqual(await till.done, { code: 0, signal: null });
  assert.ok(!till.out.text.includes("9900120000000001"), "the PAN is shown masked only");
});

test("a stripe card and then Ctrl-C during the wait for the next card", async () => {
  till = startTill(sim);
  let at = await till.out.waitText("== Sale 1");
  await waitState(sim, (s) => s.display[1].includes("passe o cartao"), "the card prompt");
  await act("swipe", { swipe: "stripe" });
  at = await till.out.waitText("not a purse: this till debits purses only", at);
  assert.match(till.out.text, /card kind 1 \(magnetic stripe\), PAN 400012\*{6}1234, name "SILVA\/MARIA"/);
  assert.ok(!till.out.text.includes("4000123412341234"), "no whole PAN");
  assert.ok(!till.out.text.includes("3012101"), "no track data");
  at = await till.out.waitText("Enter: next sale, q: quit > ", at);
  till.type("");
  at = await till.out.waitText("== Sale 2", at);
  await waitState(sim, (s) => s.display[1].includes("passe o cartao"), "the card prompt again");
  till.signal("SIGINT");
  await till.out.waitText("PP_iClose -> 0", at);
  assert.deepEqual(await till.done, { code: 0, signal: null }, "the till closed the connection and ended");
});
