// The device list: status card, connect switch, rows, search, transfers,
// drops and wake.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, session, open as openIn, running, peer, snapOf, SELF, ago } from "./harness.mjs";

let browser, sess;
before(async () => { browser = await launch(); sess = await session(browser); });
after(async () => { await browser?.close(); });
const open = (opts) => openIn(sess, Object.assign({ storage: { onboarding: "done" } }, opts));
const card = (ui) => ui.page.locator('[data-test="status-card"]');

test("status card: title and line for each state and path mix", async () => {
  const ui = await open({});
  const cases = [
    [{ wantRunning: false, backendState: "Running" }, "Disconnecting\u2026", "Closing the secure tunnel"],
    [{ wantRunning: false, backendState: "Stopped" }, "Disconnected", "This Mac can't reach your devices"],
    [{ wantRunning: true, backendState: "Starting" }, "Connecting\u2026", "Starting the secure tunnel"],
    [{ wantRunning: true, backendState: "Stopped" }, "Connecting\u2026", "Waking the Quillmere service"],
    [{ peers: [peer("a", 2, { path: "" }), peer("b", 3, { path: "" })] }, "Connected", "Tunnel is up \u00b7 reaching your devices\u2026"],
    [{ peers: [peer("a", 2), peer("b", 3, { path: "" })] }, "Connected", "Reached 1 of 2 devices so far\u2026"],
    [{ peers: [peer("a", 2), peer("b", 3, { path: "" }), peer("c", 4, { path: "" })] }, "Connected", "Reached 1 of 3 devices so far\u2026"],
    [{ peers: [peer("a", 2), peer("b", 3, { path: "relay" })] }, "Connected", "2 devices reachable. Finding a faster path to b\u2026"],
    [{ peers: [peer("b", 3, { path: "relay" })] }, "Connected", "1 device reachable. Finding a faster path to b\u2026"],
    [{ peers: [peer("a", 2), peer("b", 3, { online: false, path: "" })] }, "Connected", "Private network \u00b7 team"],
    [{ peers: [], self: Object.assign({}, SELF, { fqdn: "studio.quill.example" }) }, "Connected", "Private network"],
  ];
  for (const [snap, title, line] of cases) {
    await ui.state(running(snap));
    assert.equal(await card(ui).locator("h2").innerText(), title, JSON.stringify(snap));
    assert.equal(await card(ui).locator(".small").innerText(), line, JSON.stringify(snap));
  }
  await ui.close();
});

test("the relayed line gives way 150 s after reaching Running", async () => {
  const ui = await open({ state: running({ peers: [peer("b", 3, { path: "relay" })] }) });
  const line = card(ui).locator(".small");
  assert.match(await line.innerText(), /Finding a faster path to b/);
  await ui.page.clock.runFor(150000);
  assert.match(await line.innerText(), /Finding a faster path/, "a state change within the window keeps it");
  await ui.page.clock.runFor(500);
  assert.equal(await line.innerText(), "Private network \u00b7 team");
  // Leaving Running and coming back starts the window again.
  await ui.state(snapOf("Starting", { wantRunning: true, self: SELF }));
  await ui.state(running({ peers: [peer("b", 3, { path: "relay" })] }));
  assert.match(await line.innerText(), /Finding a faster path to b/);
  await ui.close();
});

test("connect switch: flips at once, calls the app, and follows the document", async () => {
  const ui = await open({});
  const sw = ui.page.getByRole("switch", { name: "Disconnect" });
  await sw.click();
  assert.equal(await ui.page.getByRole("switch").getAttribute("aria-checked"), "false");
  assert.equal(await card(ui).locator("h2").innerText(), "Disconnecting\u2026");
  assert.equal((await ui.calls("Disconnect")).length, 1);
  assert.equal(await ui.page.locator(".devices.dim").count(), 1, "the list dims while disconnected");
  assert.equal(await ui.page.locator(".footer").innerText(), "Connect to reach these devices\nAdmin console \u2197");
  // No change of wantRunning: the switch goes back after 4 s.
  await ui.page.clock.runFor(3999);
  assert.equal(await ui.page.getByRole("switch").getAttribute("aria-checked"), "false");
  await ui.page.clock.runFor(1);
  assert.equal(await ui.page.getByRole("switch").getAttribute("aria-checked"), "true");
  // A document whose wantRunning changed takes over at once.
  await ui.page.getByRole("switch").click();
  await ui.state(running({ wantRunning: false, backendState: "Stopped" }));
  await ui.state(running({ wantRunning: true, backendState: "Stopped" }));
  assert.equal(await ui.page.getByRole("switch").getAttribute("aria-checked"), "true");
  await ui.page.getByRole("switch").click();
  await ui.page.getByRole("switch").click();
  assert.equal((await ui.calls("Connect")).length, 1);
  await ui.close();
});

