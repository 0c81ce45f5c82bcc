// The remote-control home page, the viewer in the app's window (against a
// stand-in host on a routed websocket) and the host's browser page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, session, open as openIn, running, peer, SELF, ago, ORIGIN } from "./harness.mjs";

let browser, sess;
before(async () => { browser = await launch(); sess = await session(browser); });
after(async () => { await browser?.close(); });
const open = (opts) => openIn(sess, Object.assign({ storage: { onboarding: "done" } }, opts));

const ME = Object.assign({}, SELF, { remoteId: "482913605" });
const PEERS = [
  peer("laptop", 11, { os: "darwin" }),
  peer("lab-pc", 12, { os: "windows" }),
  peer("lamp", 13, { os: "linux", online: false, lastSeen: ago(7200), path: "" }),
  peer("phone", 14, { os: "ios" }),
  peer("nas", 15, { os: "linux" }),
];
const remoteState = (extra) => running(Object.assign({ self: ME, peers: PEERS, features: ["remote-desktop"] }, extra || {}));
const SETTINGS = { off: false, allowed: null, clipboardOff: false, clipboardNoSend: false, clipboardNoReceive: false };

async function home(opts) {
  const ui = await open(Object.assign({ state: remoteState() }, opts, {
    results: Object.assign({ RemoteSettings: SETTINGS, RemoteDialURL: "ws://relay.test/relay?token=t&to=x" }, (opts || {}).results) }));
  await ui.page.getByRole("tab", { name: "Remote control" }).click();
  await ui.page.locator(".tabs").waitFor();
  return ui;
}

// One H.264 key frame (Annex B) of a plain colour, made by the browser's encoder.
function keyFrame(page, w, h, colour) {
  return page.evaluate(async ([w, h, colour]) => {
    const canvas = new OffscreenCanvas(w, h);
    const g = canvas.getContext("2d");
    g.fillStyle = colour;
    g.fillRect(0, 0, w, h);
    const chunks = [];
    const enc = new VideoEncoder({ output: (c) => { const b = new Uint8Array(c.byteLength); c.copyTo(b); chunks.push(Array.from(b)); }, error: () => undefined });
    enc.configure({ codec: "avc1.42001e", width: w, height: h, avc: { format: "annexb" }, bitrate: 1000000, framerate: 30 });
    const frame = new VideoFrame(canvas, { timestamp: 0 });
    enc.encode(frame, { keyFrame: true });
    frame.close();
    await enc.flush();
    enc.close();
    return chunks[0];
  }, [w, h, colour]);
}

// A stand-in remote host on the routed websocket: records the viewer's
// messages and sends what the test asks.
async function standIn(page, pattern) {
  const host = { got: [], ws: null };
  await page.routeWebSocket(pattern, (ws) => {
    host.ws = ws;
    ws.onMessage((m) => host.got.push(typeof m === "string" ? JSON.parse(m) : { binary: m.length }));
  });
  host.connected = async () => { for (let i = 0; i < 600 && !host.ws; i++) await new Promise((r) => setTimeout(r, 25)); assert.ok(host.ws, "the viewer connected"); };
  host.send = (obj) => host.ws.send(JSON.stringify(obj));
  host.wait = async (pred) => { for (let i = 0; i < 600; i++) { if (host.got.some(pred)) return; await new Promise((r) => setTimeout(r, 25)); } assert.fail("no such message: " + JSON.stringify(host.got)); };
  return host;
}

