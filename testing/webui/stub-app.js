// A test double of the desktop app's `App` object, installed before the page
// loads. It records every call, answers from a table the test fills in
// (a value, {error: text}, or {hold: true} to answer later), and pushes
// events the way the app does.
(() => {
  const defaults = {
    Platform: "darwin",
    BootEntries: [],
    PickFiles: [],
    RemotePermissions: [],
    PendingApprovers: [],
    RemoteSessions: { recent: [], favorites: [] },
    RemoteBrowserURL: "",
    ClipboardText: "",
    CheckUpdate: { current: "0.8.23" },
  };
  const stub = {
    calls: [],
    results: {},
    held: {},
    bridge: null,
    attach(bridge) { this.bridge = bridge; },
    call(op, args) {
      this.calls.push({ op, args: JSON.parse(JSON.stringify(args || [])) });
      const r = Object.prototype.hasOwnProperty.call(this.results, op) ? this.results[op] : defaults[op];
      if (r && typeof r === "object" && !Array.isArray(r) && r.hold) {
        return new Promise((resolve, reject) => { (this.held[op] = this.held[op] || []).push({ resolve, reject }); });
      }
      if (r && typeof r === "object" && !Array.isArray(r) && typeof r.error === "string" && Object.keys(r).length === 1) {
        return Promise.reject(new Error(r.error));
      }
      return Promise.resolve(r === undefined ? undefined : JSON.parse(JSON.stringify(r)));
    },
    // Answers the oldest held call of an operation.
    release(op, value, error) {
      const p = (this.held[op] || []).shift();
      if (!p) throw new Error("no held call of " + op);
      if (error) p.reject(new Error(error)); else p.resolve(value);
    },
    push(event, value) { this.bridge.emit(event, value); },
    drop(x, y, paths) { this.bridge.filesDropped(x, y, paths); },
    callsOf(op) { return this.calls.filter((c) => c.op === op).map((c) => c.args); },
  };
  window.QMStubApp = stub;
})();