test("rows: order, badges, counts, filter, search and empty states", async () => {
  const peers = [
    peer("zeta", 20, { path: "relay", latencyMs: 38.4 }),
    peer("Alpha", 21, { os: "darwin", latencyMs: 4 }),
    peer("old", 22, { online: false, lastSeen: ago(3 * 3600), path: "" }),
    peer("gone", 23, { online: false, lastSeen: "0001-01-01T00:00:00Z", path: "" }),
    peer("mid", 24, { path: "" }),
    peer("ancient", 25, { online: false, lastSeen: ago(5 * 86400), path: "" }),
    peer("fresh", 26, { online: false, lastSeen: ago(30), path: "" }),
  ];
  const ui = await open({ state: running({ peers }) });
  const names = () => ui.page.locator(".device .name").allInnerTexts();
  assert.deepEqual(await names(), ["Alpha", "mid", "zeta", "ancient", "fresh", "gone", "old"]);
  const badges = await ui.page.locator(".device .badge").allInnerTexts();
  assert.deepEqual(badges, ["Direct \u00b7 4 ms", "Online", "Relayed \u00b7 38 ms", "5d ago", "just now", "Offline", "3h ago"]);
  assert.match(await ui.page.locator(".list-head").innerText(), /3 of 7 online/);
  await ui.shot("devices-many");

  const search = ui.page.getByPlaceholder("Search by name or address");
  await search.fill("100.88");
  assert.equal((await names()).length, 7, "an address prefix lists every device");
  await search.fill("ALP");
  assert.deepEqual(await names(), ["Alpha"], "names match without regard to case");
  await search.fill("team.quill");
  assert.equal((await names()).length, 7, "the FQDN matches too");
  await search.fill("nothing-like-it");
  assert.match(await ui.page.locator(".empty").innerText(), /Nothing here\s+No devices match \u201cnothing-like-it\u201d\./);
  await search.fill("");
  await ui.page.getByRole("button", { name: "Online", exact: true }).click();
  assert.deepEqual(await names(), ["Alpha", "mid", "zeta"]);
  await ui.state(running({ peers: peers.map((p) => Object.assign({}, p, { online: false })) }));
  assert.match(await ui.page.locator(".empty").innerText(), /None of your devices are online\./);
  await ui.state(running({ peers: peers.slice(0, 5) }));
  assert.equal(await ui.page.getByPlaceholder("Search by name or address").count(), 0, "no search up to five devices");
  await ui.state(running({ peers: [] }));
  assert.match(await ui.page.locator(".empty").innerText(), /No other devices yet/);
  assert.equal(await ui.page.locator(".filter").count(), 0);
  await ui.close();
});

test("no empty device list while disconnected: the card says the devices can't be reached", async () => {
  const ui = await open({ state: running({ peers: [] }) });
  await ui.page.getByText("No other devices yet").waitFor();
  const cases = [
    snapOf("Stopped", { self: SELF, wantRunning: false }),
    snapOf("Starting", { self: SELF, wantRunning: true }),
    running({ peers: [], wantRunning: false }),
  ];
  for (const rec of cases) {
    await ui.state(rec);
    await ui.page.locator('[data-test="devices"]').waitFor({ state: "attached" });
    assert.equal(await ui.page.locator(".empty").count(), 0, JSON.stringify(rec));
  }
  assert.equal(await ui.page.locator('[data-test="status-card"] .small').innerText(), "Closing the secure tunnel");
  await ui.state(snapOf("Stopped", { self: SELF, wantRunning: false }));
  assert.equal(await ui.page.locator('[data-test="status-card"] .small').innerText(), "This Mac can't reach your devices");
  await ui.close();
});

test("this device: address copy, view-self button, error and routing problem as sentences", async () => {
  const ui = await open({ state: running({ error: "map poll failed: 502", routingProblem: "exit node nas is offline", features: ["remote-self"] }) });
  const box = ui.page.locator('[data-test="this-device"]');
  assert.match(await box.innerText(), /This Mac\s+studio\s+100\.88\.1\.10/);
  assert.match(await box.innerText(), /Map poll failed: 502\.\s+Exit node nas is offline\./);
  assert.equal(await box.getByRole("button", { name: "View this Mac (test)" }).count(), 1);
  await box.getByRole("button", { name: "Copy address" }).click();
  assert.deepEqual(await ui.calls("Copy"), [["100.88.1.10"]]);
  assert.equal(await ui.notice().innerText(), "Copied address");
  await ui.state(running());
  assert.equal(await box.getByRole("button", { name: /View this/ }).count(), 0);
  await ui.close();
});

