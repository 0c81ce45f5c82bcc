// Start-up of the main window.
(function () {
  const QM = window.QM;
  QM.settings = { downloadURL: "https://getquillmere.com/download" };

  function captureHelper() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.captureHelper) {
      let next = 1;
      const pending = new Map();
      QM.bridge.resolveCapture = (id, ok, value) => {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(value); else p.reject(new Error(QM.errorText(value)));
      };
      const call = (op, args) => new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        handlers.captureHelper.postMessage({ id, op, args });
      });
      return { Config: () => call("Config", []), Log: (t) => call("Log", [t]) };
    }
    return window.QMStubCaptureHelper || null;
  }

  async function start() {
    const helper = captureHelper();
    if (helper) {
      try {
        const cfg = await helper.Config();
        await QM.capture.run(cfg && cfg.url);
      } catch (e) {
        await helper.Log(`${(e && e.name) || "Error"}: ${QM.errorText(e)}`).catch(() => undefined);
      }
      window.close();
      return;
    }
    let platform = "windows";
    try { platform = await QM.App.Platform(); } catch (e) { /* counts as windows */ }
    const reduced = !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
    QM.ui.start(platform, reduced);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
