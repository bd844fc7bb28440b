// Sends one call message to the native side: a POST to the ipc scheme, or, once that has failed in this
// page, a script message. The invoke key stays inside this closure; no global exposes it.
(function () {
  'use strict';
  const invokeKey = __TEMPLATE_invoke_key__;
  const internals = window.__SHELL_INTERNALS__;
  const overridden = ['content-type', 'shell-callback', 'shell-error', 'shell-invoke-key'];
  let customProtocolIpcFailed = false;
  // Taken at document start, before any page script could replace them.
  const ObjectPrototype = Object.prototype;
  const getPrototypeOf = Object.getPrototypeOf;
  const ownDescriptors = Object.getOwnPropertyDescriptors;
  const ownKeys = Object.keys;
  const hasOwn = Function.prototype.call.bind(Object.prototype.hasOwnProperty);

  function isBinary(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value) || Array.isArray(value);
  }

  function replacer(_key, value) {
    // Most values of a payload are strings and numbers: they leave at once.
    if (value === null || typeof value !== 'object') {
      return value;
    }
    if (value instanceof Map) {
      return Object.fromEntries(value.entries());
    }
    if (value instanceof Uint8Array) {
      return Array.from(value);
    }
    if (value instanceof ArrayBuffer) {
      return Array.from(new Uint8Array(value));
    }
    if (typeof value.__SHELL_TO_IPC_KEY__ === 'function') {
      return value.__SHELL_TO_IPC_KEY__();
    }
    return value;
  }

  function isScalar(value) {
    const type = typeof value;
    return value === null || (type !== 'object' && type !== 'function' && type !== 'bigint');
  }

  // A payload the replacer would leave as it is: a plain object whose enumerable members are data
  // properties with scalar values, and no toJSON or conversion method anywhere. Most calls send one, and
  // JSON.stringify is many times faster without a replacer. Accessors are not read here: a getter runs
  // once, in the serializer.
  function isFlatRecord(value) {
    if (getPrototypeOf(value) !== ObjectPrototype) {
      return false;
    }
    if ('toJSON' in ObjectPrototype || '__SHELL_TO_IPC_KEY__' in ObjectPrototype) {
      return false;
    }
    const descriptors = ownDescriptors(value);
    const keys = ownKeys(descriptors);
    for (let i = 0; i < keys.length; i++) {
      const key = keys[i];
      const descriptor = descriptors[key];
      if (key === 'toJSON' || key === '__SHELL_TO_IPC_KEY__' || !hasOwn(descriptor, 'value')) {
        return false;
      }
      if (descriptor.enumerable && !isScalar(descriptor.value)) {
        return false;
      }
    }
    return true;
  }

  function encode(payload) {
    if (isBinary(payload)) {
      return { contentType: 'application/octet-stream', body: payload };
    }
    const plain = isScalar(payload) || isFlatRecord(payload);
    return { contentType: 'application/json', body: plain ? JSON.stringify(payload) : JSON.stringify(payload, replacer) };
  }

  function sendFallback(message) {
    const options = Object.assign({}, message.options, { customProtocolIpcBlocked: customProtocolIpcFailed });
    const text = JSON.stringify(
      {
        cmd: message.cmd,
        callback: message.callback,
        error: message.error,
        payload: message.payload,
        options: options,
        __SHELL_INVOKE_KEY__: invokeKey,
      },
      replacer,
    );
    window.ipc.postMessage(text);
  }

  function buildHeaders(message, contentType) {
    const headers = {};
    const given = message.options && message.options.headers;
    if (given) {
      for (const name of Object.keys(given)) {
        // Header names compare without case: a page's "content-type" must not be sent beside ours.
        if (!overridden.includes(name.toLowerCase())) {
          headers[name] = given[name];
        }
      }
    }
    headers['Content-Type'] = contentType;
    headers['Shell-Callback'] = String(message.callback);
    headers['Shell-Error'] = String(message.error);
    headers['Shell-Invoke-Key'] = invokeKey;
    return headers;
  }

  function readBody(response) {
    const header = response.headers.get('Content-Type') || '';
    const comma = header.indexOf(',');
    const contentType = comma < 0 ? header : header.slice(0, comma);
    if (contentType === 'application/json') {
      return response.json();
    }
    if (contentType === 'text/plain') {
      return response.text();
    }
    return response.arrayBuffer();
  }

  function postMessage(message) {
    if (customProtocolIpcFailed) {
      sendFallback(message);
      return;
    }
    const encoded = encode(message.payload);
    let id = message.error;
    window
      .fetch('ipc://localhost/' + encodeURIComponent(message.cmd), {
        method: 'POST',
        body: encoded.body,
        headers: buildHeaders(message, encoded.contentType),
      })
      .then(function (response) {
        if (response.headers.get('Shell-Response') === 'ok') {
          id = message.callback;
        }
        return readBody(response);
      })
      .then(
        // Kept apart from the failure branch: a callback that throws must not resend the call.
        function (value) {
          internals.runCallback(id, value);
        },
        function (cause) {
          console.warn('IPC custom protocol failed, falling back to postMessage:', cause);
          customProtocolIpcFailed = true;
          sendFallback(message);
        },
      );
  }

  Object.defineProperty(internals, 'postMessage', { value: postMessage });
})();
