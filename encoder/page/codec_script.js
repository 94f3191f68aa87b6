// The coder script that runs in the hidden tab when the page codes the frames itself, with the
// browser's VideoEncoder (WebCodecs), as a template that codec_script.cc renders (the build embeds
// this file as it stands). It needs a secure page: VideoEncoder exists only there.
//
// Placeholders, each a name in double braces: .BindingName, .EncoderConfig (the VideoEncoder's
// configuration, JSON), .EncodeOptions (JSON merged into every encode() call's options, such as
// {"vp9": {"quantizer": 30}}), .KeyFrames (JSON: {"frames": n} makes every n-th frame a key frame,
// {"us": n} the first frame at least n microseconds after the last key frame). The value of the
// whole script is the controller object {stop, addFrame, drained, probe, pull}: the recorder
// script's, and pull (frame_intake.js).
//
// Messages through the binding, one JSON object each, in this order:
//   {"config": {"codec", "description" (base64, absent when the coder gives none), "colorSpace"}}
//       once, before the first chunk;
//   {"chunk": base64, "timestamp": microseconds, "key": bool} one per frame, in order;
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
    warn('frame ' + entry.n + ': the coder gave no chunk for it');
  }
  function onChunk(chunk, metadata) {
    while (pending.length > 0 && pending[0].timestamp < chunk.timestamp) noChunk(pending.shift());
    if (pending.length > 0 && pending[0].timestamp === chunk.timestamp) pending.shift();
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
    send({chunk: data, timestamp: chunk.timestamp, key: chunk.type === 'key'});
  }
  const coder = new VideoEncoder({
    output: onChunk,
    error: (e) => fail('the coder failed: ' + String((e && e.message) || e)),
  });
  coder.configure(config);

  // Waiting for room inside the coder: its dequeue event fires as frames leave its queue.
  let roomInCoder = null;
  coder.addEventListener('dequeue', () => {
    if (roomInCoder && coder.encodeQueueSize < kMaxCoderQueue) {
      const resolve = roomInCoder;
      roomInCoder = null;
      resolve();
    }
  });
  function coderRoom() {
    if (coder.encodeQueueSize < kMaxCoderQueue || coder.state !== 'configured') {
      return Promise.resolve();
    }
    return new Promise((resolve) => { roomInCoder = resolve; });
  }

  let lastKey = -Infinity;
  function isKey(n, timestamp) {
    if (n === 0) return true;
    if (keyFrames.frames) return n % keyFrames.frames === 0;
    return timestamp - lastKey >= keyFrames.us;
  }
  // A picture our process decoded (frame_intake.js): its Y, U and V planes, packed, converted at
  // BT.709 video range, and the frame says so.
  function rawFrame(picture, timestamp) {
    const {width, height, data} = picture;
    const chroma = Math.ceil(width / 2) * Math.ceil(height / 2);
    return new VideoFrame(data.subarray(0, width * height + 2 * chroma), {
      format: 'I420', codedWidth: width, codedHeight: height, timestamp,
      colorSpace: {primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false},
    });
  }
  // Codes one decoded image as the frame at `timestamp` microseconds.
  function code(image, timestamp) {
    return coderRoom().then(() => {
      if (broken || coder.state !== 'configured') return;
      const n = coded++;
      const frame = image.data ? rawFrame(image, timestamp) : new VideoFrame(image, {timestamp});
      const keyFrame = isKey(n, timestamp);
      if (keyFrame) lastKey = timestamp;
      try {
        coder.encode(frame, Object.assign({keyFrame}, encodeOptions));
        // Only a frame the coder took can give a chunk; one it threw on is said by the intake.
        pending.push({n, timestamp});
      } finally {
        frame.close();
      }
    });
  }

  // @frame-intake
  const intake =
      frameIntake(code, {doing: 'coded', warn, maxQueued: kMaxQueued, probeMs: kProbeMs});
  // Once every frame added so far is coded: flushes the coder, says which frames gave no chunk,
  // and sends the end. Returns at once.
  let stopping = false;
  function stop() {
    if (stopping) return;
    stopping = true;
    intake.finish().then(() => (coder.state === 'configured' ? coder.flush() : undefined))
        .catch((e) => fail('the coder failed at the end: ' + String((e && e.message) || e)))
        .then(() => {
          pending.forEach(noChunk);
          pending = [];
          if (coder.state !== 'closed') coder.close();
        })
        .catch(() => {})
        .then(() => send({done: true}));
  }
  return {stop, addFrame: intake.addFrame, drained: intake.drained, probe: intake.probe,
          pull: intake.pull};
})()
