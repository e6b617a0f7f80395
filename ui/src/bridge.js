// The only module that touches the window shell's bridge object. Everything else in the page
// receives the small object made here, so that the page can be driven by any stand-in that
// keeps the same shape.

const missing = () => Promise.reject(new Error('The window shell bridge is not available.'));

export function connectBridge(global = globalThis) {
  const shell = global.__QUORBELIN__;
  const shellWindow = shell?.window;
  const call = (fn, ...args) => (typeof fn === 'function' ? Promise.resolve().then(() => fn(...args)) : missing());

  return {
    invoke(command, args) {
      if (!shell || typeof shell.invoke !== 'function') return missing();
      return args === undefined ? call(shell.invoke.bind(shell), command) : call(shell.invoke.bind(shell), command, args);
    },
    listen(event, handler) {
      if (!shell || typeof shell.listen !== 'function') return missing();
      return call(shell.listen.bind(shell), event, handler);
    },
    // The clipboard member is attached by a separate script of the shell and may be absent.
    readClipboardText() {
      const clipboard = shell?.clipboard;
      if (!clipboard || typeof clipboard.readText !== 'function') return missing();
      return call(clipboard.readText.bind(clipboard));
    },
    // Whether the agent shows a tray icon; a shell without the question answers with a failure.
    hasTray() {
      const app = shell?.app;
      return call(app?.hasTray?.bind(app));
    },
    window: {
      startDragging: () => call(shellWindow?.startDragging?.bind(shellWindow)),
      toggleMaximize: () => call(shellWindow?.toggleMaximize?.bind(shellWindow)),
    },
  };
}
