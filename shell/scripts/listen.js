// Evaluated by the native side when a page registers a listener: records it in the page's table.
(function () {
  const storeName = '__internal_unstable_listeners_object_id__';
  const eventName = __TEMPLATE_event__;
  if (!Object.prototype.hasOwnProperty.call(window, storeName)) {
    Object.defineProperty(window, storeName, { value: Object.create(null), configurable: true });
  }
  const store = window[storeName];
  if (!Object.prototype.hasOwnProperty.call(store, eventName)) {
    Object.defineProperty(store, eventName, { value: Object.create(null), configurable: true });
  }
  Object.defineProperty(store[eventName], __TEMPLATE_listener_id__, {
    value: { target: __TEMPLATE_target__, handlerId: __TEMPLATE_handler__ },
    configurable: true,
  });
})();
