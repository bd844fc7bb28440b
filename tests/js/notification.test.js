'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, plain } = require('./harness');

function commands(page) {
  return page.requests.map((r) => ({ cmd: decodeURIComponent(r.url.slice('ipc://localhost/'.length)), body: r.init.body }));
}

// A page whose notification commands get the given answers.
function pageWith(answers) {
  let page;
  page = createPage({
    only: [],
  });
  page.fetch = (url) => {
    const cmd = decodeURIComponent(url.slice('ipc://localhost/'.length));
    const answer = answers[cmd];
    if (answer instanceof Error) return page.reply(answer.message, { response: 'error' });
    return page.reply(answer === undefined ? null : answer);
  };
  for (const name of ['ipc', 'init', 'request', 'metadata', 'pattern', 'ipc_brownfield', 'core', 'notification']) {
    page.load(name);
  }
  return page;
}

test('Notification.permission', async (t) => {
  const cases = [
    { granted: true, permission: 'granted' },
    { granted: false, permission: 'denied' },
    { granted: null, permission: 'default' },
  ];
  for (const c of cases) {
    await t.test(`is_permission_granted ${c.granted} gives ${c.permission}`, async () => {
      const page = pageWith({ 'plugin:notification|is_permission_granted': c.granted });
      assert.equal(page.window.Notification.permission, 'default', 'before the answer');
      assert.deepEqual(commands(page).map((x) => x.cmd), ['plugin:notification|is_permission_granted']);
      await page.settle(5);
      assert.equal(page.window.Notification.permission, c.permission);
    });
  }

  await t.test('a refused query leaves it at default', async () => {
    const page = pageWith({ 'plugin:notification|is_permission_granted': new Error('Command x not allowed by ACL') });
    await page.settle(5);
    assert.equal(page.window.Notification.permission, 'default');
  });

  await t.test('assigning throws "Readonly property"', async () => {
    const page = pageWith({ 'plugin:notification|is_permission_granted': true });
    await page.settle(5);
    assert.throws(
      () => page.window.eval("Notification.permission = 'denied'"),
      (e) => e.message === 'Readonly property',
    );
    assert.equal(page.window.Notification.permission, 'granted');
  });
});

test('Notification.requestPermission', async (t) => {
  const cases = [
    { answer: 'granted', permission: 'granted' },
    { answer: 'denied', permission: 'denied' },
    { answer: 'prompt', permission: 'default' },
    { answer: 'prompt-with-rationale', permission: 'default' },
  ];
  for (const c of cases) {
    await t.test(`answer ${c.answer}`, async () => {
      const page = pageWith({ 'plugin:notification|request_permission': c.answer, 'plugin:notification|is_permission_granted': true });
      await page.settle(5);
      const answer = await page.window.Notification.requestPermission();
      assert.equal(answer, c.answer);
      assert.equal(page.window.Notification.permission, c.permission);
    });
  }

  await t.test('its error reaches the page', async () => {
    const page = pageWith({ 'plugin:notification|request_permission': new Error('denied by ACL') });
    await assert.rejects(page.window.Notification.requestPermission(), (e) => e === 'denied by ACL');
  });
});

test('new Notification sends the options with the title set, frozen', async (t) => {
  await t.test('with options', async () => {
    const page = pageWith({});
    const options = page.window.eval("window.opts = { body: 'hello', tag: 't' }; new Notification('Title', window.opts); window.opts");
    assert.ok(Object.isFrozen(options));
    assert.equal(options.title, 'Title');
    const sent = commands(page).filter((x) => x.cmd === 'plugin:notification|notify');
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].body), { options: { body: 'hello', tag: 't', title: 'Title' } });
  });

  await t.test('without options, and a refusal is swallowed', async () => {
    const page = pageWith({ 'plugin:notification|notify': new Error('Command plugin:notification|notify not allowed by ACL') });
    const made = page.window.eval("new Notification('Only title')");
    assert.equal(typeof made, 'object');
    const sent = commands(page).filter((x) => x.cmd === 'plugin:notification|notify');
    assert.deepEqual(JSON.parse(sent[0].body), { options: { title: 'Only title' } });
    await page.settle(5);
    assert.deepEqual(plain(page.console.filter((l) => l.level === 'error')), []);
  });
});

test('page options the script cannot write to', async (t) => {
  const cases = {
    frozen: "Object.freeze({ body: 'b' })",
    sealed: "Object.seal({ body: 'b' })",
    'not extensible': "Object.preventExtensions({ body: 'b' })",
  };
  for (const [name, options] of Object.entries(cases)) {
    await t.test(`${name}: a copy with the title is sent`, async () => {
      const page = pageWith({});
      const made = page.window.eval(`'use strict'; new Notification('Hi', ${options})`);
      assert.equal(typeof made, 'object');
      const sent = commands(page).filter((x) => x.cmd === 'plugin:notification|notify');
      assert.equal(sent.length, 1);
      assert.deepEqual(JSON.parse(sent[0].body), { options: { body: 'b', title: 'Hi' } });
    });
  }
});

test("requestPermission's legacy callback gets the answer", async () => {
  const page = pageWith({ 'plugin:notification|request_permission': 'granted', 'plugin:notification|is_permission_granted': true });
  const seen = [];
  page.window.seen = seen;
  const answer = await page.window.eval('Notification.requestPermission((a) => window.seen.push(a))');
  assert.equal(answer, 'granted');
  assert.deepEqual(seen, ['granted']);
});
