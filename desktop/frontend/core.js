// Building blocks shared by every screen: element construction (text is
// always set as text, never parsed as markup), icons, and the text helpers
// the screens use.
(function () {
  const QM = (window.QM = window.QM || {});

  function h(tag, props, ...kids) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2).toLowerCase(), v);
      else if (k === "class") el.className = v;
      else if (k === "style" && typeof v === "object") Object.assign(el.style, v);
      else if (k === "value") el.value = v;
      else if (k === "checked") el.checked = !!v;
      else el.setAttribute(k, v === true ? "" : String(v));
    }
    append(el, kids);
    return el;
  }
  function append(el, kids) {
    for (const c of kids) {
      if (c === null || c === undefined || c === false || c === true) continue;
      if (Array.isArray(c)) append(el, c);
      else if (c instanceof Node) el.appendChild(c);
      else el.appendChild(document.createTextNode(String(c)));
    }
  }

  const SVG = "http://www.w3.org/2000/svg";
  const paths = {
    mark: "M12 3l7 4v5c0 4.4-3 8-7 9-4-1-7-4.6-7-9V7l7-4z",
    shield: "M12 3l7 4v5c0 4.4-3 8-7 9-4-1-7-4.6-7-9V7l7-4z",
    cross: "M9 9l6 6M15 9l-6 6",
    bang: "M12 8v5M12 16h.01",
    copy: "M9 9h10v10H9zM5 15V5h10",
    check: "M5 12l4 4 10-10",
    min: "M6 12h12",
    close: "M6 6l12 12M18 6L6 18",
    more: "M6 12h.01M12 12h.01M18 12h.01",
    chevron: "M6 9l6 6 6-6",
    screen: "M3 5h18v11H3zM8 20h8M12 16v4",
    laptop: "M5 6h14v9H5zM2 18h20",
    phone: "M8 3h8v18H8zM11 18h2",
    server: "M4 4h16v6H4zM4 14h16v6H4zM8 7h.01M8 17h.01",
    star: "M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z",
    link: "M10 14a4 4 0 005.7 0l3-3a4 4 0 00-5.7-5.7l-1 1M14 10a4 4 0 00-5.7 0l-3 3a4 4 0 005.7 5.7l1-1",
    expand: "M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5",
    back: "M15 6l-6 6 6 6",
    sound: "M4 9h4l5-4v14l-5-4H4zM17 9a4 4 0 010 6",
    search: "M11 18a7 7 0 110-14 7 7 0 010 14zM20 20l-4-4",
  };
  function icon(name, cls) {
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("fill", "none");
    svg.setAttribute("stroke", "currentColor");
    svg.setAttribute("stroke-width", "2");
    svg.setAttribute("stroke-linecap", "round");
    svg.setAttribute("stroke-linejoin", "round");
    svg.setAttribute("aria-hidden", "true");
    if (cls) svg.setAttribute("class", cls);
    for (const d of (name === "shield-cross" ? [paths.shield, paths.cross] : name === "shield-bang" ? [paths.shield, paths.bang] : [paths[name]])) {
      const p = document.createElementNS(SVG, "path");
      p.setAttribute("d", d);
      svg.appendChild(p);
    }
    return svg;
  }
  function osIcon(os) {
    const o = (os || "").toLowerCase();
    if (o === "ios" || o === "android") return icon("phone");
    if (o === "linux") return icon("server");
    if (o === "darwin" || o === "macos") return icon("laptop");
    return icon("screen");
  }

  // "Mac" on darwin, "computer" on linux, else "PC".
  function deviceWord(platform) {
    if (platform === "darwin") return "Mac";
    if (platform === "linux") return "computer";
    return "PC";
  }

  // A service text as a sentence: trimmed, first letter upper-cased, a full
  // stop added unless it ends in one of . ! ? …
  function sentence(text) {
    let t = String(text == null ? "" : text).trim();
    if (!t) return "";
    t = t[0].toUpperCase() + t.slice(1);
    if (!/[.!?\u2026]$/.test(t)) t += ".";
    return t;
  }

  // Relative time of an RFC 3339 text against now (milliseconds).
  function relTime(text, now) {
    const t = Date.parse(text || "");
    if (!Number.isFinite(t) || t > now) return "recently";
    const s = (now - t) / 1000;
    if (s < 90) return "just now";
    if (s < 3600) return Math.round(s / 60) + "m ago";
    if (s < 86400) return Math.round(s / 3600) + "h ago";
    return Math.round(s / 86400) + "d ago";
  }

  function plural(n, word) {
    return n + " " + word + (n === 1 ? "" : "s");
  }

  // The network's name: the second label of an FQDN of more than three labels.
  function networkName(fqdn) {
    const labels = String(fqdn || "").replace(/\.$/, "").split(".").filter(Boolean);
    return labels.length > 3 ? labels[1] : "";
  }

  function hasFeature(snap, name) {
    return !!(snap && Array.isArray(snap.features) && snap.features.includes(name));
  }

  const storage = {
    get(key) {
      try { return window.localStorage.getItem(key); } catch (e) { return null; }
    },
    set(key, value) {
      try { window.localStorage.setItem(key, value); } catch (e) { /* defaults hold */ }
    },
  };

  Object.assign(QM, { h, icon, osIcon, deviceWord, sentence, relTime, plural, networkName, hasFeature, storage });
})();
