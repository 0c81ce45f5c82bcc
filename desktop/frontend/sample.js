// The sample back end: fixed demonstration data that answers every `App`
// operation when the page is opened in an ordinary browser, so the interface
// can be looked at and styled outside the app.
(function () {
  const QM = window.QM;
  let instance = null;

  function make() {
    const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
    const peer = (name, ipv4, os, online, path, extra) => Object.assign({
      name, fqdn: `${name}.example-net.quill.example`, ipv4, os, online, lastSeen: ago(online ? 5 : 7200), path: path || "", user: "sam@example.com",
    }, extra || {});
    const snap = {
      backendState: "Running", serverUrl: "https://control.example", wantRunning: true, version: "0.8.23",
      self: { name: "studio", fqdn: "studio.example-net.quill.example", ipv4: "100.88.1.10", remoteId: "482913605", user: "sam@example.com" },
      peers: [
        peer("laptop", "100.88.1.11", "darwin", true, "direct", { latencyMs: 4 }),
        peer("nas", "100.88.1.12", "linux", true, "relay", { latencyMs: 38, exitNode: true }),
        peer("desktop-pc", "100.88.1.13", "windows", false, ""),
        peer("phone", "100.88.1.14", "ios", true, "direct", { latencyMs: 21 }),
      ],
      features: ["remote-desktop"],
      update: { current: "0.8.23", latest: "0.8.23", available: false },
    };
    let routing = { exitNode: "" };
    let settings = { off: false, allowed: ["laptop.example-net.quill.example"], clipboardOff: false, clipboardNoSend: false, clipboardNoReceive: false };
    let sessions = { recent: [], favorites: [] };
    const state = () => ({ service: true, snap: JSON.parse(JSON.stringify(snap)) });
    let bridge = null;
    const push = () => bridge && bridge.emit("state", state());
    const ops = {
      State: state,
      Platform: () => "darwin",
      CheckUpdate: () => snap.update,
      Connect: () => { snap.wantRunning = true; snap.backendState = "Running"; setTimeout(push, 300); },
      Disconnect: () => { snap.wantRunning = false; snap.backendState = "Stopped"; setTimeout(push, 300); },
      Routing: () => routing,
      SetExitNode: (n) => (routing = Object.assign({}, routing, { exitNode: n || undefined })),
      SetExitNodeStrict: (v) => (routing = Object.assign({}, routing, { exitNodeStrict: v || undefined })),
      SetRunAsExitNode: (v) => (routing = Object.assign({}, routing, { advertiseExitNode: v || undefined })),
      SetUseSharedNetworks: (v) => (routing = Object.assign({}, routing, { rejectRoutes: !v || undefined })),
      RemoteSettings: () => settings,
      SetRemoteOff: (v) => (settings = Object.assign({}, settings, { off: v })),
      SetSharedClipboard: (v) => (settings = Object.assign({}, settings, { clipboardOff: !v })),
      SetClipboardSend: (v) => (settings = Object.assign({}, settings, { clipboardNoSend: !v })),
      SetClipboardReceive: (v) => (settings = Object.assign({}, settings, { clipboardNoReceive: !v })),
      ForgetRemoteDevice: (f) => (settings = Object.assign({}, settings, { allowed: settings.allowed.filter((x) => x !== f) })),
      RemoteSessions: () => sessions,
      SetFavorite: (k, on) => {
        const favorites = sessions.favorites.filter((x) => x !== k);
        if (on) favorites.push(k);
        return (sessions = Object.assign({}, sessions, { favorites }));
      },
      ForgetRemoteSession: (k) => (sessions = Object.assign({}, sessions, { recent: sessions.recent.filter((r) => r.fqdn !== k) })),
      SaveRemoteSession: () => sessions,
      RemoteBrowserURL: () => "https://studio.example-net.quill.example:41115",
      RemotePermissions: () => [
        { id: "screen", name: "Screen & System Audio Recording", why: "So someone you allow can see this Mac's screen.", status: "allowed", reopen: true },
        { id: "accessibility", name: "Accessibility", why: "So they can use its mouse and keyboard.", status: "allowed" },
        { id: "network", name: "Local Network", why: "So this Mac can connect to your other computers to control them. Allow it if macOS asks.", status: "unknown" },
      ],
      AgentsAllowed: () => true,
      SetAgentsAllowed: (v) => v,
      ApproverState: () => ({ available: false, why: "Answering agent requests in the app isn't available here yet. Answer them in the dashboard.", method: "Touch ID", set: false, confirmed: false, deviceOnly: false }),
      PendingApprovers: () => [],
      BootEntries: () => [],
      Wake: () => ["nas"],
      PickFiles: () => [],
      ClipboardText: () => "",
      RemoteDialURL: () => { throw new Error("the sample has no remote machines"); },
      RemoteConnectID: (id) => { throw new Error(`couldn't reach ${id}; try again`); },
      Restart: () => { throw new Error("restarting isn't part of the sample"); },
      Setup: () => { throw new Error("nothing to set up in the sample"); },
    };
    return {
      call(op, args, b) {
        bridge = b;
        const fn = ops[op];
        return fn ? fn(...(args || [])) : undefined;
      },
    };
  }

  QM.sample = () => instance || (instance = make());
})();
