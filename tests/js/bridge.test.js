'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, bridgeScripts, plain } = require('./harness');

function lastRequest(page) {
  return page.requests[page.requests.length - 1];
}

test('globals defined at document start', async (t) => {
  const page = createPage({ values: { window_label: 'call-42', webview_label: 'call-42' } });
  const { window, internals } = page;

  await t.test('isShell, ipc and the bridge object', () => {
    assert.equal(window.isShell, true);
    assert.ok(Object.isFrozen(window.ipc));
    window.ipc.postMessage('hello');
    assert.deepEqual(page.posted, ['hello']);
    assert.deepEqual({ ...internals.plugins.path }, { sep: '/', delimiter: ':' });
    assert.equal(internals.metadata.currentWindow.label, 'call-42');
    assert.equal(internals.metadata.currentWebview.label, 'call-42');
    assert.ok(Object.isFrozen(internals.ipc));
  });

  await t.test('the pattern object is deep-frozen', () => {
    assert.equal(internals.__SHELL_PATTERN__.pattern, 'brownfield');
    assert.ok(Object.isFrozen(internals.__SHELL_PATTERN__));
    const nested = createPage({ values: { pattern: { pattern: 'brownfield', inner: { a: [1] } } } });
    assert.ok(Object.isFrozen(nested.internals.__SHELL_PATTERN__.inner));
    assert.ok(Object.isFrozen(nested.internals.__SHELL_PATTERN__.inner.a));
  });

  await t.test('the page cannot replace the bridge', () => {
    const typeError = (e) => e.name === 'TypeError';
    assert.throws(() => window.eval("'use strict'; window.__SHELL_INTERNALS__.invoke = () => 1"), typeError);
    assert.throws(() => window.eval("'use strict'; window.ipc = {}"), typeError);
  });

  await t.test('convertFileSrc', () => {
    assert.equal(internals.convertFileSrc('/a b/c.png'), 'asset://localhost/%2Fa%20b%2Fc.png');
    assert.equal(internals.convertFileSrc('x?y', 'stream'), 'stream://localhost/x%3Fy');
  });

  await t.test('the invoke key is reachable from no global', () => {
    const key = page.values.invoke_key;
    const seen = new Set();
    const holders = [];
    function scan(value, where, depth) {
      if (value === key) holders.push(where);
      if (depth === 0 || value === null || (typeof value !== 'object' && typeof value !== 'function')) return;
      if (seen.has(value)) return;
      seen.add(value);
      for (const name of Object.getOwnPropertyNames(value)) {
        let inner;
        try {
          inner = value[name];
        } catch (_) {
          continue;
        }
        scan(inner, where + '.' + name, depth - 1);
      }
    }
    for (const name of Object.getOwnPropertyNames(window)) {
      if (name.startsWith('__') || name === 'ipc' || name === 'isShell') scan(window[name], name, 3);
    }
    assert.deepEqual(holders, []);
    // It is in the request all the same.
    internals.invoke('x');
    assert.equal(lastRequest(page).init.headers['Shell-Invoke-Key'], key);
  });

  await t.test('an existing __SHELL_INTERNALS__ is kept', () => {
    const early = createPage({ only: [] });
    const existing = { plugins: { mine: 1 } };
    early.window.__SHELL_INTERNALS__ = existing;
    early.load('init');
    assert.equal(early.window.__SHELL_INTERNALS__, existing);
    assert.equal(early.window.isShell, true);
  });
});

