// The board of the main window: polling of the instance list, rendering of the title,
// notices, start-up panel and rows, the row menu and the instance actions.

import { describeError, translate } from './i18n.js';
import {
  POLL_INITIALIZING_MS,
  POLL_READY_MS,
  boardModel,
  findInstance,
  instancesOf,
  isBusy,
  isWorking,
  placeMenuPosition,
  rowMenuModel,
  rowModel,
} from './state.js';

// Whether the document's selection starts inside el: a click that ends a text selection
// there must not act as a press of the button.
export function selectionStartsInside(doc, el) {
  const selection = doc.getSelection?.();
  if (!selection || selection.isCollapsed || selection.toString() === '') return false;
  return !!selection.anchorNode && el.contains(selection.anchorNode);
}

export function createBoard(ctx) {
  const { state, els, bridge, doc, win } = ctx;
  const rowTemplate = doc.getElementById('account-row-template');
  const addTemplate = doc.getElementById('add-row-template');
  const menuItems = [...els.rowMenu.querySelectorAll('.menu-item')];
  const menuNote = els.rowMenu.querySelector('[data-note="delete"]');

  function setBusy(id, on) {
    if (on) state.busyIds.add(id);
    else state.busyIds.delete(id);
    renderBoard();
  }

  async function refreshInstances(followUp = true) {
    if (state.refreshing) return;
    state.refreshing = true;
    try {
      const reply = await bridge.invoke('runtime_instances');
      state.snapshot = reply && typeof reply === 'object' ? reply : state.snapshot;
      state.globalError = '';
    } catch (error) {
      state.globalError = describeError(error);
    }
    state.refreshing = false;
    if (!followUp) state.loading = false;
    renderBoard();
    if (!state.updateChecked && !state.snapshot.initializing && state.globalError === '') {
      state.updateChecked = true;
      ctx.checkForUpdates(false);
    }
  }

  function schedulePoll() {
    if (state.refreshTimer !== null) win.clearTimeout(state.refreshTimer);
    const delay = state.snapshot.initializing ? POLL_INITIALIZING_MS : POLL_READY_MS;
    state.refreshTimer = win.setTimeout(async () => {
      state.refreshTimer = null;
      if (doc.visibilityState !== 'hidden' && state.busyIds.size === 0) await refreshInstances();
      schedulePoll();
    }, delay);
  }

  function renderBoard() {
    const model = boardModel(state);
    els.instancesTitle.textContent = model.title;
    els.loadingRows.hidden = !model.showPlaceholders;
    els.instanceRows.hidden = !model.showList;
    els.boardNote.hidden = !model.showBoardNote;

    els.startupProgress.hidden = !model.showStartup;
    els.startupMessage.textContent = model.startupMessage;
    els.startupPercent.textContent = model.progressText;
    els.startupBar.value = model.progress;
    els.startupBar.textContent = model.progressText;

    els.setupNotice.hidden = !model.showSetup;
    els.errorNotice.hidden = !model.showError;
    els.errorMessage.textContent = model.showError ? model.errorText : '';

    if (model.ready) renderRows(model.installed);
    else closeRowMenu(false);
  }

  function renderInstanceRow(view) {
    const model = rowModel(state, view);
    const row = rowTemplate.content.firstElementChild.cloneNode(true);
    row.dataset.instanceId = model.id;
    row.dataset.tone = model.tone;
    row.classList.toggle('is-working', model.working);
    row.setAttribute('aria-busy', String(model.working));

    const name = row.querySelector('.row-name');
    name.textContent = model.name;
    name.title = model.name;

    const stateLabel = row.querySelector('.row-state');
    stateLabel.textContent = model.stateLabel;
    stateLabel.title = model.stateHint;

    const path = row.querySelector('.row-path');
    row.querySelector('.row-path-text').textContent = model.pathText;
    path.disabled = model.pathDisabled;
    path.title = model.pathTitle;
    path.addEventListener('click', () => {
      if (!selectionStartsInside(doc, path)) openFilesDir(findInstance(state, model.id) ?? view);
    });

    const error = row.querySelector('.row-error');
    error.textContent = model.errorText;
    error.title = model.errorText;
    error.hidden = model.errorHidden;

    const enter = row.querySelector('.row-enter');
    enter.disabled = model.enterDisabled;
    row.querySelector('.row-enter-label').textContent = model.enterLabel;
    enter.addEventListener('click', () => openInstance(findInstance(state, model.id)));

    const more = row.querySelector('.row-more');
    const open = state.menuId === model.id;
    more.classList.toggle('is-open', open);
    more.setAttribute('aria-expanded', String(open));
    more.addEventListener('click', (event) => {
      event.stopPropagation();
      if (state.menuId === model.id) closeRowMenu(false);
      else openRowMenu(model.id, more);
    });

    row.addEventListener('dblclick', (event) => {
      if (event.target.closest('button, .row-name, .row-state, .row-error')) return;
      openInstance(findInstance(state, model.id));
    });
    return row;
  }

  function renderRows(installed) {
    const rows = instancesOf(state).map(renderInstanceRow);
    const addItem = addTemplate.content.firstElementChild.cloneNode(true);
    const addButton = addItem.querySelector('.row-add');
    addButton.disabled = !installed;
    addButton.addEventListener('click', () => ctx.openNameDialog(null));

    // Remember where the keyboard focus is so that a re-render never moves it.
    const focused = doc.activeElement;
    const focusRow = focused?.closest?.('#instance-rows .row');
    const hadFocusId = state.focusId !== null;
    const targetId = hadFocusId ? state.focusId : focusRow?.dataset.instanceId ?? null;
    let targetClass = null;
    if (hadFocusId) targetClass = 'row-enter';
    else if (focused?.classList) targetClass = [...focused.classList].find((c) => c.startsWith('row-')) ?? null;
    const focusInAdd = !!focused?.closest?.('#instance-rows .row-add-item');

    state.focusId = null;
    els.instanceRows.replaceChildren(...rows, addItem);

    if (focusInAdd) {
      addButton.focus({ preventScroll: true });
    } else if (targetId !== null && targetClass !== null) {
      const row = rows.find((r) => r.dataset.instanceId === targetId);
      if (row) {
        const candidate = [...row.getElementsByClassName(targetClass)].find((el) => !el.disabled);
        (candidate ?? row.querySelector('.row-enter')).focus({ preventScroll: true });
        if (hadFocusId) row.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      }
    }
    updateRowMenu();
  }

  function updateRowMenu() {
    if (state.menuId === null) return;
    const view = findInstance(state, state.menuId);
    if (!view) {
      closeRowMenu(false);
      return;
    }
    const model = rowMenuModel(state, view);
    for (const item of menuItems) {
      const flags = model[item.dataset.action];
      item.hidden = flags.hidden;
      item.disabled = flags.disabled;
    }
    menuNote.hidden = model.note.hidden;
  }

  function placeMenu(menu, anchor) {
    const rect = anchor.getBoundingClientRect();
    const position = placeMenuPosition(rect, { width: menu.offsetWidth, height: menu.offsetHeight },
      { width: win.innerWidth, height: win.innerHeight });
    menu.style.left = `${position.left}px`;
    menu.style.top = `${position.top}px`;
  }

  function moreButtons() {
    return [...els.instanceRows.querySelectorAll('.row-more')];
  }

  function usableItems() {
    return menuItems.filter((item) => !item.hidden && !item.disabled);
  }

  function openRowMenu(id, button) {
    ctx.closeEditMenu();
    state.menuId = id;
    els.rowMenu.hidden = false;
    updateRowMenu();
    if (state.menuId !== id) return;
    placeMenu(els.rowMenu, button);
    for (const more of moreButtons()) {
      const mine = more === button;
      more.classList.toggle('is-open', mine);
      more.setAttribute('aria-expanded', String(mine));
    }
    usableItems()[0]?.focus({ preventScroll: true });
  }

  function closeRowMenu(refocus) {
    if (state.menuId === null) return;
    const id = state.menuId;
    state.menuId = null;
    els.rowMenu.hidden = true;
    for (const more of moreButtons()) {
      more.classList.remove('is-open');
      more.setAttribute('aria-expanded', 'false');
    }
    if (refocus) {
      const row = [...els.instanceRows.querySelectorAll('.row')].find((r) => r.dataset.instanceId === id);
      row?.querySelector('.row-more')?.focus({ preventScroll: true });
    }
  }

  for (const item of menuItems) {
    item.addEventListener('click', () => {
      if (item.disabled) return;
      const view = state.menuId === null ? null : findInstance(state, state.menuId);
      closeRowMenu(false);
      if (!view) return;
      switch (item.dataset.action) {
        case 'rename': ctx.openNameDialog(view); break;
        case 'folder': openFilesDir(view); break;
        case 'change-folder': changeFilesDir(view); break;
        case 'start': startInstance(view); break;
        case 'restart':
        case 'stop':
        case 'delete': ctx.openConfirmDialog(item.dataset.action, view); break;
        default: break;
      }
    });
  }

  els.rowMenu.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const items = usableItems();
    if (items.length === 0) return;
    const at = items.indexOf(doc.activeElement);
    const step = event.key === 'ArrowDown' ? 1 : -1;
    const next = at === -1 ? (step === 1 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
    items[next].focus({ preventScroll: true });
  });

  // An action that marks its instance busy while its command runs.
  async function busyAction(view, run) {
    const id = view.instance_id;
    setBusy(id, true);
    try {
      await run(id);
    } finally {
      setBusy(id, false);
    }
  }

  async function openInstance(view) {
    if (!view || isWorking(state, view)) return;
    await busyAction(view, async (id) => {
      try {
        await bridge.invoke('open_runtime_instance', { instanceId: id });
      } catch (error) {
        ctx.showToast(describeError(error), 'error');
      }
      await refreshInstances();
    });
  }

  async function startInstance(view) {
    if (!view || isWorking(state, view)) return;
    await busyAction(view, async (id) => {
      try {
        await bridge.invoke('start_runtime_instance', { instanceId: id });
        ctx.showToast(translate('desktop.toast.started', { name: view.display_name }));
      } catch (error) {
        ctx.showToast(describeError(error), 'error');
      }
      await refreshInstances();
    });
  }

  async function openFilesDir(view) {
    if (!view || typeof view.files_dir !== 'string' || view.files_dir === '') return;
    try {
      await bridge.invoke('open_instance_files_dir', { instanceId: view.instance_id });
    } catch (error) {
      ctx.showToast(describeError(error), 'error');
    }
  }

  async function changeFilesDir(view) {
    if (!view || isWorking(state, view)) return;
    await busyAction(view, async (id) => {
      try {
        const result = await bridge.invoke('change_instance_files_dir', { instanceId: id });
        if (result === null || result === undefined) return;
        ctx.showToast(translate(result.phase === 'running'
          ? 'desktop.toast.folderChanged'
          : 'desktop.toast.folderChangedNextStart'));
        await refreshInstances();
      } catch (error) {
        ctx.showToast(describeError(error), 'error');
      }
    });
  }

  async function retryInitialization() {
    if (state.snapshot.initializing || state.initializationInvocation) return;
    state.initializationInvocation = true;
    state.snapshot = {
      ...state.snapshot,
      initializing: true,
      initialization_progress: 8,
      initialization_message: '',
      initialization_message_key: 'desktop.startup.retrying',
      initialization_error: null,
    };
    state.globalError = '';
    renderBoard();
    try {
      await bridge.invoke('retry_runtime_initialization');
    } catch (error) {
      ctx.showToast(describeError(error), 'error');
    }
    state.initializationInvocation = false;
    await refreshInstances();
  }

  els.retryRefresh.addEventListener('click', retryInitialization);
  els.checkInstallation.addEventListener('click', retryInitialization);

  Object.assign(ctx, {
    setBusy,
    refreshInstances,
    schedulePoll,
    renderBoard,
    closeRowMenu,
    openRowMenu,
    placeMenu,
    isRowMenuOpen: () => state.menuId !== null,
    isBusyView: (view) => isBusy(state, view),
  });
}
