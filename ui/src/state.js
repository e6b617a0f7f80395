// The page state and the pure decisions made from it: what the board shows, how a row and the
// row menu look, where a menu goes, how sizes read and what the update dialog offers. Nothing
// here touches the document, so every rule can be checked on its own.

import { describeError, translate } from './i18n.js';

export const PHASES = {
  running: { tone: 'ok', transitional: false },
  starting: { tone: 'working', transitional: true },
  stopping: { tone: 'working', transitional: true },
  updating: { tone: 'working', transitional: true },
  error: { tone: 'bad', transitional: false },
  stopped: { tone: 'idle', transitional: false },
};

export const POLL_INITIALIZING_MS = 600;
export const POLL_READY_MS = 4000;
export const TOAST_MS = 5000;
export const NAME_MAX_LENGTH = 48;

export function initialSnapshot() {
  return {
    runtime_installed: true,
    instances: [],
    initializing: true,
    initialization_progress: 0,
    initialization_message: '',
    initialization_error: null,
  };
}

export function createPageState() {
  return {
    snapshot: initialSnapshot(),
    loading: true,
    refreshing: false,
    globalError: '',
    busyIds: new Set(),
    focusId: null,
    menuId: null,
    creating: false,
    editingInstance: null,
    initializationInvocation: false,
    confirmation: null,
    refreshTimer: null,
    toastTimer: null,
    updateChecked: false,
    updating: false,
    updateOffer: null,
    updateBytes: null,
    dismissedUpdateKey: null,
    fullUpdateReady: '',
    updateUnlisten: null,
  };
}

// Any phase the page does not know is shown as stopped.
export function phaseOf(view) {
  const phase = view?.phase;
  return typeof phase === 'string' && Object.prototype.hasOwnProperty.call(PHASES, phase) ? phase : 'stopped';
}

export function instancesOf(state) {
  return Array.isArray(state.snapshot?.instances) ? state.snapshot.instances : [];
}

export function findInstance(state, id) {
  return instancesOf(state).find((view) => view?.instance_id === id) ?? null;
}

export function isBusy(state, view) {
  return !!view && state.busyIds.has(view.instance_id);
}

export function isWorking(state, view) {
  return isBusy(state, view) || PHASES[phaseOf(view)].transitional;
}

export function isRunning(view) {
  return phaseOf(view) === 'running';
}

function hasText(value) {
  return typeof value === 'string' && value !== '';
}

