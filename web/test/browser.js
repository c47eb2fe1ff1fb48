// The page in headless Chromium, driven through its DevTools protocol over
// a pipe. It serves the site folder with Python's http.server on 127.0.0.1,
// loads the page and uses it as a newcomer would:
//   1. holds Enter on the keypad (the mouse, longer than the long-press
//      time) and finds the "Korvi2.0:" header and the listed tasks on the
//      screen; moves down and chooses a task, and finds it on top of the stack;
//   2. the same with the keyboard's Enter held, choosing another task;
//   3. opens the configuration editor, sets bookmark 1 to a program, saves,
//      and starts it with digit 1 in the task list.
// Prints the time from the start of the page's loading to an installed Korvi.
//
//   node web/test/browser.js SITE [--screenshot FILE] [--bench]
//
// --screenshot writes a picture of the page with the task list open;
// --bench also measures a long press with 10 and 100 tasks. Exit status 0
// when everything held, 1 when not, 2 on bad arguments.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const LONG_PRESS_MS = 600;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class Failure extends Error {}

function check(condition, what) {
  if (!condition) throw new Failure(what);
  console.log(`  ok      ${what}`);
}

// ---------------------------------------------------------------- processes

// Python's http.server on a free port of 127.0.0.1; resolves to its port.
function serve(site) {
  const server = spawn('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', site, '0'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const port = new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /port (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    server.on('exit', (code) => reject(new Failure(`http.server ended (status ${code}) before serving`)));
  });
  return { server, port };
}

// Chromium with the DevTools protocol on file descriptors 3 (in) and 4 (out).
class Browser {
  constructor(chromium, profile) {
    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--remote-debugging-pipe',
      'about:blank'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    this.process = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    this.log = '';
    this.process.stderr.on('data', (chunk) => { this.log = (this.log + chunk).slice(-4000); });
    this.next = 1;
    this.pending = new Map();
    this.buffer = '';
    this.process.stdio[4].on('data', (chunk) => this.receive(chunk));
    this.exited = new Promise((resolve) => this.process.on('exit', resolve));
    this.exited.then((code) => {
      for (const { reject } of this.pending.values()) reject(new Failure(`Chromium ended (status ${code}):\n${this.log}`));
    });
  }

