// Brownfield: calls go straight to the native side, with no isolation frame in between.
Object.defineProperty(window.__SHELL_INTERNALS__, 'ipc', {
  value: Object.freeze(function (message) {
    window.__SHELL_INTERNALS__.postMessage(message);
  }),
});
