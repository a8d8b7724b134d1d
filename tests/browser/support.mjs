// support.mjs - helpers of the browser and API tests: padsim with --ui on
// a scenario, the library's configuration for it, the POS test driver, the
// till, slow clients, and waiting on their output with generous bounds.
//
// Environment (set by ctest): PADSIM, POS_DRIVER, TILL (programs), KCBDRV
// (the purse driver), TILL_RECORDS (its records for the scenario's purse
// card), PADSIM_SCENARIO (the scenario of the tests), ARTIFACTS (folder for
// screenshots).
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import http from "node:http";
import net from "node:net";

export const WAIT_MS = 20000;

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(name + " is not set (run the tests through ctest)");
  return value;
}

// Collects the lines of a stream; waitLine resolves with the first line
// (from the start) that pred accepts, waitText once the whole output holds
// a text (a prompt without its line end too).
class Lines {
  constructor(stream, name) {
    this.name = name;
    this.lines = [];
    this.text = "";
    this.waiters = [];
    let rest = "";
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      this.text += chunk;
      this.waiters = this.waiters.filter((w) => !w.check());
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf("\n")) >= 0) {
        const line = rest.slice(0, nl);
        rest = rest.slice(nl + 1);
        this.lines.push(line);
        this.waiters = this.waiters.filter((w) => !w.check());
      }
    });
  }

  // Resolves once the output holds text after the first `from` characters,
  // with the index just after it.
  waitText(text, from = 0, timeoutMs = WAIT_MS) {
    return this.waitFor(() => {
      const at = this.text.indexOf(text, from);
      return at < 0 ? undefined : at + text.length;
    }, JSON.stringify(text), timeoutMs);
  }

  waitLine(pred, what, timeoutMs = WAIT_MS) {
    return this.waitFor(() => this.lines.find(pred), what, timeoutMs);
  }

  waitFor(find, what, timeoutMs) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const found = find();
          if (found === undefined) return false;
          clearTimeout(waiter.timer);
          resolve(found);
          return true;
        },
      };
      if (waiter.check()) return;
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(this.name + ": no " + what + " within " + timeoutMs + " ms; output:\n" + this.text));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }
}

