// The web Notification API, shown as system notifications through the notification component.
(function () {
  'use strict';
  const internals = window.__SHELL_INTERNALS__;
  let permission = 'default';

  function ignore() {}

  function Notification(title, options) {
    const notificationOptions = options || {};
    notificationOptions.title = title;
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

  Notification.requestPermission = function () {
    return internals.invoke('plugin:notification|request_permission').then(function (answer) {
      permission = answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer;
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