export function clampProgress(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

// Everything renderBoard decides, as data.
export function boardModel(state) {
  const snapshot = state.snapshot ?? initialSnapshot();
  const initializing = !!snapshot.initializing;
  const installed = !!snapshot.runtime_installed;
  const startupError = hasText(snapshot.initialization_error) ? describeError(snapshot.initialization_error) : '';
  const shownError = state.globalError !== '' ? state.globalError : startupError;
  const progress = clampProgress(snapshot.initialization_progress ?? 0);
  const ready = !state.loading && !initializing;
  const instances = instancesOf(state);

  let title;
  if (state.loading || initializing) {
    title = translate('desktop.title.preparing');
  } else if (instances.length === 0) {
    title = translate('desktop.title.empty');
  } else {
    const running = instances.filter(isRunning).length;
    title = running === 0
      ? translate('desktop.title.allStopped', { total: instances.length })
      : translate('desktop.title.running', { total: instances.length, running });
  }

  let startupMessage;
  if (hasText(snapshot.initialization_message_key)) {
    startupMessage = translate(snapshot.initialization_message_key);
  } else if (hasText(snapshot.initialization_message)) {
    startupMessage = describeError(snapshot.initialization_message);
  } else {
    startupMessage = translate('desktop.startup.preparing');
  }

  return {
    title,
    ready,
    installed,
    showPlaceholders: state.loading,
    showList: ready,
    showBoardNote: ready && instances.length > 0,
    showStartup: !state.loading && initializing,
    startupMessage,
    progress,
    progressText: `${Math.round(progress)}%`,
    showSetup: !state.loading && !initializing && !installed,
    showError: !state.loading && !initializing && shownError !== '',
    errorText: shownError,
  };
}

// Everything renderInstanceRow decides for one instance view, as data.
export function rowModel(state, view) {
  const phase = phaseOf(view);
  const busy = isBusy(state, view);
  const working = isWorking(state, view);
  const running = phase === 'running';
  const filesDir = hasText(view.files_dir) ? view.files_dir : null;

  let errorText = '';
  if (hasText(view.last_error)) {
    errorText = describeError(view.last_error);
  } else if (view.files_dir_unavailable === true) {
    errorText = translate('desktop.row.filesDirFallback', { path: view.default_files_dir ?? '' });
  }

  let enterLabel;
  if (busy) enterLabel = translate('desktop.row.preparing');
  else if (running) enterLabel = translate('desktop.row.enter');
  else enterLabel = translate('desktop.row.startAndEnter');

  return {
    id: view.instance_id,
    tone: working ? 'working' : PHASES[phase].tone,
    working,
    name: String(view.display_name ?? ''),
    stateLabel: busy && !PHASES[phase].transitional
      ? translate('desktop.phase.processing')
      : translate(`desktop.phase.${phase}.label`),
    stateHint: translate(`desktop.phase.${phase}.hint`),
    pathText: filesDir ?? translate('desktop.row.noFilesDir'),
    pathDisabled: filesDir === null,
    pathTitle: filesDir === null ? '' : translate('desktop.row.openFilesDir', { path: filesDir }),
    errorText,
    errorHidden: errorText === '' || working,
    enterDisabled: working,
    enterLabel,
  };
}

// Hidden and disabled flags of the row menu's items for one instance.
export function rowMenuModel(state, view) {
  const working = isWorking(state, view);
  const busy = isBusy(state, view);
  const running = isRunning(view);
  const single = instancesOf(state).length <= 1;
  const noFilesDir = !hasText(view.files_dir);
  return {
    rename: { hidden: false, disabled: busy },
    folder: { hidden: false, disabled: noFilesDir },
    'change-folder': { hidden: false, disabled: working },
    start: { hidden: running, disabled: working },
    restart: { hidden: !running, disabled: working },
    stop: { hidden: !running, disabled: working },
    delete: { hidden: false, disabled: working || single },
    note: { hidden: !single },
  };
}

// The row menu's right edge lines up with its anchor's, 4 px below it, or above it when there
// is no room below; it always keeps 8 px from the window's edges.
export function placeMenuPosition(anchor, menu, view) {
  const left = Math.max(8, Math.min(anchor.right - menu.width, view.width - menu.width - 8));
  let top = anchor.bottom + 4;
  if (top + menu.height > view.height - 8) top = Math.max(8, anchor.top - menu.height - 4);
  return { left, top };
}

export function pointerMenuPosition(pointer, menu, view) {
  return {
    left: Math.max(8, Math.min(pointer.x, view.width - menu.width - 8)),
    top: Math.max(8, Math.min(pointer.y, view.height - menu.height - 8)),
  };
}

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

export function formatDownloadSize(bytes) {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / MIB))} MB`;
}

export function formatProgressBytes(bytes) {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(2)} GB`;
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${Math.round(bytes / KIB)} KB`;
}

// The step of setUpdateProgress that decides the whole percentage and the byte counts.
export function nextUpdateProgress(previousBytes, percent, received, total) {
  const p = Math.min(100, Math.max(0, Math.round(Number(percent))));
  let bytes = previousBytes;
  if (Number.isFinite(received) && Number.isFinite(total) && total > 0) {
    bytes = { received, total };
  } else if (p === 0) {
    bytes = null;
  } else if (p === 100 && bytes) {
    bytes = { received: bytes.total, total: bytes.total };
  }
  let text = `${p}%`;
  if (bytes) text += ` · ${formatProgressBytes(bytes.received)} / ${formatProgressBytes(bytes.total)}`;
  return { percent: p, bytes, text };
}

export function isOffered(offer) {
  return offer?.kind === 'patch' || offer?.kind === 'full';
}

export function isInstallable(offer) {
  return offer?.kind === 'patch' || (offer?.kind === 'full' && offer.installable === true);
}

export function dismissalKey(offer) {
  if (!offer) return '';
  if (offer.kind === 'notice') return `notice:${offer.release_notes ?? ''}`;
  return `${offer.kind ?? ''}:${offer.display_version ?? ''}`;
}

// A failure offers the browser download unless the patch is already in place or another
// update is running; the keys are looked for in the quoted form they take inside a message.
export function offersManualDownload(failure) {
  const text = failure instanceof Error ? failure.message : String(failure ?? '');
  return !text.includes('"agent.update.restartManually"') && !text.includes('"agent.update.busy"');
}

export function versionButtonTitle(offer) {
  return isOffered(offer)
    ? translate('desktop.version.available', { version: offer.display_version ?? '' })
    : translate('desktop.version.check');
}

// What showUpdateDialog puts into the dialog for an offer.
export function updateDialogModel(offer, fullUpdateReady) {
  const kind = offer?.kind;
  const installable = isInstallable(offer);
  let title;
  if (kind === 'notice') title = translate('desktop.update.noticeTitle');
  else if (kind === 'patch' || kind === 'full') title = translate('desktop.update.newVersion', { version: offer.display_version ?? '' });
  else title = translate('desktop.update.latest');

  let detail;
  if (kind === 'notice') {
    detail = '';
  } else if (kind === 'patch') {
    detail = translate('desktop.update.patchDetail');
  } else if (kind === 'full') {
    if (!installable) detail = translate('desktop.update.fullDetail');
    else if (offer.download_size) detail = translate('desktop.update.fullInstallDetailSized', { size: formatDownloadSize(offer.download_size) });
    else detail = translate('desktop.update.fullInstallDetail');
  } else {
    detail = hasText(offer?.notice) ? offer.notice : translate('desktop.update.latestDetail');
  }

  let applyLabel;
  if (kind === 'full' && installable) applyLabel = translate('desktop.update.download');
  else if (kind === 'patch') applyLabel = translate('desktop.update.apply');
  else applyLabel = translate('desktop.update.gotIt');

  return {
    title,
    detail,
    notes: hasText(offer?.release_notes) ? offer.release_notes : '',
    showLater: installable,
    applyLabel,
    ready: kind === 'full' && installable && hasText(offer.display_version) && offer.display_version === fullUpdateReady,
  };
}

// The board note says what closing the main window really does. Without a tray icon the agent
// quits when the window closes, so the note says so; with one, the agent keeps running and the
// note points to the icon: in the menu bar on macOS, in the system tray elsewhere. An unknown
// answer (null) is taken as a tray, the agent's usual setting.
export function boardNoteKey(platform, hasTray) {
  if (hasTray === false) return 'desktop.board.closeQuitsNote';
  return platform === 'macos' ? 'desktop.board.backgroundNote' : 'desktop.board.trayNote';
}