// padsim --ui 0 on the scenario; resolves with {url, port, pty, dir, stop()}.
export async function startSim(extraArgs = []) {
  const padsim = need("PADSIM");
  const scenario = need("PADSIM_SCENARIO");
  const dir = mkdtempSync(join(tmpdir(), "padsim-ui-"));
  const child = spawn(padsim, ["--ui", "0", "--scenario", scenario, "--transcript", join(dir, "transcript.jsonl"), ...extraArgs], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const out = new Lines(child.stdout, "padsim");
  const err = new Lines(child.stderr, "padsim stderr");
  const ptyLine = await out.waitLine((l) => l.startsWith("PTY "), "PTY line");
  const uiLine = await out.waitLine((l) => l.startsWith("UI "), "UI line");
  const url = uiLine.slice(3).trim();
  const port = Number(new URL(url).port);
  const pty = ptyLine.slice(4).trim();
  // The library's configuration: the pad's port, the terminal's two
  // applications and the CA keys of the scenario's EMV card.
  const capk = execFileSync(padsim, ["--print-capk", "--scenario", scenario], { encoding: "utf8" });
  writeFileSync(
    join(dir, "DEZIZI.INI"),
    "[PINPAD]\nDevice=" + pty + "\n[EMV]\nAID01=C,CREDITO,A0000009991010,0\nAID02=D,DEBITO,A0000009992010,0\n" + capk,
  );
  let exited = null;
  const exitPromise = new Promise((resolve) => child.on("exit", (code, signal) => resolve((exited = { code, signal }))));
  return {
    url,
    port,
    pty,
    dir,
    stderr: err,
    running: () => exited === null,
    async stop() {
      if (exited === null) child.kill("SIGTERM");
      const result = await exitPromise;
      rmSync(dir, { recursive: true, force: true });
      return result;
    },
  };
}

// The POS test driver with the steps; resolves at once with {lines, wait(pred), done}.
export function startDriver(sim, steps) {
  const child = spawn(need("POS_DRIVER"), steps, {
    env: { ...process.env, PADLINK_CONFIG_DIR: sim.dir },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const out = new Lines(child.stdout, "pos_driver");
  new Lines(child.stderr, "pos_driver stderr");
  const done = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return {
    out,
    // The first JSON line for which pred holds.
    async step(pred, what, timeoutMs = WAIT_MS) {
      const line = await out.waitLine((l) => {
        try {
          return pred(JSON.parse(l));
        } catch {
          return false;
        }
      }, what, timeoutMs);
      return JSON.parse(line);
    },
    done,
    kill: () => child.kill("SIGTERM"),
  };
}

// A raw HTTP request to padsim (headers exactly as given); resolves with
// {status, headers, body, json}.
export function request(sim, { method = "GET", path = "/", headers = {}, body = null }) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: sim.port, method, path, headers: { Host: "127.0.0.1:" + sim.port, ...headers } },
      (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (data += c));
        res.on("end", () => {
          let json = null;
          try {
            json = JSON.parse(data);
          } catch {
            json = null;
          }
          resolve({ status: res.statusCode, headers: res.headers, body: data, json });
        });
      },
    );
    req.on("error", reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

// An action as the page sends it.
export function post(sim, action, payload) {
  return request(sim, {
    method: "POST",
    path: "/api/" + action,
    headers: { "Content-Type": "application/json" },
    body: typeof payload === "string" ? payload : JSON.stringify(payload),
  });
}

export function artifactsDir() {
  const dir = process.env.ARTIFACTS || join(tmpdir(), "padsim-browser-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Debian's headless Chromium (CHROMIUM overrides), nothing downloaded.
export function launchOptions() {
  return {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
  };
}

// The state once pred holds for it, asked again every 100 ms.
export async function waitState(sim, pred, what, timeoutMs = WAIT_MS) {
  const until = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < until) {
    const res = await request(sim, { path: "/api/state" });
    last = res.json;
    if (res.status === 200 && pred(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("no state with " + what + " within " + timeoutMs + " ms; last: " + JSON.stringify(last));
}

// The till (padlink_till) on the pad, with the purse driver and the POS
// demo's records; its answers go to its standard input.
export function startTill(sim) {
  writeFileSync(join(sim.dir, "DEDOVADI.INI"), "[KCB]\nDriver32=" + need("KCBDRV") + "\n");
  const child = spawn(need("TILL"), [], {
    env: { ...process.env, PADLINK_CONFIG_DIR: sim.dir, KCBDRV_RECORDS: need("TILL_RECORDS") },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const out = new Lines(child.stdout, "padlink_till");
  const err = new Lines(child.stderr, "padlink_till stderr");
  const done = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    out,
    err,
    done,
    type: (line) => child.stdin.write(line + "\n"),
    signal: (name) => child.kill(name),
  };
}

// count sockets to the page's port that start a request and never finish
// it: each sends one more byte of a header line every trickleMs (never, for
// 0). Each socket's `answer` is what the server sent before it closed the
// socket; `closed` resolves once the server has closed every one.
export function slowClients(sim, count, trickleMs) {
  const clients = [];
  for (let i = 0; i < count; i++) {
    const client = { answer: "", socket: net.connect(sim.port, "127.0.0.1") };
    client.socket.setEncoding("utf8");
    client.socket.on("data", (d) => (client.answer += d));
    client.socket.on("error", () => {});
    client.closed = new Promise((resolve) => client.socket.on("close", resolve));
    client.socket.on("connect", () => {
      client.socket.write("G");
      if (trickleMs > 0) client.timer = setInterval(() => client.socket.write("E"), trickleMs);
    });
    client.closed.then(() => clearInterval(client.timer));
    clients.push(client);
  }
  return {
    clients,
    closed: Promise.all(clients.map((c) => c.closed)),
    destroy: () => clients.forEach((c) => c.socket.destroy()),
  };
}
