// window.ipc: the raw channel to the native script-message handler "ipc". Frozen so that a page cannot
// redirect the fallback path of the bridge.
Object.defineProperty(window, 'ipc', {
  value: Object.freeze({
    postMessage: function (message) {
      window.webkit.messageHandlers.ipc.postMessage(message);
    },
  }),
});
