// The remote-control viewer: one websocket to a remote host (through the
// app's local relay when there is one), H.264 streams decoded with the
// browser's video decoder and composed into one picture, and input, clipboard,
// sound and quality messages back to the host. Used inside the app and by the
// host's own browser page (viewer.html), where `app` is null.
(function () {
  const QM = (window.QM = window.QM || {});
  const { h, icon } = QM;

  const CLIP_MAX = 65536;
  const MAX_PICTURE = 4096;
  const COMBOS = [
    ["Ctrl + Alt + Delete", ["ControlLeft", "AltLeft", "Delete"]],
    ["Alt + Tab", ["AltLeft", "Tab"]],
    ["Windows key", ["MetaLeft"]],
    ["Command + Tab", ["MetaLeft", "Tab"]],
    ["Command + Space", ["MetaLeft", "Space"]],
  ];
  const TITLES = {
    off: "Remote control is off",
    busy: "Someone else is connected",
    declined: "Not allowed",
    capture: "Can't show the screen",
    limit: "Time's up",
    admin: "Session ended",
    unreachable: "Can't connect",
    ended: "Disconnected",
  };

  function readSwitch(key, dflt) {
    const v = QM.storage.get(key);
    return v === "1" ? true : v === "0" ? false : dflt;
  }

  // opts: {peer: {name, fqdn, ipv4, os}, remoteId, app, platform, hostOS, onLeave, secure}
  function Viewer(container, opts) {
    const app = opts.app;
    const peer = opts.peer;
    const v = {
      ws: null, live: false, accepted: false, closed: null, leaving: false, multi: false,
      viewOnly: false, clipboard: true, localActive: false,
      streams: new Map(), view: null, size: null, rtt: null, lastClip: undefined,
      sound: readSwitch("quillmere.remote.sound", true),
      smooth: readSwitch("quillmere.remote.smooth", false),
      timers: [],
    };

    const canvas = h("canvas", { tabindex: "0", "data-test": "picture" });
    const ctx = canvas.getContext("2d");
    const stateBox = h("div", { class: "state" });
    const latency = h("span", { class: "small muted", "data-test": "latency" });
    const soundSw = h("button", { class: "switch", role: "switch", "aria-label": "Sound", title: "Sound" });
    const smoothSw = h("button", { class: "switch", role: "switch", "aria-label": "Smooth video", title: "Smooth video" });
    const screenSel = h("select", { class: "search", style: { width: "auto", display: "none" }, "aria-label": "Screen" });
    const note = h("div", { class: "vnote", "data-test": "viewer-note", style: { display: "none" } });
    const winList = h("div", { class: "menu-panel", role: "menu", "data-test": "windows", style: { display: "none" } });
    const keyList = h("div", { class: "menu-panel", role: "menu", style: { display: "none" } },
      COMBOS.map(([label, codes]) => h("button", { class: "menu-item", role: "menuitem", onClick: () => { keyList.style.display = "none"; combo(codes); } }, label)));
    const bar = h("div", { class: "vbar" },
      h("button", { class: "icon-btn", title: "Leave", "aria-label": "Leave", onClick: () => leave() }, icon("back")),
      h("b", { class: "grow ellipsis" }, peer.name || peer.ipv4 || ""),
      latency, screenSel,
      h("div", { class: "menu" }, h("button", { class: "btn small", onClick: () => { winList.style.display = ""; winList.replaceChildren(h("div", { class: "menu-item faint" }, "Checking\u2026")); send({ t: "windows" }); } }, "Windows"), winList),
      h("div", { class: "menu" }, h("button", { class: "btn small", onClick: () => { keyList.style.display = keyList.style.display ? "" : "none"; } }, "Keys"), keyList),
      h("span", { class: "small muted" }, "Sound"), soundSw,
      h("span", { class: "small muted" }, "Smooth"), smoothSw,
      app ? h("button", { class: "icon-btn", title: "Full screen", "aria-label": "Full screen", onClick: () => { v.full = !v.full; app.RemoteFullscreen(v.full).catch(() => undefined); } }, icon("expand")) : null);
    const stage = h("div", { class: "stage" }, canvas, note, stateBox);
    document.addEventListener("click", (e) => {
      if (!e.target.closest(".vbar .menu")) { winList.style.display = "none"; keyList.style.display = "none"; }
    });
    function showNote(text) {
      note.textContent = text || "";
      note.style.display = text ? "" : "none";
    }
    const root = h("div", { class: "viewer", "data-test": "viewer" }, bar, stage);
    container.appendChild(root);

    function paintSwitches() {
      soundSw.setAttribute("aria-checked", v.sound ? "true" : "false");
      smoothSw.setAttribute("aria-checked", v.smooth ? "true" : "false");
    }
    paintSwitches();
    soundSw.addEventListener("click", () => {
      v.sound = !v.sound; QM.storage.set("quillmere.remote.sound", v.sound ? "1" : "0"); paintSwitches();
      send({ t: "audio", on: v.sound });
    });
    smoothSw.addEventListener("click", () => {
      v.smooth = !v.smooth; QM.storage.set("quillmere.remote.smooth", v.smooth ? "1" : "0"); paintSwitches();
      send({ t: "quality", smooth: v.smooth });
    });
    screenSel.addEventListener("change", () => send({ t: "screen", i: Number(screenSel.value) }));

    function showState(title, text, more) {
      stateBox.replaceChildren(h("h2", {}, title), text ? h("div", {}, text) : null, ...(more || []));
      stateBox.style.display = "";
    }
    showState(`Connecting to ${peer.name || peer.ipv4}\u2026`, "Someone at that computer may have to allow it.");

    function send(msg) {
      if (v.ws && v.ws.readyState === 1) v.ws.send(JSON.stringify(msg));
    }

    // ---- Connection ---------------------------------------------------------

    async function dialURL() {
      const addr = peer.ipv4;
      if (app && opts.platform !== "windows") {
        try {
          const u = await app.RemoteDialURL(addr);
          if (u) return u;
        } catch (e) { /* connect directly */ }
      }
      const host = addr.includes(":") ? `[${addr}]` : addr;
      return `${opts.secure ? "wss" : "ws"}://${host}:41115/remote/v0/connect`;
    }

    async function connect() {
      let url;
      try { url = await dialURL(); } catch (e) { url = null; }
      if (v.leaving) return;
      let ws;
      try { ws = new WebSocket(url); } catch (e) { return ended(); }
      ws.binaryType = "arraybuffer";
      v.ws = ws;
      ws.onmessage = (e) => (typeof e.data === "string" ? onText(e.data) : onMedia(new Uint8Array(e.data)));
      ws.onclose = () => ended();
      ws.onerror = () => undefined;
    }

    function onText(text) {
      let m;
      try { m = JSON.parse(text); } catch (e) { return; }
      if (!m || typeof m !== "object") return;
      switch (m.t) {
        case "accepted":
          v.accepted = true;
          v.viewOnly = m.viewOnly === true;
          v.clipboard = m.clipboard !== false;
          if (v.viewOnly) showNote("View only");
          showState("Waiting for the picture\u2026", "");
          send({ t: "multi" });
          send({ t: "audio", on: v.sound });
          if (v.smooth) send({ t: "quality", smooth: true });
          break;
        case "limits":
          v.viewOnly = m.viewOnly === true;
          v.clipboard = m.clipboard !== false;
          showNote(v.viewOnly ? "View only" : "");
          break;
        case "closed":
          v.closed = { reason: String(m.reason || "ended"), message: String(m.message || "") };
          break;
        case "multi":
          v.multi = true;
          break;
        case "view":
          v.view = m;
          showScreens(m);
          for (const st of m.streams || []) send({ t: "keyframe", s: st.s });
          layout();
          break;
        case "config":
          configure(m.s || 0, m);
          break;
        case "pong":
          if (typeof m.n === "number") { v.rtt = Math.max(0, Math.round(performance.now() - m.n)); latency.textContent = v.rtt + " ms"; }
          break;
        case "clip":
          if (app && v.clipboard && typeof m.text === "string") { v.lastClip = m.text; app.Copy(m.text).catch(() => undefined); }
          break;
        case "local":
          v.localActive = !!m.active;
          showNote(v.localActive ? `Someone at ${peer.name || "that computer"} is using it. Click or press a key to take over.` : "");
          break;
        case "cursor":
          v.cursorHidden = !!m.hidden;
          if (!v.cursorHidden && document.pointerLockElement === canvas) document.exitPointerLock();
          break;
        case "windows":
          showWindows(m);
          break;
        case "pads":
          if (m.ok === false) showNote(m.why || "Game controllers can't be used here.");
          break;
        case "audio-config":
          setupAudio(m);
          break;
        default:
          break;
      }
    }

    function showWindows(m) {
      winList.style.display = "";
      if (m.unsupported) { winList.replaceChildren(h("div", { class: "menu-item faint" }, "Listing windows isn't supported on that computer.")); return; }
      const list = Array.isArray(m.list) ? m.list : [];
      if (!list.length) { winList.replaceChildren(h("div", { class: "menu-item faint" }, "No windows")); return; }
      winList.replaceChildren(...list.map((w) => h("button", { class: "menu-item", role: "menuitem", "data-window": String(w.id),
        onClick: () => { winList.style.display = "none"; if (inputOK()) send({ t: "focus", id: w.id }); } },
      h("span", { class: "grow ellipsis" }, w.title || w.app || ""), w.app && w.app !== w.title ? h("span", { class: "small muted" }, " \u00b7 " + w.app) : null)));
    }

    function showScreens(m) {
      const screens = m.screens || [];
      if (screens.length <= 1) { screenSel.style.display = "none"; return; }
      screenSel.replaceChildren(h("option", { value: "-1" }, "All screens"),
        ...screens.map((s, i) => h("option", { value: String(i) }, `Screen ${i + 1}` + (s.primary ? " (main)" : ""))));
      screenSel.value = String(m.sel === undefined ? -1 : m.sel);
      if (screenSel.value !== String(m.sel)) screenSel.selectedIndex = -1;
      screenSel.disabled = !!m.waiting;
      screenSel.title = m.waiting ? "Switching screens\u2026" : "Screen";
      screenSel.style.display = "";
    }

    // ---- Media ---------------------------------------------------------------

    function configure(s, cfg) {
      let st = v.streams.get(s);
      if (st && st.decoder) { try { st.decoder.close(); } catch (e) { /* gone */ } }
      st = { s, codec: cfg.codec, width: cfg.width, height: cfg.height, decoder: null, needKey: true, frame: null };
      v.streams.set(s, st);
      if (typeof VideoDecoder === "function") {
        try {
          st.decoder = new VideoDecoder({
            output: (frame) => { if (st.frame) st.frame.close(); st.frame = frame; paint(); },
            error: () => { st.needKey = true; send({ t: "keyframe", s }); },
          });
          st.decoder.configure({ codec: cfg.codec, codedWidth: cfg.width, codedHeight: cfg.height, optimizeForLatency: true });
        } catch (e) { st.decoder = null; }
      }
      send({ t: "keyframe", s });
      layout();
    }

    // Sound: one decoder from "audio-config" (AAC or Opus), played through
    // the page's audio context just behind the newest packet.
    function setupAudio(cfg) {
      if (typeof AudioDecoder !== "function") return;
      closeAudio();
      const a = { next: 0 };
      try {
        a.ctx = new AudioContext({ sampleRate: cfg.sampleRate });
        a.dec = new AudioDecoder({
          output: (data) => playAudio(a, data),
          error: () => closeAudio(),
        });
        const config = { codec: cfg.codec || "opus", sampleRate: cfg.sampleRate, numberOfChannels: cfg.channels };
        if (cfg.description) config.description = Uint8Array.from(atob(cfg.description), (c) => c.charCodeAt(0));
        a.dec.configure(config);
        v.audioOut = a;
      } catch (e) {
        closeAudio();
      }
    }
    function playAudio(a, data) {
      try {
        const buf = a.ctx.createBuffer(data.numberOfChannels, data.numberOfFrames, data.sampleRate);
        for (let ch = 0; ch < data.numberOfChannels; ch++) {
          const plane = new Float32Array(data.numberOfFrames);
          data.copyTo(plane, { planeIndex: ch, format: "f32-planar" });
          buf.copyToChannel(plane, ch);
        }
        const src = a.ctx.createBufferSource();
        src.buffer = buf;
        src.connect(a.ctx.destination);
        const now = a.ctx.currentTime;
        if (a.next < now || a.next > now + 0.5) a.next = now + 0.05;
        src.start(a.next);
        a.next += buf.duration;
      } catch (e) { /* a lost packet */ } finally { data.close(); }
    }
    function closeAudio() {
      const a = v.audioOut;
      v.audioOut = null;
      if (!a) return;
      try { if (a.dec) a.dec.close(); } catch (e) { /* closed */ }
      try { if (a.ctx) a.ctx.close(); } catch (e) { /* closed */ }
    }

    function onMedia(bytes) {
      if (bytes.length < 2) return;
      const kind = bytes[0];
      if (kind === 2) {
        const a = v.audioOut;
        if (a && v.sound && a.dec.state === "configured") {
          try { a.dec.decode(new EncodedAudioChunk({ type: "key", timestamp: performance.now() * 1000, data: bytes.subarray(1) })); } catch (e) { /* skip */ }
        }
        return;
      }
      let s = 0, payload;
      if (v.multi) { s = bytes[1]; payload = bytes.subarray(2); } else payload = bytes.subarray(1);
      const st = v.streams.get(s);
      if (!st || !st.decoder || st.decoder.state !== "configured") return;
      const key = kind === 1;
      if (st.needKey && !key) return;
      st.needKey = false;
      try {
        st.decoder.decode(new EncodedVideoChunk({ type: key ? "key" : "delta", timestamp: performance.now() * 1000, data: payload }));
      } catch (e) { st.needKey = true; send({ t: "keyframe", s }); }
    }

    function shown() {
      const list = v.view && v.view.streams ? v.view.streams : [{ s: 0 }];
      return list.filter((x) => v.streams.has(x.s));
    }

    // The picture: each shown stream at its rectangle's offset from the top
    // left of all shown rectangles, scaled by the largest picture-to-rectangle
    // ratio, at most 4096 pixels each way.
    function layout() {
      const list = shown();
      if (!list.length) return;
      const rects = list.filter((x) => x.rect && x.rect.w > 0 && x.rect.h > 0);
      let w, hgt, place;
      if (rects.length === list.length) {
        const minX = Math.min(...rects.map((x) => x.rect.x)), minY = Math.min(...rects.map((x) => x.rect.y));
        const maxX = Math.max(...rects.map((x) => x.rect.x + x.rect.w)), maxY = Math.max(...rects.map((x) => x.rect.y + x.rect.h));
        let scale = Math.max(...rects.map((x) => (v.streams.get(x.s).width || x.rect.w) / x.rect.w));
        scale = Math.min(scale, MAX_PICTURE / (maxX - minX), MAX_PICTURE / (maxY - minY));
        w = Math.round((maxX - minX) * scale); hgt = Math.round((maxY - minY) * scale);
        place = new Map(rects.map((x) => [x.s, { x: (x.rect.x - minX) * scale, y: (x.rect.y - minY) * scale, w: x.rect.w * scale, h: x.rect.h * scale }]));
      } else {
        const st = v.streams.get(list[0].s);
        w = st.width; hgt = st.height;
        place = new Map([[st.s, { x: 0, y: 0, w, h: hgt }]]);
      }
      v.place = place;
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      if (!v.size || v.size[0] !== w || v.size[1] !== hgt) {
        v.size = [w, hgt];
        canvas.width = w; canvas.height = hgt;
        if (app) app.RemoteFit(w, hgt).catch(() => undefined);
      }
    }

    function paint() {
      if (!v.place) layout();
      for (const [s, p] of v.place || []) {
        const st = v.streams.get(s);
        if (st && st.frame) ctx.drawImage(st.frame, p.x, p.y, p.w, p.h);
      }
      if (!v.live) goLive();
    }

    function goLive() {
      v.live = true;
      stateBox.style.display = "none";
      canvas.focus();
      save(false);
      v.timers.push(setInterval(() => send({ t: "ping", n: Math.round(performance.now()) }), 1000));
      if (app) {
        v.timers.push(setInterval(readClipboard, 1000));
        window.addEventListener("focus", readClipboard);
      }
    }

    function readClipboard() {
      if (!v.live || !v.clipboard) return;
      app.ClipboardText().then((t) => {
        if (typeof t !== "string") return;
        const first = v.lastClip === undefined;
        const changed = t !== v.lastClip;
        v.lastClip = t;
        if (!first && changed && t.length <= CLIP_MAX) send({ t: "clip", text: t });
      }, () => undefined);
    }

    function thumbnail() {
      if (!v.size) return "";
      try {
        const w = 320, hh = Math.max(1, Math.round((v.size[1] / v.size[0]) * 320));
        const c = h("canvas", { width: w, height: hh });
        c.getContext("2d").drawImage(canvas, 0, 0, w, hh);
        return c.toDataURL("image/jpeg", 0.7);
      } catch (e) { return ""; }
    }

    function save(withThumb) {
      if (!app) return;
      const rec = { fqdn: peer.fqdn || peer.name, name: peer.name, os: peer.os || "", remoteId: opts.remoteId || "" };
      if (withThumb) rec.thumb = thumbnail();
      app.SaveRemoteSession(rec).catch(() => undefined);
    }

    // ---- Input ------------------------------------------------------------------

    function tileAt(e) {
      const r = canvas.getBoundingClientRect();
      if (!v.size || !r.width) return null;
      const px = ((e.clientX - r.left) / r.width) * v.size[0], py = ((e.clientY - r.top) / r.height) * v.size[1];
      for (const [s, p] of v.place || []) {
        if (px >= p.x && px < p.x + p.w && py >= p.y && py < p.y + p.h) return { s, x: (px - p.x) / p.w, y: (py - p.y) / p.h };
      }
      return null;
    }
    function inputOK() { return v.live && !v.viewOnly; }
    const locked = () => document.pointerLockElement === canvas;
    let relX = 0, relY = 0, relFrame = 0;
    canvas.addEventListener("mousemove", (e) => {
      if (!inputOK()) return;
      if (locked()) {
        relX += e.movementX; relY += e.movementY;
        if (!relFrame) relFrame = requestAnimationFrame(() => {
          relFrame = 0;
          if (relX || relY) send({ t: "rel", dx: relX, dy: relY });
          relX = 0; relY = 0;
        });
        return;
      }
      const t = tileAt(e);
      if (t) send({ t: "move", x: t.x, y: t.y, s: t.s });
    });
    canvas.addEventListener("mousedown", (e) => {
      if (!inputOK()) return;
      e.preventDefault();
      canvas.focus();
      if (locked()) { send({ t: "down", b: e.button, here: true }); return; }
      if (v.cursorHidden && canvas.requestPointerLock) { canvas.requestPointerLock(); return; }
      const t = tileAt(e);
      if (t) send({ t: "down", x: t.x, y: t.y, s: t.s, b: e.button });
    });
    canvas.addEventListener("mouseup", (e) => {
      if (!inputOK()) return;
      if (locked()) { send({ t: "up", b: e.button, here: true }); return; }
      const t = tileAt(e);
      if (t) send({ t: "up", x: t.x, y: t.y, s: t.s, b: e.button });
    });
    canvas.addEventListener("contextmenu", (e) => e.preventDefault());
    canvas.addEventListener("wheel", (e) => {
      if (!inputOK()) return;
      e.preventDefault();
      const f = e.deltaMode === 1 ? 40 : 1.2;
      send({ t: "wheel", dx: Math.round(e.deltaX * f), dy: Math.round(e.deltaY * f) });
    }, { passive: false });
    const swap = opts.platform === "darwin" && opts.hostOS !== "macos";
    const keyCode = (code) => {
      if (!swap) return code;
      const map = { MetaLeft: "ControlLeft", MetaRight: "ControlRight", ControlLeft: "MetaLeft", ControlRight: "MetaRight" };
      return map[code] || code;
    };
    // The paste shortcut is held back: the pasted text goes first as "clip",
    // then the V press and release (after the paste event, or 300 ms).
    const pasteMod = (e) => (opts.platform === "darwin" ? e.metaKey : e.ctrlKey);
    let pasteTimer = null;
    function finishPaste(text) {
      if (pasteTimer === null) return;
      clearTimeout(pasteTimer);
      pasteTimer = null;
      if (typeof text === "string" && text && text.length <= CLIP_MAX && v.clipboard) {
        v.lastClip = text;
        send({ t: "clip", text });
      }
      send({ t: "key", code: "KeyV", down: true });
      send({ t: "key", code: "KeyV", down: false });
    }
    document.addEventListener("paste", (e) => {
      if (pasteTimer === null) return;
      e.preventDefault();
      finishPaste(e.clipboardData ? e.clipboardData.getData("text/plain") : "");
    });
    const onKey = (down) => (e) => {
      if (!inputOK() || !e.code) return;
      if (e.code === "KeyV" && pasteMod(e)) {
        if (down && pasteTimer === null) pasteTimer = setTimeout(() => finishPaste(""), 300);
        return;
      }
      e.preventDefault();
      send({ t: "key", code: keyCode(e.code), down });
    };
    canvas.addEventListener("keydown", onKey(true));
    canvas.addEventListener("keyup", onKey(false));

    function combo(codes) {
      if (!inputOK()) return;
      for (const code of codes) send({ t: "key", code, down: true, raw: true });
      for (const code of codes.slice().reverse()) send({ t: "key", code, down: false, raw: true });
    }

    // Game controllers, polled every animation frame: buttons as a mask,
    // the triggers 0-255 and the sticks -32767..32767 (up is positive).
    const PAD_BITS = [[12, 0x0001], [13, 0x0002], [14, 0x0004], [15, 0x0008], [9, 0x0010], [8, 0x0020], [10, 0x0040], [11, 0x0080],
      [4, 0x0100], [5, 0x0200], [0, 0x1000], [1, 0x2000], [2, 0x4000], [3, 0x8000]];
    const padState = new Map();
    function padLoop() {
      if (v.over) return;
      const pads = navigator.getGamepads ? Array.from(navigator.getGamepads()) : [];
      const seenPads = new Set();
      for (const gp of pads) {
        if (!gp || gp.index >= 4) continue;
        seenPads.add(gp.index);
        const btn = (i) => gp.buttons[i] || { pressed: false, value: 0 };
        let mask = 0;
        for (const [i, bit] of PAD_BITS) if (btn(i).pressed) mask |= bit;
        const axis = (i, flip) => Math.round(Math.max(-1, Math.min(1, gp.axes[i] || 0)) * 32767 * (flip ? -1 : 1));
        const p = [mask, Math.round(btn(6).value * 255), Math.round(btn(7).value * 255), axis(0), axis(1, true), axis(2), axis(3, true)];
        const key = p.join(",");
        if (padState.get(gp.index) !== key) { padState.set(gp.index, key); if (inputOK()) send({ t: "pad", i: gp.index, p }); }
      }
      for (const i of Array.from(padState.keys())) {
        if (!seenPads.has(i)) { padState.delete(i); if (inputOK()) send({ t: "pad", i }); }
      }
      requestAnimationFrame(padLoop);
    }
    requestAnimationFrame(padLoop);

    // ---- End -----------------------------------------------------------------------

    function ended() {
      if (v.over) return;
      v.over = true;
      v.timers.forEach(clearInterval);
      closeAudio();
      if (locked()) document.exitPointerLock();
      window.removeEventListener("focus", readClipboard);
      for (const st of v.streams.values()) {
        try { if (st.frame) st.frame.close(); if (st.decoder) st.decoder.close(); } catch (e) { /* gone */ }
      }
      if (v.leaving) return;
      let c = v.closed;
      if (!c) c = v.live ? { reason: "ended", message: "The connection ended." } : { reason: "unreachable", message: "Couldn't connect to this machine." };
      root.dataset.reason = c.reason;
      if (opts.onEnded) opts.onEnded(c, showState);
      else showState(TITLES[c.reason] || "Disconnected", c.message,
        [h("button", { class: "btn", onClick: () => leave() }, "Back")]);
    }

    function leave() {
      if (v.leaving) return;
      if (v.live) save(true);
      v.leaving = true;
      if (v.ws) { try { v.ws.close(); } catch (e) { /* closed */ } }
      ended();
      root.remove();
      if (opts.onLeave) opts.onLeave();
    }

    connect();
    return { leave, state: v };
  }

  Viewer.titles = TITLES;
  QM.Viewer = Viewer;
})();
