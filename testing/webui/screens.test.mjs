// Start-up, screen choice, onboarding, header and notices.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, session, open as openIn, running, snapOf, SELF } from "./harness.mjs";

let browser, sess;
before(async () => { browser = await launch(); sess = await session(browser); });
const open = (_, opts) => openIn(sess, opts);
after(async () => { await browser?.close(); });

const signedIn = { onboarding: "done" };

test("each State record chooses its screen, from loading to the device list", async () => {
  const ui = await open(browser, { state: { hold: true }, storage: signedIn });
  assert.equal(await ui.screen(), "loading");
  await ui.shot("loading");
  const cases = [
    { rec: { service: true, setup: "install" }, screen: "setup", text: "Set up Quillmere on this Mac" },
    { rec: { service: true, setup: "update" }, screen: "setup", text: "Finish updating" },
    { rec: { service: false }, screen: "no-service", text: "The Quillmere service isn't running", shot: "no-service" },
    { rec: { service: false, denied: true }, screen: "no-permission", text: "You can't use Quillmere on this computer yet" },
    { rec: { service: true, error: "local API answered 500 Internal Server Error" }, screen: "error", text: "local API answered 500", shot: "error" },
    { rec: snapOf("NeedsLogin", { error: "your key expired" }), screen: "signed-out", text: "Your key expired.", shot: "signed-out" },
    { rec: snapOf("LoggingIn"), screen: "signing-in", text: "Finish in your browser", shot: "signing-in" },
    { rec: snapOf("NeedsApproval", { self: SELF }), screen: "approval", text: "Waiting for approval", menu: true, shot: "approval" },
    { rec: snapOf("Starting", { self: SELF, wantRunning: true }), screen: "main", text: "Connecting\u2026", menu: true },
    { rec: snapOf("Stopped", { self: SELF }), screen: "main", text: "Disconnected", menu: true },
    { rec: running(), screen: "main", text: "Devices", menu: true, shot: "devices" },
  ];
  for (const c of cases) {
    await ui.state(c.rec);
    assert.equal(await ui.screen(), c.screen, JSON.stringify(c.rec));
    assert.match(await ui.text(".body"), new RegExp(c.text.replace(/[.?()]/g, "\\$&")), c.screen);
    assert.equal(await ui.page.locator('[data-test="account"]').count(), c.menu ? 1 : 0, `account menu on ${c.screen}`);
    if (c.shot) await ui.shot(c.shot);
  }
  // The answer of the first State read is not shown over a newer event.
  await ui.release("State", { service: false });
  assert.equal(await ui.screen(), "main");
  await ui.close();
});

test("sign-in screens call their operations and show the wait while the browser opens", async () => {
  const ui = await open(browser, { state: snapOf("NeedsLogin"), storage: signedIn, results: { Login: { hold: true } } });
  await ui.page.getByRole("button", { name: "Sign in" }).click();
  await ui.page.getByRole("button", { name: "Opening your browser\u2026" }).waitFor();
  await ui.release("Login", null, "service not running");
  await ui.page.getByRole("button", { name: "Sign in" }).waitFor();
  assert.equal(await ui.notice().innerText(), "service not running");
  await ui.state(snapOf("LoggingIn"));
  await ui.page.getByRole("button", { name: "Open the sign-in page again" }).click();
  await ui.page.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await ui.calls("OpenLogin")).length, 1);
  assert.equal((await ui.calls("Logout")).length, 1);
  await ui.state({ service: true, setup: "install" });
  await ui.page.getByRole("button", { name: "Continue" }).click();
  assert.equal((await ui.calls("Setup")).length, 1);
  await ui.close();
});

