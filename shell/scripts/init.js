// The shell's globals. __SHELL_INTERNALS__ may already exist when a page (or an earlier script) set it up.
Object.defineProperty(window, 'isShell', { value: true });
if (!Object.prototype.hasOwnProperty.call(window, '__SHELL_INTERNALS__')) {
  Object.defineProperty(window, '__SHELL_INTERNALS__', { value: { plugins: {} } });
}