test("home: ID, browser link, state line, tabs and cards", async () => {
  const recent = [
    { fqdn: "laptop.team.quill.example", name: "laptop", os: "darwin", at: ago(600), thumb: "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==" },
    { fqdn: "old-box.team.quill.example", name: "old-box", os: "linux", at: ago(86400 * 3) },
    { fqdn: "friend.other.example", name: "friend", os: "windows", at: ago(3600), remoteId: "111222333" },
  ];
  const ui = await home({ results: { RemoteSessions: { recent, favorites: ["lamp.team.quill.example"] }, RemoteBrowserURL: "https://studio.team.quill.example:41115",
    SetFavorite: { recent, favorites: ["lamp.team.quill.example", "laptop.team.quill.example"] }, ForgetRemoteSession: { recent: recent.slice(1), favorites: [] } } });
  assert.deepEqual(await ui.calls("RemoteHome"), [[true]]);
  assert.equal(await ui.page.locator('[data-test="own-id"]').innerText(), "482 913 605");
  assert.equal(await ui.page.locator('[data-test="remote-line"]').innerText(), "Others can ask to control it");
  assert.deepEqual(await ui.page.locator(".tabs button").allInnerTexts(), ["Recent 3", "Favorites 1", "All devices 5"]);
  assert.equal(await ui.page.getByRole("tab", { name: "Recent 3" }).getAttribute("aria-selected"), "true", "starts on Recent when there are sessions");
  await ui.page.setViewportSize({ width: 980, height: 680 });
  await ui.shot("remote-home");
  const cardText = (key) => ui.page.locator(`[data-card="${key}"] .meta`).innerText();
  assert.match(await cardText("laptop.team.quill.example"), /laptop\nConnected 10m ago/);
  assert.equal(await ui.page.locator('[data-card="laptop.team.quill.example"] img').count(), 1);
  assert.match(await ui.page.locator('[data-card="old-box.team.quill.example"] .hover').innerText(), /Not in your network any more/);

  await ui.page.locator('[data-test="own-id"]').click();
  assert.deepEqual((await ui.calls("Copy")).at(-1), ["482913605"]);
  await ui.page.getByRole("button", { name: "Browser link" }).click();
  assert.deepEqual((await ui.calls("Copy")).at(-1), ["https://studio.team.quill.example:41115"]);

  const card = ui.page.locator('[data-card="laptop.team.quill.example"]');
  await card.getByRole("button", { name: "Star" }).click();
  assert.deepEqual(await ui.calls("SetFavorite"), [["laptop.team.quill.example", true]]);
  await card.getByRole("button", { name: "More" }).click();
  await card.getByRole("menuitem", { name: "Copy browser link" }).click();
  assert.deepEqual((await ui.calls("Copy")).at(-1), ["https://laptop.team.quill.example:41115"]);
  await card.getByRole("button", { name: "More" }).click();
  await card.getByRole("menuitem", { name: "Remove from recent" }).click();
  assert.deepEqual(await ui.calls("ForgetRemoteSession"), [["laptop.team.quill.example"]]);
  await ui.page.locator('[data-card="laptop.team.quill.example"]').waitFor({ state: "detached" });

  await ui.page.getByRole("tab", { name: /^All devices/ }).click();
  assert.deepEqual(await ui.page.locator(".rcard .meta .ellipsis").allInnerTexts(), ["lab-pc", "laptop", "nas", "phone", "lamp"]);
  assert.match(await cardText("lamp.team.quill.example"), /lamp\nSeen 2h ago/);
  assert.match(await ui.page.locator('[data-card="phone.team.quill.example"] .hover').innerText(), /Can't be controlled yet/);
  const lamp = ui.page.locator('[data-card="lamp.team.quill.example"]');
  await lamp.getByRole("button", { name: "More" }).click();
  assert.equal(await lamp.getByRole("menuitem", { name: "Remove from recent" }).count(), 0, "only on the Recent tab");
  await lamp.getByRole("menuitem", { name: "Connect" }).click();
  assert.equal(await ui.notice().innerText(), "lamp: offline");

  await ui.set("RemoteSessions", { recent: [], favorites: [] });
  await ui.page.getByRole("tab", { name: "Devices", exact: true }).click();
  assert.deepEqual((await ui.calls("RemoteHome")).at(-1), [false]);
  await ui.page.getByRole("tab", { name: "Remote control" }).click();
  await ui.page.getByRole("tab", { name: "All devices 5" }).waitFor();
  assert.equal(await ui.page.getByRole("tab", { name: "All devices 5" }).getAttribute("aria-selected"), "true", "no recent sessions: all devices");
  await ui.page.getByRole("tab", { name: /^Favorites/ }).click();
  assert.match(await ui.page.locator(".empty").innerText(), /No favorites yet\s+Star a device to keep it here\./);
  await ui.page.getByRole("tab", { name: /^Recent/ }).click();
  assert.match(await ui.page.locator(".empty").innerText(), /Nothing here yet\s+Devices you control show up here/);
  // Leaving the page by any road gives the window back.
  const homes = (await ui.calls("RemoteHome")).length;
  await ui.state({ service: false });
  assert.deepEqual((await ui.calls("RemoteHome")).slice(homes), [[false]]);
  await ui.state(remoteState());
  assert.equal(await ui.page.getByRole("tab", { name: "Devices", exact: true }).getAttribute("aria-selected"), "true");
  await ui.close();
});

test("home: off, no ID, missing permissions", async () => {
  const perms = [{ id: "screen", name: "Screen & System Audio Recording", why: "So someone you allow can see this Mac's screen.", status: "missing", reopen: true },
    { id: "network", name: "Local Network", why: "x", status: "unknown" }];
  const ui = await home({ state: remoteState({ self: SELF }), results: { RemotePermissions: perms } });
  await ui.page.locator('[data-test="permissions"]').waitFor();
  assert.match(await ui.page.locator('[data-test="permissions"]').innerText(), /^Let others control this Mac\s+Screen & System Audio Recording/);
  assert.equal(await ui.page.locator('[data-test="own-id"]').count(), 0);
  assert.match(await ui.page.locator(".id-card").innerText(), /This Mac\s+studio/);
  await ui.close();
  const off = await home({ results: { RemotePermissions: perms, RemoteSettings: Object.assign({}, SETTINGS, { off: true }) } });
  await off.page.getByText("Remote control is off").waitFor();
  assert.equal(await off.page.locator('[data-test="permissions"]').count(), 0);
  await off.close();
});

test("connect box: suggestions, IDs, own ID, failures", async () => {
  const ui = await home({ state: remoteState({ peers: PEERS.concat([peer("atlas", 16)]) }),
    results: { RemoteConnectID: { error: "Error: couldn't reach 123 456 789; try again" } } });
  const box = ui.page.getByPlaceholder("Connect: a device's name or address, or someone's ID");
  await box.fill("LA");
  assert.deepEqual(await ui.page.locator('[data-test="suggestions"] .grow').allInnerTexts(), ["laptop", "lab-pc", "lamp", "atlas"], "names that begin with the text, then online first");
  await box.fill("100.88.1.1");
  assert.equal(await ui.page.locator('[data-test="suggestions"] button').count(), 6, "at most six");
  await box.fill("482-913 605");
  assert.equal(await ui.page.locator('[data-test="hint"]').innerText(), "That's this computer's ID. Enter the ID of the computer you want to control.");
  assert.equal(await ui.page.getByRole("button", { name: "Connect", exact: true }).isDisabled(), true);
  await box.press("Enter");
  assert.equal((await ui.calls("RemoteConnectID")).length, 0);
  await box.fill("123 456 789");
  assert.equal(await ui.page.locator('[data-test="hint"]').innerText(), "Press Enter to connect to 123 456 789. Someone at that computer has to allow it.");
  await box.press("Enter");
  await ui.notice().waitFor();
  assert.deepEqual(await ui.calls("RemoteConnectID"), [["123456789"]]);
  assert.equal(await ui.notice().innerText(), "couldn't reach 123 456 789; try again");
  await ui.close();
});

test("viewer: relay URL, accepted, picture, fit, sessions saved, clipboard both ways, leave", async () => {
  const ui = await home({ results: { RemoteDialURL: "ws://relay.test/relay?token=t&to=100.88.1.11", ClipboardText: "first" },
    storage: { onboarding: "done", "quillmere.remote.smooth": "1" } });
  const host = await standIn(ui.page, /relay\.test/);
  const box = ui.page.getByPlaceholder("Connect: a device's name or address, or someone's ID");
  await box.fill("lapt");
  await box.press("Enter");
  await host.connected();
  assert.deepEqual(await ui.calls("RemoteView"), [[true]]);
  assert.deepEqual(await ui.calls("RemoteDialURL"), [["100.88.1.11"]]);
  host.send({ t: "accepted", viewOnly: false, clipboard: true });
  await host.wait((m) => m.t === "quality");
  assert.deepEqual(host.got.slice(0, 3), [{ t: "multi" }, { t: "audio", on: true }, { t: "quality", smooth: true }]);
  host.send({ t: "multi" });
  host.send({ t: "config", codec: "avc1.42001e", width: 160, height: 96, s: 0 });
  await host.wait((m) => m.t === "keyframe" && m.s === 0);
  const frame = await keyFrame(ui.page, 160, 96, "rgb(0, 200, 0)");
  host.ws.send(Buffer.from([1, 0, ...frame]));
  await ui.page.waitForFunction(() => window.QMStubApp.callsOf("SaveRemoteSession").length === 1, null, { timeout: 10000 });
  assert.deepEqual(await ui.calls("RemoteFit"), [[160, 96]]);
  assert.deepEqual(await ui.calls("SaveRemoteSession"), [[{ fqdn: "laptop.team.quill.example", name: "laptop", os: "darwin", remoteId: "" }]]);
  const pixel = await ui.page.evaluate(() => Array.from(document.querySelector('[data-test="picture"]').getContext("2d").getImageData(80, 48, 1, 1).data));
  assert.ok(pixel[1] > 150 && pixel[0] < 60 && pixel[2] < 60, "the decoded picture is drawn: " + pixel);
  await ui.shot("viewer");

  // Pings once a second while live; clipboard: the first read is not sent, a change is.
  await ui.page.clock.runFor(1000);
  await host.wait((m) => m.t === "ping");
  await ui.set("ClipboardText", "copied here");
  await ui.page.clock.runFor(1000);
  await host.wait((m) => m.t === "clip");
  assert.deepEqual(host.got.filter((m) => m.t === "clip"), [{ t: "clip", text: "copied here" }]);
  host.send({ t: "clip", text: "copied there" });
  await ui.page.waitForFunction(() => window.QMStubApp.callsOf("Copy").length === 1);
  assert.deepEqual(await ui.calls("Copy"), [["copied there"]]);

  // Input goes out as fractions of the picture.
  const pic = await ui.page.locator('[data-test="picture"]').boundingBox();
  await ui.page.mouse.move(pic.x + pic.width / 2, pic.y + pic.height / 4);
  await host.wait((m) => m.t === "move");
  const mv = host.got.find((m) => m.t === "move");
  assert.ok(Math.abs(mv.x - 0.5) < 0.02 && Math.abs(mv.y - 0.25) < 0.02 && mv.s === 0, JSON.stringify(mv));
  // The person at the other computer takes over; the viewer says so.
  host.send({ t: "local", active: true });
  await ui.page.getByText("Someone at laptop is using it. Click or press a key to take over.").waitFor();
  host.send({ t: "local", active: false });
  await ui.page.locator('[data-test="viewer-note"]').waitFor({ state: "hidden" });

  // Windows: asked, listed, raised.
  await ui.page.getByRole("button", { name: "Windows" }).click();
  await host.wait((m) => m.t === "windows");
  host.send({ t: "windows", list: [{ id: 7, title: "notes.txt", app: "Editor" }, { id: 9, title: "Terminal", app: "Terminal" }] });
  await ui.page.getByRole("menuitem", { name: /notes\.txt/ }).click();
  await host.wait((m) => m.t === "focus");
  assert.deepEqual(host.got.find((m) => m.t === "focus"), { t: "focus", id: 7 });

  // A key combination from the toolbar: presses in order, releases reversed.
  await ui.page.getByRole("button", { name: "Keys" }).click();
  await ui.page.getByRole("menuitem", { name: "Ctrl + Alt + Delete" }).click();
  await host.wait((m) => m.t === "key" && m.code === "ControlLeft" && !m.down);
  assert.deepEqual(host.got.filter((m) => m.t === "key" && m.raw).map((m) => (m.down ? "+" : "-") + m.code),
    ["+ControlLeft", "+AltLeft", "+Delete", "-Delete", "-AltLeft", "-ControlLeft"]);

  // The paste shortcut: the pasted text first, then V.
  const before = host.got.length;
  await ui.page.locator('[data-test="picture"]').focus();
  await ui.page.keyboard.down("Meta");
  await ui.page.keyboard.press("KeyV");
  await ui.page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData("text/plain", "pasted text");
    document.querySelector('[data-test="picture"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true }));
  });
  await ui.page.keyboard.up("Meta");
  await host.wait((m) => m.t === "key" && m.code === "MetaLeft" && !m.down);
  assert.deepEqual(host.got.slice(before).map((m) => (m.t === "clip" ? "clip:" + m.text : (m.down ? "+" : "-") + m.code)),
    ["+MetaLeft", "clip:pasted text", "+KeyV", "-KeyV", "-MetaLeft"]);
  // Without a paste event V follows after 300 ms.
  const before2 = host.got.length;
  await ui.page.keyboard.down("Meta");
  await ui.page.keyboard.press("KeyV");
  await ui.page.clock.runFor(299);
  assert.deepEqual(host.got.slice(before2).map((m) => m.t + (m.code || "")), ["keyMetaLeft"]);
  await ui.page.clock.runFor(1);
  await host.wait((m) => m.t === "key" && m.code === "KeyV" && host.got.indexOf(m) >= before2 + 1);
  await ui.page.keyboard.up("Meta");

  await ui.page.getByRole("switch", { name: "Sound" }).click();
  await host.wait((m) => m.t === "audio" && m.on === false);
  assert.equal(await ui.storage("quillmere.remote.sound"), "0");

  await ui.page.getByRole("button", { name: "Leave" }).click();
  assert.equal(await ui.page.locator('[data-test="viewer"]').count(), 0);
  const saved = await ui.calls("SaveRemoteSession");
  assert.equal(saved.length, 2);
  assert.match(saved[1][0].thumb, /^data:image\/jpeg;base64,/);
  assert.deepEqual((await ui.calls("RemoteView")).at(-1), [false]);
  await ui.close();
});