  receive(chunk) {
    this.buffer += chunk.toString('utf8');
    let end;
    while ((end = this.buffer.indexOf('\0')) >= 0) {
      const message = JSON.parse(this.buffer.slice(0, end));
      this.buffer = this.buffer.slice(end + 1);
      const waiting = message.id && this.pending.get(message.id);
      if (!waiting) continue;
      this.pending.delete(message.id);
      if (message.error) waiting.reject(new Failure(`${waiting.method}: ${message.error.message}`));
      else waiting.resolve(message.result);
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.process.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  async close() {
    this.send('Browser.close').catch(() => {});
    const timer = setTimeout(() => this.process.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

// One tab of the browser.
class Page {
  constructor(browser, session) {
    this.browser = browser;
    this.session = session;
  }

  send(method, params) {
    return this.browser.send(method, params, this.session);
  }

  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) {
      const e = r.exceptionDetails;
      throw new Failure(`in the page: ${e.exception && e.exception.description ? e.exception.description : e.text}`);
    }
    return r.result.value;
  }

  async waitFor(expression, what, ms = 20000) {
    const until = Date.now() + ms;
    for (;;) {
      const value = await this.eval(expression);
      if (value) return value;
      if (Date.now() > until) throw new Failure(`waited ${ms / 1000} s for ${what}`);
      await sleep(50);
    }
  }

  // The middle of a keypad key.
  async keyCentre(key) {
    const box = await this.eval(`(() => {
      const r = document.querySelector('#keypad [data-key="${key}"]').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
    return box;
  }

  async mouse(type, { x, y }) {
    await this.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', buttons: type === 'mouseReleased' ? 0 : 1, clickCount: 1 });
  }

  // Presses a keypad key with the mouse for `ms` milliseconds.
  async tap(key, ms = 80) {
    const at = await this.keyCentre(key);
    await this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x, y: at.y });
    await this.mouse('mousePressed', at);
    await sleep(ms);
    await this.mouse('mouseReleased', at);
  }

  async keyboard(key, code, keyCode, ms = 60) {
    const event = { key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode };
    await this.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...event });
    await sleep(ms);
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', ...event });
  }

  click(selector) {
    return this.eval(`document.querySelector(${JSON.stringify(selector)}).click()`);
  }

  // What the screen shows: the texts of its picture, one a line.
  screen() {
    return this.eval(`[...document.querySelectorAll('#screen svg text')].map((t) => t.textContent).join('\\n')`);
  }

  // The task stack as the page lists it, top first: [{name, marks}].
  stack() {
    return this.eval(`[...document.querySelectorAll('#stack li')].map((li) => ({
      name: li.dataset.name, marks: [...li.querySelectorAll('.mark')].map((m) => m.textContent) }))`);
  }
}

// ---------------------------------------------------------------- the test

// The demo phone's task list, topmost task first (Clock is hidden, Radio
// named by nobody).
const LISTED = [/^Unknown [0-9A-F]{8}!$/, /^Media player$/, /^Веб-браузер$/, /^Заметки$/, /^IDLE Screen$/];

async function holdEnterAndChoose(page, how, downs, chosen) {
  if (how === 'mouse') {
    await page.tap('ENTER', LONG_PRESS_MS + 250);
  } else {
    await page.keyboard('Enter', 'Enter', 13, LONG_PRESS_MS + 250);
  }
  await page.waitFor(`document.querySelector('#screen').dataset.kind === 'menu'`, 'the task list');
  const lines = (await page.screen()).split('\n');
  const header = lines.find((l) => l.startsWith('Korvi2.0:'));
  check(header === 'Korvi2.0: 5 dialogs', `${how}: holding Enter shows the header "Korvi2.0: 5 dialogs" (${header})`);
  for (const pattern of LISTED) check(lines.some((l) => pattern.test(l)), `${how}: the screen lists ${pattern.source}`);
  const rows = await page.stack();
  check(rows[0].name === 'switcher' && rows[0].marks.includes('top'), `${how}: the switcher task is on top of the stack`);
  return async () => {
    for (let i = 0; i < downs; ++i) {
      if (how === 'mouse') await page.tap('DOWN');
      else await page.keyboard('ArrowDown', 'ArrowDown', 40);
    }
    if (how === 'mouse') await page.tap('ENTER');
    else await page.keyboard('Enter', 'Enter', 13);
    await page.waitFor(`document.querySelector('#screen').dataset.kind === 'app'`, `${chosen} in front`);
    const after = await page.stack();
    check(after[0].name === chosen && after[0].marks.includes('top'), `${how}: ${chosen} is on top of the stack (${after[0].name})`);
    check(after.some((r) => r.marks.includes('under_idle')) && after.some((r) => r.marks.includes('idle task')),
      `${how}: the stack marks under_idle and the idle task`);
  };
}

async function setField(page, item, value) {
  await page.eval(`(() => {
    const label = [...document.querySelectorAll('#editor-form .item')].find((l) => l.firstChild.textContent === ${JSON.stringify(item)});
    const field = label.querySelector('input, select');
    field.value = ${JSON.stringify(value)};
    field.dispatchEvent(new Event('change'));
  })()`);
}

async function run(site, options) {
  const chromium = ['chromium', 'chromium-browser'].map((n) => `/usr/bin/${n}`).find((p) => fs.existsSync(p));
  if (!chromium) throw new Failure('no Chromium (Debian package chromium)');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvi-browser-'));
  const { server, port } = serve(site);
  let browser = null;
  try {
    const url = `http://127.0.0.1:${await port}/`;
    browser = new Browser(chromium, profile);
    const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(browser, sessionId);
    await page.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 1000, deviceScaleFactor: 1, mobile: false });
    await page.send('Page.enable');
    await page.send('Page.navigate', { url });
    const installed = await page.waitFor('window.korviTimings && window.korviTimings.installed', 'an installed Korvi');
    const module = await page.eval('window.korviTimings.module');
    console.log(`page: ${url}`);
    console.log(`timing: module ready ${module.toFixed(0)} ms, Korvi installed ${installed.toFixed(0)} ms after the page started loading`);
    const status = await page.eval(`document.querySelector('#status').textContent`);
    check(status.startsWith('Korvi is installed'), `the page says Korvi is installed (${status})`);
    check((await page.stack()).map((r) => r.name).join(' ') === 'Radio Clock Player Browser Notes idle daemon:net daemon:mmi',
      'the stack lists the demo phone, top first');

    const chooseBrowser = await holdEnterAndChoose(page, 'mouse', 1, 'Browser');
    if (options.screenshot) {
      const shot = await page.send('Page.captureScreenshot', { format: 'png' });
      fs.writeFileSync(options.screenshot + '.tmp', Buffer.from(shot.data, 'base64'));
      fs.renameSync(options.screenshot + '.tmp', options.screenshot);
      console.log(`screenshot: ${options.screenshot}`);
    }
    await chooseBrowser();
    // The list now: Веб-браузер, Заметки (selected), IDLE Screen, Radio's
    // "Unknown", Media player: two down is Radio.
    await (await holdEnterAndChoose(page, 'keyboard', 2, 'Radio'))();

    await page.click('#edit');
    await page.waitFor(`!document.querySelector('#editor').hidden`, 'the configuration editor');
    check((await page.screen()).includes('Korvi.bcfg'), 'the phone shows the editor on Korvi.bcfg');
    await setField(page, 'Bookmark 1 name', 'Calculator');
    await setField(page, 'Bookmark 1 file', '4:\\ZBin\\apps\\Calc.elf');
    check((await page.screen()).includes('Bookmark 1 name: Calculator'), 'the editor shows the new bookmark name');
    await page.click('#editor-save');
    await page.waitFor(`document.querySelector('#editor').hidden`, 'the editor to close');
    await page.tap('ENTER', LONG_PRESS_MS + 250);
    await page.waitFor(`document.querySelector('#screen').dataset.kind === 'menu'`, 'the task list');
    await page.tap('1');
    await page.waitFor(`document.querySelector('#screen').dataset.kind === 'app'`, 'a program in front');
    const started = (await page.stack())[0];
    check(started.name === 'Calc.elf' && started.marks.includes('top'),
      `digit 1 in the task list starts bookmark 1, Calc.elf, on top of the stack (${started.name})`);
    const failures = await page.eval(`[...document.querySelectorAll('#log .failed, #log .fault')].map((l) => l.textContent)`);
    check(failures.length === 0, `the page logged no failure or phone fault${failures.length ? ': ' + failures.join('; ') : ''}`);

    // The scenario panel: each expectation's result, a failed one with why.
    await page.eval(`document.querySelector('#scenario').value += '\\nexpect top Nobody\\n'`);
    await page.click('#scenario-run');
    const results = await page.eval(`[...document.querySelectorAll('#results li')].map((l) => [l.className, l.textContent])`);
    const oks = results.filter(([c, t]) => c === 'ok' && t.startsWith('ok      expect'));
    check(oks.length === 6, `the scenario panel shows the six expectations that held (${oks.length})`);
    check(results.some(([c, t]) => c === 'failed' && t === 'FAILED  expect top Nobody: expected Nobody, actual A'),
      'the scenario panel shows the failed expectation with what differed');
    check(results[results.length - 1][1] === 'scenario: 5 commands, 7 expectations: FAILED', 'the scenario panel sums up');

    // The demo, step by step to its end.
    await page.click('#demo-start');
    for (let i = 0; i < 3; ++i) await page.click('#demo-next');
    check((await page.stack()).map((r) => r.name)[0] === 'Player', 'three steps of the demo have opened Notes, Browser and Player');
    await page.click('#demo-rest');
    const last = await page.eval(`[...document.querySelectorAll('#demo-step li')].pop().textContent`);
    check(/^demo: \d+ commands, \d+ expectations: all held, no phone fault$/.test(last), `the demo ran to its end (${last})`);

    if (options.bench) {
      for (const tasks of [10, 100]) {
        const r = await page.eval(`window.korviBench(${tasks}, 21)`);
        console.log(`bench: hold of Enter with ${tasks} applications (${tasks + 1} listed tasks): ` +
          `${r.whole.toFixed(1)} ms with the page's drawing, ${r.module.toFixed(1)} ms in the module (medians of ${r.rounds})`);
      }
    }
  } finally {
    if (browser) await browser.close();
    server.kill();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

function main() {
  const args = process.argv.slice(2);
  const options = { screenshot: '', bench: false };
  let site = '';
  for (let i = 0; i < args.length; ++i) {
    if (args[i] === '--screenshot' && i + 1 < args.length) options.screenshot = path.resolve(args[++i]);
    else if (args[i] === '--bench') options.bench = true;
    else if (!site && !args[i].startsWith('--')) site = args[i];
    else return Promise.resolve(usage(`unknown argument ${args[i]}`));
  }
  if (!site || !fs.existsSync(path.join(site, 'index.html'))) return Promise.resolve(usage(site ? `no page in ${site}` : 'no SITE'));
  return run(site, options).then(() => {
    console.log('browser test: all held');
    return 0;
  });
}

function usage(why) {
  console.error(`browser.js: ${why}\nusage: node web/test/browser.js SITE [--screenshot FILE] [--bench]`);
  return 2;
}

const deadline = setTimeout(() => {
  console.error('browser.js: the test took longer than 120 s');
  process.exit(1);
}, 120000);
main().then((status) => {
  clearTimeout(deadline);
  process.exitCode = status;
}, (error) => {
  clearTimeout(deadline);
  console.error(`browser.js: FAILED: ${error instanceof Failure ? error.message : error.stack}`);
  process.exitCode = 1;
});
