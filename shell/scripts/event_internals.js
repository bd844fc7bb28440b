// Drops the page callback of a listener at once; its table entry stays until the page goes away.
Object.defineProperty(window, '__SHELL_EVENT_PLUGIN_INTERNALS__', {
  value: Object.freeze({
    unregisterListener: function (event, eventId) {
      const table = window['__internal_unstable_listeners_object_id__'];
      const listeners = table && table[event];
      const listener = listeners && listeners[eventId];
      if (listener) {
        window.__SHELL_INTERNALS__.unregisterCallback(listener.handlerId);
      }
    },
  }),
});
