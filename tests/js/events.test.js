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

// What "plugin:event|listen" evaluates in the calling page.
function listen(page, event, listenerId, target, handler) {
  page.window.eval(source('listen', { event, listener_id: listenerId, target, handler }));
}

test('listener table and delivery', async (t) => {
  await t.test('a listener receives the event with its id set', () => {
    const page = createPage();
    const got = [];
    const handler = page.internals.transformCallback((e) => got.push(plain(e)));
    listen(page, 'desktop://set-status', 7, { kind: 'Window', label: 'main' }, handler);
    page.window.eval(deliveryScript('desktop://set-status', '{"status":"busy"}', [7]));
    assert.deepEqual(got, [{ event: 'desktop://set-status', payload: { status: 'busy' }, id: 7 }]);
  });

  await t.test('the table has no prototype and its entries are configurable', () => {
    const page = createPage();
    listen(page, '__proto__', 1, { kind: 'Any' }, 5);
    const table = page.window.__internal_unstable_listeners_object_id__;
    assert.equal(Object.getPrototypeOf(table), null);
    assert.equal(Object.getPrototypeOf(table.__proto__), null);
    const entry = Object.getOwnPropertyDescriptor(table.__proto__, '1');
    assert.equal(entry.configurable, true);
    assert.deepEqual(plain(entry.value), { target: { kind: 'Any' }, handlerId: 5 });
  });

  await t.test('ids without an entry are skipped; each listener gets its own id', () => {
    const page = createPage();
    const got = [];
    const a = page.internals.transformCallback((e) => got.push(['a', e.id]));
    const b = page.internals.transformCallback((e) => got.push(['b', e.id]));
    listen(page, 'x', 1, { kind: 'Any' }, a);
    listen(page, 'x', 2, { kind: 'Any' }, b);
    listen(page, 'y', 3, { kind: 'Any' }, a);
    page.window.eval(deliveryScript('x', 'null', [99, 2, 3, 1]));
    assert.deepEqual(got, [['b', 2], ['a', 1]]);
  });

  await t.test('delivery to a page without listeners does nothing', () => {
    const page = createPage();
    page.window.eval(deliveryScript('desktop://navigate', '{"path":"/p"}', [1]));
    assert.deepEqual(page.console.filter((l) => l.level !== 'log'), []);
  });

  await t.test('unregisterListener drops the callback at once and leaves the entry', () => {
    const page = createPage();
    const got = [];
    const handler = page.internals.transformCallback((e) => got.push(e.payload));
    listen(page, 'desktop://navigate', 4, { kind: 'Any' }, handler);
    page.window.__SHELL_EVENT_PLUGIN_INTERNALS__.unregisterListener('desktop://navigate', 4);
    assert.equal(page.internals.callbacks.has(handler), false);
    assert.ok(page.window.__internal_unstable_listeners_object_id__['desktop://navigate'][4]);
    assert.deepEqual(page.requests.filter((r) => r.url.includes('event')), [], 'no call to the native side');
    page.window.eval(deliveryScript('desktop://navigate', '{"path":"/p"}', [4]));
    assert.deepEqual(got, []);
    assert.ok(page.console.some((l) => l.level === 'warn' && l.text.includes(String(handler))));
    // Unknown names and ids are ignored.
    page.window.__SHELL_EVENT_PLUGIN_INTERNALS__.unregisterListener('nope', 1);
    page.window.__SHELL_EVENT_PLUGIN_INTERNALS__.unregisterListener('desktop://navigate', 99);
  });

  await t.test('a reloaded page has no table, so an old delivery reaches nothing', () => {
    const old = createPage();
    listen(old, 'desktop://navigate', 1, { kind: 'Any' }, old.internals.transformCallback(() => {}));
    const fresh = createPage();
    fresh.window.eval(deliveryScript('desktop://navigate', '{"path":"/p"}', [1]));
    assert.equal(fresh.window.__internal_unstable_listeners_object_id__, undefined);
    assert.deepEqual(fresh.console.filter((l) => l.level === 'warn'), []);
  });
});
