'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage } = require('./harness');

test('print goes to the webview component and returns its promise', async () => {
  const page = createPage();
  page.fetch = (url) => page.reply(url.endsWith(encodeURIComponent('plugin:webview|print')) ? null : true);
  const result = page.window.print();
  assert.equal(page.requests.at(-1).url, 'ipc://localhost/plugin%3Awebview%7Cprint');
  assert.equal(await result, null);
});

test('print rejects with the refusal', async () => {
  const page = createPage();
  page.fetch = () => page.reply('Command plugin:webview|print not allowed by ACL', { response: 'error' });
  await assert.rejects(page.window.print(), (e) => e === 'Command plugin:webview|print not allowed by ACL');
});
