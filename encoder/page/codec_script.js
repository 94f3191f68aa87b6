// The coder script that runs in the hidden tab when the page codes the frames itself, with the
// browser's VideoEncoder (WebCodecs), as a template that codec_script.cc renders (the build embeds
// this file as it stands). It needs a secure page: VideoEncoder exists only there.
//
// Placeholders, each a name in double braces: .BindingName, .EncoderConfig (the VideoEncoder's
// configuration, JSON), .EncodeOptions (JSON merged into every encode() call's options, such as
// {"vp9": {"quantizer": 30}}), .KeyFrames (JSON: {"frames": n} makes every n-th frame a key frame,
// {"us": n} the first frame at least n microseconds after the last key frame), .CodesAlpha (true:
// the stream is transparent, and a second coder codes each frame's alpha), .FrameMatrix (the
// matrix of every frame's conversion to video range, 'bt709' or 'smpte170m' (BT.601, for VP8),
// as a JS string; our process converts with the same). The value of the
// whole script is the controller object {stop, addFrame, drained, probe, pull}: the recorder
// script's, and pull (frame_intake.js).
//
// Messages through the binding, one JSON object each, in this order:
//   {"config": {"codec", "description" (base64, absent when the coder gives none), "colorSpace"}}
//       once, before the first chunk;
//   {"chunk": base64, "timestamp": microseconds, "key": bool} one per frame, in order; with
//       .CodesAlpha also "alpha": base64, the alpha coder's chunk of the same frame, when it gave
//       one that the frame can carry;
//   {"warning": text} a frame lost or skipped, and why, in order with the chunks;
//   {"failure": text} the recording is broken (the coder failed, a chunk could not be read);
//   {"done": true} last, whatever happened before.
(function() {
  const kMaxQueued = 8;        // frames added but not yet coded before addFrame makes its caller wait
  const kMaxCoderQueue = 3;    // frames inside the coder (encodeQueueSize) before the next waits
  const kProbeMs = 2000;       // the frame feed's probe must answer within this
  const config = {{.EncoderConfig}};
  const encodeOptions = {{.EncodeOptions}};
  const keyFrames = {{.KeyFrames}};
  const codesAlpha = {{.CodesAlpha}};
  const frameMatrix = {{.FrameMatrix}};
  const colorSpace = {primaries: 'bt709', transfer: 'bt709', matrix: frameMatrix, fullRange: false};

  // Every message goes out whatever happened to the one before: a send that throws (a message the
  // binding cannot take) is said in a small message of its own, and the end is always sent.
  function send(msg) {
    try {
      window['{{.BindingName}}'](JSON.stringify(msg));
      return true;
    } catch (e) {
      try {
        window['{{.BindingName}}'](
            JSON.stringify({failure: 'a message could not be sent: ' + String(e)}));
      } catch (ignored) {
      }
      return false;
    }
  }
  function warn(text) {
    send({warning: text});
  }

  function toBase64(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  // Frames handed to the coder and not yet answered by a chunk, oldest first: {n, timestamp}.
  // The coder keeps the order and each chunk carries its frame's timestamp, so a chunk that skips
  // entries shows frames that gave none.
  let pending = [];
  let coded = 0;       // frames handed to the coder
  let configSent = false;
  let broken = '';     // why the recording cannot go on, once it cannot
  function fail(text) {
    if (broken) return;
    broken = text;
    send({failure: text});
  }
  function noChunk(entry) {
    say({warning: 'frame ' + entry.n + ': the coder gave no chunk for it'});
  }
  function onChunk(chunk, metadata) {
    while (pending.length > 0 && pending[0].timestamp < chunk.timestamp) noChunk(pending.shift());
    const entry = pending.length > 0 && pending[0].timestamp === chunk.timestamp
        ? pending.shift() : {n: -1, timestamp: chunk.timestamp};
    if (!configSent) {
      const decoder = (metadata && metadata.decoderConfig) || {};
      const out = {codec: decoder.codec || config.codec};
      if (decoder.description) {
        const d = decoder.description;
        const bytes = ArrayBuffer.isView(d) ? new Uint8Array(d.buffer, d.byteOffset, d.byteLength)
                                            : new Uint8Array(d);
        out.description = toBase64(bytes);
      }
      if (decoder.colorSpace) {
        const c = decoder.colorSpace;
        out.colorSpace = {primaries: c.primaries, transfer: c.transfer, matrix: c.matrix,
                          fullRange: c.fullRange};
      }
      configSent = send({config: out});
    }
    let data;
    try {
      const bytes = new Uint8Array(chunk.byteLength);
      chunk.copyTo(bytes);
      data = toBase64(bytes);
    } catch (e) {
      // A hole in the coded stream breaks every frame up to the next key frame.
      fail('the chunk of the frame at ' + chunk.timestamp + ' us could not be read: ' + e);
      return;
    }
    say({chunk: data, timestamp: chunk.timestamp, key: chunk.type === 'key'}, entry.n);
  }

  // A transparent stream: the alpha coder, configured as the colour one, codes each frame's alpha
  // plane as the luma of an I420 frame with neutral chroma, at the same timestamp and on the same
  // key frames. Both keep their order, so the colour chunks and warnings wait in `said` for the
  // alpha chunk of their frame, or for the alpha coder to have passed it.
  const said = [];          // {msg, n}: colour chunks and warnings in order, not yet sent
  let alphaPending = [];    // {n, timestamp}: frames handed to the alpha coder, not yet answered
  const alphaChunks = [];   // {timestamp, key, data (null: unreadable)}, in order
  // A player seeking to a key frame decodes the alpha layers from there: a key colour frame whose
  // alpha is not a key frame, or an alpha chunk left out, breaks every layer up to the alpha
  // coder's next key frame. Those frames go without their layer, shown opaque, and the next alpha
  // frame is asked to be a key frame.
  let alphaBroken = false;
  let alphaKeyAsked = false;
  function say(msg, n) {
    if (!codesAlpha) {
      send(msg);
      return;
    }
    said.push({msg, n});
    sendSaid();
  }
  function breakAlpha(n, why) {
    if (!alphaBroken) warn('frame ' + n + ': ' + why + '; frames go without their alpha layer ' +
                           'up to the alpha coder\'s next key frame');
    alphaBroken = true;
    alphaKeyAsked = true;
  }
  function sendSaid() {
    while (said.length > 0) {
      const {msg, n} = said[0];
      if (msg.chunk !== undefined) {
        // Alpha chunks of frames the colour coder gave none for have no frame to go with.
        while (alphaChunks.length > 0 && alphaChunks[0].timestamp < msg.timestamp) {
          breakAlpha(n, 'the alpha layer of a frame without a colour chunk was left out');
          alphaChunks.shift();
        }
        const alpha = alphaChunks.length > 0 && alphaChunks[0].timestamp === msg.timestamp
            ? alphaChunks.shift() : null;
        // The alpha coder still owes this frame its chunk, or one before it.
        if (!alpha && alphaPending.length > 0 && alphaPending[0].timestamp <= msg.timestamp) return;
        if (alpha) {
          if (alpha.data === null) {
            breakAlpha(n, 'its alpha chunk could not be read');
          } else if (msg.key && !alpha.key) {
            breakAlpha(n, 'the alpha coder did not code this key frame as one');
          } else if (alpha.key) {
            alphaBroken = false;
          }
          if (!alphaBroken) msg.alpha = alpha.data;
        } else if (msg.key) {
          breakAlpha(n, 'the alpha coder gave no chunk for this key frame');
        }
      }
      said.shift();
      send(msg);
    }
  }
  function onAlphaChunk(chunk) {
    while (alphaPending.length > 0 && alphaPending[0].timestamp < chunk.timestamp) {
      warn('frame ' + alphaPending.shift().n + ': the alpha coder gave no chunk for it');
    }
    if (alphaPending.length > 0 && alphaPending[0].timestamp === chunk.timestamp) {
      alphaPending.shift();
    }
    let data = null;
    try {
      const bytes = new Uint8Array(chunk.byteLength);
      chunk.copyTo(bytes);
      data = toBase64(bytes);
    } catch (e) {
    }
    alphaChunks.push({timestamp: chunk.timestamp, key: chunk.type === 'key', data});
    sendSaid();
  }
  const coder = new VideoEncoder({
    output: onChunk,
    error: (e) => fail('the coder failed: ' + String((e && e.message) || e)),
  });
  coder.configure(config);
  const alphaCoder = codesAlpha ? new VideoEncoder({
    output: onAlphaChunk,
    error: (e) => fail('the alpha coder failed: ' + String((e && e.message) || e)),
  }) : null;
  if (alphaCoder) alphaCoder.configure(config);
  const coders = alphaCoder ? [coder, alphaCoder] : [coder];

  // Waiting for room inside the coder: its dequeue event fires as frames leave its queue.
  let roomInCoder = null;
  const hasRoom = () => coders.every(
      (c) => c.encodeQueueSize < kMaxCoderQueue || c.state !== 'configured');
  coders.forEach((c) => c.addEventListener('dequeue', () => {
    if (roomInCoder && hasRoom()) {
      const resolve = roomInCoder;
      roomInCoder = null;
      resolve();
    }
  }));
  function coderRoom() {
    if (hasRoom()) return Promise.resolve();
    return new Promise((resolve) => { roomInCoder = resolve; });
  }

  // A bitmap of a transparent stream, read back as straight RGBA: a VideoFrame made from the
  // bitmap itself would code its colour multiplied by its alpha.
  let readCanvas = null;
  function readBack(image) {
    if (!readCanvas || readCanvas.width !== image.width || readCanvas.height !== image.height) {
      readCanvas = new OffscreenCanvas(image.width, image.height);
    }
    const context = readCanvas.getContext('2d', {willReadFrequently: true});
    context.globalCompositeOperation = 'copy';
    context.drawImage(image, 0, 0);
    return context.getImageData(0, 0, image.width, image.height).data;
  }
  // The alpha plane of `image` as the luma of an I420 frame with neutral chroma (128): the A
  // plane of a raw I420A picture, or of `rgba`, a bitmap's pixels read back. One buffer, since
  // VideoFrame copies.
  let alphaBuffer = null;
  function alphaFrame(image, rgba, timestamp) {
    const width = image.width;
    const height = image.height;
    const luma = width * height;
    const chroma = Math.ceil(width / 2) * Math.ceil(height / 2);
    if (!alphaBuffer || alphaBuffer.length !== luma + 2 * chroma) {
      alphaBuffer = new Uint8Array(luma + 2 * chroma);
      alphaBuffer.fill(128, luma);
    }
    if (image.format === 'I420A') {
      alphaBuffer.set(image.data.subarray(luma + 2 * chroma, 2 * luma + 2 * chroma));
    } else if (image.format === 'I420') {
      alphaBuffer.fill(255, 0, luma);
    } else {
      // Four bytes at a time: alpha is each pixel's top byte on little-endian machines.
      const pixels = new Uint32Array(rgba.buffer, rgba.byteOffset, luma);
      for (let i = 0; i < luma; i++) alphaBuffer[i] = pixels[i] >>> 24;
    }
    return new VideoFrame(alphaBuffer, {format: 'I420', codedWidth: width, codedHeight: height,
                                        timestamp});
  }
  // Hands the frame's alpha to the alpha coder; a frame it cannot take goes without its layer.
  function codeAlpha(image, rgba, n, timestamp, keyFrame) {
    if (alphaCoder.state !== 'configured') return;
    let frame = null;
    try {
      frame = alphaFrame(image, rgba, timestamp);
      alphaCoder.encode(frame, Object.assign({keyFrame: keyFrame || alphaKeyAsked}, encodeOptions));
      alphaKeyAsked = false;
      alphaPending.push({n, timestamp});
    } catch (e) {
      warn('frame ' + n + ': its alpha could not be coded: ' + String((e && e.message) || e));
    } finally {
      if (frame) frame.close();
    }
  }

  let lastKey = -Infinity;
  function isKey(n, timestamp) {
    if (n === 0) return true;
    if (keyFrames.frames) return n % keyFrames.frames === 0;
    return timestamp - lastKey >= keyFrames.us;
  }
  // A picture our process decoded (frame_intake.js): its Y, U and V planes, packed, converted at
  // video range with frameMatrix, and the frame says so.
  function rawFrame(picture, timestamp) {
    const {width, height, data} = picture;
    const chroma = Math.ceil(width / 2) * Math.ceil(height / 2);
    return new VideoFrame(data.subarray(0, width * height + 2 * chroma), {
      format: 'I420', codedWidth: width, codedHeight: height, timestamp, colorSpace,
    });
  }
  // Codes one decoded image as the frame at `timestamp` microseconds.
  function code(image, timestamp) {
    return coderRoom().then(() => {
      if (broken || coder.state !== 'configured') return;
      const n = coded++;
      // A bitmap of a transparent stream is read back for both coders.
      const rgba = codesAlpha && !image.data ? readBack(image) : null;
      const frame = image.data ? rawFrame(image, timestamp)
          : rgba ? new VideoFrame(rgba, {format: 'RGBX', codedWidth: image.width,
                                         codedHeight: image.height, timestamp})
                 : new VideoFrame(image, {timestamp});
      const keyFrame = isKey(n, timestamp);
      if (keyFrame) lastKey = timestamp;
      try {
        coder.encode(frame, Object.assign({keyFrame}, encodeOptions));
        // Only a frame the coder took can give a chunk; one it threw on is said by the intake.
        pending.push({n, timestamp});
      } finally {
        frame.close();
      }
      if (alphaCoder) codeAlpha(image, rgba, n, timestamp, keyFrame);
    });
  }

  // A bitmap the page decoded itself (a data URL; a feed answer that is a PNG) is converted here
  // to the same I420 at video range as the pictures our process decodes, so that every frame of
  // a stream is coded from the same range and matrix its tags say, whatever route it came by.
  // The matrix from its definition (BT.709: Kr 0.2126, Kb 0.0722; BT.601: Kr 0.299, Kb 0.114),
  // Y 16-235 and U, V 16-240, each chroma
  // sample from the mean of its 2x2 block (the edge pixel repeated on an odd size), rounded to
  // the nearest: 16-bit fixed point, within 0.03 of the exact values. The bitmap's pixels come
  // from a VideoFrame's copyTo (a tenth of the cost of getImageData), premultiplied by alpha:
  // a pixel that is not opaque is flattened onto black, as the browser's own conversion does.
  const toVideoRange = (function() {
    const bt601 = frameMatrix === 'smpte170m';
    const kr = bt601 ? 0.299 : 0.2126, kb = bt601 ? 0.114 : 0.0722, kg = 1 - kr - kb;
    const sy = 219 / 255 * 65536, sc = 224 / 255 * 65536 / 4;  // chroma: from sums of 4
    const yr = Math.round(kr * sy), yg = Math.round(kg * sy), yb = Math.round(kb * sy);
    const ur = Math.round(-kr / (2 * (1 - kb)) * sc), ug = Math.round(-kg / (2 * (1 - kb)) * sc);
    const ub = Math.round(0.5 * sc);
    const vr = Math.round(0.5 * sc), vg = Math.round(-kg / (2 * (1 - kr)) * sc);
    const vb = Math.round(-kb / (2 * (1 - kr)) * sc);
    const yOffset = (16 << 16) + 32768, cOffset = (128 << 16) + 32768;
    let pixels = null, picture = null;  // reused: each frame is copied out before the next comes
    // px: 32-bit pixels, `stride` a row; red in the low byte (RGBA) or blue (BGRA).
    function convert(px, stride, width, height, redLow, out) {
      const cw = (width + 1) >> 1, ch = (height + 1) >> 1;
      const uAt = width * height, vAt = uAt + cw * ch;
      const rs = redLow ? 0 : 16, bs = redLow ? 16 : 0;
      for (let cy = 0; cy < ch; ++cy) {
        const y0 = 2 * cy, y1 = y0 + 1 < height ? y0 + 1 : y0;
        const row0 = y0 * stride, row1 = y1 * stride, out0 = y0 * width, out1 = y1 * width;
        for (let cx = 0; cx < cw; ++cx) {
          const x0 = 2 * cx, x1 = x0 + 1 < width ? x0 + 1 : x0;
          const a = px[row0 + x0], b = px[row0 + x1], c = px[row1 + x0], d = px[row1 + x1];
          const ra = (a >>> rs) & 255, ga = (a >>> 8) & 255, ba = (a >>> bs) & 255;
          const rb = (b >>> rs) & 255, gb = (b >>> 8) & 255, bb = (b >>> bs) & 255;
          const rc = (c >>> rs) & 255, gc = (c >>> 8) & 255, bc = (c >>> bs) & 255;
          const rd = (d >>> rs) & 255, gd = (d >>> 8) & 255, bd = (d >>> bs) & 255;
          out[out0 + x0] = (yr * ra + yg * ga + yb * ba + yOffset) >> 16;
          out[out0 + x1] = (yr * rb + yg * gb + yb * bb + yOffset) >> 16;
          out[out1 + x0] = (yr * rc + yg * gc + yb * bc + yOffset) >> 16;
          out[out1 + x1] = (yr * rd + yg * gd + yb * bd + yOffset) >> 16;
          const r = ra + rb + rc + rd, g = ga + gb + gc + gd, bl = ba + bb + bc + bd;
          out[uAt + cy * cw + cx] = (ur * r + ug * g + ub * bl + cOffset) >> 16;
          out[vAt + cy * cw + cx] = (vr * r + vg * g + vb * bl + cOffset) >> 16;
        }
      }
    }
    // Resolves with the picture, or with the image itself where its pixels cannot be read this
    // way (then the browser converts it, as it would have).
    return function(image) {
      if (typeof ImageBitmap === 'undefined' || !(image instanceof ImageBitmap)) {
        return Promise.resolve(image);
      }
      let frame;
      try {
        frame = new VideoFrame(image, {timestamp: 0});
      } catch (e) {
        return Promise.resolve(image);
      }
      const format = frame.format;
      const redLow = format === 'RGBA' || format === 'RGBX';
      if (!redLow && format !== 'BGRA' && format !== 'BGRX') {
        frame.close();
        return Promise.resolve(image);
      }
      const width = frame.visibleRect.width, height = frame.visibleRect.height;
      const size = frame.allocationSize();
      if (!pixels || pixels.byteLength < size) pixels = new Uint32Array(Math.ceil(size / 4));
      const bytes = new Uint8Array(pixels.buffer, 0, size);
      return frame.copyTo(bytes)
          .then((layout) => {
            const planes = width * height + 2 * ((width + 1) >> 1) * ((height + 1) >> 1);
            if (!picture || picture.width !== width || picture.height !== height) {
              picture = {format: 'I420', width, height, data: new Uint8Array(planes)};
            }
            convert(pixels.subarray(layout[0].offset / 4), layout[0].stride / 4, width, height,
                    redLow, picture.data);
            return picture;
          }, () => image)
          .finally(() => frame.close());
    };
  })();

  // @frame-intake
  // A transparent stream's bitmaps keep their alpha: code() reads them back straight instead.
  const intake = frameIntake(
      (image, timestamp) => (codesAlpha ? code(image, timestamp)
                                        : toVideoRange(image).then((p) => code(p, timestamp))),
      {doing: 'coded', warn, maxQueued: kMaxQueued, probeMs: kProbeMs});
  // Once every frame added so far is coded: flushes the coder, says which frames gave no chunk,
  // and sends the end. Returns at once.
  let stopping = false;
  function stop() {
    if (stopping) return;
    stopping = true;
    intake.finish()
        .then(() => Promise.all(
            coders.map((c) => (c.state === 'configured' ? c.flush() : undefined))))
        .catch((e) => fail('the coder failed at the end: ' + String((e && e.message) || e)))
        .then(() => {
          pending.forEach(noChunk);
          pending = [];
          alphaPending.forEach((entry) => warn('frame ' + entry.n +
                                               ': the alpha coder gave no chunk for it'));
          alphaPending = [];
          if (codesAlpha) sendSaid();
          coders.forEach((c) => { if (c.state !== 'closed') c.close(); });
        })
        .catch(() => {})
        .then(() => send({done: true}));
  }
  return {stop, addFrame: intake.addFrame, drained: intake.drained, probe: intake.probe,
          pull: intake.pull};
})()
