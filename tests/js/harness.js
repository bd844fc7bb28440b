// Loads the shell's page scripts into a fresh jsdom page, in the order the native side injects them,
// with the placeholders filled as the native side fills them (JSON literals).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');

const scriptsDir = process.env.VM_SHELL_SCRIPTS_DIR || path.join(__dirname, '..', '..', 'shell', 'scripts');

const bridgeScripts = ['ipc', 'init', 'request', 'metadata', 'pattern', 'ipc_brownfield', 'core'];
const componentScripts = ['notification', 'opener', 'path', 'event_internals', 'drag', 'print'];

function source(name, values = {}) {
  const text = fs.readFileSync(path.join(scriptsDir, name + '.js'), 'utf8');
  return text.replace(/__TEMPLATE_([a-z_]+)__/g, (whole, key) => {
    if (!(key in values)) throw new Error(`no value for ${whole} in ${name}.js`);
    return JSON.stringify(values[key]);
  });
}

const defaultValues = {
  invoke_key: 'k3y!k3y!k3y!k3y!k3y!',
  window_label: 'main',
  webview_label: 'main',
  pattern: { pattern: 'brownfield' },
};

// A page with the bridge. `fetch` answers requests to the ipc scheme; the default replies {ok: true}.
// Options: skip (script names to leave out), only (script names to load), values, url, html.
function createPage(options = {}) {
  const consoleLines = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'warn', 'error']) {
    virtualConsole.on(level, (...args) => consoleLines.push({ level, text: args.map(String).join(' ') }));
  }
  const dom = new JSDOM(options.html || '<!doctype html><html><body></body></html>', {
    url: options.url || 'https://workspace.example/workspace',
    runScripts: 'outside-only',
    virtualConsole,
  });
  const window = dom.window;
  const page = {
    dom,
    window,
    document: window.document,
    console: consoleLines,
    posted: [], // fallback messages, as posted
    requests: [], // {url, init}
    fetch: (url, init) => page.reply({ ok: true }),
    values: Object.assign({}, defaultValues, options.values),
    load(name, values) {
      window.eval(source(name, Object.assign({}, page.values, values)));
    },
    // A JSON reply as the native side writes it.
    reply(value, { status = 200, response = 'ok', contentType = 'application/json' } = {}) {
      const headers = { 'Content-Type': contentType, 'Access-Control-Allow-Origin': '*' };
      if (response !== null) headers['Shell-Response'] = response;
      const body = contentType === 'application/json' ? JSON.stringify(value) : value;
      return Promise.resolve(new Response(body, { status, headers }));
    },
    get internals() {
      return window.__SHELL_INTERNALS__;
    },
    // Lets pending promise reactions and zero-delay work run.
    settle(ms = 0) {
      return new Promise((resolve) => setTimeout(resolve, ms));
    },
  };
  window.webkit = { messageHandlers: { ipc: { postMessage: (text) => page.posted.push(text) } } };
  window.fetch = (url, init) => {
    page.requests.push({ url, init });
    return page.fetch(url, init);
  };
  const names = options.only || [...bridgeScripts, ...componentScripts];
  for (const name of names) {
    if (!(options.skip || []).includes(name)) page.load(name);
  }
  return page;
}

// A value made in the page, as a value of this realm (deep equality compares prototypes).
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

module.exports = { plain, createPage, source, bridgeScripts, componentScripts, scriptsDir };
