// Called by the native side with an event and the ids of the listeners it matched.
Object.defineProperty(window, '__internal_unstable_listeners_function_id__', {
  value: function (event, ids) {
    const table = window['__internal_unstable_listeners_object_id__'];
    const listeners = table && table[event.event];
    if (!listeners) {
      return;
    }
    for (const id of ids) {
      const listener = listeners[id];
      if (listener) {
        event.id = id;
        window.__SHELL_INTERNALS__.runCallback(listener.handlerId, event);
      }
    }
  },
});