test("viewer: several screens composed at their places, the screen choice", async () => {
  const ui = await home({ results: { RemoteDialURL: "ws://relay2.test/relay?token=t&to=100.88.1.15" } });
  const host = await standIn(ui.page, /relay2\.test/);
  await ui.page.evaluate(() => window.QM.remote.openViewer({ name: "nas", fqdn: "nas.team.quill.example", ipv4: "100.88.1.15", os: "linux", online: true }, ""));
  await host.connected();
  host.send({ t: "accepted", viewOnly: true, clipboard: false });
  await host.wait((m) => m.t === "multi");
  host.send({ t: "multi" });
  host.send({ t: "config", codec: "avc1.42001e", width: 160, height: 96, s: 0 });
  host.send({ t: "config", codec: "avc1.42001e", width: 160, height: 96, s: 1 });
  const rect = (x) => ({ x, y: 0, w: 100, h: 60 });
  host.send({ t: "view", screens: [Object.assign({ primary: true }, rect(0)), rect(100)], sel: -1, streams: [{ s: 0, rect: rect(0) }, { s: 1, rect: rect(100) }], waiting: false });
  await host.wait((m) => m.t === "keyframe" && m.s === 1);
  const red = await keyFrame(ui.page, 160, 96, "rgb(220, 0, 0)");
  const blue = await keyFrame(ui.page, 160, 96, "rgb(0, 0, 220)");
  host.ws.send(Buffer.from([1, 0, ...red]));
  host.ws.send(Buffer.from([0, 1, ...blue]));
  host.ws.send(Buffer.from([1, 1, ...blue]));
  await ui.page.waitForFunction(() => window.QMStubApp.callsOf("SaveRemoteSession").length === 1, null, { timeout: 10000 });
  await ui.page.waitForFunction(() => {
    const d = document.querySelector('[data-test="picture"]').getContext("2d").getImageData(240, 48, 1, 1).data;
    return d[2] > 150;
  }, null, { timeout: 10000 });
  assert.deepEqual((await ui.calls("RemoteFit")).at(-1), [320, 96], "two 100-point screens at 1.6 pixels a point");
  const px = (x) => ui.page.evaluate((x) => Array.from(document.querySelector('[data-test="picture"]').getContext("2d").getImageData(x, 48, 1, 1).data), x);
  const left = await px(80), right = await px(240);
  assert.ok(left[0] > 150 && left[2] < 60, "screen 1 on the left: " + left);
  assert.ok(right[2] > 150 && right[0] < 60, "screen 2 on the right: " + right);
  const options = await ui.page.getByRole("combobox", { name: "Screen" }).locator("option").allInnerTexts();
  assert.deepEqual(options, ["All screens", "Screen 1 (main)", "Screen 2"]);
  assert.equal(await ui.page.getByRole("combobox", { name: "Screen" }).inputValue(), "-1");
  await ui.page.getByRole("combobox", { name: "Screen" }).selectOption("1");
  await host.wait((m) => m.t === "screen");
  assert.deepEqual(host.got.find((m) => m.t === "screen"), { t: "screen", i: 1 });
  host.send({ t: "view", screens: [Object.assign({ primary: true }, rect(0)), rect(100)], sel: 1, streams: [], waiting: true });
  await ui.page.waitForFunction(() => document.querySelector('select[aria-label="Screen"]').disabled);
  // View only: no input goes out.
  const pic = await ui.page.locator('[data-test="picture"]').boundingBox();
  await ui.page.mouse.click(pic.x + 10, pic.y + 10);
  assert.equal(host.got.filter((m) => ["move", "down", "up"].includes(m.t)).length, 0);
  assert.equal(await ui.page.locator('[data-test="viewer-note"]').innerText(), "View only");
  await ui.page.getByRole("button", { name: "Leave" }).click();
  await ui.close();
});

