// Runs the browser tests of the web interface; exits 77 (skipped) when node's
// test packages or Debian's chromium are missing.
import { existsSync, readdirSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromiumPath } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
if (!existsSync(path.join(here, "node_modules", "playwright-core"))) {
  console.log("skipped: playwright-core is not installed (scripts/setup installs it)");
  process.exit(77);
}
if (!chromiumPath()) {
  console.log("skipped: chromium is not installed (scripts/setup installs it)");
  process.exit(77);
}
const only = process.argv.slice(2);
const files = readdirSync(here).filter((f) => f.endsWith(".test.mjs")).filter((f) => !only.length || only.some((o) => f.includes(o)));
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=2", ...files.map((f) => path.join(here, f))], { stdio: "inherit" });
process.exit(r.status === null ? 1 : r.status);
