// Elements marked with data-shell-drag-region move the window; a double press toggles maximise.
(function () {
  'use strict';
  const attribute = 'data-shell-drag-region';
  const clickableTags = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'];
  const clickableRoles = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'];
  let pendingToggle = null;

  function isElement(node) {
    return node !== null && typeof node === 'object' && node.nodeType === 1;
  }

  function isClickable(element) {
    if (clickableTags.includes(element.tagName.toUpperCase())) {
      return true;
    }
    const editable = element.getAttribute('contenteditable');
    if (editable !== null && editable !== 'false') {
      return true;
    }
    const tabindex = element.getAttribute('tabindex');
    if (tabindex !== null && tabindex !== '-1') {
      return true;
    }
    return clickableRoles.includes(element.getAttribute('role'));
  }

  // Walks outwards from the pressed element; the closest element that decides wins.
  function isDragRegion(path) {
    let pressed = null;
    for (const node of path) {
      if (!isElement(node)) {
        continue;
      }
      if (pressed === null) {
        pressed = node;
      }
      const value = node.getAttribute(attribute);
      if (value === 'false') {
        return false;
      }
      if (value === 'deep') {
        return true;
      }
      if (value === '' || value === 'true') {
        return node === pressed;
      }
      if (isClickable(node)) {
        return false;
      }
    }
    return false;
  }

  function send(command) {
    window.__SHELL_INTERNALS__.invoke(command).catch(function () {});
  }

  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) {
      return;
    }
    if (!isDragRegion(event.composedPath())) {
      return;
    }
    if (event.detail === 1) {
      pendingToggle = null;
      event.preventDefault();
      event.stopImmediatePropagation();
      send('plugin:window|start_dragging');
    } else {
      pendingToggle = { x: event.clientX, y: event.clientY };
    }
  });

  document.addEventListener('mousemove', function (event) {
    if (pendingToggle && (event.clientX !== pendingToggle.x || event.clientY !== pendingToggle.y)) {
      pendingToggle = null;
    }
  });

  document.addEventListener('mouseup', function (event) {
    const pressedAt = pendingToggle;
    if (event.button !== 0) {
      return;
    }
    pendingToggle = null;
    if (!pressedAt || event.detail !== 2) {
      return;
    }
    if (event.clientX === pressedAt.x && event.clientY === pressedAt.y && isDragRegion(event.composedPath())) {
      send('plugin:window|internal_toggle_maximize');
    }
  });
})();
