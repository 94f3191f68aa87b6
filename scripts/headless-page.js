// Test tool support: runs an expression in a page of a headless browser and gives back its value.
// The page and any files it needs are served on 127.0.0.1 (a secure context, so WebCodecs is
// there), the browser is $ORVANE_PATH or scripts/orvane-no-sandbox, driven over
// --remote-debugging-pipe, with a profile of its own that is removed afterwards. No network.
//
//   const { runInPage } = require('./headless-page.js');
//   const value = await runInPage('<script>async function f() { return 1; }</script>', 'f()',
//                                 { 'clip.webm': { type: 'video/webm', path: 'out.webm' } });
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

// Serves `html` at / and each of `files` ({name: {type, path}}) at /name, with byte ranges, which
// a <video> needs to seek.
function startServer(html, files) {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(req.url.slice(1));
    if (!files[name]) {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(html);
      return;
    }
    const bytes = fs.readFileSync(files[name].path);
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    if (!range) {
      res.writeHead(200, { 'Content-Type': files[name].type, 'Content-Length': bytes.length,
                           'Accept-Ranges': 'bytes' });
      res.end(bytes);
      return;
    }
    const from = Number(range[1]);
    const to = range[2] ? Math.min(Number(range[2]), bytes.length - 1) : bytes.length - 1;
    res.writeHead(206, { 'Content-Type': files[name].type, 'Content-Length': to - from + 1,
                         'Content-Range': `bytes ${from}-${to}/${bytes.length}`,
                         'Accept-Ranges': 'bytes' });
    res.end(bytes.subarray(from, to + 1));
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A DevTools connection over the browser's pipe (fd 3 into it, fd 4 out; messages end in NUL).
function connect(browser) {
  let nextId = 1, pending = '';
  const waiting = new Map();
  browser.stdio[4].on('data', data => {
    pending += data.toString('utf8');
    let end;
    while ((end = pending.indexOf('\0')) >= 0) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const done = message.id && waiting.get(message.id);
      if (!done) continue;
      waiting.delete(message.id);
      if (message.error) done.reject(new Error(JSON.stringify(message.error)));
      else done.resolve(message.result);
    }
  });
  // A browser that ends (or never starts) fails every call still waiting, and every later one.
  let gone = null;
  browser.on('close', code => {
    gone = new Error('the browser exited (status ' + code + ')');
    for (const done of waiting.values()) done.reject(gone);
    waiting.clear();
  });
  return (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    if (gone) return reject(gone);
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
  });
}

// Loads the page, waits until `ready` (an expression) is true in it, then awaits `expression`
// and returns its value as JSON. Throws on any failure, the browser stopped in every case.
async function runInPage(html, expression, files = {}, ready = 'true') {
  const server = await startServer(html, files);
  const url = 'http://127.0.0.1:' + server.address().port + '/';
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'headless-page-'));
  const executable = process.env.ORVANE_PATH || path.join(__dirname, 'orvane-no-sandbox');
  const browser = spawn(executable, ['--headless', '--remote-debugging-pipe',
                                     '--user-data-dir=' + profile, '--no-first-run', '--disable-gpu',
                                     '--autoplay-policy=no-user-gesture-required', 'about:blank'],
                        { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  // 'close' comes after 'exit' and after a failed start alike.
  const exited = new Promise(resolve => browser.on('close', resolve));
  browser.on('error', () => {});
  browser.stdio[3].on('error', () => {});  // a browser gone before our last message
  const send = connect(browser);
  try {
    const { targetId } = await send('Target.createTarget', { url });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    for (let tries = 0; ; ++tries) {
      // The new tab shows about:blank, already complete, before our page commits.
      const loaded = `location.href === ${JSON.stringify(url)} && document.readyState === 'complete'`;
      const r = await send('Runtime.evaluate', { expression: `${loaded} && (${ready})`,
                                                 returnByValue: true }, sessionId);
      if (r.result.value === true) break;
      if (tries > 200) throw new Error('the page did not load');
      await new Promise(r => setTimeout(r, 50));
    }
    const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true },
                         sessionId);
    if (r.exceptionDetails) {
      throw new Error(r.exceptionDetails.exception ? r.exceptionDetails.exception.description
                                                   : JSON.stringify(r.exceptionDetails));
    }
    return r.result.value;
  } finally {
    // Closed the browser's own way, so that its helper processes end with it; the profile goes
    // once it is gone (helpers may still be letting go of files: a few retries).
    send('Browser.close').catch(() => {});
    const timeout = setTimeout(() => browser.kill(), 5000);
    await exited;
    clearTimeout(timeout);
    server.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  }
}

module.exports = { runInPage };
