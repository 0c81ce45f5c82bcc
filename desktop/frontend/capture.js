// The capture page's producer: captures one whole monitor, encodes it as
// H.264 (Annex B) and sends it to the app's capture websocket as
// kind byte + access unit, with "config" before the first frame of each size,
// and a small grayscale "thumb" now and then.
(function () {
  const QM = window.QM;
  const CODECS = ["avc1.640033", "avc1.4d0033", "avc1.420033"];
  const FRAME_BACKLOG = 4 << 20;

  function fail(name, message) {
    const e = new Error(message);
    e.name = name;
    return e;
  }

  async function makeEncoder(width, height, smooth, onChunk, onError) {
    const base = {
      width, height, latencyMode: "realtime", avc: { format: "annexb" },
      bitrate: smooth ? 20000000 : 8000000, framerate: smooth ? 60 : 30,
    };
    for (const codec of CODECS) {
      for (const hw of ["prefer-hardware", "no-preference"]) {
        const config = Object.assign({ codec, hardwareAcceleration: hw }, base);
        let ok = false;
        try { ok = (await VideoEncoder.isConfigSupported(config)).supported; } catch (e) { ok = false; }
        if (!ok) continue;
        const enc = new VideoEncoder({ output: onChunk, error: onError });
        enc.configure(config);
        return { enc, codec };
      }
    }
    throw fail("NotSupportedError", "This computer can't encode H.264 video.");
  }

  function luma(frameSource, ctx) {
    ctx.drawImage(frameSource, 0, 0, 32, 18);
    const px = ctx.getImageData(0, 0, 32, 18).data;
    const out = new Uint8Array(32 * 18);
    for (let i = 0; i < out.length; i++) out[i] = Math.floor((299 * px[4 * i] + 587 * px[4 * i + 1] + 114 * px[4 * i + 2]) / 1000);
    let bin = "";
    for (const b of out) bin += String.fromCharCode(b);
    return btoa(bin);
  }

  async function run(url) {
    if (!url) throw fail("TypeError", "no capture address");
    if (!navigator.mediaDevices || !navigator.mediaDevices.getDisplayMedia || typeof VideoEncoder !== "function" || typeof MediaStreamTrackProcessor !== "function") {
      throw fail("NotSupportedError", "This computer can't encode H.264 video.");
    }
    const media = await navigator.mediaDevices.getDisplayMedia({
      video: { displaySurface: "monitor", width: { max: 1920 }, height: { max: 1200 }, frameRate: { ideal: 60, max: 60 } }, audio: false,
    });
    const track = media.getVideoTracks()[0];
    const surface = track.getSettings().displaySurface;
    if (surface && surface !== "monitor") { track.stop(); throw fail("NotAllowedError", "Share the whole screen, not a window."); }

    const ws = await new Promise((resolve, reject) => {
      const s = new WebSocket(url);
      s.binaryType = "arraybuffer";
      s.onopen = () => resolve(s);
      s.onerror = () => reject(fail("NetworkError", "couldn't reach the app"));
    });

    let smooth = false, paused = false, wantKey = true, lastKey = 0, lastFrame = 0, size = null, coder = null, frames = 0;
    const thumbCtx = document.createElement("canvas").getContext("2d");
    const rebuild = async (w, h) => {
      if (coder) { try { coder.enc.close(); } catch (e) { /* closed */ } }
      coder = null;
      const c = await makeEncoder(w, h, smooth, (chunk) => {
        if (ws.bufferedAmount > FRAME_BACKLOG) { wantKey = true; return; }
        const buf = new Uint8Array(chunk.byteLength + 1);
        buf[0] = chunk.type === "key" ? 1 : 0;
        chunk.copyTo(buf.subarray(1));
        ws.send(buf);
      }, () => { wantKey = true; });
      ws.send(JSON.stringify({ t: "config", codec: c.codec, width: w, height: h }));
      coder = c;
      wantKey = true;
    };
    ws.onmessage = (e) => {
      let m;
      try { m = JSON.parse(e.data); } catch (err) { return; }
      if (m.t === "keyframe") wantKey = true;
      else if (m.t === "pause") paused = true;
      else if (m.t === "resume") { paused = false; wantKey = true; }
      else if (m.t === "quality" && !!m.smooth !== smooth) { smooth = !!m.smooth; if (size) rebuild(size[0], size[1]); }
    };

    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    const closed = new Promise((resolve) => { ws.onclose = resolve; });
    let over = false;
    closed.then(() => { over = true; track.stop(); });
    while (!over) {
      const { value: frame, done } = await reader.read();
      if (done) break;
      try {
        const w = frame.displayWidth & ~1, h = frame.displayHeight & ~1;
        if (!size || size[0] !== w || size[1] !== h) {
          size = [w, h];
          await rebuild(w, h);
          ws.send(JSON.stringify({ t: "thumb", w: 32, h: 18, gray: luma(frame, thumbCtx) }));
        }
        const now = performance.now();
        const interval = 1000 / (smooth ? 60 : 30);
        if (coder && !paused && now - lastFrame >= 0.8 * interval && coder.enc.encodeQueueSize < 2) {
          const key = wantKey || now - lastKey >= 10000;
          coder.enc.encode(frame, { keyFrame: key });
          lastFrame = now;
          if (key) { wantKey = false; lastKey = now; }
          if (++frames % 300 === 0) ws.send(JSON.stringify({ t: "thumb", w: 32, h: 18, gray: luma(frame, thumbCtx) }));
        }
      } finally {
        frame.close();
      }
    }
    ws.close();
  }

  QM.capture = { run };
})();
