// The web Notification API, shown as system notifications through the notification component.
(function () {
  'use strict';
  const internals = window.__SHELL_INTERNALS__;
  let permission = 'default';

  function ignore() {}

  function Notification(title, options) {
    let notificationOptions = options !== null && typeof options === 'object' ? options : {};
    try {
      notificationOptions.title = title;
    } catch (e) {
      // Options the page froze or sealed cannot take the title: a copy of them does.
      notificationOptions = Object.assign({}, notificationOptions, { title: title });
    }
    Object.freeze(notificationOptions);
    internals.invoke('plugin:notification|notify', { options: notificationOptions }).catch(ignore);
  }

  Object.defineProperty(Notification, 'permission', {
    enumerable: true,
    get: function () {
      return permission;
    },
    set: function () {
      throw new Error('Readonly property');
    },
  });

  // The promise, and the callback of the API's older form when one is given.
  Notification.requestPermission = function (callback) {
    return internals.invoke('plugin:notification|request_permission').then(function (answer) {
      permission = answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer;
      if (typeof callback === 'function') {
        callback(answer);
      }
      return answer;
    });
  };

  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });

  internals
    .invoke('plugin:notification|is_permission_granted')
    .then(function (granted) {
      if (granted !== null) {
        permission = granted ? 'granted' : 'denied';
      }
    })
    .catch(ignore);
})();
