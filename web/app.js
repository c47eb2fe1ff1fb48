// The page: the simulated phone of the WebAssembly module (korvi.js) with
// Korvi installed, driven with the commands of the scenario language. The
// keypad and the keyboard send key-downs, long presses and key-ups as a
// finger does; the buttons, the editor, the demo player and the scenario
// panel are commands too.
'use strict';

(function () {
  const LONG_PRESS_MS = 600;
  const APPS = ['Camera', 'Mail', 'Maps', 'Music', 'Games', 'Calendar', 'Chat', 'Weather'];
  const $ = (id) => document.getElementById(id);

  let korvi = null;  // the module
  let state = null;  // what the phone showed last
  let apps = 0;      // applications opened with the button
  let demoText = '';

  // Timings the browser test reads (milliseconds since the page started loading).
  window.korviTimings = {};

  function call(name, ...args) {
    const types = args.map((a) => (typeof a === 'number' ? 'number' : 'string'));
    return JSON.parse(korvi.ccall(name, 'string', types, args));
  }

  // A scenario word: bare when it can be, else quoted with escapes.
  function word(text) {
    if (text !== '' && !/[\s"#\\]/.test(text)) return text;
    return '"' + text.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
  }

  // ---------------------------------------------------------------- drawing

  function show(s) {
    state = s;
    drawScreen(s);
    drawStack(s);
    drawEditor(s);
    $('lock').textContent = s.locked ? 'Unlock the keypad' : 'Lock the keypad';
    document.body.classList.toggle('off', s.off);
    if (s.off) setStatus('The phone is off. "New phone" starts another one.');
  }

  function drawScreen(s) {
    const box = $('screen');
    box.innerHTML = s.svg;
    const svg = box.querySelector('svg');
    const w = s.width * 2;
    const h = s.height * 2;
    // The picture holds the stack beside the screen; the page lists it apart.
    svg.setAttribute('viewBox', `0 0 ${w} ${h}`);
    svg.setAttribute('width', w);
    svg.setAttribute('height', h);
    for (const el of svg.querySelectorAll('text, rect')) {
      if (Number(el.getAttribute('x')) >= w) el.remove();
    }
    box.dataset.kind = s.view.kind;
    box.classList.toggle('locked', s.locked);
  }

  const MARKS = [['under_idle', 'under_idle'], ['idle', 'idle task'], ['switcher', 'switcher task'], ['top', 'top']];

  function drawStack(s) {
    const list = $('stack');
    list.textContent = '';
    for (const row of s.stack.slice().reverse()) {
      const li = document.createElement('li');
      li.dataset.name = row.name;
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = row.name;
      li.append(name);
      for (const [flag, label] of MARKS) {
        if (!row[flag]) continue;
        li.classList.add(flag);
        const mark = document.createElement('span');
        mark.className = 'mark ' + flag;
        mark.textContent = label;
        li.append(' ', mark);
      }
      list.append(li);
    }
  }

  function drawEditor(s) {
    const panel = $('editor');
    panel.hidden = !s.editor;
    if (!s.editor) return;
    $('editor-path').textContent = s.editor.path;
    const form = $('editor-form');
    form.textContent = '';
    s.editor.items.forEach((item, index) => {
      const row = document.createElement('label');
      row.className = 'item' + (index === s.editor.selected ? ' selected' : '');
      const name = document.createElement('span');
      name.textContent = item.name;
      let field;
      if (item.type === 'choice') {
        field = document.createElement('select');
        item.labels.forEach((label, k) => field.append(new Option(label, String(k))));
        field.value = item.value;
      } else {
        field = document.createElement('input');
        field.maxLength = item.max;
        field.value = item.value;
        field.placeholder = item.type === 'path' ? '4:\\ZBin\\...' : '';
      }
      field.dataset.item = index;
      field.addEventListener('change', () => {
        const r = call('korvi_editor_enter', index, field.value);
        if (!r.ok) log(`${item.name}: ${r.message}`, false);
        show(r.state);
      });
      row.append(name, field);
      form.append(row);
    });
  }

  function setStatus(text) {
    $('status').textContent = text;
  }

  // One line of the log: what ran, and what went wrong.
  function log(text, ok = true, faults = []) {
    const list = $('log');
    const li = document.createElement('li');
    li.textContent = text;
    if (!ok) li.className = 'failed';
    list.append(li);
    for (const f of faults) {
      const fault = document.createElement('li');
      fault.className = 'fault';
      fault.textContent = 'phone fault: ' + f;
      list.append(fault);
    }
    while (list.children.length > 40) list.firstChild.remove();
    list.scrollTop = list.scrollHeight;
  }

  // ---------------------------------------------------------------- commands

  function run(line, quiet = false) {
    const r = call('korvi_do', line);
    if (!quiet || !r.ok || r.faults.length) log(r.ok ? line : `${line}: ${r.message}`, r.ok, r.faults);
    show(r.state);
    return r;
  }

  // The demo's phone, and two programs for bookmarks to launch.
  const PROGRAMS = ['4:\\ZBin\\apps\\Calc.elf', '4:\\ZBin\\apps\\Snake.elf'];
  let setup = '';

  function newPhone() {
    const r = call('korvi_open', setup);
    $('log').textContent = '';
    apps = 0;
    if (!r.ok) log('set-up: ' + r.error, false);
    show(r.state);
    setStatus('Korvi is installed. Hold Enter for the task list.');
    return r;
  }

  // ---------------------------------------------------------------- keys

  // A key is held from its key-down to its key-up; held longer than the
  // long-press time it sends a long press in between.
  const held = new Map();  // key word -> {timer, long, button}

  function keyEvent(key, phase) {
    const r = call('korvi_do', `${phase} ${key}`);
    const s = call('korvi_do', 'settle');
    const faults = r.faults.concat(s.faults);
    if (!r.ok || faults.length) log(`${phase} ${key}${r.ok ? '' : ': ' + r.message}`, r.ok, faults);
    show(s.state);
  }

  function keyDown(key) {
    if (held.has(key)) return;
    const button = document.querySelector(`#keypad [data-key="${key}"]`);
    const h = { long: false, button };
    if (button) button.classList.add('down');
    keyEvent(key, 'down');
    h.timer = setTimeout(() => {
      h.long = true;
      if (button) button.classList.add('long');
      keyEvent(key, 'long');
    }, LONG_PRESS_MS);
    held.set(key, h);
  }

  function keyUp(key) {
    const h = held.get(key);
    if (!h) return;
    clearTimeout(h.timer);
    held.delete(key);
    if (h.button) h.button.classList.remove('down', 'long');
    keyEvent(key, 'up');
    log(`${h.long ? 'hold' : 'press'} ${key}`);
  }

  for (const button of document.querySelectorAll('#keypad [data-key]')) {
    const key = button.dataset.key;
    button.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      button.setPointerCapture(e.pointerId);
      keyDown(key);
    });
    button.addEventListener('pointerup', () => keyUp(key));
    button.addEventListener('pointercancel', () => keyUp(key));
    button.addEventListener('contextmenu', (e) => e.preventDefault());
  }

  // The phone key a keyboard key stands for, as in the terminal phone.
  function phoneKey(e) {
    if (/^[0-9]$/.test(e.key)) return e.key;
    switch (e.key) {
      case 'Enter': return 'ENTER';
      case 'ArrowUp': return 'UP';
      case 'ArrowDown': return 'DOWN';
      case 'ArrowLeft': return 'LEFT';
      case 'ArrowRight': return 'RIGHT';
      case '[': case 'F1': return 'LSK';
      case ']': case 'F2': return 'RSK';
      case 'r': case 'Backspace': return 'RED';
      case 'g': return 'GREEN';
      case '*': return 'STAR';
      case '#': return 'HASH';
    }
    return '';
  }

  let prefix = '';  // l, d or u: the next key is a long press, a key-down or a key-up alone
  const keysDown = new Map();  // keyboard code -> phone key

  document.addEventListener('keydown', (e) => {
    if (!korvi || e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.target.closest('input, textarea, select')) return;
    if (e.repeat) {
      if (keysDown.has(e.code)) e.preventDefault();
      return;
    }
    const key = phoneKey(e);
    if (prefix) {
      const command = { l: 'hold', d: 'down', u: 'up' }[prefix];
      prefix = '';
      e.preventDefault();
      if (key) run(`${command} ${key}`);
      else setStatus('No phone key on that key.');
      return;
    }
    const commands = {
      E: () => run('hold ENTER'), R: () => run('hold RED'), s: () => run('settle'),
      o: openApp, c: closeTop, k: toggleLock, m: sendMessage, e: () => run('edit'),
      ':': () => $('command').focus(),
    };
    if (commands[e.key]) {
      e.preventDefault();
      commands[e.key]();
    } else if (e.key === 'l' || e.key === 'd' || e.key === 'u') {
      prefix = e.key;
      setStatus({ l: 'Long press', d: 'Key-down', u: 'Key-up' }[e.key] + ': which key?');
    } else if (key) {
      e.preventDefault();
      keysDown.set(e.code, key);
      keyDown(key);
    }
  });

  document.addEventListener('keyup', (e) => {
    const key = keysDown.get(e.code);
    if (!key) return;
    keysDown.delete(e.code);
    keyUp(key);
  });

  window.addEventListener('blur', () => {
    for (const key of [...held.keys()]) keyUp(key);
    keysDown.clear();
  });

  // ---------------------------------------------------------------- buttons

  function openApp() {
    let name = APPS[apps % APPS.length];
    if (apps >= APPS.length) name += Math.floor(apps / APPS.length) + 1;
    ++apps;
    run(`app ${word(name)}`);
  }

  function closeTop() {
    const top = state.stack.find((row) => row.top);
    if (top) run(`close ${word(top.name)}`);
  }

  function toggleLock() {
    run(state.locked ? 'unlock' : 'lock');
  }

  function sendMessage() {
    run('message idle 0x6000');
  }

  $('open-app').addEventListener('click', openApp);
  $('close-top').addEventListener('click', closeTop);
  $('lock').addEventListener('click', toggleLock);
  $('message').addEventListener('click', sendMessage);
  $('edit').addEventListener('click', () => run('edit'));
  $('new-phone').addEventListener('click', newPhone);
  $('editor-save').addEventListener('click', () => run('press LSK'));
  $('editor-back').addEventListener('click', () => run('press RSK'));
  $('editor-form').addEventListener('submit', (e) => e.preventDefault());
  $('command-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const line = $('command').value.trim();
    if (!line) return;
    run(line);
    $('command').value = '';
    $('command').blur();
  });

  // ---------------------------------------------------------------- scenarios

  function resultItem(list, text, className) {
    const li = document.createElement('li');
    li.className = className;
    li.textContent = text;
    list.append(li);
  }

  // Runs the loaded scenario's next command; false when it is over.
  function step(list, summary) {
    const r = call('korvi_script_step');
    if (r.done) {
      for (const f of r.faults) resultItem(list, 'after the last command: phone fault: ' + f, 'failed');
      summary.faults += r.faults.length;
      return false;
    }
    const c = r.command;
    if (c.expectation) {
      ++summary.expectations;
      if (!r.ok) ++summary.failed;
      resultItem(list, (r.ok ? 'ok      ' : 'FAILED  ') + c.source + (r.ok ? '' : ': ' + r.message), r.ok ? 'ok' : 'failed');
    } else {
      ++summary.commands;
      if (!r.ok) ++summary.failed;
      resultItem(list, '$ ' + c.source + (r.ok ? '' : ': ' + r.message), r.ok ? 'command' : 'failed');
    }
    for (const f of r.faults) resultItem(list, 'phone fault: ' + f, 'failed');
    summary.faults += r.faults.length;
    show(r.state);
    return true;
  }

  function summaryText(name, s) {
    const held = s.failed === 0 && s.faults === 0;
    return `${name}: ${s.commands} commands, ${s.expectations} expectations: ${held ? 'all held, no phone fault' : 'FAILED'}`;
  }

  $('scenario-run').addEventListener('click', () => {
    const list = $('results');
    list.textContent = '';
    const loaded = call('korvi_script_load', 'scenario', $('scenario').value);
    if (!loaded.ok) {
      resultItem(list, loaded.error, 'failed');
      return;
    }
    const summary = { commands: 0, expectations: 0, failed: 0, faults: 0 };
    let last = loaded.state;
    while (step(list, summary)) last = state;
    show(last);
    resultItem(list, summaryText('scenario', summary), summary.failed || summary.faults ? 'failed summary' : 'ok summary');
    setStatus('The scenario ran on a fresh phone; it is off now. "New phone" starts another one.');
  });

  // The demo: one step is a command and the expectations after it.
  let demo = null;  // {commands, next, summary}

  function demoPreview() {
    const box = $('demo-step');
    const c = demo.commands[demo.next];
    const notes = box.querySelector('.next') || document.createElement('div');
    notes.className = 'next';
    notes.textContent = '';
    if (c) {
      for (const n of c.notes) {
        const p = document.createElement('p');
        p.textContent = n;
        notes.append(p);
      }
      const p = document.createElement('p');
      p.className = 'cmd';
      p.textContent = 'next: ' + c.source;
      notes.append(p);
    }
    box.prepend(notes);
  }

  function demoStep() {
    const list = $('demo-step').querySelector('ol');
    list.textContent = '';
    do {
      ++demo.next;
      if (!step(list, demo.summary)) break;
    } while (demo.next < demo.commands.length && demo.commands[demo.next].expectation);
    if (demo.next >= demo.commands.length) {
      const last = state;
      step(list, demo.summary);
      show(last);
      resultItem(list, summaryText('demo', demo.summary), demo.summary.failed || demo.summary.faults ? 'failed summary' : 'ok summary');
      $('demo-next').disabled = $('demo-rest').disabled = true;
    }
    demoPreview();
  }

  $('demo-start').addEventListener('click', () => {
    const r = call('korvi_script_load', 'demo', demoText);
    demo = { commands: r.commands, next: 0, summary: { commands: 0, expectations: 0, failed: 0, faults: 0 } };
    $('demo-step').innerHTML = '<ol></ol>';
    show(r.state);
    $('demo-next').disabled = $('demo-rest').disabled = false;
    demoPreview();
    setStatus('The demo runs on a fresh phone; "Next step" plays its next command.');
  });
  $('demo-next').addEventListener('click', demoStep);
  $('demo-rest').addEventListener('click', () => {
    while (!$('demo-next').disabled) demoStep();
  });

  // ---------------------------------------------------------------- measuring

  // One hold of Enter with `tasks` applications open, as the keypad does it:
  // key-down, long press and key-up, each delivered and drawn. Gives the
  // medians over `rounds` (the list is closed between rounds) of the whole
  // hold and of the module's part of it, in milliseconds. The phone is a new
  // one afterwards.
  window.korviBench = function (tasks, rounds) {
    let lines = '';
    for (let i = 0; i < tasks; ++i) lines += `app App${i + 1}\n`;
    call('korvi_open', lines + 'install\n');
    const whole = [];
    const module = [];
    for (let i = 0; i < rounds; ++i) {
      let inModule = 0;
      const t0 = performance.now();
      for (const phase of ['down', 'long', 'up']) {
        const t = performance.now();
        call('korvi_do', `${phase} ENTER`);
        const s = call('korvi_do', 'settle');
        inModule += performance.now() - t;
        show(s.state);
      }
      whole.push(performance.now() - t0);
      module.push(inModule);
      const expected = `Korvi2.0: ${tasks + 1} dialogs`;
      if (state.view.title !== expected) throw new Error(`the long press showed "${state.view.title}", not "${expected}"`);
      run('press RSK', true);
    }
    newPhone();
    const median = (list) => list.sort((a, b) => a - b)[Math.floor(list.length / 2)];
    return { tasks, rounds, whole: median(whole), module: median(module) };
  };

  // ---------------------------------------------------------------- start

  KorviModule().then((module) => {
    korvi = module;
    window.korviTimings.module = performance.now();
    const demo = call('korvi_demo');
    demoText = demo.script;
    setup = demo.setup + '# Programs for bookmarks to launch.\n' +
      PROGRAMS.map((p) => `write ${p} "\\x7FELF"\n`).join('');
    $('programs').textContent = PROGRAMS.join(', ');
    const r = newPhone();
    window.korviTimings.installed = performance.now();
    if (!r.ok) setStatus('The phone did not start: ' + r.error);
  }, (error) => setStatus('The phone did not load: ' + error));
})();
