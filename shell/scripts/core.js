// Callbacks, invoke, and the page's side of events. A call made before `ipc` exists waits in a queue,
// polled every 50 ms.
(function () {
  'use strict';
  const internals = window.__SHELL_INTERNALS__;
  const callbacks = new Map();
  const queue = [];
  let polling = false;
  const tableName = '__internal_unstable_listeners_object_id__';
  const listenCommand = 'plugin:event|listen';
  const labelledTargets = ['AnyLabel', 'Window', 'Webview', 'WebviewWindow'];
  // A listener is recorded in the page's table when the reply of its listen call arrives. The native side
  // can deliver an event to it before that (a delivery is evaluated as soon as the listener is
  // registered, and overtakes the reply): while listen calls are in flight, events for ids without an
  // entry are held here, by id, and delivered when the id is recorded. What is still held once no listen
  // call is in flight is for no listener of this page and is dropped.
  const held = new Map();
  const maxHeld = 1000;
  let heldCount = 0;
  let listensInFlight = 0;

  // Ids come from the cryptographic source, drawn 64 at a time: one draw per call costs more than the rest
  // of the call's page-side work.
  const randoms = new Uint32Array(64);
  let nextRandom = randoms.length;

  function newId() {
    let id;
    do {
      if (nextRandom === randoms.length) {
        window.crypto.getRandomValues(randoms);
        nextRandom = 0;
      }
      id = randoms[nextRandom++];
    } while (callbacks.has(id));
    return id;
  }

  function transformCallback(callback, once) {
    const id = newId();
    callbacks.set(id, function (data) {
      if (once) {
        unregisterCallback(id);
      }
      return callback && callback(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) {
      callback(data);
    } else {
      console.warn(
        '[shell] no callback for id ' + id + '; the page was probably reloaded while a call was in flight',
      );
    }
  }

  // One listener's callback: what it throws is reported on its own, after this delivery, so that every
  // other listener still gets the event.
  function runListener(handlerId, event) {
    try {
      runCallback(handlerId, event);
    } catch (e) {
      setTimeout(function () {
        throw e;
      });
    }
  }

  function convertFileSrc(filePath, protocol) {
    return (protocol === undefined ? 'asset' : protocol) + '://localhost/' + encodeURIComponent(filePath);
  }

  // Hands a call to the channel. A payload that cannot be sent (a BigInt, a cycle) fails the call through
  // its error callback, which forgets both of its callbacks and settles what the call had raised.
  function send(message) {
    try {
      internals.ipc(message);
    } catch (e) {
      const fail = callbacks.get(message.error);
      if (fail) {
        fail(e);
      }
    }
  }

  function flushQueue() {
    while (queue.length > 0) {
      send(queue.shift());
    }
  }

  function member(value, name) {
    if (value instanceof Map) {
      return value.get(name);
    }
    return value !== null && typeof value === 'object' ? value[name] : undefined;
  }

  // What a listen call asks for, as the native side reads it (the target with its label only for the
  // kinds that have one), taken when the call is made.
  function listenRequest(payload) {
    const target = member(payload, 'target');
    const kind = member(target, 'kind');
    return {
      event: member(payload, 'event'),
      target: labelledTargets.includes(kind) ? { kind: kind, label: member(target, 'label') } : { kind: kind },
      handler: member(payload, 'handler'),
    };
  }

  function defineEntry(object, name, value) {
    Object.defineProperty(object, name, { value: value, configurable: true });
  }

  function recordListener(request, id) {
    if (!Object.prototype.hasOwnProperty.call(window, tableName)) {
      defineEntry(window, tableName, Object.create(null));
    }
    const table = window[tableName];
    if (!Object.prototype.hasOwnProperty.call(table, request.event)) {
      defineEntry(table, request.event, Object.create(null));
    }
    const entry = { target: request.target, handlerId: request.handler };
    defineEntry(table[request.event], id, entry);
    const early = held.get(id);
    if (early) {
      held.delete(id);
      heldCount -= early.length;
      for (const event of early) {
        event.id = id;
        // The listen call's reply is being handled: a listener that throws must not keep it from the page.
        runListener(entry.handlerId, event);
      }
    }
  }

  function listenSettled() {
    listensInFlight--;
    if (listensInFlight === 0) {
      held.clear();
      heldCount = 0;
    }
  }

  function hold(event, id) {
    if (heldCount === maxHeld) {
      console.warn('[shell] ' + maxHeld + ' events wait for listeners whose listen call has not been answered; ' +
        'event ' + event.event + ' is dropped');
      return;
    }
    const events = held.get(id);
    if (events) {
      events.push(event);
    } else {
      held.set(id, [event]);
    }
    heldCount++;
  }

  // Called by the native side with an event and the ids of the listeners it matched.
  function deliver(event, ids) {
    const table = window[tableName];
    const listeners = table && table[event.event];
    for (const id of ids) {
      const listener = listeners && listeners[id];
      if (listener) {
        event.id = id;
        runListener(listener.handlerId, event);
      } else if (listensInFlight > 0) {
        hold(event, id);
      }
    }
  }

  function invoke(cmd, payload, options) {
    return new Promise(function (resolve, reject) {
      const listening = cmd === listenCommand ? listenRequest(payload) : null;
      if (listening) {
        listensInFlight++;
      }
      // The call's two one-shot callbacks: whichever runs removes both, then settles the promise.
      function forget() {
        callbacks.delete(callback);
        callbacks.delete(error);
      }
      const callback = newId();
      callbacks.set(callback, function (value) {
        forget();
        if (listening) {
          try {
            recordListener(listening, value);
          } finally {
            listenSettled();
          }
        }
        resolve(value);
      });
      const error = newId();
      callbacks.set(error, function (value) {
        forget();
        if (listening) {
          listenSettled();
        }
        reject(value);
      });
      const message = {
        cmd: cmd,
        callback: callback,
        error: error,
        payload: payload === undefined ? {} : payload,
        options: options,
      };
      if (internals.ipc) {
        send(message);
        return;
      }
      queue.push(message);
      if (!polling) {
        polling = true;
        const timer = setInterval(function () {
          if (internals.ipc) {
            clearInterval(timer);
            flushQueue();
          }
        }, 50);
      }
    });
  }

  const members = {
    convertFileSrc: convertFileSrc,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    runCallback: runCallback,
    callbacks: callbacks,
    invoke: invoke,
  };
  for (const name of Object.keys(members)) {
    Object.defineProperty(internals, name, { value: members[name] });
  }
  Object.defineProperty(window, '__internal_unstable_listeners_function_id__', { value: deliver });
})();
