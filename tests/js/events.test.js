'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, source, plain } = require('./harness');

// The script the native side evaluates to deliver one event, in its exact form.
function deliveryScript(event, payloadJson, ids) {
  return (
    "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && fn({event: '" +
    event +
    "', payload: " +
    payloadJson +
    '}, ' +
    JSON.stringify(ids) +
    ') })()'
  );
}

// A listen call made through the page's bridge; the native side answers it with `id` when `answer` runs
// (or with an error when `answer` is given one).
function startListen(page, event, target, handler, id) {
  let answer;
  const replied = new Promise((resolve) => {
    answer = resolve;
  });
  page.fetch = () => replied.then((error) => (error ? page.reply(error, { response: 'error' }) : page.reply(id)));
  const call = page.internals.invoke('plugin:event|listen', { event, target, handler });
  return { call, answer };
}

function listen(page, event, id, target, handler) {
  const started = startListen(page, event, target, handler, id);
  started.answer();
  return started.call;
}

test('listener table and delivery', async (t) => {
  await t.test('a listener receives the event with its id set', async () => {
    const page = createPage();
    const got = [];
    const handler = page.internals.transformCallback((e) => got.push(plain(e)));
    assert.equal(await listen(page, 'desktop://set-status', 7, { kind: 'Window', label: 'main' }, handler), 7);
    page.window.eval(deliveryScript('desktop://set-status', '{"status":"busy"}', [7]));
    assert.deepEqual(got, [{ event: 'desktop://set-status', payload: { status: 'busy' }, id: 7 }]);
  });

  await t.test('the table has no prototype and its entries are configurable', async () => {
    const page = createPage();
    await listen(page, '__proto__', 1, { kind: 'Any' }, 5);
    const table = page.window.__internal_unstable_listeners_object_id__;
    assert.equal(Object.getPrototypeOf(table), null);
    assert.equal(Object.getPrototypeOf(table.__proto__), null);
    const entry = Object.getOwnPropertyDescriptor(table.__proto__, '1');
    assert.equal(entry.configurable, true);
    assert.equal(entry.enumerable, false);
    assert.deepEqual(plain(entry.value), { target: { kind: 'Any' }, handlerId: 5 });
  });

  await t.test('the entry holds the target as the native side reads it', async (t2) => {
    const cases = [
      { target: "({ kind: 'Window', label: 'main', extra: 1 })", entry: { kind: 'Window', label: 'main' } },
      { target: "({ kind: 'Any', label: 'main' })", entry: { kind: 'Any' } },
      { target: "({ kind: 'App' })", entry: { kind: 'App' } },
      { target: "new Map([['kind', 'AnyLabel'], ['label', 'call-1']])", entry: { kind: 'AnyLabel', label: 'call-1' } },
    ];
    for (const c of cases) {
      await t2.test(c.target, async () => {
        const page = createPage();
        await listen(page, 'x', 3, page.window.eval(c.target), 8);
        const entry = page.window.__internal_unstable_listeners_object_id__.x[3];
        assert.deepEqual(plain(entry), { target: c.entry, handlerId: 8 });
      });
    }
  });

  await t.test('a refused listen call records nothing', async () => {
    const page = createPage();
    const started = startListen(page, 'bad name', { kind: 'Any' }, 1, 3);
    started.answer('invalid args `event` for command `listen`');
    await assert.rejects(started.call, (e) => e === 'invalid args `event` for command `listen`');
    assert.equal(page.window.__internal_unstable_listeners_object_id__, undefined);
  });

  await t.test('ids without an entry are skipped; each listener gets its own id', async () => {
    const page = createPage();
    const got = [];
    const a = page.internals.transformCallback((e) => got.push(['a', e.id]));
    const b = page.internals.transformCallback((e) => got.push(['b', e.id]));
    await listen(page, 'x', 1, { kind: 'Any' }, a);
    await listen(page, 'x', 2, { kind: 'Any' }, b);
    await listen(page, 'y', 3, { kind: 'Any' }, a);
    page.window.eval(deliveryScript('x', 'null', [99, 2, 3, 1]));
    assert.deepEqual(got, [['b', 2], ['a', 1]]);
  });

  await t.test('delivery to a page without listeners does nothing', () => {
    const page = createPage();
    page.window.eval(deliveryScript('desktop://navigate', '{"path":"/p"}', [1]));
    assert.deepEqual(page.console.filter((l) => l.level !== 'log'), []);
  });

  await t.test('unregisterListener drops the callback at once and leaves the entry', async () => {
    const page = createPage();
    const got = [];
    const handler = page.internals.transformCallback((e) => got.push(e.payload));
    await listen(page, 'desktop://navigate', 4, { kind: 'Any' }, handler);
    const calls = page.requests.length;
    page.window.__SHELL_EVENT_PLUGIN_INTERNALS__.unregisterListener('desktop://navigate', 4);
    assert.equal(page.internals.callbacks.has(handler), false);
    assert.ok(page.window.__internal_unstable_listeners_object_id__['desktop://navigate'][4]);
    assert.equal(page.requests.length, calls, 'no call to the native side');
    page.window.eval(deliveryScript('desktop://navigate', '{"path":"/p"}', [4]));
    assert.deepEqual(got, []);
    assert.ok(page.console.some((l) => l.level === 'warn' && l.text.includes(String(handler))));
    // Unknown names and ids are ignored.
    page.window.__SHELL_EVENT_PLUGIN_INTERNALS__.unregisterListener('nope', 1);
    page.window.__SHELL_EVENT_PLUGIN_INTERNALS__.unregisterListener('desktop://navigate', 99);
  });

  await t.test('a reloaded page has no table, so an old delivery reaches nothing', async () => {
    const old = createPage();
    await listen(old, 'desktop://navigate', 1, { kind: 'Any' }, old.internals.transformCallback(() => {}));
    const fresh = createPage();
    fresh.window.eval(deliveryScript('desktop://navigate', '{"path":"/p"}', [1]));
    assert.equal(fresh.window.__internal_unstable_listeners_object_id__, undefined);
    assert.deepEqual(fresh.console.filter((l) => l.level === 'warn'), []);
  });
});