test("row actions follow ownership, state and features", async () => {
  const peers = [
    peer("mine-off", 30, { online: false, path: "" }),
    peer("phone-off", 31, { online: false, os: "iOS", path: "" }),
    peer("theirs-off", 32, { online: false, user: "kim@example.com", path: "" }),
    peer("mine-on", 33, { os: "windows" }),
    peer("theirs-on", 34, { user: "kim@example.com", os: "android" }),
  ];
  const ui = await open({ state: running({ peers, features: ["remote-desktop"] }) });
  async function actions(name) {
    const row = ui.row(name);
    await row.hover();
    const labels = await row.locator(".actions > button").allInnerTexts();
    const more = row.getByRole("button", { name: "More" });
    await more.click();
    const menu = await row.locator(".menu-panel").innerText();
    await more.click();
    return [labels.filter(Boolean).join(","), menu];
  }
  assert.deepEqual(await actions("mine-off"), ["Wake", "Nothing more for this device"]);
  assert.deepEqual(await actions("phone-off"), ["", "Nothing more for this device"]);
  assert.deepEqual(await actions("theirs-off"), ["", "Nothing more for this device"]);
  assert.deepEqual(await actions("mine-on"), ["Control mine-on", "Send files\u2026"]);
  assert.deepEqual(await actions("theirs-on"), ["", "Nothing more for this device"]);
  await ui.row("mine-on").hover();
  await ui.shot("row-hover");
  await ui.row("mine-on").getByRole("button", { name: "Copy name" }).click();
  assert.deepEqual((await ui.calls("Copy")).at(-1), ["mine-on.team.quill.example"]);
  assert.equal(await ui.notice().innerText(), "Copied name");

  await ui.state(running({ peers, features: ["file-drops-off"] }));
  assert.deepEqual(await actions("mine-on"), ["", "Nothing more for this device"]);
  await ui.state(running({ peers, wantRunning: false, backendState: "Stopped", features: ["remote-desktop"] }));
  assert.deepEqual(await actions("mine-off"), ["", "Nothing more for this device"]);
  assert.deepEqual(await actions("mine-on"), ["", "Nothing more for this device"]);
  await ui.close();
});

