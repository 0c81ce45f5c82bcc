// The page's side of the `App` binding. Three back ends answer the same
// calls: the desktop app's native bridge (a script-message handler), a test
// double installed before the page loads (window.QMStubApp), and the built-in
// sample back end (sample.js) when the page is opened in an ordinary browser.
(function () {
  const QM = window.QM;
  const listeners = new Map();
  const pending = new Map();
  let nextID = 1;

  function nativeHandler() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers[QM.contract.handler];
  }

  function errorText(err) {
    if (err == null) return "unknown error";
    if (typeof err === "string") return err;
    if (typeof err.message === "string") return err.message;
    return String(err);
  }

  const bridge = {
    kind: "sample",
    // Called by the native side with the answer to one call.
    resolve(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value === null ? undefined : value);
      else p.reject(new Error(errorText(value)));
    },
    // Called by the native side (or the test double) for each event.
    emit(name, value) {
      for (const fn of listeners.get(name) || []) {
        try { fn(value); } catch (e) { console.error(e); }
      }
    },
    // Files dropped on the window at a position of the page.
    filesDropped(x, y, paths) {
      for (const fn of listeners.get("\u0000files") || []) fn(x, y, paths);
    },
  };

  let backend;
  const native = nativeHandler();
  if (native) {
    bridge.kind = "native";
    backend = (op, args) => new Promise((resolve, reject) => {
      const id = nextID++;
      pending.set(id, { resolve, reject });
      try {
        native.postMessage({ id, op, args });
      } catch (e) {
        pending.delete(id);
        reject(new Error(errorText(e)));
      }
    });
  } else if (window.QMStubApp) {
    bridge.kind = "stub";
    window.QMStubApp.attach(bridge);
    backend = (op, args) => window.QMStubApp.call(op, args);
  } else {
    backend = (op, args) => QM.sample().call(op, args, bridge);
  }

  const App = {};
  for (const op of QM.contract.operations) {
    App[op] = (...args) => Promise.resolve().then(() => backend(op, args))
      .catch((e) => { throw new Error(errorText(e)); });
  }

  QM.App = App;
  QM.bridge = bridge;
  QM.errorText = errorText;
  QM.on = (name, fn) => {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
    return () => listeners.set(name, listeners.get(name).filter((f) => f !== fn));
  };
  QM.onFilesDropped = (fn) => QM.on("\u0000files", fn);
})();
