// A scripted stand-in for the window shell's bridge, injected into the page before its own
// script runs. It behaves like a small agent with canned data: it keeps a list of instances,
// answers the page's commands from it, records every invocation in order, and lets a test
// make a command fail or hold it open until the test releases it.
(() => {
  const config = window.__FAKE_CONFIG__ || {};
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const fake = {
    calls: [],
    listeners: {},
    windowCalls: [],
    clipboardText: config.clipboardText ?? 'dán từ bộ nhớ tạm',
    locale: config.locale ?? 'vi',
    snapshot: Object.assign({
      runtime_installed: true,
      runtime_version: '1.4.2',
      instances: [],
      initializing: false,
      initialization_progress: 100,
      initialization_message: 'kavo-msg:{"key":"agent.init.ready"}',
      initialization_error: null,
    }, clone(config.snapshot) || {}),
    // Replies to use before the default behaviour: command -> list of { error } or { value }.
    queued: clone(config.queued) || {},
    // Commands that always fail with the given error value.
    failing: clone(config.failing) || {},
    updateStatus: clone(config.updateStatus) || { kind: 'current', current_version: '', display_version: '', release_notes: null, notice: null, installable: false, download_size: null, manual_download: false },
    held: {},
    holdNext: {},
    // The next call of the command waits until the test releases it.
    hold(command) { fake.holdNext[command] = (fake.holdNext[command] || 0) + 1; },
    release(command, outcome = {}) {
      const waiter = (fake.held[command] || []).shift();
      if (waiter) waiter(outcome);
    },
    heldCount(command) { return (fake.held[command] || []).length; },
    emit(event, payload) { for (const handler of fake.listeners[event] || []) handler(clone(payload)); },
    callsOf(command) { return fake.calls.filter((c) => c.command === command); },
  };

  const view = (id, name, phase = 'stopped', extra = {}) => Object.assign({
    instance_id: id,
    display_name: name,
    phase,
    desired_running: phase === 'running',
    files_dir: `/home/user/Downloads/${id}`,
    default_files_dir: `/home/user/Downloads/${id}`,
    files_dir_unavailable: false,
    last_error: null,
  }, extra);
  const msg = (key, params) => `kavo-msg:${JSON.stringify(params ? { key, params } : { key })}`;
  const find = (id) => fake.snapshot.instances.find((i) => i.instance_id === id);
  const need = (id) => {
    const found = find(id);
    if (!found) throw msg('agent.instance.notFound', { name: id });
    return found;
  };

  const handlers = {
    runtime_instances: () => clone(fake.snapshot),
    desktop_platform: () => config.platform ?? 'macos',
    runtime_version: () => ({ base_version: '1.4.0', display_version: '1.4.2' }),
    get_locale: () => ({ locale: fake.locale }),
    set_locale: (args) => { fake.locale = args.locale; return { locale: args.locale }; },
    create_runtime_instance: (args) => {
      let n = 1;
      while (find(`QB-${n}`)) n += 1;
      const id = `QB-${n}`;
      const created = view(id, args.displayName ?? id);
      fake.snapshot.instances.push(created);
      return clone(created);
    },
    rename_runtime_instance: (args) => {
      const found = need(args.instanceId);
      if (!args.displayName) throw msg('agent.instance.nameRequired');
      found.display_name = args.displayName;
      return clone(found);
    },
    delete_runtime_instance: (args) => {
      need(args.instanceId);
      if (fake.snapshot.instances.length <= 1) throw msg('agent.instance.lastOne');
      fake.snapshot.instances = fake.snapshot.instances.filter((i) => i.instance_id !== args.instanceId);
      return null;
    },
    start_runtime_instance: (args) => { const f = need(args.instanceId); f.phase = 'running'; f.last_error = null; return null; },
    open_runtime_instance: (args) => { const f = need(args.instanceId); f.phase = 'running'; f.last_error = null; return null; },
    stop_runtime_instance: (args) => { need(args.instanceId).phase = 'stopped'; return null; },
    restart_runtime_instance: (args) => { need(args.instanceId).phase = 'running'; return null; },
    open_instance_files_dir: (args) => { need(args.instanceId); return null; },
    change_instance_files_dir: (args) => { need(args.instanceId); return null; },
    retry_runtime_initialization: () => { fake.snapshot.initializing = false; return null; },
    check_runtime_update_status: () => clone(fake.updateStatus),
    apply_runtime_update: () => ({ baseVersion: '1.4.0', display_version: fake.updateStatus.display_version }),
    install_runtime_patch_from_file: () => null,
    download_full_update_package: () => fake.updateStatus.display_version,
    install_full_update: () => null,
    open_update_download_link: () => null,
  };

  function answer(command, args) {
    const queue = fake.queued[command];
    if (queue && queue.length) {
      const next = queue.shift();
      if ('error' in next) return Promise.reject(next.error);
      return Promise.resolve(clone(next.value));
    }
    if (command in fake.failing) return Promise.reject(fake.failing[command]);
    const handler = handlers[command];
    if (!handler) return Promise.reject(`unknown command ${command}`);
    try {
      return Promise.resolve(handler(args || {}));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  window.__QUORBELIN__ = {
    invoke(command, args) {
      fake.calls.push({ command, args: clone(args) ?? null });
      if (fake.holdNext[command] > 0) {
        fake.holdNext[command] -= 1;
        const held = (fake.held[command] = fake.held[command] || []);
        return new Promise((resolve, reject) => {
          held.push((outcome) => {
            if ('error' in outcome) reject(outcome.error);
            else if ('value' in outcome) resolve(clone(outcome.value));
            else answer(command, args).then(resolve, reject);
          });
        });
      }
      return answer(command, args);
    },
    listen(event, handler) {
      (fake.listeners[event] = fake.listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        fake.listeners[event] = (fake.listeners[event] || []).filter((h) => h !== handler);
      });
    },
    window: {
      label: 'main',
      close: () => { fake.windowCalls.push('close'); return Promise.resolve(); },
      minimize: () => { fake.windowCalls.push('minimize'); return Promise.resolve(); },
      startDragging: () => { fake.windowCalls.push('startDragging'); return Promise.resolve(); },
      toggleMaximize: () => { fake.windowCalls.push('toggleMaximize'); return Promise.resolve(); },
      isMaximized: () => Promise.resolve(false),
    },
    app: {
      getName: () => Promise.resolve('Quorbelin'),
      getVersion: () => Promise.resolve('1.0.0'),
      // config.tray: true or false as the agent answers, 'fail' for a failed question.
      hasTray: () => (config.tray === 'fail' ? Promise.reject('no tray question') : Promise.resolve(config.tray ?? true)),
    },
    clipboard: {
      readText: () => Promise.resolve(fake.clipboardText),
      writeText: (text) => { fake.clipboardText = text; return Promise.resolve(); },
    },
    dialog: {
      open: () => Promise.resolve(null),
      save: () => Promise.resolve(null),
    },
  };
  fake.view = view;
  fake.msg = msg;
  window.__fake = fake;
})();
