// Sends one call message to the native side: a POST to the ipc scheme, or, once that has failed in this
// page, a script message. The invoke key stays inside this closure; no global exposes it.
(function () {
  'use strict';
  const invokeKey = __TEMPLATE_invoke_key__;
  const internals = window.__SHELL_INTERNALS__;
  const overridden = ['content-type', 'shell-callback', 'shell-error', 'shell-invoke-key'];
  let customProtocolIpcFailed = false;

  function isBinary(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value) || Array.isArray(value);
  }

  function replacer(_key, value) {
    if (value instanceof Map) {
      return Object.fromEntries(value.entries());
    }
    if (value instanceof Uint8Array) {
      return Array.from(value);
    }
    if (value instanceof ArrayBuffer) {
      return Array.from(new Uint8Array(value));
    }
    if (value !== null && typeof value === 'object' && typeof value.__SHELL_TO_IPC_KEY__ === 'function') {
      return value.__SHELL_TO_IPC_KEY__();
    }
    return value;
  }

  function encode(payload) {
    if (isBinary(payload)) {
      return { contentType: 'application/octet-stream', body: payload };
    }
    return { contentType: 'application/json', body: JSON.stringify(payload, replacer) };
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
    const contentType = (response.headers.get('Content-Type') || '').split(',')[0];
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
    window
      .fetch('ipc://localhost/' + encodeURIComponent(message.cmd), {
        method: 'POST',
        body: encoded.body,
        headers: buildHeaders(message, encoded.contentType),
      })
      .then(function (response) {
        const id = response.headers.get('Shell-Response') === 'ok' ? message.callback : message.error;
        return readBody(response).then(function (value) {
          return { id: id, value: value };
        });
      })
      .then(
        // Kept apart from the failure branch: a callback that throws must not resend the call.
        function (reply) {
          internals.runCallback(reply.id, reply.value);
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
