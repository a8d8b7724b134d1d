// run_browser_tests.mjs - runs page.test.mjs when headless Chromium can be
// started; exits 77 (ctest: skipped) with the reason when it cannot.
// CHROMIUM names the browser (default /usr/bin/chromium, Debian's).
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { launchOptions } from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let puppeteer;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch (e) {
  console.error("puppeteer-core is missing: run `npm ci` in tests/browser (./dev test does): " + e.message);
  process.exit(1);
}
try {
  const browser = await puppeteer.launch(launchOptions());
  await browser.close();
} catch (e) {
  console.log("SKIPPED: headless Chromium cannot start (" + (process.env.CHROMIUM || "/usr/bin/chromium") + "): " + e.message);
  process.exit(77);
}
const run = spawnSync(process.execPath, ["--test", join(here, "page.test.mjs")], {
  stdio: "inherit",
});
process.exit(run.status === null ? 1 : run.status);