test("onboarding: welcome, sign-in at step 2, connected, done", async () => {
  const ui = await open(browser, { state: snapOf("NeedsLogin"), platform: "darwin" });
  assert.equal(await ui.screen(), "welcome");
  assert.match(await ui.text(".body"), /Welcome to Quillmere/);
  await ui.shot("welcome");
  assert.equal((await ui.calls("Focus")).length, 1);
  await ui.page.getByRole("button", { name: "Get started" }).click();
  assert.equal(await ui.storage("onboarding"), "welcomed");
  assert.equal(await ui.screen(), "signed-out");
  assert.equal(await ui.page.locator(".dots").getAttribute("data-step"), "2");
  await ui.state(snapOf("LoggingIn"));
  assert.equal(await ui.page.locator(".dots").getAttribute("data-step"), "2");
  await ui.state(running());
  assert.equal(await ui.screen(), "connected");
  assert.match(await ui.text(".body"), /You're connected[\s\S]*studio[\s\S]*Add your next device/);
  assert.equal(await ui.page.getByText("taskbar").count(), 0, "the tray tip is for Windows only");
  await ui.shot("connected");
  await ui.page.getByRole("button", { name: "Get the app \u2197" }).click();
  assert.deepEqual(await ui.calls("OpenURL"), [["https://getquillmere.com/download"]]);
  await ui.page.getByRole("button", { name: "Copy address" }).click();
  assert.deepEqual((await ui.calls("Copy"))[0], ["100.88.1.10"]);
  await ui.page.getByRole("button", { name: "Done" }).click();
  assert.equal(await ui.storage("onboarding"), "done");
  assert.equal(await ui.screen(), "main");
  assert.equal((await ui.calls("Focus")).length, 2, "each onboarding screen brings the window to the front once");
  await ui.close();
});

test("a machine already signed in never sees onboarding", async () => {
  for (const stored of [null, "garbage"]) {
    const ui = await open(browser, { state: running(), storage: stored ? { onboarding: stored } : undefined });
    assert.equal(await ui.screen(), "main");
    assert.equal(await ui.storage("onboarding"), "done");
    await ui.state(snapOf("NeedsLogin"));
    assert.equal(await ui.screen(), "signed-out", "done stays done: no welcome later");
    assert.equal((await ui.calls("Focus")).length, 0);
    await ui.close();
  }
});

test("local storage that fails leaves the defaults", async () => {
  const ui = await open(browser, { state: snapOf("NeedsLogin"), storage: undefined });
  await ui.page.evaluate(() => {
    Storage.prototype.setItem = () => { throw new Error("quota"); };
  });
  await ui.page.getByRole("button", { name: "Get started" }).click();
  assert.equal(await ui.screen(), "signed-out");
  await ui.close();
});

test("header: window buttons by platform, update button, account menu", async () => {
  const mac = await open(browser, { storage: signedIn });
  assert.equal(await mac.page.getByRole("button", { name: "Minimise" }).count(), 0);
  await mac.close();

  const ui = await open(browser, { storage: signedIn, results: { Platform: "linux" },
    state: running({ update: { current: "0.8.23", latest: "0.9.0", available: true } }) });
  await ui.page.getByRole("button", { name: "Minimise" }).click();
  await ui.page.getByRole("button", { name: "Close" }).click();
  assert.equal((await ui.calls("Minimise")).length, 1);
  assert.equal((await ui.calls("Close")).length, 1);
  const update = ui.page.locator('[data-test="update"]');
  assert.match(await update.getAttribute("title"), /0\.9\.0.*0\.8\.23/);
  await update.click();
  assert.equal((await ui.calls("UpdateNow")).length, 1);
  await ui.state(running({ update: { current: "0.8.23", latest: "0.9.0", available: true, state: "downloading" } }));
  assert.equal(await ui.page.locator('[data-test="updating"]').isDisabled(), true);
  assert.equal(await ui.page.locator('[data-test="updating"]').getAttribute("title"), "Installing the new version. Quillmere restarts by itself in a moment.");
  await ui.state(running({ update: { current: "0.8.23", latest: "0.9.0", available: false, state: "installing" } }));
  assert.equal(await ui.page.locator('[data-test="updating"]').isDisabled(), true, "installing shows even when no longer marked available");
  await ui.state(running({ update: { current: "0.8.23", latest: "0.9.0", available: true, unsupported: "installed by hand" } }));
  assert.equal(await ui.page.locator('[data-test="update"], [data-test="updating"]').count(), 0);

  await ui.state(running({ update: { current: "0.8.23", latest: "0.9.0", available: true } }));
  await ui.page.getByRole("button", { name: "Account" }).click();
  const menu = ui.page.locator(".menu-panel");
  const items = await menu.locator(".menu-item").allInnerTexts();
  assert.deepEqual(items, ["Open the admin console", "AI agents", "Exit node", "Switch account", "Sign out of this computer", "Update to 0.9.0"]);
  assert.match(await menu.innerText(), /studio\nteam/);
  await ui.shot("account-menu");
  await menu.getByText("Sign out of this computer").click();
  assert.equal((await ui.calls("Logout")).length, 1);
  assert.equal(await menu.count(), 0, "the menu closes");

  await ui.state(running({ features: ["remote-desktop"], update: { current: "0.8.23", latest: "0.8.23", available: false },
    self: Object.assign({}, SELF, { fqdn: "studio.quill.example" }) }));
  await ui.page.getByRole("button", { name: "Account" }).click();
  assert.match(await menu.innerText(), /studio\nstudio\.quill\.example/, "short FQDNs are shown whole");
  assert.ok((await menu.locator(".menu-item").allInnerTexts()).includes("Remote control"));
  assert.equal(await menu.locator(".menu-foot").innerText(), "Version 0.8.23 \u00b7 up to date");
  await menu.getByText("Switch account").click();
  assert.equal((await ui.calls("SwitchAccount")).length, 1);
  await ui.close();
});

test("update checks: once at start, again on focus after ten minutes", async () => {
  const ui = await open(browser, { storage: signedIn });
  assert.equal((await ui.calls("CheckUpdate")).length, 1);
  await ui.page.clock.runFor(9 * 60 * 1000);
  await ui.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  assert.equal((await ui.calls("CheckUpdate")).length, 1);
  await ui.page.clock.runFor(60 * 1000);
  await ui.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  assert.equal((await ui.calls("CheckUpdate")).length, 2);
  await ui.close();
});

test("notices: failed actions and events, one at a time, gone after 1.8 s", async () => {
  const ui = await open(browser, { storage: signedIn, results: { OpenAdmin: { error: "service not running" } } });
  await ui.page.getByRole("button", { name: "Admin console \u2197" }).click();
  assert.equal(await ui.notice().innerText(), "service not running");
  await ui.push("clip:skipped", "Not shared. It looks like a password.");
  assert.equal(await ui.notice().innerText(), "Not shared. It looks like a password.");
  await ui.page.clock.runFor(1700);
  assert.equal(await ui.notice().count(), 1);
  await ui.push("drop:received", { name: "photo.jpg", from: "laptop", path: "/home/sam/Downloads/photo.jpg", size: 10 });
  assert.equal(await ui.notice().innerText(), "photo.jpg from laptop, saved in Downloads");
  await ui.page.clock.runFor(1799);
  assert.equal(await ui.notice().count(), 1);
  await ui.page.clock.runFor(1);
  assert.equal(await ui.notice().count(), 0);
  await ui.push("remote:ended", "An admin of your network ended the session");
  assert.equal(await ui.notice().innerText(), "An admin of your network ended the session");
  await ui.close();
});

test("without the app, the sample back end shows the interface", async () => {
  const ui = await open(browser, { stub: false, storage: signedIn });
  assert.equal(await ui.screen(), "main");
  assert.match(await ui.text(".body"), /laptop[\s\S]*nas/);
  assert.equal(await ui.page.evaluate(() => window.QM.bridge.kind), "sample");
  await ui.shot("sample");
  await ui.close();
});

test("the capture-helper window only captures, and reports a failure through Log", async () => {
  const ui = await open(browser, { state: { hold: true }, page: "index.html?capture", init: [`
    window.logged = [];
    window.QMStubCaptureHelper = {
      Config: () => Promise.resolve({ url: "ws://127.0.0.1:9/capture?token=x&id=y&screen=1" }),
      Log: (t) => { window.logged.push(t); return Promise.resolve(); },
    };
    navigator.mediaDevices.getDisplayMedia = () => Promise.reject(new DOMException("Permission denied", "NotAllowedError"));`] }).catch((e) => e);
  const page = sess.page;
  await page.waitForFunction(() => window.logged && window.logged.length > 0);
  assert.deepEqual(await page.evaluate(() => window.logged), ["NotAllowedError: Permission denied"]);
  assert.equal(await page.evaluate(() => window.QMStubApp.calls.length), 0, "no App call, nothing shown");
  assert.equal(await page.locator("[data-screen]").count(), 0);
  if (ui && ui.close) await ui.close();
});

test("the capture-helper window: one screen encoded to the app's capture socket", async () => {
  const got = [];
  let ws = null;
  await sess.page.routeWebSocket(/capture\.test/, (w) => {
    ws = w;
    w.onMessage((m) => got.push(typeof m === "string" ? JSON.parse(m) : { kind: m[0], bytes: m.length }));
  });
  const ui = await open(browser, { state: { hold: true }, page: "index.html?capture2", init: [`
    window.logged = [];
    window.QMStubCaptureHelper = {
      Config: () => Promise.resolve({ url: "ws://capture.test/capture?token=x&id=y&screen=1" }),
      Log: (t) => { window.logged.push(t); return Promise.resolve(); },
    };
    navigator.mediaDevices.getDisplayMedia = async () => {
      const c = document.createElement("canvas");
      c.width = 321; c.height = 181;
      const g = c.getContext("2d");
      const paint = () => { g.fillStyle = "rgb(" + (Date.now() % 255) + ",80,80)"; g.fillRect(0, 0, 321, 181); };
      paint();
      setInterval(paint, 20);
      return c.captureStream(30);
    };`] });
  const page = sess.page;
  const until = async (pred, what) => {
    for (let i = 0; i < 400; i++) {
      if (pred()) return;
      await page.clock.runFor(50);
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.fail(what + ": " + JSON.stringify(got.slice(0, 5)) + " " + JSON.stringify(await page.evaluate(() => window.logged)));
  };
  await until(() => got.some((m) => m.kind !== undefined), "a frame");
  const config = got.find((m) => m.t === "config");
  assert.deepEqual(config, { t: "config", codec: "avc1.640033", width: 320, height: 180 }, "sizes rounded down to even numbers");
  assert.ok(got.indexOf(config) < got.findIndex((m) => m.kind !== undefined), "config before the first frame");
  assert.equal(got.find((m) => m.kind !== undefined).kind, 1, "the first frame is a key frame");
  const thumb = got.find((m) => m.t === "thumb");
  assert.equal(thumb.w, 32);
  assert.equal(Buffer.from(thumb.gray, "base64").length, 32 * 18);
  ws.send(JSON.stringify({ t: "quality", smooth: true }));
  await until(() => got.filter((m) => m.t === "config").length === 2, "a new config for smooth mode");
  ws.close();
  assert.deepEqual(await page.evaluate(() => window.logged), []);
  await ui.close();
});

test("the native bridge: calls posted to the app's handler, answers, rejections, events and drops", async () => {
  const ui = await open(browser, { stub: false, storage: signedIn, page: "index.html?native", init: [`
    window.posted = [];
    window.webkit = { messageHandlers: { app: { postMessage(m) { window.posted.push(JSON.parse(JSON.stringify(m))); } } } };`] }).catch((e) => e);
  const page = sess.page;
  const posted = () => page.evaluate(() => window.posted);
  await page.waitForFunction(() => window.posted.some((m) => m.op === "Platform"));
  assert.equal(await page.evaluate(() => window.QM.bridge.kind), "native");
  const platform = (await posted()).find((m) => m.op === "Platform");
  assert.deepEqual(platform.args, []);
  await page.evaluate((id) => window.QM.bridge.resolve(id, true, "linux"), platform.id);
  await page.waitForFunction(() => window.posted.some((m) => m.op === "State"));
  const state = (await posted()).find((m) => m.op === "State");
  await page.evaluate(([id, rec]) => window.QM.bridge.resolve(id, true, rec), [state.id, running()]);
  await page.locator('.screen[data-screen="main"]').waitFor();
  assert.equal(await page.getByRole("button", { name: "Minimise" }).count(), 1, "the platform answer reached the page");

  // A rejected call becomes a notice with the app's sentence.
  await page.getByRole("button", { name: "Admin console \u2197" }).click();
  const admin = (await posted()).find((m) => m.op === "OpenAdmin");
  await page.evaluate((id) => window.QM.bridge.resolve(id, false, "service not running"), admin.id);
  await page.locator(".notice").waitFor();
  assert.equal(await page.locator(".notice").innerText(), "service not running");

  // Events and dropped files.
  await page.evaluate((rec) => window.QM.bridge.emit("state", rec), running({ peers: [] }));
  await page.getByText("No other devices yet").waitFor();
  await page.evaluate((rec) => window.QM.bridge.emit("state", rec), running());
  const row = await page.locator('.device[data-ip="100.88.1.11"]').boundingBox();
  await page.evaluate(([x, y]) => window.QM.bridge.filesDropped(x, y, ["/home/sam/a.txt"]), [row.x + 10, row.y + 10]);
  await page.waitForFunction(() => window.posted.some((m) => m.op === "SendFiles"));
  assert.deepEqual((await posted()).find((m) => m.op === "SendFiles").args, ["100.88.1.11", ["/home/sam/a.txt"]]);
  if (ui && ui.close) await ui.close();
});