// The native side registers a listener before it replies, and a delivery it evaluates can reach the page
// before the reply does.
test('events that arrive before the reply of their listen call', async (t) => {
  await t.test('are delivered in order when the reply records the listener, before the call resolves', async () => {
    const page = createPage();
    const seen = [];
    const first = page.internals.transformCallback((e) => seen.push(['first', e.payload, e.id]));
    const second = page.internals.transformCallback((e) => seen.push(['second', e.payload, e.id]));
    await listen(page, 'desktop://navigate', 4, { kind: 'Any' }, first);
    const started = startListen(page, 'desktop://navigate', { kind: 'Any' }, second, 5);
    page.window.eval(deliveryScript('desktop://navigate', '1', [5]));
    page.window.eval(deliveryScript('desktop://navigate', '2', [4, 5]));
    page.window.eval(deliveryScript('desktop://navigate', '3', [5]));
    assert.deepEqual(seen, [['first', 2, 4]], 'the recorded listener gets its event at once');
    started.answer();
    const id = await started.call;
    seen.push(['resolved', id]);
    page.window.eval(deliveryScript('desktop://navigate', '4', [5]));
    assert.deepEqual(seen, [
      ['first', 2, 4],
      ['second', 1, 5],
      ['second', 2, 5],
      ['second', 3, 5],
      ['resolved', 5],
      ['second', 4, 5],
    ]);
  });

  await t.test('are dropped once no listen call is in flight, whichever way the calls ended', async (t2) => {
    for (const ending of ['ok', 'error']) {
      await t2.test(ending, async () => {
        const page = createPage();
        const got = [];
        const handler = page.internals.transformCallback((e) => got.push(e.payload));
        const started = startListen(page, 'x', { kind: 'Any' }, handler, 1);
        // For an id this page never records (a listener of the page before a reload, say).
        page.window.eval(deliveryScript('x', '"old"', [9]));
        started.answer(ending === 'ok' ? undefined : 'refused');
        await started.call.catch(() => {});
        // Even were that id recorded later, the event is gone.
        await listen(page, 'x', 9, { kind: 'Any' }, handler);
        assert.deepEqual(got, []);
      });
    }
  });

  await t.test('are not held while no listen call is in flight', async () => {
    const page = createPage();
    const got = [];
    const handler = page.internals.transformCallback((e) => got.push(e.payload));
    page.window.eval(deliveryScript('x', '"early"', [2]));
    await listen(page, 'x', 2, { kind: 'Any' }, handler);
    assert.deepEqual(got, []);
  });

  await t.test('are held up to a bound; the rest are dropped with a warning', async () => {
    const page = createPage();
    let count = 0;
    const handler = page.internals.transformCallback(() => count++);
    const started = startListen(page, 'x', { kind: 'Any' }, handler, 3);
    for (let i = 0; i < 1005; i++) page.window.eval(deliveryScript('x', String(i), [3]));
    started.answer();
    await started.call;
    assert.equal(count, 1000);
    assert.ok(page.console.some((l) => l.level === 'warn' && l.text.includes('dropped')));
  });

  await t.test('a listener that throws keeps neither the reply nor the next event from the page', async () => {
    const page = createPage();
    const got = [];
    const handler = page.internals.transformCallback((e) => {
      got.push(e.payload);
      if (e.payload === 1) throw new Error('listener failed');
    });
    const started = startListen(page, 'x', { kind: 'Any' }, handler, 6);
    page.window.eval(deliveryScript('x', '1', [6]));
    page.window.eval(deliveryScript('x', '2', [6]));
    started.answer();
    assert.equal(await started.call, 6);
    assert.deepEqual(got, [1, 2]);
  });
});

