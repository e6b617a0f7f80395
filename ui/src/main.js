// Start-up of the main window's page: finds the elements, builds the page state, wires the
// board, the dialogs, the update flow and the edit menu together, and starts polling.

import './style.css';
import { connectBridge } from './bridge.js';
import { initLocale, onLocaleChange, translate } from './i18n.js';
import { drawIcons } from './icons.js';
import { boardNoteKey, createPageState } from './state.js';
import { createBoard, selectionStartsInside } from './board.js';
import { createDialogs } from './dialogs.js';
import { createUpdateFlow } from './update.js';
import { createEditMenu } from './editmenu.js';

const ELEMENT_IDS = [
  'instances-title', 'version-button', 'version-label',
  'error-notice', 'error-message', 'retry-refresh', 'setup-notice', 'check-installation',
  'startup-progress', 'startup-message', 'startup-bar', 'startup-percent',
  'loading-rows', 'instance-rows', 'board-note', 'row-menu', 'edit-menu',
  'create-backdrop', 'create-title', 'create-description', 'create-name', 'confirm-create',
  'confirm-backdrop', 'confirm-title', 'confirm-detail', 'delete-field', 'delete-instance-name',
  'delete-name', 'confirm-operation',
  'update-backdrop', 'update-title', 'update-detail', 'update-notes', 'update-status', 'update-meter',
  'update-bar', 'update-percent', 'update-manual', 'update-manual-title', 'update-manual-text',
  'update-manual-open', 'update-manual-pick', 'update-later', 'update-apply',
  'toast', 'toast-icon', 'toast-message',
];

const camel = (id) => id.replace(/-(\w)/g, (_, c) => c.toUpperCase());

function guessPlatform(win) {
  return win.navigator.userAgent.toLowerCase().includes('windows') ? 'windows' : 'macos';
}

// Title-bar parts marked as drag regions move the window: "deep" anywhere inside except on a
// button, an empty value only on the element itself. A double click toggles maximisation.
function bindDragRegions(doc, bridge) {
  const regionOf = (target) => {
    if (!(target instanceof Element) || target.closest('button')) return null;
    const region = target.closest('[data-drag-region]');
    if (!region) return null;
    return region.getAttribute('data-drag-region') === 'deep' || region === target ? region : null;
  };
  doc.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail > 1 || !regionOf(event.target)) return;
    bridge.window.startDragging().catch(() => {});
  });
  doc.addEventListener('dblclick', (event) => {
    if (regionOf(event.target)) bridge.window.toggleMaximize().catch(() => {});
  });
}

export function startPage(doc = document, win = window) {
  const bridge = connectBridge(win);
  const platform = guessPlatform(win);
  doc.documentElement.dataset.platform = platform;
  drawIcons(doc);

  const els = {};
  for (const id of ELEMENT_IDS) els[camel(id)] = doc.getElementById(id);

  const state = createPageState();
  const ctx = { state, els, bridge, doc, win };
  createDialogs(ctx);
  createBoard(ctx);
  createUpdateFlow(ctx);
  createEditMenu(ctx);
  bindDragRegions(doc, bridge);

  // Closing menus on presses elsewhere, scrolling, resizing and losing focus.
  doc.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (!els.editMenu.contains(target)) ctx.closeEditMenu();
    if (!els.rowMenu.contains(target) && !target.closest?.('.row-more')) ctx.closeRowMenu(false);
  });
  const closeMenus = () => {
    ctx.closeRowMenu(false);
    ctx.closeEditMenu();
  };
  doc.querySelector('.board').addEventListener('scroll', closeMenus, { passive: true });
  win.addEventListener('resize', closeMenus);
  win.addEventListener('blur', closeMenus);

  // Escape closes only the first open element of the chain.
  doc.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (ctx.isEditMenuOpen()) ctx.closeEditMenu();
    else if (ctx.isRowMenuOpen()) ctx.closeRowMenu(true);
    else if (!els.createBackdrop.hidden) ctx.closeNameDialog();
    else if (!els.confirmBackdrop.hidden) ctx.closeConfirmDialog();
    else if (!els.updateBackdrop.hidden) ctx.closeUpdateDialog(false);
  });

  els.versionButton.addEventListener('click', () => {
    if (!selectionStartsInside(doc, els.versionButton)) ctx.checkForUpdates(true);
  });

  onLocaleChange(() => {
    ctx.renderBoard();
    ctx.refreshVersionTitle();
  });

  bridge.listen('runtime-update-progress', (payload) => ctx.onUpdateProgress(payload))
    .then((unlisten) => { state.updateUnlisten = unlisten; })
    .catch(() => {});

  const detectPlatform = async () => {
    try {
      const text = await bridge.invoke('desktop_platform');
      doc.documentElement.dataset.platform = String(text);
    } catch {
      doc.documentElement.dataset.platform = platform;
    }
  };
  // Whether the agent has a tray icon decides what closing this window does, and so the
  // board note's text; the note keeps its key so that a locale change translates it again.
  const chooseBoardNote = async () => {
    let hasTray = null;
    try {
      hasTray = await bridge.hasTray();
    } catch {
      hasTray = null;
    }
    const key = boardNoteKey(doc.documentElement.dataset.platform, typeof hasTray === 'boolean' ? hasTray : null);
    els.boardNote.setAttribute('data-i18n', key);
    els.boardNote.textContent = translate(key);
  };
  const loadVersionLabel = async () => {
    try {
      const version = await bridge.invoke('runtime_version');
      els.versionLabel.textContent = String(version?.display_version ?? translate('desktop.version.label'));
    } catch {
      els.versionLabel.textContent = translate('desktop.version.label');
    }
  };

  initLocale(bridge, doc).finally(async () => {
    detectPlatform().then(chooseBoardNote);
    loadVersionLabel();
    await ctx.refreshInstances(false);
    ctx.schedulePoll();
  });

  win.addEventListener('pagehide', () => {
    if (state.refreshTimer !== null) win.clearTimeout(state.refreshTimer);
    if (state.toastTimer !== null) win.clearTimeout(state.toastTimer);
    if (typeof state.updateUnlisten === 'function') state.updateUnlisten();
  });
  return ctx;
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => startPage());
  else startPage();
}
