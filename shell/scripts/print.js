Object.defineProperty(window, 'print', {
  value: function () {
    return window.__SHELL_INTERNALS__.invoke('plugin:webview|print');
  },
  writable: true,
  configurable: true,
});