test('request over the ipc scheme', async (t) => {
  await t.test('address, method, headers and JSON body', async () => {
    const page = createPage();
    const done = page.internals.invoke('plugin:event|listen', { event: 'a' }, {
      headers: { 'X-Extra': 'yes', 'shell-callback': 'spoofed', 'content-type': 'text/plain' },
    });
    const { url, init } = lastRequest(page);
    assert.equal(url, 'ipc://localhost/plugin%3Aevent%7Clisten');
    assert.equal(init.method, 'POST');
    assert.equal(init.body, '{"event":"a"}');
    const names = Object.keys(init.headers).map((n) => n.toLowerCase()).sort();
    assert.deepEqual(names, ['content-type', 'shell-callback', 'shell-error', 'shell-invoke-key', 'x-extra']);
    assert.equal(init.headers['Content-Type'], 'application/json');
    assert.equal(init.headers['X-Extra'], 'yes');
    assert.match(init.headers['Shell-Callback'], /^\d+$/);
    assert.match(init.headers['Shell-Error'], /^\d+$/);
    assert.notEqual(init.headers['Shell-Callback'], init.headers['Shell-Error']);
    assert.deepEqual(await done, { ok: true });
  });

  await t.test('default payload is an empty object', () => {
    const page = createPage();
    page.internals.invoke('set_unread_count');
    assert.equal(lastRequest(page).init.body, '{}');
  });

  await t.test('payload encoder', async (t2) => {
    // Payloads are built inside the page, as a page would build them.
    const cases = [
      { name: 'Map', payload: "({ m: new Map([['a', 1], ['b', new Map([['c', 2]])]]) })", json: '{"m":{"a":1,"b":{"c":2}}}' },
      { name: 'nested Uint8Array', payload: '({ bytes: new Uint8Array([1, 2, 255]) })', json: '{"bytes":[1,2,255]}' },
      { name: 'nested ArrayBuffer', payload: '({ b: new Uint8Array([7, 8]).buffer })', json: '{"b":[7,8]}' },
      {
        name: '__SHELL_TO_IPC_KEY__',
        payload: "({ ch: { __SHELL_TO_IPC_KEY__: () => '__CHANNEL__:12', other: 1 } })",
        json: '{"ch":"__CHANNEL__:12"}',
      },
      { name: 'plain values', payload: "({ s: 'x', n: null, list: [1, 'a'] })", json: '{"s":"x","n":null,"list":[1,"a"]}' },
      // Flat objects of scalars, written without the replacer: exactly the same text.
      {
        name: 'flat scalars',
        payload: "({ s: 'x', n: 1.5, t: true, z: null, u: undefined, f: Symbol('s') })",
        json: '{"s":"x","n":1.5,"t":true,"z":null}',
      },
      { name: 'a scalar payload', payload: "'text'", json: '"text"' },
      {
        name: 'a getter runs once',
        payload: '(() => { window.reads = 0; return { get a() { window.reads++; return new Map([["k", 1]]); } }; })()',
        json: '{"a":{"k":1}}',
        reads: 1,
      },
      {
        name: 'a hidden toJSON is still called',
        payload: "Object.defineProperty({ a: 1 }, 'toJSON', { value: () => new Map([['k', 2]]) })",
        json: '{"k":2}',
      },
      {
        name: 'a conversion method among scalars',
        payload: "({ a: 1, __SHELL_TO_IPC_KEY__() { return 'converted'; } })",
        json: '"converted"',
      },
      { name: 'no prototype', payload: "Object.assign(Object.create(null), { m: new Map([['k', 3]]) })", json: '{"m":{"k":3}}' },
    ];
    for (const c of cases) {
      await t2.test(c.name, () => {
        const page = createPage();
        page.internals.invoke('cmd', page.window.eval(c.payload));
        const { init } = lastRequest(page);
        assert.equal(init.headers['Content-Type'], 'application/json');
        assert.equal(init.body, c.json);
        if ('reads' in c) assert.equal(page.window.reads, c.reads);
      });
    }
    const binary = [
      { name: 'ArrayBuffer', payload: 'new ArrayBuffer(3)' },
      { name: 'Uint8Array', payload: 'new Uint8Array([1, 2])' },
      { name: 'DataView', payload: 'new DataView(new ArrayBuffer(2))' },
      { name: 'array', payload: '[1, 2, 3]' },
    ];
    for (const c of binary) {
      await t2.test(`${c.name} goes as octet-stream, unchanged`, () => {
        const page = createPage();
        const payload = page.window.eval(c.payload);
        page.internals.invoke('cmd', payload);
        const { init } = lastRequest(page);
        assert.equal(init.headers['Content-Type'], 'application/octet-stream');
        assert.equal(init.body, payload);
      });
    }
  });
});

