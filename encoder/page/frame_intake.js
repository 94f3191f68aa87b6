  // The frame intake both page scripts share. Frames come as data URLs, or as URLs of the frame
  // feed, a loopback HTTP server of ours, each with its index. Several calls may be on their way
  // at once and arrive in any order: each frame is fetched and decoded off the main thread as soon
  // as it is added (fetch -> blob -> createImageBitmap keeps up with the coders; Image + decode()
  // does not), so the decodes run ahead of the coder, and frames are taken strictly by index. If
  // a feed fetch fails, that frame and every later feed frame are set aside, in order, and the
  // status tells the caller to send them again as data URLs. takeFrame(image, extra) draws or
  // codes one decoded frame and resolves once it is done. From the host script: host.doing names
  // that in warnings, host.warn says a warning, host.maxQueued is how many frames may wait before
  // addFrame makes its caller wait, host.probeMs how long the feed's probe may take.
  function frameIntake(takeFrame, host) {
    const {doing, warn, maxQueued, probeMs} = host;
    const waiting = new Map();  // index -> {fromFeed, loaded, extra}: added, not yet taken
    let next = 0;               // the index of the next frame to take
    let arrivals = 0;           // frames added; the index of a frame that comes without one
    let taking = false;         // a frame is being taken
    const roomWaiters = [];
    let idleWaiters = [];
    let feedFailedAt = -1;      // the index of the first frame whose fetch failed, or -1
    let feedFailure = '';
    let framesTaken = 0;        // frames that came to be taken or skipped as undecodable
    let previous = null;        // the last image taken: it fills the slot of one not decoded
    let onProgress = null;      // pull's: asks for more frames as they are taken
    // "<settled>/<feedFailedAt>/<why the fetch failed>": addFrame's and drained()'s value; the
    // frames before `next` are taken or given up for good.
    const status = () => next + '/' + feedFailedAt + '/' + feedFailure;
    function fetchFrame(url) {
      return fetch(url, {cache: 'no-store'})
          .then((response) => {
            if (!response.ok) throw new Error('HTTP status ' + response.status);
            return response.blob();
          })
          .then((blob) => createImageBitmap(blob).then((image) => ({image}), () => ({})),
                (e) => ({failed: String((e && e.message) || e)}));
    }
    // A bitmap holds its pixels until closed.
    function release(frame) {
      if (frame.image && typeof frame.image.close === 'function') frame.image.close();
    }
    // Data URLs take the same decoder: Image + decode() resolves for a PNG whose image data is
    // broken, and drawing it leaves the previous frame in its slot without a word.
    function decodeDataURL(dataURL) {
      return fetch(dataURL)
          .then((response) => response.blob())
          .then((blob) => createImageBitmap(blob))
          .then((image) => ({image}), () => ({}));
    }
    function setAside(entry) {
      entry.loaded.then(release);
    }
    function settleWaiters() {
      while (waiting.size < maxQueued && roomWaiters.length > 0) roomWaiters.shift()();
      // Idle: nothing is being taken and the next frame is not here (every frame added so far is
      // taken or set aside, or one on its way leaves a gap that only its arrival fills).
      if (!taking && !waiting.has(next)) {
        const idle = idleWaiters;
        idleWaiters = [];
        idle.forEach((resolve) => resolve());
      }
      if (onProgress) onProgress();
    }
    // Takes the frames in index order, one at a time, as long as the next one is here.
    function pump() {
      if (taking || !waiting.has(next)) {
        settleWaiters();
        return;
      }
      const index = next;
      const entry = waiting.get(index);
      taking = true;
      entry.loaded
          .then((frame) => {
            if (frame.failed) {
              // This frame comes again as a data URL; every later feed frame is set aside.
              feedFailedAt = index;
              feedFailure = frame.failed;
              waiting.delete(index);
              for (const [i, other] of waiting) {
                if (other.fromFeed && i > index) {
                  waiting.delete(i);
                  setAside(other);
                }
              }
              return;
            }
            waiting.delete(index);
            next = index + 1;
            // Frames are numbered as they come to be taken, set-aside ones left out, which is
            // the order of their indexes.
            const n = framesTaken++;
            if (!frame.image) {
              warn('frame ' + n + ': image could not be decoded');
              // The frame before it is taken again in its slot, so that later frames keep theirs
              // (frame i at i / rate); before the first image there is nothing to show.
              if (previous) return takeFrame(previous.image, entry.extra);
              return;
            }
            return Promise.resolve()
                .then(() => takeFrame(frame.image, entry.extra))
                .finally(() => {
                  if (previous) release(previous);
                  previous = frame;
                });
          })
          .catch((e) => warn('a frame could not be ' + doing + ': ' + e))
          .then(() => {
            taking = false;
            pump();
          });
    }
    // Queues one frame; the promise resolves with the status once the page has room for another.
    // An image that cannot be decoded is said in a warning and the frame before it fills its slot
    // (dropped when there is none).
    function addFrame(source, index, extra) {
      if (typeof index !== 'number') index = arrivals;
      arrivals++;
      const fromFeed = !source.startsWith('data:');
      const lateFeedFrame = fromFeed && feedFailedAt >= 0 && index >= feedFailedAt;
      if (lateFeedFrame || index < next || waiting.has(index)) {
        // Set aside after a failed fetch, or a frame already here or taken: never taken twice.
        if (!lateFeedFrame) warn('frame at index ' + index + ' came twice; the second is dropped');
        return Promise.resolve(status());
      }
      const loaded = fromFeed ? fetchFrame(source) : decodeDataURL(source);
      waiting.set(index, {fromFeed, loaded, extra});
      pump();
      if (waiting.size < maxQueued) return Promise.resolve(status());
      return new Promise((resolve) => roomWaiters.push(() => resolve(status())));
    }
    // Resolves once every frame added so far is taken or set aside.
    function idle() {
      return new Promise((resolve) => {
        idleWaiters.push(resolve);
        settleWaiters();
      });
    }
    // At the end: idle, then lets go of the image kept for a slot that might need it.
    function finish() {
      return idle().then(() => {
        if (previous) release(previous);
        previous = null;
      });
    }
    // Resolves with the status once every frame added so far is taken or set aside.
    function drained() {
      return idle().then(status);
    }
    // Fetches the feed's probe URL; resolves with '' if it answers within probeMs, else with why.
    function probe(url) {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), probeMs);
      return fetch(url, {cache: 'no-store', signal: abort.signal})
          .then((response) => {
            if (!response.ok) throw new Error('HTTP status ' + response.status);
            return response.text();
          })
          .then((text) => (text === 'ok' ? '' : 'unexpected answer'),
                (e) => (abort.signal.aborted ? 'no answer within ' + probeMs + ' ms'
                                             : String((e && e.message) || e)))
          .finally(() => clearTimeout(timer));
    }
    // Pulls the frames from the feed by index, from the next one on, up to `ahead` of them asked
    // for or waiting at once, each decoded as soon as it comes; each request says how far the
    // frames are taken ("?done=<next>"), which lets the feed offer more. The answer carries the
    // frame's extra (its timestamp) in X-Frame-Timestamp; 410 says that there are no more frames,
    // 204 to ask again. Resolves with the status once every frame is taken, or once a fetch
    // failed: the rest then come by addFrame, as data URLs.
    // A frame decoded by our process: its planes as they came, {format, width, height, data},
    // which the coder takes as they are (nothing to release).
    function rawPicture(response) {
      const format = response.headers.get('X-Frame-Format');
      const size = /^(\d+)x(\d+)$/.exec(response.headers.get('X-Frame-Size') || '');
      return response.arrayBuffer().then((buffer) => {
        if (!size) return {failed: 'frame size not given'};
        const image = {format, width: Number(size[1]), height: Number(size[2]),
                       data: new Uint8Array(buffer)};
        return {image};
      }, (e) => ({failed: String((e && e.message) || e)}));
    }
    function pull(prefix, ahead) {
      let asked = next;   // the next index to ask for
      let endAt = -1;     // the index the feed said "end" at
      return new Promise((resolve) => {
        function ask(index) {
          fetch(prefix + index + '?done=' + next, {cache: 'no-store'})
              .then((response) => {
                if (response.status === 410) {
                  if (endAt < 0 || index < endAt) endAt = index;
                  return;
                }
                if (response.status === 204) return ask(index);
                if (!response.ok) throw new Error('HTTP status ' + response.status);
                const extra = Number(response.headers.get('X-Frame-Timestamp'));
                const loaded = response.headers.has('X-Frame-Format') ? rawPicture(response)
                    : response.blob().then(
                        (blob) => createImageBitmap(blob).then((image) => ({image}), () => ({})),
                        (e) => ({failed: String((e && e.message) || e)}));
                if (feedFailedAt >= 0) return loaded.then(release);
                waiting.set(index, {fromFeed: true, loaded, extra});
              })
              .catch((e) => {
                if (feedFailedAt < 0) {
                  waiting.set(index, {fromFeed: true, loaded: Promise.resolve(
                      {failed: String((e && e.message) || e)}), extra: 0});
                }
              })
              .then(pump);
        }
        onProgress = () => {
          if (feedFailedAt >= 0 || (endAt >= 0 && next >= endAt && !taking)) {
            onProgress = null;
            resolve(status());
            return;
          }
          while (endAt < 0 && asked - next < ahead) ask(asked++);
        };
        onProgress();
      });
    }
    return {addFrame, drained, idle, finish, probe, pull};
  }
