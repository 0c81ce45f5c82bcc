// The remote-control home page (the "Remote control" page of the main
// screen) and opening the viewer inside the app's window.
(function () {
  const QM = window.QM;
  const { h, icon, osIcon, relTime, hasFeature } = QM;
  const App = QM.App;
  const ui = QM.ui;
  const S = ui.S;
  const render = ui.render;
  const run = ui.run;

  const R = { sessions: null, url: "", settings: null, tab: null, text: "", connecting: false, menu: null, viewer: null };

  function word() { return QM.deviceWord(S.platform); }
  function snap() { return S.record && S.record.snap; }
  const CONTROLLABLE = ["windows", "darwin", "macos", "linux"];

  function enterHome() {
    App.RemoteHome(true).catch(() => undefined);
    R.tab = null;
    App.RemoteSessions().then((x) => {
      R.sessions = x || { recent: [], favorites: [] };
      if (R.tab === null) R.tab = R.sessions.recent && R.sessions.recent.length ? "recent" : "all";
      render();
    }, (e) => { R.sessions = { recent: [], favorites: [] }; R.tab = "all"; ui.notice(QM.errorText(e)); });
    App.RemoteBrowserURL().then((u) => { R.url = u || ""; render(); }, () => undefined);
    App.RemoteSettings().then((st) => { R.settings = st; render(); }, () => undefined);
  }

  function groups(id) { return String(id).replace(/(\d{3})(?=\d)/g, "$1 "); }
  function idOf(text) {
    const digits = text.replace(/[\s-]/g, "");
    return /^\d{9}$/.test(digits) ? digits : "";
  }

  function suggestions(text) {
    const q = text.trim().toLowerCase();
    if (!q) return [];
    const peers = (snap().peers || []).filter((p) => (p.name || "").toLowerCase().includes(q) ||
      (p.fqdn || "").toLowerCase().includes(q) || (p.ipv4 || "").startsWith(q));
    const begins = (p) => ((p.name || "").toLowerCase().startsWith(q) ? 0 : 1);
    peers.sort((a, b) => begins(a) - begins(b) || (b.online ? 1 : 0) - (a.online ? 1 : 0));
    return peers.slice(0, 6);
  }

  function connectID(id) {
    R.connecting = true;
    render();
    App.RemoteConnectID(id).then((peer) => {
      R.connecting = false;
      R.text = "";
      openViewer(peer, id);
    }, (e) => {
      R.connecting = false;
      render();
      ui.notice(QM.errorText(e).replace(/^Error: /, ""));
    });
  }

  function submit() {
    const s = snap();
    const own = s.self && s.self.remoteId;
    const id = idOf(R.text);
    if (id) {
      if (id !== String(own || "").replace(/[\s-]/g, "")) connectID(id);
      return;
    }
    const first = suggestions(R.text)[0];
    if (first) connectCard(cardOf(first, null));
  }

  // A card: a peer, a recent session or both, keyed by FQDN (or name).
  function cardOf(peer, recent) {
    const key = peer ? peer.fqdn || peer.name : recent.fqdn;
    const name = peer ? peer.name : recent.name || String(key).split(".")[0];
    const os = ((peer && peer.os) || (recent && recent.os) || "").toLowerCase();
    let reason = "";
    if (!peer && !(recent && recent.remoteId)) reason = "Not in your network any more";
    else if (peer && !peer.online) reason = "Offline";
    else if (peer && !CONTROLLABLE.includes(os)) reason = "Can't be controlled yet";
    return { key, name, os, peer, recent, reason };
  }

  function connectCard(c) {
    if (c.reason) { ui.notice(`${c.name}: ${c.reason.toLowerCase()}`); return; }
    if (!c.peer && c.recent && c.recent.remoteId) { connectID(c.recent.remoteId); return; }
    openViewer(c.peer, (c.recent && c.recent.remoteId) || "");
  }

  function home() {
    const s = snap();
    const self = s.self || {};
    const st = R.settings;
    const off = !!(st && st.off);
    const own = self.remoteId ? String(self.remoteId) : "";
    const kids = [];

    const idPart = own
      ? h("div", { class: "grow" }, h("div", { class: "tiny faint" }, "Your ID"),
        h("div", { class: "row" }, h("span", { class: "remote-id mono", title: "Copy", "data-test": "own-id",
          onClick: () => run(() => App.Copy(own).then(() => ui.notice("Copied your ID"))) }, groups(own)),
        h("button", { class: "icon-btn", title: "People outside your network connect with it", "aria-label": "Copy your ID",
          onClick: () => run(() => App.Copy(own).then(() => ui.notice("Copied your ID"))) }, icon("copy"))))
      : h("div", { class: "grow" }, h("div", { class: "tiny faint" }, `This ${word()}`), h("div", { class: "remote-id" }, self.name || ""));
    kids.push(h("div", { class: "card col" },
      h("div", { class: "id-card" }, idPart,
        R.url ? h("button", { class: "btn small", title: R.url, onClick: () => run(() => App.Copy(R.url).then(() => ui.notice("Copied browser link"))) }, icon("link"), " Browser link") : null),
      h("div", { class: "row small muted" }, h("span", { class: "os", style: { width: "10px", height: "10px", background: off ? "var(--faint)" : "var(--success)", borderRadius: "50%" } }),
        h("span", {}, self.name || ""), h("span", {}, "\u00b7"), h("span", { "data-test": "remote-line" }, off ? "Remote control is off" : "Others can ask to control it"))));
    if (st && !off) {
      const rows = QM.dialogs.permissionRows(false);
      if (QM.dialogs.missingPermission()) kids.push(h("div", { class: "card col", "data-test": "permissions" }, h("b", {}, `Let others control this ${word()}`), rows));
    }

    // Connect box
    const id = idOf(R.text);
    const ownID = !!id && id === own.replace(/[\s-]/g, "");
    const sugg = id ? [] : suggestions(R.text);
    let hint = null;
    if (ownID) hint = h("div", { class: "small warn", "data-test": "hint" }, "That's this computer's ID. Enter the ID of the computer you want to control.");
    else if (id) hint = h("div", { class: "small muted", "data-test": "hint" }, `Press Enter to connect to ${groups(id)}. Someone at that computer has to allow it.`);
    kids.push(h("div", { class: "connect-box col" },
      h("div", { class: "row" },
        h("input", { class: "search grow", "data-key": "connect", placeholder: "Connect: a device's name or address, or someone's ID", value: R.text,
          onInput: (e) => { R.text = e.target.value; render(); },
          onKeydown: (e) => { if (e.key === "Enter") { e.preventDefault(); if (!ownID && !R.connecting) submit(); } } }),
        h("button", { class: "btn primary", disabled: ownID || R.connecting || (!id && !sugg.length), onClick: submit }, R.connecting ? "Connecting\u2026" : "Connect")),
      hint,
      sugg.length ? h("div", { class: "suggest", "data-test": "suggestions" }, sugg.map((p, i) => h("button", { class: i === 0 ? "first" : "",
        onClick: () => { R.text = ""; connectCard(cardOf(p, null)); } },
      h("span", { class: "os" }, osIcon(p.os), h("span", { class: "dot" + (p.online ? " on" : "") })),
      h("span", { class: "grow" }, p.name), h("span", { class: "small muted mono" }, p.ipv4)))) : null));

    // Tabs
    const sessions = R.sessions || { recent: [], favorites: [] };
    const peers = (s.peers || []).slice();
    const byKey = new Map(peers.map((p) => [p.fqdn || p.name, p]));
    const recent = (sessions.recent || []).map((r) => cardOf(byKey.get(r.fqdn) || null, r));
    const favKeys = sessions.favorites || [];
    const favorites = favKeys.map((k) => {
      const p = byKey.get(k) || null;
      const r = (sessions.recent || []).find((x) => x.fqdn === k) || null;
      return p || r ? cardOf(p, r) : { key: k, name: String(k).split(".")[0], os: "", reason: "Not in your network any more" };
    });
    peers.sort((a, b) => (b.online ? 1 : 0) - (a.online ? 1 : 0) || (a.name || "").localeCompare(b.name || ""));
    const all = peers.map((p) => cardOf(p, (sessions.recent || []).find((x) => x.fqdn === (p.fqdn || p.name)) || null));
    const tab = R.tab || "all";
    const tabs = [["recent", "Recent", recent], ["favorites", "Favorites", favorites], ["all", "All devices", all]];
    kids.push(h("div", { class: "tabs", role: "tablist" }, tabs.map(([k, label, list]) => h("button", { class: tab === k ? "on" : "", role: "tab",
      "aria-selected": tab === k ? "true" : "false", onClick: () => { R.tab = k; render(); } }, `${label} ${list.length}`))));
    const list = tabs.find((t) => t[0] === tab)[2];
    if (!list.length) {
      kids.push(tab === "favorites"
        ? h("div", { class: "empty" }, h("b", {}, "No favorites yet"), "Star a device to keep it here.")
        : h("div", { class: "empty" }, h("b", {}, "Nothing here yet"), "Devices you control show up here, with a picture of their screen."));
    } else {
      kids.push(h("div", { class: "cards" }, list.map((c) => card(c, tab, favKeys))));
    }
    return h("div", { class: "scroll", "data-scroll": "remote" }, kids);
  }

  function card(c, tab, favKeys) {
    const starred = favKeys.includes(c.key);
    const now = Date.now();
    let line;
    if (tab === "recent" && c.recent) line = `Connected ${relTime(c.recent.at, now)}`;
    else if (c.peer && c.peer.online) line = "Online";
    else if (c.peer && c.peer.lastSeen && ui.seen(c.peer.lastSeen)) line = `Seen ${relTime(c.peer.lastSeen, now)}`;
    else line = "Offline";
    const menuOpen = R.menu === tab + ":" + c.key;
    const thumb = c.recent && c.recent.thumb && c.recent.thumb.startsWith("data:image/jpeg;base64,") ? h("img", { src: c.recent.thumb, alt: "" }) : osIcon(c.os);
    return h("div", { class: "rcard", "data-card": c.key },
      h("div", { class: "thumb" }, thumb,
        h("div", { class: "hover" }, c.reason ? h("span", {}, c.reason) : h("button", { class: "btn primary", onClick: () => connectCard(c) }, "Connect"))),
      h("div", { class: "meta" },
        h("div", { class: "grow" }, h("div", { class: "ellipsis" }, c.name), h("div", { class: "tiny muted" }, line)),
        h("button", { class: "icon-btn star" + (starred ? " on" : ""), title: starred ? "Unstar" : "Star", "aria-label": starred ? "Unstar" : "Star",
          onClick: () => run(async () => { R.sessions = await App.SetFavorite(c.key, !starred); render(); }) }, icon("star")),
        h("div", { class: "menu" },
          h("button", { class: "icon-btn", title: "More", "aria-label": "More", onClick: (e) => { e.stopPropagation(); R.menu = menuOpen ? null : tab + ":" + c.key; render(); } }, icon("more")),
          menuOpen ? h("div", { class: "menu-panel", role: "menu" },
            h("button", { class: "menu-item", role: "menuitem", onClick: () => { R.menu = null; connectCard(c); } }, "Connect"),
            String(c.key).includes(".") ? h("button", { class: "menu-item", role: "menuitem", onClick: () => { R.menu = null; run(() => App.Copy(`https://${c.key}:41115`).then(() => ui.notice("Copied browser link"))); } }, "Copy browser link") : null,
            tab === "recent" ? h("button", { class: "menu-item", role: "menuitem", onClick: () => { R.menu = null; run(async () => { R.sessions = await App.ForgetRemoteSession(c.key); render(); }); } }, "Remove from recent") : null) : null)));
  }

  document.addEventListener("click", (e) => { if (R.menu && !e.target.closest(".menu")) { R.menu = null; render(); } });

  function openViewer(peer, remoteId) {
    if (R.viewer || !peer) return;
    App.RemoteView(true).catch(() => undefined);
    const host = document.getElementById("viewer-root") || document.body.appendChild(h("div", { id: "viewer-root" }));
    const os = (peer.os || "").toLowerCase();
    R.viewer = QM.Viewer(host, {
      peer, remoteId, app: App, platform: S.platform, hostOS: os === "darwin" ? "macos" : os, secure: location.protocol === "https:",
      onLeave: () => {
        R.viewer = null;
        App.RemoteView(false).catch(() => undefined);
        if (S.page === "remote") {
          App.RemoteHome(true).catch(() => undefined);
          App.RemoteSessions().then((x) => { R.sessions = x; render(); }, () => undefined);
        }
      },
    });
  }

  QM.remote = { home, enterHome, openViewer, R };
})();
