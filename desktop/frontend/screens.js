// The root of the main window: state, screen choice, header, notices, the
// status screens, onboarding and the device list. Dialogs, overlays, the
// remote-control home and the viewer are in dialogs.js and remote.js.
(function () {
  const QM = window.QM;
  const { h, icon, osIcon, sentence, relTime, plural, networkName, hasFeature, storage } = QM;
  const App = QM.App;

  const NOTICE_MS = 1800;
  const SWITCH_HOLD_MS = 4000;
  const RELAY_GRACE_MS = 150000;
  const UPDATE_RECHECK_MS = 10 * 60 * 1000;

  function readOnboarding() {
    const v = storage.get("onboarding");
    return v === "welcomed" || v === "done" ? v : "new";
  }

  const S = {
    platform: "windows",
    reduced: false,
    record: null,
    signInSeen: false,
    onboarding: "new",
    page: "devices",
    menu: null,
    dialog: null,
    notice: null,
    switchPos: null,
    runningSince: null,
    filter: "all",
    search: "",
    transfers: {},
    wakes: {},
    checkedAt: 0,
    checked: null,
    focusedFor: null,
    lastScreen: null,
  };

  const timers = {};
  function later(name, ms, fn) {
    clearTimeout(timers[name]);
    timers[name] = setTimeout(() => { delete timers[name]; fn(); }, ms);
  }

  const ui = { S, render, notice, run, later };
  QM.ui = ui;

  function word() { return QM.deviceWord(S.platform); }

  function notice(text) {
    if (!text) return;
    S.notice = { text: String(text), at: Date.now() };
    later("notice", NOTICE_MS, () => { S.notice = null; render(); });
    render();
  }

  // Runs one action; a failure becomes a notice with the error's text.
  function run(fn) {
    return Promise.resolve().then(fn).catch((e) => { notice(QM.errorText(e)); throw e; }).catch(() => undefined);
  }

  // Screen choice from the State record.
  function screenOf(rec) {
    if (!rec) return "loading";
    if (rec.setup) return "setup";
    if (!rec.service) return rec.denied ? "no-permission" : "no-service";
    if (!rec.snap) return "error";
    switch (rec.snap.backendState) {
      case "NeedsLogin": return "signed-out";
      case "LoggingIn": return "signing-in";
      case "NeedsApproval": return "approval";
      default: return "main";
    }
  }
  ui.screenOf = screenOf;

  function setOnboarding(v) {
    S.onboarding = v;
    storage.set("onboarding", v);
  }

  function snap() { return S.record && S.record.snap; }

  // ---- State from the app ----------------------------------------------

  function onState(rec) {
    const before = snap();
    S.record = rec || { service: false };
    const now = snap();
    if (S.switchPos !== null && (!before || !now || before.wantRunning !== now.wantRunning)) {
      S.switchPos = null;
      clearTimeout(timers.switch);
    }
    const running = now && now.backendState === "Running";
    if (running && S.runningSince === null) {
      S.runningSince = Date.now();
      later("relayed", RELAY_GRACE_MS + 500, render);
    } else if (!running) {
      S.runningSince = null;
    }
    render();
  }

  // ---- Rendering --------------------------------------------------------

  let queued = false;
  function render() {
    if (queued) return;
    queued = true;
    queueMicrotask(() => { queued = false; draw(); });
  }

  function draw() {
    const root = document.getElementById("root");
    const active = document.activeElement;
    const key = active && active.dataset && active.dataset.key;
    const sel = key && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null;
    const scrolls = {};
    root.querySelectorAll("[data-scroll]").forEach((el) => { scrolls[el.dataset.scroll] = el.scrollTop; });

    const tree = view();
    root.replaceChildren(...tree.filter(Boolean));
    document.body.classList.toggle("reduced", S.reduced);

    if (QM.dialogs) QM.dialogs.afterDraw();
    root.querySelectorAll("[data-scroll]").forEach((el) => {
      if (scrolls[el.dataset.scroll] !== undefined) el.scrollTop = scrolls[el.dataset.scroll];
    });
    if (key) {
      const el = root.querySelector(`[data-key="${CSS.escape(key)}"]`);
      if (el) {
        el.focus();
        if (sel && el.setSelectionRange) el.setSelectionRange(sel[0], sel[1]);
      }
    }
  }

  function view() {
    const rec = S.record;
    let screen = screenOf(rec);
    if (screen === "signed-out" || screen === "signing-in") S.signInSeen = true;
    if (screen === "main" && S.onboarding === "new" && !S.signInSeen) setOnboarding("done");

    let onboarding = null;
    if (S.onboarding === "new" && (screen === "signed-out" || screen === "signing-in")) onboarding = "welcome";
    else if (S.onboarding !== "done" && screen === "main" && S.signInSeen) onboarding = "connected";
    if (onboarding && S.focusedFor !== onboarding) {
      S.focusedFor = onboarding;
      App.Focus().catch(() => undefined);
    }
    if (!onboarding) S.focusedFor = null;

    if (screen !== "main" && S.page === "remote") setPage("devices");
    const shown = onboarding || screen;
    const animate = shown !== S.lastScreen;
    S.lastScreen = shown;

    const signedIn = screen === "main" || screen === "approval";
    const out = [header(signedIn)];
    if (QM.dialogs) out.push(QM.dialogs.controlledBar());

    let content;
    switch (shown) {
      case "welcome": content = welcome(); break;
      case "connected": content = connected(); break;
      case "loading": content = h("div", { class: "center", "data-screen": "loading" }); break;
      case "setup": content = setupScreen(); break;
      case "no-service": content = status("no-service", h("span", { class: "shield" }, icon("shield-cross", "shield")),
        "The Quillmere service isn't running",
        S.platform === "linux"
          ? "Start it with \u201csudo systemctl start corvaled\u201d, or reinstall Quillmere to bring it back."
          : `Restart this ${word()} or reinstall Quillmere to bring it back.`); break;
      case "no-permission": content = status("no-permission", h("span", { class: "shield" }, icon("shield-cross", "shield")),
        "You can't use Quillmere on this computer yet",
        "Ask whoever administers it to add you to the group corvale (\u201csudo usermod -aG corvale <you>\u201d), then log out and in again."); break;
      case "error": content = status("error", icon("shield-bang", "shield warn"), "Can't reach the service", rec.error || ""); break;
      case "signed-out": content = signedOut(); break;
      case "signing-in": content = signingIn(); break;
      case "approval": content = status("approval", h("div", { class: "pulse" }), "Waiting for approval",
        `An admin of your network has to approve this ${word()}. It connects by itself once they do.`); break;
      default: content = mainScreen();
    }
    out.push(h("div", { class: "body" }, h("div", { class: "screen" + (animate ? "" : " still"), "data-screen": shown }, content)));
    if (QM.dialogs) out.push(...QM.dialogs.overlays(screen));
    if (S.notice) out.push(h("div", { class: "notice", role: "status" }, S.notice.text));
    return out;
  }

  // ---- Header -----------------------------------------------------------

  function updateInfo() {
    const s = snap();
    return (s && s.update) || S.checked || null;
  }

  function header(signedIn) {
    const mac = S.platform === "darwin";
    const kids = [h("div", { class: "brand" }, h("span", { class: "mark" }, icon("mark")), "Quillmere"), h("div", { class: "grow" })];
    const u = updateInfo();
    const busy = u && (u.state === "downloading" || u.state === "installing");
    if (u && !u.unsupported && (u.available || busy)) {
      if (busy) kids.push(h("button", { class: "btn small", disabled: true, "data-test": "updating",
        title: "Installing the new version. Quillmere restarts by itself in a moment." }, "Updating\u2026"));
      else kids.push(h("button", { class: "btn small primary", "data-test": "update",
        title: `Update to ${u.latest || "the new version"} (you have ${u.current || "an older version"})`,
        onClick: () => run(() => App.UpdateNow()) }, "Update"));
    }
    if (signedIn) kids.push(accountMenu(u, busy));
    if (!mac) {
      kids.push(h("button", { class: "icon-btn", title: "Minimise", "aria-label": "Minimise", onClick: () => App.Minimise() }, icon("min")));
      kids.push(h("button", { class: "icon-btn", title: "Close", "aria-label": "Close", onClick: () => App.Close() }, icon("close")));
    }
    return h("div", { class: "header" + (mac ? " mac" : "") }, kids);
  }

  function accountMenu(u, busy) {
    const s = snap() || {};
    const self = s.self || {};
    const open = S.menu === "account";
    const item = (label, fn, cls) => h("button", { class: "menu-item" + (cls ? " " + cls : ""), role: "menuitem",
      onClick: () => { S.menu = null; render(); fn(); } }, label);
    const openDialog = (kind) => () => QM.dialogs.open(kind);
    let panel = null;
    if (open) {
      const items = [
        h("div", { class: "menu-head" }, h("div", { class: "ellipsis" }, self.name || ""),
          h("div", { class: "small muted ellipsis" }, networkName(self.fqdn) || self.fqdn || "")),
        item("Open the admin console", () => run(() => App.OpenAdmin())),
      ];
      if (hasFeature(s, "remote-desktop")) items.push(item("Remote control", openDialog("remote")));
      items.push(item("AI agents", openDialog("agents")));
      items.push(item("Exit node", openDialog("exit")));
      if (S.bootEntries && S.bootEntries.length >= 2) items.push(item("Restart into\u2026", openDialog("restart")));
      items.push(item("Switch account", () => run(() => App.SwitchAccount())));
      items.push(item(`Sign out of this ${word()}`, () => run(() => App.Logout()), "danger"));
      if (u && u.available && !u.unsupported && !busy) items.push(item(`Update to ${u.latest}`, () => run(() => App.UpdateNow())));
      let ver = `Version ${s.version || (u && u.current) || ""}`;
      if (u && u.latest && !u.available) ver += " \u00b7 up to date";
      items.push(h("div", { class: "menu-foot" }, ver));
      panel = h("div", { class: "menu-panel", role: "menu" }, items);
    }
    return h("div", { class: "menu", "data-test": "account" },
      h("button", { class: "icon-btn", "aria-label": "Account", title: self.name || "Account",
        onClick: (e) => { e.stopPropagation(); S.menu = open ? null : "account"; render(); } }, icon("chevron")),
      panel);
  }

  // ---- Status screens and onboarding -------------------------------------

  function status(name, art, title, text, ...more) {
    return h("div", { class: "center", "data-status": name }, art, h("h1", {}, title), text ? h("p", {}, text) : null, ...more);
  }

  function stepDots(step) {
    return h("div", { class: "dots", "data-step": step },
      [1, 2, 3].map((i) => h("span", { class: i === step ? "now" : i < step ? "done" : "" })));
  }

  function setupScreen() {
    const note = S.record.setup;
    return status("setup", h("span", { class: "mark big" }, icon("mark")),
      note === "update" ? "Finish updating" : `Set up Quillmere on this ${word()}`,
      note === "update" ? "One more step puts the new version in place." : "One step finishes installing Quillmere.",
      h("button", { class: "btn primary", onClick: () => run(() => App.Setup()) }, "Continue"));
  }

  function welcome() {
    return status("welcome", h("span", { class: "mark big" }, icon("mark")), "Welcome to Quillmere",
      "Quillmere joins your computers into one private network, wherever they are.",
      stepDots(1),
      h("button", { class: "btn primary", onClick: () => { setOnboarding("welcomed"); render(); } }, "Get started"));
  }

  let loggingIn = false;
  function signedOut() {
    const s = snap();
    return status("signed-out", S.onboarding !== "done" ? stepDots(2) : h("span", { class: "mark big" }, icon("mark")),
      `Sign in to connect this ${word()}`,
      "Your browser opens for a moment to sign you in.",
      s.error ? h("p", { class: "danger" }, sentence(s.error)) : null,
      h("button", { class: "btn primary", disabled: loggingIn, onClick: () => {
        loggingIn = true; render();
        run(() => App.Login()).finally(() => { loggingIn = false; render(); });
      } }, loggingIn ? "Opening your browser\u2026" : "Sign in"),
      h("p", { class: "small faint" }, "Signing in for the first time creates your account and your network."));
  }

  function signingIn() {
    return status("signing-in", h("div", { class: "col", style: { alignItems: "center" } },
      S.onboarding !== "done" ? stepDots(2) : null, h("div", { class: "pulse" })),
    "Finish in your browser",
    "Sign in on the page that opened. This window moves on by itself once you're done.",
    h("button", { class: "btn primary", onClick: () => run(() => App.OpenLogin()) }, "Open the sign-in page again"),
    h("button", { class: "btn", onClick: () => run(() => App.Logout()) }, "Cancel"));
  }

  function copyButton(text, what, label) {
    return h("button", { class: "icon-btn", title: label || `Copy ${what}`, "aria-label": label || `Copy ${what}`,
      onClick: (e) => { e.stopPropagation(); run(() => App.Copy(text).then(() => notice(`Copied ${what}`))); } }, icon("copy"));
  }
  ui.copyButton = copyButton;

  function connected() {
    const self = (snap() && snap().self) || {};
    return status("connected", stepDots(3), "You're connected",
      `This ${word()} is now part of your private network.`,
      h("div", { class: "card row", style: { width: "100%" } },
        h("div", { class: "grow", style: { textAlign: "left" } }, h("div", {}, self.name || ""), h("div", { class: "small muted mono" }, self.ipv4 || "")),
        self.ipv4 ? copyButton(self.ipv4, "address") : null),
      h("div", { class: "card col", style: { width: "100%", textAlign: "left" } },
        h("b", {}, "Add your next device"),
        h("div", { class: "small muted" }, "Install Quillmere on another device and sign in with the same account."),
        h("div", { class: "row" },
          h("button", { class: "btn small", onClick: () => run(() => App.OpenURL(QM.settings.downloadURL)) }, "Get the app \u2197"),
          h("button", { class: "btn small", onClick: () => run(() => App.Copy(QM.settings.downloadURL).then(() => notice("Copied link"))) }, "Copy link"))),
      S.platform === "windows" ? h("p", { class: "small faint" }, "Tip: Quillmere also sits in the tray area of the taskbar.") : null,
      h("button", { class: "btn primary wide", onClick: () => { setOnboarding("done"); render(); } }, "Done"));
  }

  // ---- Main screen --------------------------------------------------------

  function mainScreen() {
    const s = snap();
    if (!hasFeature(s, "remote-desktop")) setPage("devices");
    const kids = [];
    if (hasFeature(s, "remote-desktop")) {
      kids.push(h("div", { class: "segmented", role: "tablist" },
        ["Devices", "Remote control"].map((label) => {
          const page = label === "Devices" ? "devices" : "remote";
          return h("button", { class: S.page === page ? "on" : "", role: "tab", "aria-selected": S.page === page ? "true" : "false",
            onClick: () => setPage(page) }, label);
        })));
    }
    if (S.page === "remote" && QM.remote) kids.push(QM.remote.home());
    else kids.push(...deviceList());
    return kids;
  }

  function setPage(page) {
    if (S.page === page) return;
    if (S.page === "remote") App.RemoteHome(false).catch(() => undefined);
    S.page = page;
    if (page === "remote" && QM.remote) QM.remote.enterHome();
    render();
  }
  ui.setPage = setPage;

  function switchOn() {
    const s = snap();
    return S.switchPos !== null ? S.switchPos : !!s.wantRunning;
  }
  ui.connected = switchOn;

  function flip() {
    const on = !switchOn();
    S.switchPos = on;
    later("switch", SWITCH_HOLD_MS, () => { S.switchPos = null; render(); });
    render();
    run(() => (on ? App.Connect() : App.Disconnect()));
  }

  function reached(p) { return p.path === "direct" || p.path === "relay"; }

  function cardLine() {
    const s = snap();
    const on = switchOn();
    const st = s.backendState;
    const d = word();
    if (!on) {
      if (st === "Running" || st === "Starting") return ["Disconnecting\u2026", "Closing the secure tunnel", "busy"];
      return ["Disconnected", `This ${d} can't reach your devices`, "off"];
    }
    if (st === "Starting") return ["Connecting\u2026", "Starting the secure tunnel", "busy"];
    if (st !== "Running") return ["Connecting\u2026", "Waking the Quillmere service", "busy"];
    const online = (s.peers || []).filter((p) => p.online);
    const withPath = online.filter(reached);
    if (online.length > 0 && withPath.length === 0) return ["Connected", "Tunnel is up \u00b7 reaching your devices\u2026", "on"];
    if (withPath.length > 0 && withPath.length < online.length)
      return ["Connected", `Reached ${withPath.length} of ${plural(online.length, "device")} so far\u2026`, "on"];
    const relayed = online.filter((p) => p.path === "relay");
    if (online.length > 0 && relayed.length > 0 && S.runningSince !== null && Date.now() - S.runningSince < RELAY_GRACE_MS) {
      return ["Connected", `${plural(online.length, "device")} reachable. Finding a faster path to ${relayed.map((p) => p.name).join(", ")}\u2026`, "on"];
    }
    const net = networkName(s.self && s.self.fqdn);
    return ["Connected", "Private network" + (net ? " \u00b7 " + net : ""), "on"];
  }

  function deviceList() {
    const s = snap();
    const self = s.self || {};
    const on = switchOn();
    const [title, line, tone] = cardLine();
    const peers = (s.peers || []).slice();
    const online = peers.filter((p) => p.online);

    const card = h("div", { class: "card status " + tone, "data-test": "status-card" },
      h("span", { class: "tone" }),
      h("div", { class: "grow" }, h("h2", {}, title), h("div", { class: "small muted" }, line)),
      h("button", { class: "switch", role: "switch", "aria-checked": on ? "true" : "false",
        "aria-label": on ? "Disconnect" : "Connect", title: on ? "Disconnect" : "Connect", onClick: flip }));

    const problems = [];
    if (s.error) problems.push(h("div", { class: "small danger" }, sentence(s.error)));
    if (s.routingProblem) problems.push(h("div", { class: "small danger" }, sentence(s.routingProblem)));
    const thisDevice = h("div", { class: "card this-device col", "data-test": "this-device" },
      h("div", { class: "row" },
        h("div", { class: "grow" }, h("div", { class: "tiny faint" }, `This ${word()}`), h("div", { class: "ellipsis" }, self.name || ""),
          h("div", { class: "addr small muted mono" }, self.ipv4 || "", self.ipv4 ? copyButton(self.ipv4, "address") : null)),
        hasFeature(s, "remote-self") && QM.remote ? h("button", { class: "btn small",
          onClick: () => QM.remote.openViewer({ name: self.name, fqdn: "", ipv4: "127.0.0.1", os: S.platform === "darwin" ? "macos" : S.platform, online: true }) },
        `View this ${word()} (test)`) : null),
      problems);

    const q = S.search.trim().toLowerCase();
    let list = peers.filter((p) => S.filter === "all" || p.online);
    if (q) list = list.filter((p) => (p.name || "").toLowerCase().includes(q) || (p.fqdn || "").toLowerCase().includes(q) || (p.ipv4 || "").includes(q));
    list.sort((a, b) => (b.online ? 1 : 0) - (a.online ? 1 : 0) || (a.name || "").localeCompare(b.name || ""));

    const head = h("div", { class: "list-head" }, h("h3", {}, "Devices"),
      h("span", { class: "small muted grow" }, `${online.length} of ${peers.length} online`),
      peers.length ? h("div", { class: "filter" }, ["All", "Online"].map((label) => h("button", {
        class: S.filter === label.toLowerCase() ? "on" : "", onClick: () => { S.filter = label.toLowerCase(); render(); } }, label))) : null);
    const search = peers.length > 5 ? h("input", { class: "search", type: "search", placeholder: "Search by name or address",
      "data-key": "search", value: S.search, onInput: (e) => { S.search = e.target.value; render(); } }) : null;

    let rows;
    // Without a running tunnel the service lists no devices although the
    // user may have many: the status card already says they can't be
    // reached, so no empty state is shown.
    if (!peers.length) rows = on && s.backendState === "Running"
      ? h("div", { class: "empty" }, h("b", {}, "No other devices yet"), "Sign in on another device with the same account.")
      : null;
    else if (!list.length) rows = h("div", { class: "empty" }, h("b", {}, "Nothing here"),
      q ? `No devices match \u201c${S.search.trim()}\u201d.` : "None of your devices are online.");
    else rows = list.map((p) => deviceRow(p, s, on));

    const footer = h("div", { class: "footer" },
      h("span", {}, on ? `${online.length} reachable now` : "Connect to reach these devices"),
      h("button", { class: "link", onClick: () => run(() => App.OpenAdmin()) }, "Admin console \u2197"));

    return [h("div", { class: "scroll", "data-scroll": "devices" }, card, thisDevice, head, search,
      h("div", { class: "devices" + (on ? "" : " dim"), "data-test": "devices" }, rows)), footer];
  }

  function canTakeFiles(p, s, on) {
    const self = s.self || {};
    return on && s.backendState === "Running" && p.online && !!self.user && p.user === self.user && !hasFeature(s, "file-drops-off");
  }

  function deviceRow(p, s, on) {
    const self = s.self || {};
    const now = Date.now();
    const running = s.backendState === "Running";
    const own = !!self.user && p.user === self.user;
    const wake = S.wakes[p.ipv4];
    if (wake && p.online) delete S.wakes[p.ipv4];

    let badge;
    if (!p.online) badge = h("span", { class: "badge" }, seen(p.lastSeen) ? relTime(p.lastSeen, now) : "Offline");
    else {
      const lat = p.latencyMs ? ` \u00b7 ${Math.round(p.latencyMs)} ms` : "";
      if (p.path === "direct") badge = h("span", { class: "badge direct", title: "Connected straight to this device" }, "Direct" + lat);
      else if (p.path === "relay") badge = h("span", { class: "badge relayed", title: "Reached through a relay server while a direct path is found" }, "Relayed" + lat);
      else badge = h("span", { class: "badge", title: "Online; no path to it is open yet" }, "Online" + lat);
    }

    const actions = [];
    const os = (p.os || "").toLowerCase();
    if (!p.online && own && os !== "android" && os !== "ios" && on && running) {
      actions.push(h("button", { class: "btn small", onClick: () => wakeDevice(p) }, "Wake"));
    }
    if (hasFeature(s, "remote-desktop") && on && p.online && ["windows", "darwin", "macos", "linux"].includes(os) && QM.remote) {
      actions.push(h("button", { class: "btn small", onClick: () => QM.remote.openViewer(p) }, `Control ${p.name}`));
    }
    actions.push(copyButton(p.ipv4, "address", "Copy address"));
    actions.push(h("button", { class: "icon-btn", title: "Copy name", "aria-label": "Copy name",
      onClick: () => run(() => App.Copy(p.fqdn || p.name).then(() => notice("Copied name"))) }, icon("link")));
    const takes = canTakeFiles(p, s, on);
    const menuKey = "row:" + p.ipv4;
    const menuOpen = S.menu === menuKey;
    actions.push(h("div", { class: "menu" },
      h("button", { class: "icon-btn", title: "More", "aria-label": "More",
        onClick: (e) => { e.stopPropagation(); S.menu = menuOpen ? null : menuKey; render(); } }, icon("more")),
      menuOpen ? h("div", { class: "menu-panel", role: "menu" },
        takes ? h("button", { class: "menu-item", role: "menuitem", onClick: () => { S.menu = null; render(); pickAndSend(p); } }, "Send files\u2026")
          : h("div", { class: "menu-item faint" }, "Nothing more for this device")) : null));

    return h("div", { class: "device" + (menuOpen ? " menu-open" : ""), "data-ip": p.ipv4, "data-drop-ip": takes ? p.ipv4 : null,
      onDragover: takes ? (e) => { e.preventDefault(); e.currentTarget.classList.add("drop"); } : null,
      onDragleave: takes ? (e) => e.currentTarget.classList.remove("drop") : null,
      onDrop: takes ? (e) => { e.preventDefault(); e.currentTarget.classList.remove("drop"); } : null },
    h("div", { class: "main" },
      h("span", { class: "os" }, osIcon(p.os), h("span", { class: "dot" + (p.online ? " on" : "") })),
      h("div", { class: "grow" }, h("div", { class: "name ellipsis" }, p.name), h("div", { class: "addr mono" }, p.ipv4)),
      badge, h("div", { class: "actions" }, actions)),
    transferLine(p), wakeLine(p));
  }

  // A last-seen time worth showing (never-seen machines carry the zero time).
  function seen(text) {
    const t = Date.parse(text || "");
    return !Number.isFinite(t) || t > Date.parse("2000-01-01T00:00:00Z");
  }
  ui.seen = seen;

  function pickAndSend(p) {
    run(async () => {
      const paths = await App.PickFiles(p.name);
      if (paths && paths.length) await App.SendFiles(p.ipv4, paths);
    });
  }

  function transferLine(p) {
    const t = S.transfers[p.ipv4];
    if (!t) return null;
    const several = t.files > 1;
    if (t.state === "sending") {
      const pct = t.total > 0 ? Math.min(100, Math.floor((t.sent / t.total) * 100)) : 0;
      return h("div", { class: "line", "data-test": "transfer" },
        h("div", { class: "row" }, h("span", { class: "grow ellipsis" }, `Sending ${t.name || ""}` + (several ? ` \u00b7 ${t.file} of ${t.files}` : "")),
          h("span", { class: "muted" }, pct + "%"),
          h("button", { class: "link", onClick: () => run(() => App.CancelSend(p.ipv4)) }, "Cancel")),
        h("div", { class: "bar" }, h("div", { style: { width: pct + "%" } })));
    }
    if (t.state === "done") return h("div", { class: "line success", "data-test": "transfer" }, several ? `Sent ${t.files} files` : `Sent ${t.name || ""}`);
    if (t.state === "canceled") return h("div", { class: "line muted", "data-test": "transfer" }, "Stopped sending" + (several ? ` at ${t.file} of ${t.files}` : ""));
    if (t.state === "failed") {
      return h("div", { class: "line", "data-test": "transfer" },
        h("div", { class: "danger" }, `${t.name || "The file"} wasn't sent` + (several ? ` (${t.file} of ${t.files})` : "")),
        h("div", { class: "row" }, h("span", { class: "grow muted" }, sentence(t.error)),
          h("button", { class: "btn small", onClick: () => { delete S.transfers[p.ipv4]; render(); } }, "OK")));
    }
    return null;
  }

  function onProgress(ev) {
    if (!ev || !ev.ip) return;
    const t = Object.assign({}, S.transfers[ev.ip], ev);
    if (t.state !== "failed") delete t.error;
    S.transfers[ev.ip] = t;
    if (t.state === "done" || t.state === "canceled") {
      later("transfer:" + ev.ip, 5000, () => {
        if (S.transfers[ev.ip] === t) { delete S.transfers[ev.ip]; render(); }
      });
    } else {
      clearTimeout(timers["transfer:" + ev.ip]);
    }
    render();
  }

  function wakeDevice(p) {
    const ip = p.ipv4;
    const w = { phase: "asking" };
    S.wakes[ip] = w;
    render();
    App.Wake(ip).then((names) => {
      if (S.wakes[ip] !== w) return;
      const nw = { phase: "waking", names: names || [] };
      S.wakes[ip] = nw;
      later("wake:" + ip, 90000, () => { if (S.wakes[ip] === nw) { delete S.wakes[ip]; render(); } });
      render();
    }, (e) => {
      if (S.wakes[ip] !== w) return;
      const nw = { phase: "error", text: QM.errorText(e) };
      S.wakes[ip] = nw;
      later("wake:" + ip, 12000, () => { if (S.wakes[ip] === nw) { delete S.wakes[ip]; render(); } });
      render();
    });
  }

  function wakeLine(p) {
    const w = S.wakes[p.ipv4];
    if (!w) return null;
    if (w.phase === "asking") return h("div", { class: "line muted", "data-test": "wake" }, "Asking\u2026");
    if (w.phase === "waking") return h("div", { class: "line muted", "data-test": "wake" }, w.names.length ? `Waking via ${w.names.join(", ")}\u2026` : "Waking\u2026");
    return h("div", { class: "line", "data-test": "wake" }, h("div", { class: "row" }, h("span", { class: "grow danger" }, sentence(w.text)),
      h("button", { class: "btn small", onClick: () => { delete S.wakes[p.ipv4]; render(); } }, "OK")));
  }

  // ---- Start ----------------------------------------------------------------

  function checkUpdate() {
    S.checkedAt = Date.now();
    App.CheckUpdate().then((u) => { S.checked = u || null; render(); }, () => undefined);
  }

  function start(platform, reduced) {
    S.platform = platform;
    S.reduced = reduced;
    S.onboarding = readOnboarding();
    QM.on("state", onState);
    QM.on("drop:progress", onProgress);
    QM.on("drop:received", (r) => r && notice(`${r.name} from ${r.from}, saved in Downloads`));
    QM.on("clip:skipped", (t) => notice(t));
    QM.on("remote:ended", (t) => notice(t));
    if (QM.dialogs) QM.dialogs.listen();
    QM.onFilesDropped((x, y, paths) => {
      const target = document.elementFromPoint(x, y);
      const row = target && target.closest("[data-drop-ip]");
      document.querySelectorAll(".device.drop").forEach((el) => el.classList.remove("drop"));
      if (row && paths && paths.length) run(() => App.SendFiles(row.dataset.dropIp, paths));
    });
    document.addEventListener("click", (e) => {
      if (S.menu && !e.target.closest(".menu")) { S.menu = null; render(); }
    });
    const recheck = () => { if (Date.now() - S.checkedAt >= UPDATE_RECHECK_MS) checkUpdate(); };
    window.addEventListener("focus", recheck);
    document.addEventListener("visibilitychange", () => { if (!document.hidden) recheck(); });
    render();
    App.State().then((rec) => { if (!S.record) onState(rec); }, (e) => notice(QM.errorText(e)));
    checkUpdate();
    App.BootEntries().then((list) => { S.bootEntries = list || []; render(); }, () => { S.bootEntries = []; });
  }
  ui.start = start;
})();
