// Links that would open a new browser tab go to the user's default handler instead.
(function () {
  'use strict';
  const protocols = ['http:', 'https:', 'mailto:', 'tel:'];

  // An HTML <a> reflects href and target as strings, an SVG <a> as animated strings; read the attribute
  // where neither is there.
  function reflected(link, name) {
    const value = link[name];
    if (typeof value === 'string') {
      return value;
    }
    if (value && typeof value.baseVal === 'string') {
      return value.baseVal;
    }
    return link.getAttribute(name) || '';
  }

  function findLink(event) {
    for (const node of event.composedPath()) {
      if (node && typeof node.nodeName === 'string' && node.nodeName.toUpperCase() === 'A') {
        return node;
      }
    }
    return null;
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    const link = findLink(event);
    if (!link) {
      return;
    }
    const href = reflected(link, 'href');
    if (!href || (reflected(link, 'target') !== '_blank' && !event.ctrlKey && !event.shiftKey)) {
      return;
    }
    let url;
    try {
      url = new URL(href, document.baseURI);
    } catch (_) {
      return;
    }
    if (!protocols.includes(url.protocol)) {
      return;
    }
    event.preventDefault();
    window.__SHELL_INTERNALS__.invoke('plugin:opener|open_url', { url: url.toString() }).catch(function () {});
  });
})();
