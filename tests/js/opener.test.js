'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage } = require('./harness');

function opened(page) {
  return page.requests
    .filter((r) => r.url === 'ipc://localhost/' + encodeURIComponent('plugin:opener|open_url'))
    .map((r) => JSON.parse(r.init.body));
}

// Clicks `selector` inside `html`; returns whether the click was cancelled and what was opened.
function click(html, selector, init = {}, setup) {
  const page = createPage({ html: `<!doctype html><body>${html}</body>` });
  if (setup) setup(page);
  const element = page.document.querySelector(selector);
  const event = new page.window.MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init));
  element.dispatchEvent(event);
  return { cancelled: event.defaultPrevented, opened: opened(page) };
}

test('link opener', async (t) => {
  const cases = [
    { name: '_blank https', html: '<a target="_blank" href="https://example.com/a?b#c">x</a>', url: 'https://example.com/a?b#c' },
    { name: '_blank http', html: '<a target="_blank" href="http://example.com">x</a>', url: 'http://example.com/' },
    { name: '_blank mailto', html: '<a target="_blank" href="mailto:a@b.c">x</a>', url: 'mailto:a@b.c' },
    { name: '_blank tel', html: '<a target="_blank" href="tel:+331234">x</a>', url: 'tel:+331234' },
    { name: '_blank relative resolves against the page', html: '<a target="_blank" href="/projects">x</a>', url: 'https://workspace.example/projects' },
    { name: 'Control held, no target', html: '<a href="https://example.com">x</a>', init: { ctrlKey: true }, url: 'https://example.com/' },
    { name: 'Shift held, no target', html: '<a href="https://example.com">x</a>', init: { shiftKey: true }, url: 'https://example.com/' },
    { name: 'click inside the link', html: '<a target="_blank" href="https://e.com"><span><b id="t">x</b></span></a>', selector: '#t', url: 'https://e.com/' },
    { name: '_blank ftp is left to the webview', html: '<a target="_blank" href="ftp://example.com/f">x</a>' },
    { name: '_blank javascript: is left alone', html: '<a target="_blank" href="javascript:void 0">x</a>' },
    { name: 'plain click without _blank', html: '<a href="https://example.com">x</a>' },
    { name: 'other target', html: '<a target="frame" href="https://example.com">x</a>' },
    { name: 'Meta held', html: '<a target="_blank" href="https://example.com">x</a>', init: { metaKey: true } },
    { name: 'Alt held', html: '<a target="_blank" href="https://example.com">x</a>', init: { altKey: true } },
    { name: 'Meta with Control', html: '<a href="https://example.com">x</a>', init: { metaKey: true, ctrlKey: true } },
    { name: 'not the main button', html: '<a target="_blank" href="https://example.com">x</a>', init: { button: 1 } },
    { name: 'no href', html: '<a target="_blank">x</a>' },
    { name: 'not a link', html: '<div target="_blank" href="https://example.com">x</div>', selector: 'div' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const result = click(c.html, c.selector || 'a', c.init);
      if (c.url) {
        assert.deepEqual(result.opened, [{ url: c.url }]);
        assert.equal(result.cancelled, true);
      } else {
        assert.deepEqual(result.opened, []);
        assert.equal(result.cancelled, false);
      }
    });
  }

  await t.test('a click already cancelled by the page is left alone', () => {
    const result = click('<a target="_blank" href="https://example.com">x</a>', 'a', {}, (page) => {
      page.document.querySelector('a').addEventListener('click', (e) => e.preventDefault());
    });
    assert.deepEqual(result.opened, []);
  });

  await t.test('an SVG link counts', () => {
    const result = click(
      '<svg><a id="s" target="_blank" href="https://example.com/svg"><text>x</text></a></svg>',
      'text',
    );
    assert.deepEqual(result.opened, [{ url: 'https://example.com/svg' }]);
  });

  await t.test('a refusal from the opener is ignored', async () => {
    const page = createPage({ html: '<!doctype html><body><a target="_blank" href="https://e.com">x</a></body>' });
    page.fetch = () => page.reply('Not allowed to open url https://e.com/', { response: 'error' });
    page.document.querySelector('a').dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, cancelable: true }));
    await page.settle(5);
    assert.equal(opened(page).length, 1);
  });
});