test('reply over the ipc scheme', async (t) => {
  const cases = [
    { name: 'ok JSON resolves', reply: (p) => p.reply({ a: [1] }), resolves: { a: [1] } },
    { name: 'error JSON rejects', reply: (p) => p.reply('boom', { response: 'error' }), rejects: 'boom' },
    {
      name: '500 text rejects with its text',
      reply: (p) => p.reply('missing Shell-Callback header', { status: 500, response: null, contentType: 'text/plain' }),
      rejects: 'missing Shell-Callback header',
    },
    {
      name: 'content type up to the first comma',
      reply: (p) => p.reply(5, { contentType: 'application/json, text/plain' }),
      resolves: 5,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = createPage();
      page.fetch = () => c.reply(page);
      const call = page.internals.invoke('cmd');
      if ('resolves' in c) assert.deepEqual(await call, c.resolves);
      else await assert.rejects(call, (e) => e === c.rejects);
    });
  }

  await t.test('bytes resolve as an ArrayBuffer', async () => {
    const page = createPage();
    page.fetch = () =>
      Promise.resolve(
        new Response(new Uint8Array([9, 8, 7]), {
          headers: { 'Content-Type': 'application/octet-stream', 'Shell-Response': 'ok' },
        }),
      );
    const value = await page.internals.invoke('cmd');
    assert.equal(Object.prototype.toString.call(value), '[object ArrayBuffer]');
    assert.deepEqual([...new Uint8Array(value)], [9, 8, 7]);
  });

  await t.test('both callbacks are gone after the reply', async () => {
    const page = createPage();
    await page.settle();
    const before = page.internals.callbacks.size;
    await page.internals.invoke('cmd');
    page.fetch = () => page.reply('no', { response: 'error' });
    await assert.rejects(page.internals.invoke('cmd'));
    assert.equal(page.internals.callbacks.size, before);
  });
});

test('fallback through script messages', async (t) => {
  await t.test('a failed request falls back, and every later call goes the same way', async () => {
    const page = createPage();
    await page.settle();
    page.requests.length = 0;
    page.fetch = () => Promise.reject(new TypeError('Load failed'));
    const first = page.internals.invoke('show_main_window', page.window.eval("({ path: '/x', bytes: new Uint8Array([1, 2]) })"), {
      headers: { 'X-A': 'b' },
    });
    await page.settle();
    assert.equal(page.requests.length, 1);
    assert.ok(page.console.some((l) => l.level === 'warn' && /fall/i.test(l.text)));
    assert.equal(page.posted.length, 1);
    const message = JSON.parse(page.posted[0]);
    assert.deepEqual(Object.keys(message).sort(), ['__SHELL_INVOKE_KEY__', 'callback', 'cmd', 'error', 'options', 'payload']);
    assert.equal(message.cmd, 'show_main_window');
    assert.equal(message.__SHELL_INVOKE_KEY__, page.values.invoke_key);
    assert.deepEqual(message.payload, { path: '/x', bytes: [1, 2] });
    assert.deepEqual(message.options, { headers: { 'X-A': 'b' }, customProtocolIpcBlocked: true });

    // The native side answers by evaluating runCallback.
    page.window.eval(`window.__SHELL_INTERNALS__.runCallback(${message.callback}, {"done":true})`);
    assert.deepEqual(plain(await first), { done: true });

    const second = page.internals.invoke('close_incoming_call');
    assert.equal(page.requests.length, 1, 'no second request over the ipc scheme');
    const again = JSON.parse(page.posted[1]);
    assert.equal(again.options.customProtocolIpcBlocked, true);
    assert.deepEqual(again.payload, {});
    page.window.eval(`window.__SHELL_INTERNALS__.runCallback(${again.error}, "nope")`);
    await assert.rejects(second, (e) => e === 'nope');
  });

  await t.test('a body that cannot be read also falls back', async () => {
    const page = createPage();
    page.fetch = () =>
      Promise.resolve(new Response('{not json', { headers: { 'Content-Type': 'application/json', 'Shell-Response': 'ok' } }));
    await page.settle();
    page.posted.length = 0;
    page.internals.invoke('cmd', { a: 1 });
    await page.settle(5);
    assert.equal(page.posted.length, 1);
    assert.deepEqual(JSON.parse(page.posted[0]).payload, { a: 1 });
  });

  await t.test('a fresh page starts with the ipc scheme again', async () => {
    const page = createPage();
    assert.ok(page.requests.length > 0);
    assert.equal(page.posted.length, 0);
  });
});

