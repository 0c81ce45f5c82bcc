// Overlays and the dialogs of the account menu.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, session, open as openIn, running, peer, SELF } from "./harness.mjs";

let browser, sess;
before(async () => { browser = await launch(); sess = await session(browser); });
after(async () => { await browser?.close(); });
const open = (opts) => openIn(sess, Object.assign({ storage: { onboarding: "done" } }, opts));
const dialog = (ui, kind) => ui.page.locator(`[data-dialog="${kind}"]`);
const lines = async (loc) => (await loc.innerText()).replace(/\n+/g, "\n");
async function menu(ui, entry) {
  await ui.page.getByRole("button", { name: "Account" }).click();
  await ui.page.getByRole("menuitem", { name: entry }).click();
}

const PERMS = [
  { id: "screen", name: "Screen & System Audio Recording", why: "So someone you allow can see this Mac's screen.", status: "missing", reopen: true },
  { id: "accessibility", name: "Accessibility", why: "So they can use its mouse and keyboard.", status: "allowed" },
  { id: "network", name: "Local Network", why: "So this Mac can connect to your other computers.", status: "unknown" },
];
const REQ = { id: "r1", name: "laptop", fqdn: "laptop.team.quill.example", os: "darwin" };

test("remote-control request: always-allow only for machines in the network, decisions, permissions", async () => {
  const ui = await open({ results: { RemotePermissions: PERMS.map((p) => Object.assign({}, p, { status: p.id === "network" ? "unknown" : "allowed" })) } });
  const d = dialog(ui, "remote-request");
  await ui.push("remote:request", REQ);
  assert.match(await d.innerText(), /laptop wants to control this Mac[\s\S]*Only allow it if you know who's asking\./);
  assert.equal(await d.getByText("isn't in your network").count(), 0);
  await d.getByRole("switch", { name: "Always allow laptop" }).click();
  await ui.shot("remote-request");
  await d.getByRole("button", { name: "Allow" }).click();
  assert.equal(await d.count(), 0, "the dialog closes at once");
  assert.deepEqual(await ui.calls("RemoteDecide"), [["r1", true, true, "laptop.team.quill.example"]]);

  await ui.push("remote:request", { id: "r2", name: "stranger", fqdn: "", os: "windows" });
  assert.match(await d.innerText(), /This computer isn't in your network\. It used this computer's ID\./);
  assert.equal(await d.getByRole("switch").count(), 0, "no always-allow from outside the network");
  await d.getByRole("button", { name: "Decline" }).click();
  assert.deepEqual((await ui.calls("RemoteDecide"))[1], ["r2", false, false, ""]);

  await ui.state(running({ features: ["remote-desktop", "remote-ask-always"] }));
  await ui.push("remote:request", Object.assign({}, REQ, { id: "r3" }));
  assert.equal(await d.getByRole("switch").count(), 0, "remote-ask-always offers no always-allow");
  await ui.push("remote:request-done", "other");
  assert.equal(await d.count(), 1);
  await ui.push("remote:request-done", "r3");
  assert.equal(await d.count(), 0, "a request withdrawn elsewhere closes");

  // A missing permission (other than the network one) shows the rows first.
  await ui.set("RemotePermissions", PERMS);
  await ui.push("remote:request", Object.assign({}, REQ, { id: "r4" }));
  await d.locator('[data-perm="screen"]').waitFor();
  assert.match(await d.innerText(), /First, macOS needs you to allow these:/);
  assert.equal(await d.locator(".dialog.wide").count(), 1);
  assert.equal(await d.locator('[data-perm="network"]').count(), 0);
  assert.match(await d.locator('[data-perm="accessibility"]').innerText(), /Allowed/);
  await d.locator('[data-perm="screen"]').getByRole("button", { name: "Allow" }).click();
  assert.deepEqual(await ui.calls("AskPermission"), [["screen"]]);
  await d.locator('[data-test="reopen"]').waitFor();
  assert.match(await d.locator('[data-test="reopen"]').innerText(), /Turned it on\? macOS applies screen recording once Quillmere opens again\./);
  await ui.shot("remote-request-permissions");
  await d.getByRole("button", { name: "Reopen Quillmere" }).click();
  assert.equal((await ui.calls("ReopenApp")).length, 1);
  const reads = (await ui.calls("RemotePermissions")).length;
  await ui.page.clock.runFor(2000);
  await ui.page.waitForFunction((n) => window.QMStubApp.callsOf("RemotePermissions").length > n, reads);
  await ui.close();
});

test("being controlled: the bar from start to end, and Stop", async () => {
  const ui = await open({});
  const bar = ui.page.locator('[data-test="controlled"]');
  await ui.push("remote:start", REQ);
  assert.equal(await bar.innerText(), "laptop is controlling this Mac\nStop");
  await ui.shot("controlled");
  await bar.getByRole("button", { name: "Stop" }).click();
  assert.equal((await ui.calls("RemoteStop")).length, 1);
  await ui.push("remote:end", "s1");
  assert.equal(await bar.count(), 0);
  await ui.close();
});

const AGENT = (id, extra) => Object.assign({ id, agent: "Claude", machine: "build-box", kind: "run", command: "systemctl restart nginx",
  reason: "the site is down", at: "2026-03-02T09:59:00Z", canDecide: true, from: "laptop" }, extra || {});

test("agent requests: title and details by kind, one at a time, decisions", async () => {
  const ui = await open({ state: running({ agentRequests: [AGENT("a1"), AGENT("a0", { canDecide: false }), AGENT("a2", { kind: "write", path: "/etc/motd", content: "", command: "" })] }),
    results: { AgentDecide: { hold: true } } });
  const d = dialog(ui, "agent-request");
  assert.match(await lines(d), /^Claude wants to run a command on build-box\nAsked on laptop\n\u201cthe site is down\u201d\nsystemctl restart nginx\nIt runs as administrator on build-box\. Only allow what you understand\. Allowing asks for Touch ID\. 1 more waiting\./);
  await ui.shot("agent-request");
  await d.getByRole("button", { name: "Allow" }).click();
  assert.deepEqual(await ui.calls("AgentDecide"), [["a1", true]]);
  assert.equal(await d.getByRole("button", { name: "Waiting\u2026" }).isDisabled(), true);
  assert.equal(await d.getByRole("button", { name: "Deny" }).isDisabled(), true);
  assert.match(await d.innerText(), /Waiting for Touch ID\u2026/);
  await ui.release("AgentDecide", null, "Touch ID was cancelled");
  await d.getByRole("button", { name: "Allow" }).waitFor();
  assert.equal(await d.getByRole("button", { name: "Allow" }).isEnabled(), true);
  assert.equal(await ui.notice().innerText(), "Touch ID was cancelled");

  await d.getByRole("button", { name: "Deny" }).click();
  await ui.release("AgentDecide", null);
  await ui.page.waitForFunction(() => document.querySelector('[data-dialog="agent-request"] button').disabled);
  assert.equal(await d.getByRole("button", { name: "Allow" }).isDisabled(), true, "decided: waits for the next document");
  await ui.state(running({ agentRequests: [AGENT("a2", { kind: "write", path: "/etc/motd", content: "", command: "", from: "", dashboard: true, requester: "kim@example.com" })] }));
  assert.match(await lines(d), /^Claude wants to change a file on build-box\nAsked through the dashboard for kim@example\.com\n\u201cthe site is down\u201d\n\/etc\/motd\n\(empty\)\n/);
  assert.doesNotMatch(await d.innerText(), /more waiting/);
  assert.equal(await d.getByRole("button", { name: "Allow" }).isEnabled(), true);

  const verbs = [["info", "look at"], ["read", "read a file on"]];
  for (const [kind, verb] of verbs) {
    await ui.state(running({ agentRequests: [AGENT("v-" + kind, { kind, command: "" })] }));
    assert.match(await d.locator("h2").innerText(), new RegExp(`^Claude wants to ${verb} build-box$`));
  }
  // A remote-control request goes first.
  await ui.push("remote:request", REQ);
  assert.equal(await d.count(), 0);
  assert.equal(await dialog(ui, "remote-request").count(), 1);
  await ui.close();
});

test("on Linux both dialogs name the approver's password alike", async () => {
  const approver = { available: true, method: "your password", set: false, confirmed: false, deviceOnly: false };
  const ui = await open({ state: running({ agentRequests: [AGENT("a1")] }),
    results: { Platform: "linux", AgentsAllowed: true, ApproverState: approver, AgentDecide: { hold: true } } });
  const req = dialog(ui, "agent-request");
  assert.match(await lines(req), /Allowing asks for your password\./);
  await req.getByRole("button", { name: "Allow" }).click();
  assert.match(await req.innerText(), /Waiting for your password\u2026/);
  await ui.release("AgentDecide", null);
  await ui.state(running());
  await menu(ui, "AI agents");
  const d = dialog(ui, "agents");
  await d.getByRole("button", { name: "Set up with your password" }).waitFor();
  assert.match(await d.innerText(), /confirmed with your password\./);
  await ui.close();
});

test("remote control dialog: switches show what the app answers", async () => {
  const settings = { off: false, allowed: ["laptop.team.quill.example"], clipboardOff: false, clipboardNoSend: false, clipboardNoReceive: false };
  const ui = await open({ state: running({ features: ["remote-desktop"] }),
    results: { RemoteSettings: settings, RemoteBrowserURL: "https://studio.team.quill.example:41115", SetRemoteOff: Object.assign({}, settings, { off: true }),
      SetSharedClipboard: Object.assign({}, settings, { clipboardOff: true }), ForgetRemoteDevice: Object.assign({}, settings, { allowed: [] }) } });
  await menu(ui, "Remote control");
  const d = dialog(ui, "remote");
  await d.locator('[data-setting="Allow requests"]').waitFor();
  assert.match(await d.innerText(), /Allow requests\nYou're asked each time[\s\S]*Shared clipboard[\s\S]*Share what I copy here[\s\S]*Paste copies from my others/);
  assert.equal(await d.locator('[data-test="browser-url"]').innerText(), "https://studio.team.quill.example:41115");
  assert.match(await d.locator('[data-allowed="laptop.team.quill.example"]').innerText(), /^laptop\s+Forget$/);
  await ui.shot("remote-dialog");
  await d.getByRole("button", { name: "Copy", exact: true }).click();
  await d.getByRole("button", { name: "Copied" }).waitFor();
  await ui.page.clock.runFor(1500);
  await d.getByRole("button", { name: "Copy", exact: true }).waitFor();

  await d.getByRole("switch", { name: "Allow requests" }).click();
  await d.getByText("Every request is turned away").waitFor();
  assert.deepEqual(await ui.calls("SetRemoteOff"), [[true]]);
  await d.getByRole("switch", { name: "Shared clipboard" }).click();
  await ui.page.waitForFunction(() => !document.querySelector('[data-setting="Share what I copy here"]'));
  assert.deepEqual(await ui.calls("SetSharedClipboard"), [[false]]);
  await d.getByRole("button", { name: "Forget" }).click();
  await d.getByText("None yet. Choose \u201cAlways allow\u201d when a device asks.").waitFor();
  assert.deepEqual(await ui.calls("ForgetRemoteDevice"), [["laptop.team.quill.example"]]);
  await d.getByRole("button", { name: "Done" }).click();
  assert.equal(await d.count(), 0);

  await ui.set("RemoteBrowserURL", "");
  await menu(ui, "Remote control");
  await d.getByText(/turn on HTTPS certificates in the DNS page of the admin console/).waitFor();
  await ui.close();
});

test("AI agents dialog: the switch, an older service, and the approver panel", async () => {
  const why = "Answering agent requests in the app isn't available on a Mac yet. Answer them in the dashboard.";
  const ui = await open({ results: { AgentsAllowed: true, SetAgentsAllowed: false,
    ApproverState: { available: false, why, method: "Touch ID", set: false, confirmed: false, deviceOnly: false } } });
  await menu(ui, "AI agents");
  const d = dialog(ui, "agents");
  await d.locator('[data-test="approver"]').waitFor();
  assert.match(await d.innerText(), /Let agents work here\nAs your workspace allows/);
  assert.match(await lines(d.locator('[data-test="approver"]')), new RegExp("^Allow requests on this computer\\n" + why.replace(/[.']/g, "\\$&") + "$"));
  assert.equal(await d.locator('[data-test="approver"] button').count(), 0, "no buttons while unavailable");
  await ui.shot("agents-dialog");
  await d.getByRole("switch", { name: "Let agents work here" }).click();
  await d.getByText("They can't run commands or touch files here").waitFor();
  assert.deepEqual(await ui.calls("SetAgentsAllowed"), [[false]]);
  await d.getByRole("button", { name: "Done" }).click();

  await ui.set("AgentsAllowed", { error: "404 Not Found" });
  await ui.set("ApproverState", { available: true, method: "Touch ID", set: true, confirmed: true, deviceOnly: true, fingerprint: "AB:CD" });
  await ui.set("PendingApprovers", [{ id: "m9", name: "tower", format: "se", fingerprint: "12:34", addedAt: "2026-03-01T00:00:00Z", addedBy: "kim@example.com" }]);
  await ui.set("AllowComputer", { hold: true });
  await ui.set("TurnOffDeviceOnly", { available: true, method: "Touch ID", set: true, confirmed: true, deviceOnly: false, fingerprint: "AB:CD" });
  await menu(ui, "AI agents");
  await d.getByText("Update Quillmere on this Mac to choose this here.").waitFor();
  await d.locator('[data-pending="m9"]').waitFor();
  assert.match(await lines(d.locator('[data-test="approver"]')), /^Requests are allowed here\nEach Allow asks for Touch ID\./);
  assert.match(await lines(d.locator('[data-pending="m9"]')), /tower wants to answer agent requests\n12:34\nAdded by kim@example\.com/);
  await d.getByRole("button", { name: "Allow this computer" }).click();
  await d.getByRole("button", { name: "Waiting for Touch ID\u2026" }).waitFor();
  assert.deepEqual(await ui.calls("AllowComputer"), [["m9", "tower", "12:34"]]);
  await ui.release("AllowComputer", null);
  await ui.page.waitForFunction(() => !document.querySelector('[data-pending="m9"]'));
  await d.getByRole("button", { name: "Allow in the dashboard again" }).click();
  assert.equal((await ui.calls("TurnOffDeviceOnly")).length, 1);
  await ui.page.waitForFunction(() => !document.body.innerText.includes("Allow in the dashboard again"));
  const pendingReads = (await ui.calls("PendingApprovers")).length;
  await ui.page.clock.runFor(5000);
  await ui.page.waitForFunction((n) => window.QMStubApp.callsOf("PendingApprovers").length > n, pendingReads);
  await ui.close();
});

test("exit node dialog: choices, offline ones, strict switch and the other switches", async () => {
  const peers = [peer("nas", 12, { exitNode: true }), peer("Pi", 13, { exitNode: true, online: false }), peer("laptop", 11)];
  const routing = { exitNode: "pi" };
  const ui = await open({ state: running({ peers, routingProblem: "exit node pi is offline" }),
    results: { Routing: routing, SetExitNode: { exitNode: "nas" }, SetExitNodeStrict: { exitNode: "nas", exitNodeStrict: true }, SetUseSharedNetworks: { exitNode: "nas", exitNodeStrict: true, rejectRoutes: true } } });
  await menu(ui, "Exit node");
  const d = dialog(ui, "exit");
  await d.locator('[data-exit="Nothing"]').waitFor();
  assert.deepEqual(await d.locator("[data-exit]").evaluateAll((els) => els.map((e) => [e.dataset.exit, e.getAttribute("aria-checked"), e.getAttribute("aria-disabled")])),
    [["Nothing", "false", "false"], ["nas", "false", "false"], ["Pi", "true", "true"]], "the choice ignores letter case; offline nodes are disabled");
  assert.match(await d.locator('[data-exit="Pi"]').innerText(), /Offline/);
  assert.match(await d.locator('[data-exit="nas"]').innerText(), /100\.88\.1\.12/);
  assert.match(await d.innerText(), /Exit node pi is offline\./);
  assert.equal(await d.locator('[data-setting="Block internet if it\'s down"]').count(), 1);
  await ui.shot("exit-dialog");
  await d.locator('[data-exit="Pi"]').click({ force: true });
  await d.locator('[data-exit="nas"]').click();
  await ui.page.waitForFunction(() => document.querySelector('[data-exit="nas"]').getAttribute("aria-checked") === "true");
  await d.locator('[data-exit="nas"]').click();
  assert.deepEqual(await ui.calls("SetExitNode"), [["nas"], ["nas"]], "offline nodes are not picked; picking the current one posts it again");
  await d.getByRole("switch", { name: "Block internet if it's down" }).click();
  assert.deepEqual(await ui.calls("SetExitNodeStrict"), [[true]]);
  await d.getByRole("switch", { name: "Use shared networks" }).click();
  assert.deepEqual(await ui.calls("SetUseSharedNetworks"), [[false]]);
  await ui.page.waitForFunction(() => document.querySelector('[aria-label="Use shared networks"]').getAttribute("aria-checked") === "false");
  await ui.set("SetExitNode", {});
  await d.locator('[data-exit="Nothing"]').click();
  await ui.page.waitForFunction(() => !document.querySelector('[aria-label="Block internet if it\'s down"]'));
  assert.deepEqual((await ui.calls("SetExitNode")).at(-1), [""]);
  await d.getByRole("button", { name: "Done" }).click();

  await ui.state(running({ peers: [peer("laptop", 11)] }));
  await ui.set("Routing", { error: "404 Not Found" });
  await menu(ui, "Exit node");
  await d.getByText("Update Quillmere on this Mac to choose this here.").waitFor();
  await d.getByRole("button", { name: "Done" }).click();
  await ui.set("Routing", {});
  await menu(ui, "Exit node");
  await d.getByText(/None of your devices is an exit node yet/).waitFor();
  await d.getByRole("switch", { name: "Run as exit node" }).click();
  assert.deepEqual(await ui.calls("SetRunAsExitNode"), [[true]]);
  await ui.close();
});

test("restart dialog: only with two boot entries; confirm, failure in the dialog", async () => {
  const ui0 = await open({});
  await ui0.page.getByRole("button", { name: "Account" }).click();
  assert.equal(await ui0.page.getByRole("menuitem", { name: "Restart into\u2026" }).count(), 0);
  await ui0.close();

  const entries = [{ id: "0001", name: "Debian", current: true }, { id: "0003", name: "Windows" }];
  const ui = await open({ results: { BootEntries: entries, Restart: { error: "restart this Mac from the Apple menu" } } });
  await menu(ui, "Restart into\u2026");
  const d = dialog(ui, "restart");
  await d.locator('[data-entry="0001"]').waitFor();
  assert.match(await d.locator('[data-entry="0001"]').innerText(), /Debian\s+Running now/);
  await d.locator('[data-entry="0003"]').click();
  assert.match(await d.innerText(), /Restart into Windows\?[\s\S]*Open apps close without asking/);
  await d.getByRole("button", { name: "Back" }).click();
  await d.locator('[data-entry="0001"]').click();
  assert.match(await d.innerText(), /Restart this Mac\?/);
  await d.getByRole("button", { name: "Restart now" }).click();
  await d.getByText("Restart this Mac from the Apple menu.").waitFor();
  assert.deepEqual(await ui.calls("Restart"), [[""]]);
  await ui.set("Restart", null);
  await d.getByRole("button", { name: "Back" }).click();
  await d.locator('[data-entry="0003"]').click();
  await d.getByRole("button", { name: "Restart now" }).click();
  await ui.notice().waitFor();
  assert.equal(await d.count(), 0);
  assert.deepEqual((await ui.calls("Restart")).at(-1), ["0003"]);
  await ui.close();
});

test("dialogs close when the machine is signed out, and the no-service screen hides the menu", async () => {
  const ui = await open({});
  await menu(ui, "Exit node");
  await dialog(ui, "exit").waitFor();
  await ui.page.keyboard.press("Escape");
  assert.equal(await dialog(ui, "exit").count(), 0, "Escape closes a menu dialog");
  await menu(ui, "Exit node");
  await dialog(ui, "exit").waitFor();
  await ui.state({ service: false });
  assert.equal(await dialog(ui, "exit").count(), 0);
  assert.equal(await ui.page.locator('[data-test="account"]').count(), 0);
  await ui.close();
});
