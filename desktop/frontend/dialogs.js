// Overlays that any screen can show (a remote-control request, the bar while
// this machine is controlled, an agent request waiting for a decision) and the
// dialogs of the account menu: remote control, AI agents, exit node, restart.
(function () {
  const QM = window.QM;
  const { h, icon, sentence, hasFeature } = QM;
  const App = QM.App;
  const ui = QM.ui;
  const S = ui.S;
  const render = ui.render;
  const run = ui.run;

  const D = {
    req: null,          // the RemoteRequest on show
    reqAlways: false,
    controlled: null,   // the RemoteRequest of the running session
    agentBusy: null,    // id of the agent request being decided
    agentDone: null,    // id decided successfully, kept until the document drops it
    open: null,         // the open dialog: {kind, ...its own state}
  };
  const perms = { list: null, asked: {}, used: false, timer: null };

  function word() { return QM.deviceWord(S.platform); }
  function snap() { return S.record && S.record.snap; }
  // How an Allow is confirmed, as the dialogs name it; on Linux the
  // approver key's own password, in the words the app's state uses.
  function method() {
    if (S.platform === "darwin") return "Touch ID";
    if (S.platform === "linux") return "your password";
    return "Windows Hello";
  }
  function osName() { return S.platform === "darwin" ? "macOS" : S.platform === "linux" ? "your system" : "Windows"; }

  function dialog(kind, kids, wide) {
    return h("div", { class: "overlay", "data-dialog": kind },
      h("div", { class: "dialog" + (wide ? " wide" : ""), role: "dialog", "aria-modal": "true" }, kids));
  }
  function sw(on, onFlip, label, disabled) {
    return h("button", { class: "switch", role: "switch", "aria-checked": on ? "true" : "false", "aria-label": label, disabled: !!disabled, onClick: onFlip });
  }
  function setting(title, line, control, sub) {
    return h("div", { class: "setting" + (sub ? " sub" : ""), "data-setting": title },
      h("div", { class: "grow" }, h("div", {}, title), line ? h("div", {}, line) : null), control);
  }
  function done() { return h("div", { class: "buttons" }, h("button", { class: "btn", onClick: close }, "Done")); }

  function close() {
    if (D.open && D.open.stop) D.open.stop();
    D.open = null;
    render();
  }

  // ---- Permission rows ------------------------------------------------------

  function readPerms() {
    App.RemotePermissions().then((list) => { perms.list = list || []; render(); }, () => undefined);
  }
  function permissionRows(withNetwork) {
    perms.used = true;
    const rows = (perms.list || []).filter((p) => withNetwork || p.id !== "network");
    const out = rows.map((p) => h("div", { class: "perm", "data-perm": p.id },
      h("div", { class: "grow" }, h("div", {}, p.name), h("div", { class: "small muted" }, p.why)),
      p.status === "allowed" ? h("span", { class: "row small success" }, icon("check"), "Allowed")
        : h("button", { class: "btn small", onClick: () => { perms.asked[p.id] = true; run(() => App.AskPermission(p.id)).then(readPerms); } },
          p.status === "missing" ? "Allow" : "Settings")));
    const reopen = rows.some((p) => p.reopen && p.status === "missing" && perms.asked[p.id]);
    if (reopen) {
      out.push(h("div", { class: "strip", "data-test": "reopen" },
        h("div", {}, `Turned it on? ${osName()} applies screen recording once Quillmere opens again.`),
        h("button", { class: "btn small", onClick: () => run(() => App.ReopenApp()) }, "Reopen Quillmere")));
    }
    return out;
  }
  function missingPermission() {
    return (perms.list || []).some((p) => p.id !== "network" && p.status === "missing");
  }

  function afterDraw() {
    if (perms.used && !perms.timer) {
      readPerms();
      perms.timer = setInterval(readPerms, 2000);
    } else if (!perms.used && perms.timer) {
      clearInterval(perms.timer);
      perms.timer = null;
    }
    perms.used = false;
  }
  window.addEventListener("focus", () => { if (perms.timer) readPerms(); });

  // ---- Remote-control request and the controlled bar ---------------------

  function requestDialog() {
    const r = D.req;
    const s = snap();
    const rows = permissionRows(false);
    const needPerms = missingPermission();
    const offerAlways = !!r.fqdn && !hasFeature(s, "remote-ask-always");
    const decide = (accept) => {
      const always = accept && offerAlways && D.reqAlways;
      const id = r.id;
      D.req = null;
      render();
      run(() => App.RemoteDecide(id, accept, always, r.fqdn || ""));
    };
    return dialog("remote-request", [
      h("div", { class: "row" }, h("span", { class: "os" }, icon("screen")), h("h2", { class: "grow" }, `${r.name} wants to control this ${word()}`)),
      h("p", {}, "They'll see your screen and can use your mouse and keyboard. Only allow it if you know who's asking."),
      !r.fqdn ? h("p", { class: "warn" }, "This computer isn't in your network. It used this computer's ID.") : null,
      needPerms ? [h("p", {}, `First, ${osName()} needs you to allow these:`), rows] : null,
      offerAlways ? setting(`Always allow ${r.name}`, null, sw(D.reqAlways, () => { D.reqAlways = !D.reqAlways; render(); }, `Always allow ${r.name}`)) : null,
      h("div", { class: "buttons" },
        h("button", { class: "btn", onClick: () => decide(false) }, "Decline"),
        h("button", { class: "btn primary", onClick: () => decide(true) }, "Allow")),
    ], needPerms);
  }

  function controlledBar() {
    if (!D.controlled) return null;
    return h("div", { class: "controlled", "data-test": "controlled" }, h("span", { class: "pulse small" }),
      h("span", { class: "grow" }, `${D.controlled.name} is controlling this ${word()}`),
      h("button", { class: "btn small", onClick: () => run(() => App.RemoteStop()) }, "Stop"));
  }

  // ---- Agent requests ---------------------------------------------------------

  const VERBS = { info: "look at", run: "run a command on", read: "read a file on", write: "change a file on" };

  function agentDialog(list) {
    const r = list[0];
    const busy = D.agentBusy === r.id;
    const decided = D.agentDone === r.id;
    const m = method();
    const more = list.length - 1;
    const decide = (allow) => {
      D.agentBusy = r.id;
      render();
      App.AgentDecide(r.id, allow).then(() => {
        D.agentBusy = null;
        D.agentDone = r.id;
        render();
      }, (e) => {
        D.agentBusy = null;
        render();
        ui.notice(QM.errorText(e));
      });
    };
    let asked = null;
    if (r.dashboard) asked = "Asked through the dashboard" + (r.requester ? ` for ${r.requester}` : "");
    else if (r.from) asked = `Asked on ${r.from}`;
    return dialog("agent-request", [
      h("h2", {}, `${r.agent} wants to ${VERBS[r.kind] || "look at"} ${r.machine}`),
      asked ? h("p", { class: "small" }, asked) : null,
      r.reason ? h("p", {}, `\u201c${r.reason}\u201d`) : null,
      r.command ? h("pre", { class: "box mono", "data-test": "command" }, r.command) : null,
      r.path ? h("div", { class: "mono small" }, r.path) : null,
      r.kind === "write" ? h("pre", { class: "box mono", "data-test": "content" }, r.content ? r.content : "(empty)") : null,
      h("p", { class: "small" }, busy && D.agentAllowing ? `Waiting for ${m}\u2026`
        : `It runs as administrator on ${r.machine}. Only allow what you understand. Allowing asks for ${m}.` + (more > 0 ? ` ${more} more waiting.` : "")),
      h("div", { class: "buttons" },
        h("button", { class: "btn", disabled: busy || decided, onClick: () => { D.agentAllowing = false; decide(false); } }, "Deny"),
        h("button", { class: "btn primary", disabled: busy || decided, onClick: () => { D.agentAllowing = true; decide(true); } },
          busy && D.agentAllowing ? "Waiting\u2026" : "Allow")),
    ]);
  }

  // ---- Dialogs of the account menu -----------------------------------------

  function open(kind) {
    if (D.open && D.open.stop) D.open.stop();
    D.open = { kind };
    const d = D.open;
    const alive = () => D.open === d;
    const load = (name, p, fail) => p.then((v) => { if (alive()) { d[name] = v; render(); } },
      (e) => { if (alive()) { d[name + "Error"] = QM.errorText(e); if (fail) fail(e); render(); } });
    if (kind === "remote") {
      d.loading = true;
      load("settings", App.RemoteSettings());
      App.RemoteBrowserURL().then((u) => { if (alive()) { d.url = u || ""; d.loading = false; render(); } },
        () => { if (alive()) { d.url = ""; d.loading = false; render(); } });
    } else if (kind === "agents") {
      load("allowed", App.AgentsAllowed());
      const readApprover = () => load("approver", App.ApproverState());
      const readPending = () => load("pending", App.PendingApprovers());
      readApprover();
      d.timers = [
        setInterval(() => { const a = d.approver; if (a && a.set && !a.confirmed) readApprover(); }, 4000),
        setInterval(() => { if (approverActive(d.approver)) readPending(); }, 5000),
      ];
      d.readPending = readPending;
      d.stop = () => d.timers.forEach(clearInterval);
    } else if (kind === "exit") {
      load("routing", App.Routing());
    } else if (kind === "restart") {
      load("entries", App.BootEntries());
    }
    render();
  }

  // Change through a setter that answers the new record, shown as answered.
  function change(d, name, call) {
    run(async () => {
      const v = await call();
      if (D.open === d) { d[name] = v; render(); }
    });
  }

  function remoteDialog(d) {
    const st = d.settings;
    const kids = [h("h2", {}, "Remote control")];
    if (!st) kids.push(h("p", {}, d.settingsError ? sentence(d.settingsError) : "Checking\u2026"));
    else {
      const allow = !st.off;
      kids.push(setting("Allow requests", allow ? "You're asked each time" : "Every request is turned away",
        sw(allow, () => change(d, "settings", () => App.SetRemoteOff(allow)), "Allow requests")));
      const clip = !st.clipboardOff;
      kids.push(setting("Shared clipboard", clip ? "Copies move between your devices" : "Nothing you copy leaves this " + word(),
        sw(clip, () => change(d, "settings", () => App.SetSharedClipboard(!clip)), "Shared clipboard")));
      if (clip) {
        const send = !st.clipboardNoSend;
        const recv = !st.clipboardNoReceive;
        kids.push(setting("Share what I copy here", send ? "Your other devices can paste it" : "Copies made here stay here",
          sw(send, () => change(d, "settings", () => App.SetClipboardSend(!send)), "Share what I copy here"), true));
        kids.push(setting("Paste copies from my others", recv ? "Copies from your other devices land here" : "Copies from your other devices are turned away",
          sw(recv, () => change(d, "settings", () => App.SetClipboardReceive(!recv)), "Paste copies from my others"), true));
      }
    }
    kids.push(h("div", { class: "section-title" }, "From a browser"));
    if (d.url) {
      kids.push(h("div", { class: "row" }, h("span", { class: "grow mono small ellipsis", "data-test": "browser-url" }, d.url),
        h("button", { class: "btn small", onClick: () => run(() => App.Copy(d.url).then(() => {
          d.copied = true; render();
          ui.later("copied", 1500, () => { d.copied = false; render(); });
        })) }, d.copied ? "Copied" : "Copy")));
    } else if (d.loading) kids.push(h("p", { class: "small" }, "Checking\u2026"));
    else kids.push(h("p", { class: "small" }, "To open this computer from a browser, turn on HTTPS certificates in the DNS page of the admin console."));
    kids.push(h("div", { class: "section-title" }, "Always allowed"));
    const allowed = (st && st.allowed) || [];
    if (!allowed.length) kids.push(h("p", { class: "small" }, "None yet. Choose \u201cAlways allow\u201d when a device asks."));
    for (const fqdn of allowed) {
      kids.push(h("div", { class: "row", "data-allowed": fqdn }, h("span", { class: "grow" }, fqdn.split(".")[0]),
        h("button", { class: "btn small", onClick: () => change(d, "settings", () => App.ForgetRemoteDevice(fqdn)) }, "Forget")));
    }
    kids.push(done());
    return dialog("remote", kids);
  }

  function approverActive(a) { return !!(a && a.available && a.confirmed && !a.activeAt); }

  function agentsDialog(d) {
    const kids = [h("h2", {}, "AI agents"),
      h("p", {}, "Agents you connect to Quillmere can look at your devices, run commands and read or change files, as your workspace allows.")];
    if (d.allowedError !== undefined) kids.push(h("p", { class: "small warn" }, `Update Quillmere on this ${word()} to choose this here.`));
    else if (d.allowed !== undefined) {
      const on = !!d.allowed;
      kids.push(setting("Let agents work here", on ? "As your workspace allows" : "They can't run commands or touch files here",
        sw(on, () => change(d, "allowed", () => App.SetAgentsAllowed(!on)), "Let agents work here")));
    }
    const a = d.approver;
    if (a) {
      const m = a.method || method();
      let title = "Allow requests on this computer";
      if (a.set && a.confirmed && !a.activeAt) title = "Requests are allowed here";
      else if (a.confirmed && a.activeAt) title = "Starts working soon";
      else if (a.set) title = "Waiting for you to confirm it";
      const panel = [h("b", {}, title)];
      if (!a.available) panel.push(h("p", { class: "small" }, a.why || ""));
      else if (a.mismatch) panel.push(h("p", { class: "small warn" }, "The key your workspace knows for this computer isn't the one here. Stop allowing here and set it up again."));
      else if (a.confirmed && a.activeAt) panel.push(h("p", { class: "small" }, `Confirmed. It starts answering requests on ${new Date(a.activeAt).toLocaleString()}. Fingerprint ${a.fingerprint || ""}`));
      else if (a.confirmed) panel.push(h("p", { class: "small" }, `Each Allow asks for ${m}.`));
      else if (a.set) panel.push(h("p", { class: "small" }, `Fingerprint ${a.fingerprint || ""}. Confirm it from another approver or in the dashboard.`));
      else panel.push(h("p", { class: "small" }, `Answer agent requests right here, confirmed with ${m}.`));
      if (a.available) {
        const btns = [];
        if (!a.set) btns.push(h("button", { class: "btn primary small", onClick: () => change(d, "approver", () => App.SetUpApprover()) }, `Set up with ${m}`));
        else btns.push(h("button", { class: "btn small danger", onClick: () => change(d, "approver", () => App.RemoveApprover()) }, "Stop allowing here"));
        if (a.confirmed && a.deviceOnly) {
          btns.push(h("button", { class: "btn small", onClick: () => change(d, "approver", () => App.TurnOffDeviceOnly()) }, "Allow in the dashboard again"));
          panel.push(h("p", { class: "tiny faint" }, "Turning device-only off here takes effect at once; from the dashboard it takes a day."));
        }
        panel.push(h("div", { class: "row" }, btns));
        if (approverActive(a)) {
          if (d.pending === undefined && !d.pendingAsked) { d.pendingAsked = true; d.readPending(); }
          for (const p of d.pending || []) {
            const signing = d.signing === p.id;
            panel.push(h("div", { class: "card col", "data-pending": p.id },
              h("div", {}, `${p.name} wants to answer agent requests`),
              h("div", { class: "small muted mono" }, p.fingerprint),
              p.addedBy ? h("div", { class: "tiny faint" }, `Added by ${p.addedBy}`) : null,
              h("button", { class: "btn small", disabled: signing, onClick: () => {
                d.signing = p.id; render();
                App.AllowComputer(p.id, p.name, p.fingerprint).then(() => {
                  d.pending = (d.pending || []).filter((x) => x.id !== p.id);
                }, (e) => ui.notice(QM.errorText(e))).finally(() => { d.signing = null; render(); });
              } }, signing ? `Waiting for ${m}\u2026` : "Allow this computer")));
          }
        }
      }
      kids.push(h("div", { class: "card col", "data-test": "approver" }, panel));
    }
    kids.push(done());
    return dialog("agents", kids);
  }

  function exitDialog(d) {
    const kids = [h("h2", {}, "Exit node")];
    const s = snap() || {};
    if (d.routingError !== undefined && !d.routing) {
      kids.push(h("p", {}, `Update Quillmere on this ${word()} to choose this here.`), done());
      return dialog("exit", kids);
    }
    const r = d.routing;
    if (!r) { kids.push(h("p", {}, "Checking\u2026"), done()); return dialog("exit", kids); }
    const current = (r.exitNode || "").toLowerCase();
    const nodes = (s.peers || []).filter((p) => p.exitNode);
    kids.push(h("div", { class: "section-title" }, "Send my traffic through"));
    const radio = (label, line, on, disabled, pick) => h("div", { class: "radio" + (on ? " on" : "") + (disabled ? " disabled" : ""),
      role: "radio", "aria-checked": on ? "true" : "false", "aria-disabled": disabled ? "true" : "false", "data-exit": label,
      onClick: disabled ? null : pick }, h("span", { class: "ring" }), h("div", { class: "grow" }, h("div", {}, label), h("div", { class: "small muted" }, line)));
    kids.push(radio("Nothing", "Use this " + word() + "'s own internet", current === "", false, () => change(d, "routing", () => App.SetExitNode(""))));
    for (const p of nodes) {
      kids.push(radio(p.name, p.online ? p.ipv4 : "Offline", current !== "" && current === (p.name || "").toLowerCase(), !p.online,
        () => change(d, "routing", () => App.SetExitNode(p.name))));
    }
    if (current) {
      kids.push(setting("Block internet if it's down", "Nothing leaves this " + word() + " while the exit node can't be used",
        sw(!!r.exitNodeStrict, () => change(d, "routing", () => App.SetExitNodeStrict(!r.exitNodeStrict)), "Block internet if it's down")));
    }
    if (s.routingProblem) kids.push(h("p", { class: "small danger" }, sentence(s.routingProblem)));
    if (!nodes.length) kids.push(h("p", { class: "small" }, "None of your devices is an exit node yet. Turn on \u201cRun as exit node\u201d on one, then switch it on in the admin console's Routes."));
    kids.push(setting("Run as exit node", "Once offered, an admin has to switch it on under Routes",
      sw(!!r.advertiseExitNode, () => change(d, "routing", () => App.SetRunAsExitNode(!r.advertiseExitNode)), "Run as exit node")));
    kids.push(setting("Use shared networks", "Reach the subnets your other devices share",
      sw(!r.rejectRoutes, () => change(d, "routing", () => App.SetUseSharedNetworks(!!r.rejectRoutes)), "Use shared networks")));
    kids.push(done());
    return dialog("exit", kids);
  }

  function restartDialog(d) {
    const kids = [h("h2", {}, "Restart into\u2026")];
    if (d.choice) {
      const e = d.choice;
      kids.push(h("h2", {}, e.current ? `Restart this ${word()}?` : `Restart into ${e.name}?`),
        h("p", { class: "warn small" }, "Open apps close without asking, and unsaved work is lost."),
        d.error ? h("p", { class: "danger small" }, sentence(d.error)) : null,
        h("div", { class: "buttons" },
          h("button", { class: "btn", onClick: () => { d.choice = null; d.error = null; render(); } }, "Back"),
          h("button", { class: "btn primary", onClick: () => {
            App.Restart(e.current ? "" : e.id).then(() => { ui.notice(`Restarting this ${word()}`); close(); },
              (err) => { d.error = QM.errorText(err); render(); });
          } }, "Restart now")));
      return dialog("restart", kids);
    }
    if (!d.entries) kids.push(h("p", {}, d.entriesError ? sentence(d.entriesError) : "Checking\u2026"));
    else for (const e of d.entries) {
      kids.push(h("div", { class: "radio", "data-entry": e.id, onClick: () => { d.choice = e; render(); } },
        h("div", { class: "grow" }, e.name), e.current ? h("span", { class: "badge" }, "Running now") : null));
    }
    kids.push(done());
    return dialog("restart", kids);
  }

  // ---- Composition -------------------------------------------------------------

  function overlays(screen) {
    const out = [];
    const s = snap();
    const signedIn = screen === "main" || screen === "approval";
    if (D.open) {
      const k = D.open.kind;
      if (!signedIn || (k === "remote" && !hasFeature(s, "remote-desktop"))) close();
      else if (k === "remote") out.push(remoteDialog(D.open));
      else if (k === "agents") out.push(agentsDialog(D.open));
      else if (k === "exit") out.push(exitDialog(D.open));
      else if (k === "restart") out.push(restartDialog(D.open));
    }
    if (D.req) out.push(requestDialog());
    else if (s) {
      const list = (s.agentRequests || []).filter((r) => r.canDecide);
      if (D.agentDone && !list.some((r) => r.id === D.agentDone)) D.agentDone = null;
      if (list.length) out.push(agentDialog(list));
    }
    return out;
  }

  // Escape closes an open menu, else the dialog of the account menu (never a
  // request, which needs an answer).
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    if (S.menu) { S.menu = null; render(); } else if (D.open) close();
  });

  function listen() {
    QM.on("remote:request", (r) => { if (r) { D.req = r; D.reqAlways = false; readPerms(); render(); } });
    QM.on("remote:request-done", (id) => { if (D.req && D.req.id === id) { D.req = null; render(); } });
    QM.on("remote:start", (r) => { D.controlled = r || null; render(); });
    QM.on("remote:end", () => { D.controlled = null; render(); });
  }

  QM.dialogs = { open, close, overlays, listen, afterDraw, controlledBar, permissionRows, missingPermission, D };
})();