test("viewer: closed messages and connections that end", async () => {
  const cases = [
    { closed: { t: "closed", reason: "declined", message: "The request wasn't accepted." }, accept: false, text: "The request wasn't accepted." },
    { closed: { t: "closed", reason: "unreachable", message: "Couldn't connect to this machine." }, accept: false, text: "Couldn't connect to this machine." },
    { closed: null, accept: false, reason: "unreachable", text: "Couldn't connect to this machine." },
  ];
  for (const c of cases) {
    const ui = await home({ results: { RemoteDialURL: { error: "the app couldn't open its connection for remote control" } } });
    const host = await standIn(ui.page, /100\.88\.1\.12:41115\/remote\/v0\/connect/);
    const card = ui.page.locator('[data-card="lab-pc.team.quill.example"]');
    await card.hover();
    await card.getByRole("button", { name: "Connect" }).click();
    await host.connected();
    if (c.closed) host.send(c.closed);
    await new Promise((r) => setTimeout(r, 100));
    host.ws.close();
    const viewer = ui.page.locator('[data-test="viewer"]');
    await viewer.locator(`[data-reason]`).or(viewer.and(ui.page.locator("[data-reason]"))).first().waitFor();
    assert.equal(await viewer.getAttribute("data-reason"), c.closed ? c.closed.reason : c.reason);
    assert.match(await viewer.locator(".state").innerText(), new RegExp(c.text.replace(/[.?']/g, "\\$&")));
    await viewer.getByRole("button", { name: "Back" }).click();
    await ui.close();
  }
});

test("browser page: title, host OS, viewer without bindings, disconnected", async () => {
  const ui = await open({ page: "viewer.html", stub: false, routes: { "/remote/v0/os": (route) => route.fulfill({ status: 200, body: "linux\n" }) } });
  const host = await standIn(ui.page, /quillmere\.test:41115\/remote\/v0\/connect/);
  await host.connected();
  assert.equal(await ui.page.title(), "quillmere \u00b7 Quillmere");
  assert.match(host.ws.url(), /^wss:\/\/quillmere\.test:41115\/remote\/v0\/connect$/);
  host.send({ t: "closed", reason: "off", message: "Remote control is turned off on this machine." });
  host.ws.close();
  await ui.page.getByText("Remote control is turned off on this machine.").waitFor();
  await ui.page.getByRole("button", { name: "Connect again" }).waitFor();
  await ui.page.getByRole("button", { name: "Leave" }).click();
  await ui.page.locator('[data-status="disconnected"]').waitFor();
  assert.match(await ui.page.locator('[data-status="disconnected"]').innerText(), /Disconnected from quillmere\.test\s+You can close this tab\.\s+Connect again/);
  await ui.close();
});
