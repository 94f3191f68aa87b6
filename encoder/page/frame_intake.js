  // The frame intake both page scripts share. Frames come as data URLs, or as URLs of the frame
  // feed, a loopback HTTP server of ours, with their index. Each is fetched and decoded off the
  // main thread as soon as it is added (fetch -> blob -> createImageBitmap keeps up with the
  // coders; Image + decode() does not). If a feed fetch fails, that frame and every later feed
  // frame are set aside, in order, and the status tells the caller to send them again as data
  // URLs. takeFrame(image, extra) draws or codes one decoded frame and resolves once it is done;
  // `doing` names that in warnings. Uses the script's warn, kMaxQueued and kProbeMs.
  function frameIntake(takeFrame, doing) {
    let chain = Promise.resolve();
    let queued = 0;         // frames added but not yet taken (or given up)
    const roomWaiters = [];
    let settled = 0;        // 1 + the index of the last frame taken or given up for good
    let feedFailedAt = -1;  // the index of the first frame whose fetch failed, or -1
    let feedFailure = '';
    let framesTaken = 0;    // frames that came to be taken or skipped as undecodable
    // "<settled>/<feedFailedAt>/<why the fetch failed>": addFrame's and drained()'s value.
    const status = () => settled + '/' + feedFailedAt + '/' + feedFailure;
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
    // Queues one frame; the promise resolves with the status once the page has room for another.
    // An image that cannot be decoded is skipped (its slot dropped, not filled) with a warning.
    function addFrame(source, index, extra) {
      const fromFeed = !source.startsWith('data:');
      const loaded = fromFeed ? fetchFrame(source) : decodeDataURL(source);
      queued++;
      chain = chain.then(() => loaded)
                  .then((frame) => {
                    if (fromFeed && feedFailedAt >= 0 && index >= feedFailedAt) {
                      release(frame);
                      return;
                    }
                    if (frame.failed) {
                      feedFailedAt = index;
                      feedFailure = frame.failed;
                      return;
                    }
                    // Frames are numbered as they come to be taken, set-aside ones left out,
                    // which is the order they came in.
                    const n = framesTaken++;
                    if (!frame.image) warn('frame ' + n + ': image could not be decoded');
                    let taken;
                    try {
                      taken = frame.image ? takeFrame(frame.image, extra) : Promise.resolve();
                    } catch (e) {
                      taken = Promise.reject(e);
                    }
                    // Released however the taking ends: a bitmap left to the collector holds
                    // its pixels for as long as that takes.
                    return taken.finally(() => release(frame)).then(() => {
                      if (index !== undefined) settled = index + 1;
                    });
                  })
                  .catch((e) => warn('a frame could not be ' + doing + ': ' + e))
                  .then(() => {
                    queued--;
                    while (queued < kMaxQueued && roomWaiters.length > 0) roomWaiters.shift()();
                  });
      if (queued < kMaxQueued) return Promise.resolve(status());
      return new Promise((resolve) => roomWaiters.push(() => resolve(status())));
    }
    // Resolves with the status once every frame added so far is taken or set aside.
    function drained() {
      return chain.then(status);
    }
    // Resolves once every frame added so far is taken or set aside.
    function idle() {
      return chain;
    }
    // Fetches the feed's probe URL; resolves with '' if it answers within kProbeMs, else with why.
    function probe(url) {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), kProbeMs);
      return fetch(url, {cache: 'no-store', signal: abort.signal})
          .then((response) => {
            if (!response.ok) throw new Error('HTTP status ' + response.status);
            return response.text();
          })
          .then((text) => (text === 'ok' ? '' : 'unexpected answer'),
                (e) => (abort.signal.aborted ? 'no answer within ' + kProbeMs + ' ms'
                                             : String((e && e.message) || e)))
          .finally(() => clearTimeout(timer));
    }
    return {addFrame, drained, idle, probe};
  }
