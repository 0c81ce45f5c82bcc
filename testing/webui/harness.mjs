// Opens the web interface in headless Chromium (Debian's) against the stub
// `App`, serving desktop/frontend from a route so no port is opened.
import { readFile, mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontend = path.resolve(here, "../../desktop/frontend");
// https, so the page is a secure context (the video decoder needs one), as
// the app's own scheme is.
export const ORIGIN = "https://quillmere.test";
const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

export function chromiumPath() {
  for (const p of [process.env.QM_CHROMIUM, "/usr/bin/chromium", "/usr/lib/chromium/chromium"]) {
    if (p && existsSync(p)) return p;
  }
  return null;
}

export async function launch() {
  const { chromium } = await import("playwright-core");
  // No name resolves: every page, script and socket the tests use is routed
  // inside the browser, and nothing may leave the machine.
  return chromium.launch({ executablePath: chromiumPath(), headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--host-resolver-rules=MAP * ~NOTFOUND", "--no-proxy-server"] });
}

export const artifacts = process.env.QM_WEBUI_ARTIFACTS || path.resolve(here, "../../build/webui-screens");

export const NOW = Date.parse("2026-03-02T10:00:00Z");
export const ago = (s) => new Date(NOW - s * 1000).toISOString();

export const SELF = { name: "studio", fqdn: "studio.team.quill.example", ipv4: "100.88.1.10", user: "sam@example.com" };
export function peer(name, n, extra) {
  return Object.assign({ name, fqdn: `${name}.team.quill.example`, ipv4: `100.88.1.${n}`, os: "linux", online: true,
    lastSeen: ago(10), path: "direct", user: "sam@example.com" }, extra || {});
}
export function running(snapExtra, recExtra) {
  return Object.assign({ service: true, snap: Object.assign({
    backendState: "Running", serverUrl: "https://control.example", wantRunning: true, version: "0.8.23",
    self: SELF, peers: [peer("laptop", 11, { os: "darwin", latencyMs: 4 }), peer("nas", 12, { path: "relay" })],
  }, snapExtra || {}) }, recExtra || {});
}
export function snapOf(state, extra) {
  return { service: true, snap: Object.assign({ backendState: state, serverUrl: "https://control.example", wantRunning: false, version: "0.8.23" }, extra || {}) };
}

// One browser page per test file, reloaded for each test: a new page costs
// a renderer process (seconds on a busy machine), a reload a few milliseconds.
// The fake clock is installed once and paused: a test moves time itself.
export async function session(browser) {
  const context = await browser.newContext({ viewport: { width: 400, height: 640 } });
  const s = { context, cfg: {}, routes: {}, errors: [] };
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === "/__setup") return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(s.cfg) });
    if (s.routes[url.pathname]) return s.routes[url.pathname](route);
    const file = path.join(frontend, path.normalize(url.pathname).replace(/^\/+/, ""));
    if (!file.startsWith(frontend) || !existsSync(file)) return route.fulfill({ status: 404, body: "not found" });
    return route.fulfill({ status: 200, contentType: MIME[path.extname(file)] || "application/octet-stream", body: await readFile(file) });
  });
  const page = await context.newPage();
  s.page = page;
  page.on("pageerror", (e) => s.errors.push(e));
  await page.clock.install({ time: NOW - 1000 });
  await page.clock.pauseAt(NOW);
  await page.addInitScript({ path: path.join(here, "stub-app.js") });
  await page.addInitScript(() => {
    if (location.origin !== "https://quillmere.test") return;
    const x = new XMLHttpRequest();
    x.open("GET", "/__setup", false);
    x.send();
    const cfg = JSON.parse(x.responseText);
    try { localStorage.clear(); for (const [k, v] of Object.entries(cfg.storage || {})) localStorage.setItem(k, v); } catch (e) { /* none */ }
    if (cfg.stub === false) delete window.QMStubApp;
    else Object.assign(window.QMStubApp.results, cfg.results || {});
    for (const line of cfg.init || []) (0, eval)(line);
  });
  return s;
}

// Loads the page for one test. opts: state (the State answer, or {hold:
// true}), results (answers by operation), storage (local-storage items),
// stub (false: no test double), page (the file), routes (by path), init
// (script texts run before the page's own), viewport.
export async function open(s, opts = {}) {
  const results = Object.assign({ State: opts.state === undefined ? running() : opts.state }, opts.results || {});
  s.cfg = { results, storage: opts.storage || {}, stub: opts.stub, init: opts.init || [] };
  s.routes = opts.routes || {};
  s.errors.length = 0;
  await s.page.setViewportSize(opts.viewport || { width: 400, height: 640 });
  await s.page.clock.setSystemTime(NOW);
  await s.page.goto(`${ORIGIN}/${opts.page || "index.html"}`);
  const ui = new UI(s.page, s.errors);
  if (!opts.page || opts.page === "index.html") await s.page.waitForSelector("[data-screen]");
  return ui;
}

class UI {
  constructor(page, errors) { this.page = page; this.errors = errors; }
  push(event, value) { return this.page.evaluate(([e, v]) => window.QMStubApp.push(e, v), [event, value]); }
  state(rec) { return this.push("state", rec); }
  set(op, value) { return this.page.evaluate(([o, v]) => { window.QMStubApp.results[o] = v; }, [op, value]); }
  calls(op) { return this.page.evaluate((o) => window.QMStubApp.callsOf(o), op); }
  release(op, value, error) { return this.page.evaluate(([o, v, e]) => window.QMStubApp.release(o, v, e), [op, value, error]); }
  screen() { return this.page.locator(".screen").getAttribute("data-screen"); }
  text(sel) { return this.page.locator(sel).innerText(); }
  notice() { return this.page.locator(".notice"); }
  storage(key) { return this.page.evaluate((k) => localStorage.getItem(k), key); }
  row(name) { return this.page.locator(".device", { has: this.page.locator(".name", { hasText: new RegExp(`^${name}$`) }) }); }
  async shot(name) {
    await mkdir(artifacts, { recursive: true });
    await this.page.screenshot({ path: path.join(artifacts, name + ".png"), animations: "disabled" });
  }
  async close() {
    const errs = this.errors.slice();
    await this.page.goto("about:blank");
    if (errs.length) throw new Error("errors in the page: " + errs.map((e) => e.message).join("; "));
  }
}
