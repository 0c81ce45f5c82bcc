// The page a browser gets from a remote-control host: the viewer of this
// page's own host, without the app's bindings.
(function () {
  const QM = window.QM;
  const { h } = QM;
  const host = location.hostname;
  const label = host.split(".")[0];
  document.title = `${label} \u00b7 Quillmere`;

  async function hostOS() {
    try {
      const r = await fetch("/remote/v0/os");
      const t = r.ok ? (await r.text()).trim() : "";
      return ["windows", "macos", "linux"].includes(t) ? t : "windows";
    } catch (e) {
      return "windows";
    }
  }

  function platformOfBrowser() {
    const p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
    return /mac/i.test(p) ? "darwin" : /linux/i.test(p) ? "linux" : "windows";
  }

  async function open() {
    const root = document.getElementById("root");
    root.replaceChildren();
    const os = await hostOS();
    QM.Viewer(root, {
      peer: { name: label, fqdn: host, ipv4: host, os },
      app: null, platform: platformOfBrowser(), hostOS: os, secure: location.protocol === "https:",
      onLeave: () => disconnected(root),
      onEnded: (closed, show) => show(QM.Viewer.titles[closed.reason] || "Disconnected", closed.message,
        [h("button", { class: "btn", onClick: () => open() }, "Connect again")]),
    });
  }

  function disconnected(root) {
    root.replaceChildren(h("div", { class: "center", "data-status": "disconnected" },
      h("h1", {}, `Disconnected from ${host}`), h("p", {}, "You can close this tab."),
      h("button", { class: "btn primary", onClick: () => open() }, "Connect again")));
  }

  open();
})();
