'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage } = require('./harness');

const START = 'plugin:window|start_dragging';
const TOGGLE = 'plugin:window|internal_toggle_maximize';

function sent(page) {
  return page.requests
    .map((r) => decodeURIComponent(r.url.slice('ipc://localhost/'.length)))
    .filter((cmd) => cmd.startsWith('plugin:window|'));
}

function pageWith(html) {
  return createPage({ html: `<!doctype html><body>${html}</body>` });
}

function mouse(page, type, element, init = {}) {
  const event = new page.window.MouseEvent(
    type,
    Object.assign({ bubbles: true, cancelable: true, button: 0, detail: 1, clientX: 10, clientY: 20 }, init),
  );
  element.dispatchEvent(event);
  return event;
}

const R = 'data-shell-drag-region';

test('which press drags', async (t) => {
  const cases = [
    { name: 'bare attribute, pressed directly', html: `<div id="p" ${R}>x</div>`, drag: true },
    { name: '"" pressed directly', html: `<div id="p" ${R}="">x</div>`, drag: true },
    { name: '"true" pressed directly', html: `<div id="p" ${R}="true">x</div>`, drag: true },
    { name: '"true", pressed on a child', html: `<div ${R}="true"><span id="p">x</span></div>`, drag: false },
    { name: '"deep", pressed on a child', html: `<div ${R}="deep"><p><span id="p">x</span></p></div>`, drag: true },
    { name: '"deep" with a button inside', html: `<div ${R}="deep"><button id="p">b</button></div>`, drag: false },
    { name: 'a button marked "true" itself', html: `<div ${R}="deep"><button id="p" ${R}="true">b</button></div>`, drag: true },
    { name: 'inside a button inside "deep"', html: `<div ${R}="deep"><button><i id="p">i</i></button></div>`, drag: false },
    { name: '"false" inside "deep"', html: `<div ${R}="deep"><div ${R}="false"><span id="p">x</span></div></div>`, drag: false },
    { name: '"deep" inside "false"', html: `<div ${R}="false"><div ${R}="deep"><span id="p">x</span></div></div>`, drag: true },
    { name: 'no region at all', html: '<div><span id="p">x</span></div>', drag: false },
    { name: 'link', html: `<div ${R}="deep"><a id="p" href="#">l</a></div>`, drag: false },
    { name: 'input', html: `<div ${R}="deep"><input id="p"></div>`, drag: false },
    { name: 'select', html: `<div ${R}="deep"><select id="p"></select></div>`, drag: false },
    { name: 'textarea', html: `<div ${R}="deep"><textarea id="p"></textarea></div>`, drag: false },
    { name: 'label', html: `<div ${R}="deep"><label id="p">l</label></div>`, drag: false },
    { name: 'summary', html: `<div ${R}="deep"><details><summary id="p">s</summary></details></div>`, drag: false },
    { name: 'contenteditable', html: `<div ${R}="deep"><div id="p" contenteditable="">e</div></div>`, drag: false },
    { name: 'contenteditable="false"', html: `<div ${R}="deep"><div id="p" contenteditable="false">e</div></div>`, drag: true },
    { name: 'tabindex="0"', html: `<div ${R}="deep"><div id="p" tabindex="0">t</div></div>`, drag: false },
    { name: 'tabindex="-1"', html: `<div ${R}="deep"><div id="p" tabindex="-1">t</div></div>`, drag: true },
    ...['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'].map((role) => ({
      name: `role ${role}`,
      html: `<div ${R}="deep"><div id="p" role="${role}">r</div></div>`,
      drag: false,
    })),
    { name: 'role presentation', html: `<div ${R}="deep"><div id="p" role="presentation">r</div></div>`, drag: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = pageWith(c.html);
      const event = mouse(page, 'mousedown', page.document.getElementById('p'));
      assert.deepEqual(sent(page), c.drag ? [START] : []);
      assert.equal(event.defaultPrevented, c.drag);
    });
  }
});

test('a drag press stops the event at once', () => {
  const page = pageWith(`<div id="p" ${R}>x</div>`);
  const later = [];
  page.document.addEventListener('mousedown', () => later.push('document'));
  page.window.addEventListener('mousedown', () => later.push('window'));
  mouse(page, 'mousedown', page.document.getElementById('p'));
  assert.deepEqual(later, []);
});

test('presses that never drag', async (t) => {
  const cases = [
    { name: 'secondary button', init: { button: 2 } },
    { name: 'triple press', init: { detail: 3 } },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = pageWith(`<div id="p" ${R}>x</div>`);
      const event = mouse(page, 'mousedown', page.document.getElementById('p'), c.init);
      assert.deepEqual(sent(page), []);
      assert.equal(event.defaultPrevented, false);
    });
  }
});

test('double press toggles maximise on release', async (t) => {
  function doubleClick(page, element, between, release = {}) {
    mouse(page, 'mousedown', element, { detail: 1 });
    mouse(page, 'mouseup', element, { detail: 1 });
    const second = mouse(page, 'mousedown', element, { detail: 2 });
    assert.equal(second.defaultPrevented, false, 'the second press is not cancelled');
    if (between) between();
    mouse(page, 'mouseup', release.element || element, Object.assign({ detail: 2 }, release.init));
  }

  await t.test('release at the same place', () => {
    const page = pageWith(`<div id="p" ${R}>x</div>`);
    doubleClick(page, page.document.getElementById('p'));
    assert.deepEqual(sent(page), [START, TOGGLE]);
  });

  await t.test('a move between the second press and the release cancels it', () => {
    const page = pageWith(`<div id="p" ${R}>x</div>`);
    const element = page.document.getElementById('p');
    doubleClick(page, element, () => {
      mouse(page, 'mousemove', element, { clientX: 11 });
      mouse(page, 'mousemove', element, { clientX: 10 });
    });
    assert.deepEqual(sent(page), [START]);
  });

  await t.test('a move event without movement does not cancel it', () => {
    const page = pageWith(`<div id="p" ${R}>x</div>`);
    const element = page.document.getElementById('p');
    doubleClick(page, element, () => mouse(page, 'mousemove', element));
    assert.deepEqual(sent(page), [START, TOGGLE]);
  });

  await t.test('release elsewhere', () => {
    const page = pageWith(`<div id="p" ${R}>x</div>`);
    doubleClick(page, page.document.getElementById('p'), null, { init: { clientY: 21 } });
    assert.deepEqual(sent(page), [START]);
  });

  await t.test('release outside a drag region', () => {
    const page = pageWith(`<div id="p" ${R}>x</div><span id="o">o</span>`);
    doubleClick(page, page.document.getElementById('p'), null, { element: page.document.getElementById('o') });
    assert.deepEqual(sent(page), [START]);
  });

  await t.test('a release with click count 2 after no double press', () => {
    const page = pageWith(`<div id="p" ${R}>x</div>`);
    mouse(page, 'mouseup', page.document.getElementById('p'), { detail: 2 });
    assert.deepEqual(sent(page), []);
  });
});
