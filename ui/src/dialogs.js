// The name dialog (create and rename), the confirmation dialog (stop, restart, delete) and
// the toast.

import { describeError, translate } from './i18n.js';
import { drawIcon } from './icons.js';
import { TOAST_MS, isBusy } from './state.js';

export function createDialogs(ctx) {
  const { state, els, bridge, win } = ctx;

  // Toast

  function hideToast() {
    els.toast.hidden = true;
    if (state.toastTimer !== null) win.clearTimeout(state.toastTimer);
    state.toastTimer = null;
  }

  function showToast(text, kind = 'success') {
    els.toastMessage.textContent = text;
    drawIcon(els.toastIcon, kind === 'error' ? 'warning-circle' : 'check-circle');
    els.toast.className = `toast ${kind}`;
    els.toast.hidden = false;
    if (state.toastTimer !== null) win.clearTimeout(state.toastTimer);
    state.toastTimer = win.setTimeout(() => {
      state.toastTimer = null;
      els.toast.hidden = true;
    }, TOAST_MS);
  }

  els.toast.querySelector('.toast-close').addEventListener('click', hideToast);

  // Name dialog

  const nameField = els.createName;
  const nameButton = els.confirmCreate;

  function updateNameButton() {
    nameButton.disabled = state.creating || (state.editingInstance !== null && nameField.value.trim() === '');
  }

  function openNameDialog(view) {
    if (!state.snapshot.runtime_installed) return;
    const editing = view ?? null;
    state.editingInstance = editing;
    els.createTitle.textContent = translate(editing ? 'desktop.nameDialog.renameTitle' : 'desktop.nameDialog.addTitle');
    els.createDescription.textContent = translate(editing
      ? 'desktop.nameDialog.renameDescription'
      : 'desktop.nameDialog.addDescription');
    nameButton.textContent = translate(editing ? 'desktop.nameDialog.save' : 'desktop.nameDialog.create');
    els.createBackdrop.hidden = false;
    nameField.value = editing ? String(editing.display_name ?? '') : '';
    updateNameButton();
    win.setTimeout(() => {
      nameField.focus();
      if (editing) nameField.select();
    }, 0);
  }

  function closeNameDialog() {
    if (state.creating) return;
    state.editingInstance = null;
    els.createBackdrop.hidden = true;
  }

  async function submitNameDialog() {
    if (state.creating) return;
    const editing = state.editingInstance;
    const name = nameField.value.trim();
    if (editing && name === '') return;
    state.creating = true;
    nameField.disabled = true;
    nameButton.disabled = true;
    nameButton.textContent = translate(editing ? 'desktop.nameDialog.saving' : 'desktop.nameDialog.creating');
    try {
      const result = editing
        ? await bridge.invoke('rename_runtime_instance', { instanceId: editing.instance_id, displayName: name })
        : await bridge.invoke('create_runtime_instance', { displayName: name === '' ? null : name });
      els.createBackdrop.hidden = true;
      state.editingInstance = null;
      if (result && typeof result.instance_id === 'string') state.focusId = result.instance_id;
      showToast(translate(editing ? 'desktop.toast.renamed' : 'desktop.toast.created', { name: result?.display_name ?? name }));
      state.creating = false;
      await ctx.refreshInstances();
    } catch (error) {
      showToast(describeError(error), 'error');
    } finally {
      state.creating = false;
      nameField.disabled = false;
      nameButton.textContent = translate(state.editingInstance ? 'desktop.nameDialog.save' : 'desktop.nameDialog.create');
      updateNameButton();
    }
  }

  nameField.addEventListener('input', updateNameButton);
  nameField.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing && !nameButton.disabled) {
      event.preventDefault();
      submitNameDialog();
    }
  });
  nameButton.addEventListener('click', submitNameDialog);
  bindClosers(els.createBackdrop, closeNameDialog);

  // Confirmation dialog

  const deleteField = els.deleteName;
  const confirmButton = els.confirmOperation;

  function typedNameMatches() {
    const pending = state.confirmation;
    return !!pending && deleteField.value.trim() === String(pending.instance.display_name ?? '');
  }

  function openConfirmDialog(action, view) {
    if (!view) return;
    state.confirmation = { action, instance: view };
    deleteField.value = '';
    els.deleteField.hidden = action !== 'delete';
    els.deleteInstanceName.textContent = String(view.display_name ?? '');
    const n = action === 'delete' || action === 'restart' ? action : 'stop';
    els.confirmTitle.textContent = translate(`desktop.confirm.${n}Title`, { name: view.display_name });
    els.confirmDetail.textContent = translate(`desktop.confirm.${n}Detail`);
    confirmButton.textContent = translate(`desktop.confirm.${n}Action`);
    confirmButton.className = action === 'delete' ? 'btn btn-danger' : 'btn btn-primary';
    confirmButton.disabled = action === 'delete';
    els.confirmBackdrop.hidden = false;
    // Delete waits for the typed name; stop and restart put the focus on their button, so that
    // Enter confirms them as it confirms a delete.
    const focusTarget = action === 'delete' ? deleteField : confirmButton;
    win.setTimeout(() => focusTarget.focus(), 0);
  }

  function closeConfirmDialog() {
    state.confirmation = null;
    els.confirmBackdrop.hidden = true;
  }

  const CONFIRMED = {
    delete: ['delete_runtime_instance', 'desktop.toast.deleted'],
    restart: ['restart_runtime_instance', 'desktop.toast.restarted'],
    stop: ['stop_runtime_instance', 'desktop.toast.stopped'],
  };

  async function submitConfirmDialog() {
    const pending = state.confirmation;
    if (!pending || isBusy(state, pending.instance)) return;
    if (pending.action === 'delete' && !typedNameMatches()) return;
    const [command, toastKey] = CONFIRMED[pending.action] ?? CONFIRMED.stop;
    const view = pending.instance;
    closeConfirmDialog();
    ctx.setBusy(view.instance_id, true);
    try {
      try {
        await bridge.invoke(command, { instanceId: view.instance_id });
        showToast(translate(toastKey, { name: view.display_name }));
      } catch (error) {
        showToast(describeError(error), 'error');
      }
      await ctx.refreshInstances();
    } finally {
      ctx.setBusy(view.instance_id, false);
    }
  }

  deleteField.addEventListener('input', () => {
    confirmButton.disabled = !typedNameMatches();
  });
  deleteField.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing && !confirmButton.disabled) {
      event.preventDefault();
      submitConfirmDialog();
    }
  });
  // Enter anywhere in the dialog except on another button confirms, once the dialog allows it
  // (a delete only with the exact name typed); a button keeps its own Enter.
  els.confirmBackdrop.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing || event.defaultPrevented) return;
    const target = event.target;
    if (target !== confirmButton && target?.closest?.('button')) return;
    event.preventDefault();
    if (!confirmButton.disabled) submitConfirmDialog();
  });
  confirmButton.addEventListener('click', submitConfirmDialog);
  bindClosers(els.confirmBackdrop, closeConfirmDialog);

  Object.assign(ctx, {
    showToast,
    hideToast,
    openNameDialog,
    closeNameDialog,
    openConfirmDialog,
    closeConfirmDialog,
  });
}

// Cancel and close buttons, and a press on the backdrop itself, close a dialog.
export function bindClosers(backdrop, close) {
  for (const button of backdrop.querySelectorAll('.cancel-action, .dialog-close')) {
    button.addEventListener('click', () => close());
  }
  backdrop.addEventListener('mousedown', (event) => {
    if (event.target === backdrop) close();
  });
}