test('a listener that throws', async (t) => {
  await t.test('keeps the other listeners of the same delivery from nothing, and its error still surfaces', async () => {
    const page = createPage();
    const got = [];
    const errors = [];
    page.window.addEventListener('error', (e) => errors.push(e.message));
    const first = page.internals.transformCallback((e) => {
      got.push(['first', e.payload]);
      throw new Error('first listener failed');
    });
    const second = page.internals.transformCallback((e) => got.push(['second', e.payload]));
    await listen(page, 'x', 1, { kind: 'Any' }, first);
    await listen(page, 'x', 2, { kind: 'Any' }, second);
    page.window.eval(deliveryScript('x', '"a"', [1, 2]));
    page.window.eval(deliveryScript('x', '"b"', [2, 1]));
    assert.deepEqual(got, [['first', 'a'], ['second', 'a'], ['second', 'b'], ['first', 'b']]);
    await page.settle(5);
    assert.equal(errors.length, 2);
    assert.ok(errors.every((m) => m.includes('first listener failed')), JSON.stringify(errors));
  });
});

test('a payload that cannot be encoded', async (t) => {
  const payloads = { BigInt: '({ n: 10n })', cycle: '(() => { const o = { a: 1 }; o.self = o; return o; })()' };
  for (const [name, payload] of Object.entries(payloads)) {
    await t.test(`${name}: the call rejects and leaves no callback behind`, async () => {
      const page = createPage();
      const before = page.internals.callbacks.size;
      const call = page.window.eval(`__SHELL_INTERNALS__.invoke('set_unread_count', ${payload})`);
      await assert.rejects(call, (e) => e instanceof page.window.TypeError);
      assert.equal(page.internals.callbacks.size, before);
      assert.equal(page.requests.filter((r) => r.url.endsWith('set_unread_count')).length, 0);
    });

    await t.test(`${name}: a listen call rejects and holds no later event`, async () => {
      const page = createPage();
      const got = [];
      const handler = page.internals.transformCallback((e) => got.push(e.payload));
      const before = page.internals.callbacks.size;
      page.window.handler = handler;
      const call = page.window.eval(
        `(() => { const p = ${payload}; p.event = 'x'; p.target = { kind: 'Any' }; p.handler = handler; ` +
          `return __SHELL_INTERNALS__.invoke('plugin:event|listen', p); })()`,
      );
      await assert.rejects(call, (e) => e instanceof page.window.TypeError);
      assert.equal(page.internals.callbacks.size, before);
      // No listen call is in flight any more: an event for an id this page never recorded is not held
      // (nor warned about), so a listener recorded later with that id does not get it.
      for (let i = 0; i < 1001; i++) page.window.eval(deliveryScript('x', String(i), [4]));
      assert.deepEqual(page.console.filter((l) => l.level === 'warn'), []);
      await listen(page, 'x', 4, { kind: 'Any' }, handler);
      assert.deepEqual(got, []);
    });
  }
});