test("sending files: picked, dropped on a row, progress, cancel, done and failure lines", async () => {
  const peers = [peer("laptop", 11, { os: "darwin" }), peer("kims", 12, { user: "kim@example.com" })];
  const ui = await open({ state: running({ peers }), results: { PickFiles: ["/home/sam/a.txt", "/home/sam/b.txt"] } });
  await ui.row("laptop").hover();
  await ui.row("laptop").getByRole("button", { name: "More" }).click();
  await ui.page.getByRole("menuitem", { name: "Send files\u2026" }).click();
  await ui.page.waitForFunction(() => window.QMStubApp.callsOf("SendFiles").length === 1);
  assert.deepEqual(await ui.calls("PickFiles"), [["laptop"]]);
  assert.deepEqual(await ui.calls("SendFiles"), [["100.88.1.11", ["/home/sam/a.txt", "/home/sam/b.txt"]]]);

  // Files dropped on the window over a row that takes them; not over another.
  const box = await ui.row("laptop").boundingBox();
  await ui.page.evaluate(([x, y]) => window.QMStubApp.drop(x, y, ["/tmp/c.png"]), [box.x + 20, box.y + 10]);
  const other = await ui.row("kims").boundingBox();
  await ui.page.evaluate(([x, y]) => window.QMStubApp.drop(x, y, ["/tmp/d.png"]), [other.x + 20, other.y + 10]);
  await ui.page.waitForFunction(() => window.QMStubApp.callsOf("SendFiles").length === 2);
  assert.deepEqual((await ui.calls("SendFiles"))[1], ["100.88.1.11", ["/tmp/c.png"]]);
  assert.equal((await ui.calls("SendFiles")).length, 2);

  const line = ui.row("laptop").locator('[data-test="transfer"]');
  const base = { ip: "100.88.1.11", device: "laptop", files: 3 };
  await ui.push("drop:progress", Object.assign({ state: "sending", name: "a.txt", file: 1, sent: 0, total: 0 }, base));
  assert.match(await line.innerText(), /Sending a\.txt \u00b7 1 of 3\s+0%/);
  await ui.push("drop:progress", Object.assign({ state: "sending", name: "b.txt", file: 2, sent: 250, total: 1000 }, base));
  assert.match(await line.innerText(), /Sending b\.txt \u00b7 2 of 3\s+25%/);
  await ui.push("drop:progress", { ip: "100.88.1.11", state: "sending", sent: 2000 });
  assert.match(await line.innerText(), /Sending b\.txt \u00b7 2 of 3\s+100%/, "events merge into the last one; the share is capped");
  await ui.shot("transfer");
  await line.getByRole("button", { name: "Cancel" }).click();
  assert.deepEqual(await ui.calls("CancelSend"), [["100.88.1.11"]]);
  await ui.push("drop:progress", Object.assign({ state: "canceled", name: "b.txt", file: 2, sent: 250, total: 1000 }, base));
  assert.equal(await line.innerText(), "Stopped sending at 2 of 3");
  await ui.page.clock.runFor(4999);
  assert.equal(await line.count(), 1);
  await ui.page.clock.runFor(1);
  assert.equal(await line.count(), 0);

  await ui.push("drop:progress", { ip: "100.88.1.11", device: "laptop", files: 1, file: 1, state: "done", sent: 9, total: 9, name: "c.png" });
  assert.equal(await line.innerText(), "Sent c.png");
  await ui.push("drop:progress", Object.assign({ state: "done", file: 3, sent: 9, total: 9 }, base));
  assert.equal(await line.innerText(), "Sent 3 files");
  await ui.page.clock.runFor(5000);
  assert.equal(await line.count(), 0);

  await ui.push("drop:progress", Object.assign({ state: "failed", name: "b.txt", file: 2, error: "laptop refused the file: too big" }, base));
  assert.match(await line.innerText(), /b\.txt wasn't sent \(2 of 3\)\s+Laptop refused the file: too big\./);
  await ui.page.clock.runFor(60000);
  assert.equal(await line.count(), 1, "a failure stays until OK");
  await line.getByRole("button", { name: "OK" }).click();
  assert.equal(await line.count(), 0);

  await ui.set("SendFiles", { error: "already sending files to laptop: wait for them, or cancel" });
  await ui.page.evaluate(([x, y]) => window.QMStubApp.drop(x, y, ["/tmp/e.png"]), [box.x + 20, box.y + 10]);
  await ui.notice().waitFor();
  assert.equal(await ui.notice().innerText(), "already sending files to laptop: wait for them, or cancel");
  await ui.close();
});

test("wake: asking, waking via, error, and gone once the device is online", async () => {
  const off = peer("tower", 40, { online: false, path: "" });
  const ui = await open({ state: running({ peers: [off] }), results: { Wake: { hold: true } } });
  const line = ui.row("tower").locator('[data-test="wake"]');
  await ui.row("tower").hover();
  await ui.row("tower").getByRole("button", { name: "Wake" }).click();
  assert.deepEqual(await ui.calls("Wake"), [["100.88.1.40"]]);
  assert.equal(await line.innerText(), "Asking\u2026");
  await ui.release("Wake", ["nas", "pi"]);
  await ui.page.waitForFunction(() => document.querySelector('[data-test="wake"]').innerText.startsWith("Waking"));
  assert.equal(await line.innerText(), "Waking via nas, pi\u2026");
  await ui.page.clock.runFor(89999);
  assert.equal(await line.count(), 1);
  await ui.page.clock.runFor(1);
  assert.equal(await line.count(), 0);

  await ui.row("tower").hover();
  await ui.row("tower").getByRole("button", { name: "Wake" }).click();
  await ui.release("Wake", []);
  await ui.page.waitForFunction(() => document.querySelector('[data-test="wake"]').innerText === "Waking\u2026");
  await ui.state(running({ peers: [Object.assign({}, off, { online: true, path: "direct" })] }));
  assert.equal(await line.count(), 0, "the line goes when the device comes online");

  await ui.state(running({ peers: [off] }));
  await ui.row("tower").hover();
  await ui.row("tower").getByRole("button", { name: "Wake" }).click();
  await ui.release("Wake", null, "update Quillmere on this Mac to do this");
  await ui.page.waitForFunction(() => document.querySelector('[data-test="wake"] .danger'));
  assert.match(await line.innerText(), /Update Quillmere on this Mac to do this\.\s+OK/);
  await ui.page.clock.runFor(12000);
  assert.equal(await line.count(), 0);
  await ui.close();
});