test('invoke before ipc exists waits for it, polling every 50 ms, in order', async () => {
  const page = createPage({ only: bridgeScripts.filter((name) => name !== 'ipc_brownfield') });
  const sent = [];
  const started = Date.now();
  const calls = ['one', 'two', 'three'].map((cmd) => page.internals.invoke(cmd, { cmd }));
  await page.settle(10);
  // Defined after the first calls; later ones wait in the same queue.
  Object.defineProperty(page.internals, 'ipc', {
    value: (message) => {
      sent.push({ cmd: message.cmd, at: Date.now() - started });
      page.internals.postMessage(message);
    },
  });
  calls.push(page.internals.invoke('four'));
  assert.deepEqual(sent.map((s) => s.cmd), ['four'], 'a call made once ipc exists goes at once');
  // The first poll comes 50 ms after the first call; a busy machine may run it late, so wait for it.
  for (let waited = 0; sent.length < 4 && waited < 1000; waited += 10) {
    await page.settle(10);
  }
  assert.deepEqual(sent.map((s) => s.cmd), ['four', 'one', 'two', 'three']);
  const flushedAt = sent[1].at;
  assert.ok(flushedAt >= 45 && flushedAt < 400, `flushed after ${flushedAt} ms`);
  assert.deepEqual(await Promise.all(calls), [{ ok: true }, { ok: true }, { ok: true }, { ok: true }]);
});

test('callbacks', async (t) => {
  const page = createPage();
  const { internals } = page;

  await t.test('a one-shot callback removes itself before it runs', () => {
    const seen = [];
    const id = internals.transformCallback((v) => seen.push([v, internals.callbacks.has(id)]), true);
    assert.ok(Number.isInteger(id) && id >= 0 && id <= 0xffffffff);
    internals.runCallback(id, 'a');
    internals.runCallback(id, 'b');
    assert.deepEqual(seen, [['a', false]]);
    assert.ok(page.console.some((l) => l.level === 'warn' && l.text.includes(String(id))));
  });

  await t.test('a lasting callback runs every time until unregistered', () => {
    const seen = [];
    const id = internals.transformCallback((v) => seen.push(v));
    internals.runCallback(id, 1);
    internals.runCallback(id, 2);
    internals.unregisterCallback(id);
    internals.runCallback(id, 3);
    assert.deepEqual(seen, [1, 2]);
  });

  await t.test('ids are distinct', () => {
    const ids = new Set();
    for (let i = 0; i < 200; i++) ids.add(internals.transformCallback(() => {}));
    assert.equal(ids.size, 200);
  });

  await t.test("ids are the cryptographic source's values, skipping ids in use", async () => {
    const fresh = createPage({ only: [] });
    // The source yields 7, 7, 8, 9, ... however many values a draw asks for: the second 7 comes up
    // while 7 is in use.
    let next = 6;
    let drawn = 0;
    Object.defineProperty(fresh.window, 'crypto', {
      value: {
        getRandomValues(array) {
          for (let i = 0; i < array.length; i++) array[i] = drawn++ === 1 ? 7 : ++next;
          return array;
        },
      },
    });
    for (const name of bridgeScripts) fresh.load(name);
    const ids = [];
    for (let i = 0; i < 100; i++) ids.push(fresh.internals.transformCallback(() => {}));
    assert.deepEqual(ids.slice(0, 3), [7, 8, 9]);
    assert.equal(new Set(ids).size, 100);
    const call = fresh.internals.invoke('cmd');
    const { init } = lastRequest(fresh);
    const sent = [Number(init.headers['Shell-Callback']), Number(init.headers['Shell-Error'])];
    assert.ok(sent.every((id) => id > ids[99] && id <= next), 'the call ids are drawn from the same source');
    await call;
  });
});

test('the bridge works with Object.prototype frozen', async () => {
  const page = createPage({ only: [] });
  for (const name of ['ipc', 'init', 'request', 'metadata', 'freeze_prototype', 'pattern', 'ipc_brownfield', 'core']) {
    page.load(name);
  }
  assert.ok(page.window.eval('Object.isFrozen(Object.prototype)'));
  assert.deepEqual(await page.internals.invoke('cmd', page.window.eval("({ a: new Map([['k', 1]]) })")), { ok: true });
  assert.equal(lastRequest(page).init.body, '{"a":{"k":1}}');
});
