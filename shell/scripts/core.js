// Callbacks and invoke. A call made before `ipc` exists waits in a queue, polled every 50 ms.
(function () {
  'use strict';
  const internals = window.__SHELL_INTERNALS__;
  const callbacks = new Map();
  const queue = [];
  let polling = false;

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

  function convertFileSrc(filePath, protocol) {
    return (protocol === undefined ? 'asset' : protocol) + '://localhost/' + encodeURIComponent(filePath);
  }

  function flushQueue() {
    while (queue.length > 0) {
      internals.ipc(queue.shift());
    }
  }

  function invoke(cmd, payload, options) {
    return new Promise(function (resolve, reject) {
      // The call's two one-shot callbacks: whichever runs removes both, then settles the promise.
      function forget() {
        callbacks.delete(callback);
        callbacks.delete(error);
      }
      const callback = newId();
      callbacks.set(callback, function (value) {
        forget();
        resolve(value);
      });
      const error = newId();
      callbacks.set(error, function (value) {
        forget();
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
        internals.ipc(message);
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
})();
