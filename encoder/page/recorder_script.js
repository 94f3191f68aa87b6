// The recorder script that runs in the hidden tab, as a template that recorder_script.cc renders
// (the build embeds this file as it stands).
//
// Placeholders, each a name in double braces: .Width, .Height, .BindingName, .ChunkInterval,
// .RecorderOptions (a JSON object). The value of the whole script is the controller object
// {stop, addFrame, drained, probe}.
//
// Why the page paces itself instead of drawing frames as they come: the browser's recorder drops a
// frame once about ten wait to be encoded, several requestFrame() calls within one task give a
// single frame, and stop() throws away whatever is still inside the encoder. So a frame is drawn
// only while fewer than kMaxUnrecorded frames are drawn but not yet in the recorded stream, in a
// task of its own, at least kMinFrameGapMs after the one before and only once that one has left
// the capture path, and the recorder is stopped only once every drawn frame is in the stream. The
// page learns how many are by counting the video blocks in the recorded bytes; while it waits for
// the encoder it asks for those bytes with requestData(), whose answers are ordinary chunks and
// travel on like the others. requestAnimationFrame cannot pace anything here: it never fires in a
// hidden tab.
(function() {
  const kMaxUnrecorded = 8;   // frames drawn but not yet recorded before the next draw waits
  const kMinFrameGapMs = 2;   // bursts of requestFrame() lose frames in the capture path
  const kMaxQueued = 4;       // frames added but not drawn before addFrame makes its caller wait
  const kPollMs = 5;          // pause between requestData() calls while waiting for the encoder
  // No new frame recorded for this long: count the missing ones as lost, and say so. A loaded
  // machine can hold the encoder up for seconds; giving up too soon lets more frames in than the
  // encoder keeps, and those are really lost.
  const kStallMs = 10000;
  // A requested frame not captured within kCaptureTries waits of kCaptureMs is requested again.
  // (It is waited for up to kStallMs in all.)
  const kCaptureMs = 1000;
  const kCaptureTries = 3;
  const kProbeMs = 2000;      // the frame feed's probe must answer within this

  const canvas = document.createElement('canvas');
  canvas.width = {{.Width}};
  canvas.height = {{.Height}};
  const context2d = canvas.getContext('2d');
  // Each frame replaces the one before. Drawn over it (the default, 'source-over'), a frame's
  // transparent and translucent pixels would let the earlier frames show through: trails.
  context2d.globalCompositeOperation = 'copy';
  const stream = canvas.captureStream(0);
  const track = stream.getVideoTracks()[0];
  const recorder = new MediaRecorder(stream, {{.RecorderOptions}});

  // A second consumer of the capture track sees each frame once it has left the capture path.
  // Drawing the next frame before that loses frames on a loaded machine, where a capture can
  // take tens of milliseconds. Without MediaStreamTrackProcessor the page goes without.
  const captured = (function() {
    if (typeof MediaStreamTrackProcessor !== 'function') return null;
    const clone = track.clone();
    const reader = new MediaStreamTrackProcessor({track: clone}).readable.getReader();
    let seen = 0;
    let broken = false;  // the second consumer failed: the page goes without it from then on
    let waiter = null;   // {target, resolve, timer}
    (async function() {
      for (;;) {
        const {value, done} = await reader.read();
        if (done) return;
        value.close();
        seen++;
        if (waiter && seen >= waiter.target) {
          clearTimeout(waiter.timer);
          waiter.resolve(true);
          waiter = null;
        }
      }
    })().catch((e) => {
      broken = true;
      warn('the capture track cannot be watched any more (' + e + '): frames are paced by the ' +
           'recorded stream alone');
      if (waiter) {
        clearTimeout(waiter.timer);
        waiter.resolve(true);
        waiter = null;
      }
    });
    return {
      clone,
      get seen() { return seen; },
      get broken() { return broken; },
      // Resolves true once `target` frames have been seen, false after kCaptureMs.
      when(target) {
        if (seen >= target || broken) return Promise.resolve(true);
        return new Promise((resolve) => {
          const timer = setTimeout(() => {
            waiter = null;
            resolve(false);
          }, kCaptureMs);
          waiter = {target, resolve, timer};
        });
      },
    };
  })();

  // Counts the frames in the recorded WebM as its bytes come, without keeping them: Chromium
  // writes each frame as a BlockGroup (0xA0), or a SimpleBlock (0xA3), inside a Segment and
  // Clusters of unknown size, which are entered; every other element is skipped whole.
  const blocks = (function() {
    const kSegment = 0x18538067, kCluster = 0x1F43B675, kBlockGroup = 0xA0, kSimpleBlock = 0xA3;
    let tail = new Uint8Array(0);  // an element header cut by the end of the last chunk
    let skip = 0;                  // bytes of the current element's body still to skip
    let broken = false;            // not WebM as expected: stop counting
    let count = 0;
    // One EBML variable-length integer at `at`: {length, value, unknown} or null if cut off.
    function vint(bytes, at, keepMarker) {
      if (at >= bytes.length) return null;
      const first = bytes[at];
      let length = 1;
      while (length <= 8 && !(first & (0x80 >> (length - 1)))) length++;
      if (length > 8) return {length: 0};
      if (at + length > bytes.length) return null;
      let value = keepMarker ? first : first & (0xFF >> length);
      let allOnes = value === (0xFF >> length);
      for (let i = 1; i < length; i++) {
        value = value * 256 + bytes[at + i];
        allOnes = allOnes && bytes[at + i] === 0xFF;
      }
      return {length, value, unknown: !keepMarker && allOnes};
    }
    function feed(chunk) {
      if (broken) return;
      let bytes = chunk;
      if (tail.length > 0) {
        bytes = new Uint8Array(tail.length + chunk.length);
        bytes.set(tail);
        bytes.set(chunk, tail.length);
      }
      let pos = Math.min(skip, bytes.length);
      skip -= pos;
      while (skip === 0) {
        const id = vint(bytes, pos, true);
        if (id === null) break;
        if (id.length === 0 || id.length > 4) {
          broken = true;
          return;
        }
        const size = vint(bytes, pos + id.length, false);
        if (size === null) break;
        if (size.length === 0) {
          broken = true;
          return;
        }
        pos += id.length + size.length;
        if (id.value === kBlockGroup || id.value === kSimpleBlock) count++;
        if (size.unknown || id.value === kSegment || id.value === kCluster) continue;
        skip = size.value;
        const n = Math.min(skip, bytes.length - pos);
        skip -= n;
        pos += n;
      }
      tail = bytes.slice(pos);
    }
    return {feed, get count() { return count; }};
  })();

  // Waiting for the recorded stream to hold a number of frames.
  let drawn = 0;  // frames requested from the capture track
  // The frames the recorder should have: those seen leaving the capture path, if it can be seen.
  const sent = () => (captured && !captured.broken ? captured.seen : drawn);
  let lost = 0;   // frames given up on after a stall
  const recorded = () => blocks.count + lost;
  let waiters = [];  // {target, resolve}
  let asking = false;  // a requestData() is planned or its answer not yet counted
  let stallTimer = 0;
  let stallSeen = -1;  // the count that the stall timer watches
  function settleWaiters() {
    waiters = waiters.filter((w) => {
      if (recorded() < w.target && recorder.state === 'recording') return true;
      w.resolve();
      return false;
    });
    if (waiters.length === 0) {
      clearTimeout(stallTimer);
      stallTimer = 0;
      return;
    }
    if (!stallTimer || stallSeen !== blocks.count) {
      clearTimeout(stallTimer);
      stallSeen = blocks.count;
      stallTimer = setTimeout(() => {
        stallTimer = 0;
        const missing = sent() - blocks.count;
        if (missing > lost) {
          warn(`the recorder took no frame for ${kStallMs / 1000} s: ${missing - lost} ` +
               'frames drawn before then are counted as lost and may be missing from the video');
        }
        lost = missing;
        settleWaiters();
      }, kStallMs);
    }
    if (!asking) {
      asking = true;
      setTimeout(() => {
        if (recorder.state === 'recording') {
          recorder.requestData();
        } else {
          asking = false;
          settleWaiters();
        }
      }, kPollMs);
    }
  }
  function whenRecorded(target) {
    if (recorded() >= target || recorder.state !== 'recording') return Promise.resolve();
    return new Promise((resolve) => {
      waiters.push({target, resolve});
      settleWaiters();
    });
  }

  // Chunks are read and sent strictly in order, so a chunk asked for with requestData() can never
  // overtake an earlier one on its way out.
  let sending = Promise.resolve();
  // A send that throws (a message the binding cannot take) must not break the chain of sends: the
  // failure is said in a small message of its own, and every later message, the end above all,
  // still goes out.
  function post(msg) {
    window['{{.BindingName}}'](JSON.stringify(msg));
  }
  function send(msg) {
    try {
      post(msg);
    } catch (e) {
      try {
        post({failure: 'a message could not be sent: ' + e, done: false});
      } catch (ignored) {
      }
    }
  }
  // A failure inside the page goes to our log as a message of its own, in order with the chunks.
  function warn(text) {
    sending = sending.then(() => send({warning: text, done: false}));
  }
  function readAsDataURL(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(blob);
    });
  }
  recorder.ondataavailable = (event) => {
    const blob = event.data;
    sending = sending
        .then(() => Promise.all([readAsDataURL(blob), blob.arrayBuffer()]))
        .then(([url, bytes]) => {
          const data = url.split(',')[1];
          if (data) send({data, done: false});
          blocks.feed(new Uint8Array(bytes));
        }, (e) => {
          // The video has a hole from here to the next key frame: the recording has failed.
          send({failure: 'a recorded chunk could not be read: ' + e, done: false});
        })
        .then(() => {
          asking = false;
          settleWaiters();
        });
  };
  // The stop event follows the last chunk, so "done" goes out once everything else has.
  recorder.onstop = () => {
    stream.getTracks().forEach((t) => t.stop());
    if (captured) captured.clone.stop();
    sending = sending.then(() => send({done: true}));
  };
  recorder.onerror = (event) => warn('recorder error: ' + (event.error || 'unknown'));
  recorder.start({{.ChunkInterval}});

  let lastFrameAt = -Infinity;
  function nextTask() {
    const wait = Math.max(0, Math.ceil(lastFrameAt + kMinFrameGapMs - performance.now()));
    return new Promise((resolve) => setTimeout(resolve, wait));
  }
  // Draws the image and requests one frame, in a task of its own; resolves once the frame has
  // left the capture path, requesting it again if it does not.
  function capture(image) {
    return nextTask().then(() => {
      const before = captured ? captured.seen : 0;
      context2d.drawImage(image, 0, 0, canvas.width, canvas.height);
      track.requestFrame();
      drawn++;
      lastFrameAt = performance.now();
      if (!captured || captured.broken) return;
      return awaitCapture(image, before + 1, drawn - 1, 0);
    });
  }
  // A frame that is only late must not be asked for again, which would record it twice; but a
  // request can be lost, and asking again takes drawing again (a canvas left as it was gives no
  // new frame). So it is drawn and requested once more only after kCaptureTries waits, and
  // waited for up to kStallMs in all; one that never comes is said.
  function awaitCapture(image, target, n, waits) {
    return captured.when(target).then((seen) => {
      if (seen) return;
      waits++;
      if (waits * kCaptureMs >= kStallMs) {
        warn(`frame ${n}: no capture of it came within ${kStallMs / 1000} s: it may be missing ` +
             'from the video');
        return;
      }
      if (waits !== kCaptureTries) return awaitCapture(image, target, n, waits);
      return nextTask().then(() => {
        context2d.drawImage(image, 0, 0, canvas.width, canvas.height);
        track.requestFrame();
        lastFrameAt = performance.now();
        return awaitCapture(image, target, n, waits);
      });
    });
  }
  function draw(image) {
    return whenRecorded(sent() + 1 - kMaxUnrecorded).then(() => capture(image));
  }
  // @frame-intake
  const intake =
      frameIntake(draw, {doing: 'drawn', warn, maxQueued: kMaxQueued, probeMs: kProbeMs});
  // Stops the recorder once every frame added so far is drawn and in the recorded stream.
  function stop() {
    if (recorder.state === 'inactive') return;
    intake.finish().then(() => whenRecorded(sent())).then(() => {
      if (recorder.state !== 'inactive') recorder.stop();
    });
  }
  return {stop, addFrame: intake.addFrame, drained: intake.drained, probe: intake.probe};
})()
