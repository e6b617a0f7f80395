// The update flow as the user sees it: the automatic and the manual check, the update dialog,
// applying a patch, a patch file picked by hand, downloading and installing a full update,
// progress, and the browser download offered after a failure. The work itself is done by the
// agent's update commands; the page invokes them and shows what they report.

import { describeError, translate } from './i18n.js';
import {
  dismissalKey,
  instancesOf,
  isInstallable,
  isOffered,
  nextUpdateProgress,
  offersManualDownload,
  updateDialogModel,
  versionButtonTitle,
} from './state.js';
import { bindClosers } from './dialogs.js';

export function createUpdateFlow(ctx) {
  const { state, els, bridge } = ctx;

  function setVersionLabel(text) {
    els.versionLabel.textContent = text;
  }

  function markAllBusy(on) {
    for (const view of instancesOf(state)) {
      if (on) state.busyIds.add(view.instance_id);
      else state.busyIds.delete(view.instance_id);
    }
    ctx.renderBoard();
  }

  function showStatus(text) {
    els.updateStatus.textContent = text;
    els.updateStatus.hidden = false;
  }

  function setUpdateProgress(percent, received, total) {
    const next = nextUpdateProgress(state.updateBytes, percent, received, total);
    state.updateBytes = next.bytes;
    els.updateMeter.hidden = false;
    els.updateBar.value = next.percent;
    els.updateBar.textContent = `${next.percent}%`;
    els.updatePercent.textContent = next.text;
  }

  function onProgress(payload) {
    if (!payload || typeof payload !== 'object') return;
    if (typeof payload.message === 'string' && payload.message !== '') showStatus(describeError(payload.message));
    const { percent } = payload;
    if (percent !== null && percent !== undefined && Number.isFinite(Number(percent)) && typeof percent === 'number') {
      setUpdateProgress(percent, payload.received, payload.total);
    }
  }

  function markCurrent(versionText) {
    setVersionLabel(versionText);
    els.versionButton.classList.remove('has-update');
    els.versionButton.title = translate('desktop.version.check');
    state.dismissedUpdateKey = null;
  }

  function showUpdateDialog(offer) {
    const model = updateDialogModel(offer, state.fullUpdateReady);
    els.updateTitle.textContent = model.title;
    els.updateDetail.textContent = model.detail;
    els.updateDetail.hidden = model.detail === '';
    els.updateNotes.textContent = model.notes;
    els.updateNotes.hidden = model.notes === '';
    els.updateStatus.textContent = '';
    els.updateStatus.hidden = true;
    els.updateMeter.hidden = true;
    els.updateManual.hidden = true;
    els.updateLater.hidden = !model.showLater;
    els.updateApply.hidden = false;
    els.updateApply.textContent = model.applyLabel;
    els.updateLater.disabled = false;
    els.updateApply.disabled = false;
    els.updateBackdrop.hidden = false;
    if (model.ready) showReadyState();
  }

  function closeUpdateDialog(forced = false) {
    if (!forced && state.updating) return;
    if (!forced && ['patch', 'full', 'notice'].includes(state.updateOffer?.kind)) {
      state.dismissedUpdateKey = dismissalKey(state.updateOffer);
    }
    els.updateBackdrop.hidden = true;
  }

  function showReadyState() {
    showStatus(translate('desktop.update.fullReadyMac'));
    els.updateMeter.hidden = true;
    els.updateApply.textContent = translate('desktop.update.install');
    els.updateApply.disabled = false;
    els.updateLater.disabled = false;
  }

  function showManualDownload(offer) {
    if (!offer || offer.manual_download !== true || !isOffered(offer)) return;
    els.updateManualText.textContent = translate(offer.kind === 'patch'
      ? 'desktop.update.manualPatchHint'
      : 'desktop.update.manualFullMac');
    els.updateManualPick.hidden = offer.kind !== 'patch';
    els.updateManual.hidden = false;
  }

  async function checkForUpdates(manual) {
    if (state.updating) return;
    els.versionButton.disabled = true;
    try {
      const offer = await bridge.invoke('check_runtime_update_status');
      state.updateOffer = offer;
      if (typeof offer?.current_version === 'string' && offer.current_version !== '') setVersionLabel(offer.current_version);
      const offered = isOffered(offer);
      const notesNotice = offer?.kind === 'notice' && typeof offer.release_notes === 'string' && offer.release_notes !== '';
      els.versionButton.classList.toggle('has-update', offered);
      els.versionButton.title = versionButtonTitle(offer);
      if (!manual && dismissalKey(offer) === state.dismissedUpdateKey) return;
      if (offered || notesNotice || manual) showUpdateDialog(offer);
      else if (typeof offer?.notice === 'string' && offer.notice !== '') ctx.showToast(offer.notice);
    } catch (error) {
      if (manual) ctx.showToast(describeError(error), 'error');
    } finally {
      els.versionButton.disabled = state.updating;
    }
  }

  function beginUpdating(buttons) {
    state.updating = true;
    for (const button of buttons) button.disabled = true;
  }

  async function applyPatch() {
    beginUpdating([els.versionButton, els.updateApply, els.updateLater]);
    showStatus(translate('desktop.update.preparing'));
    setUpdateProgress(0);
    markAllBusy(true);
    try {
      const record = await bridge.invoke('apply_runtime_update');
      markCurrent(record?.display_version ?? '');
      state.updating = false;
      closeUpdateDialog(true);
      ctx.showToast(translate('desktop.update.done', { version: record?.display_version ?? '' }));
      await ctx.refreshInstances();
    } catch (error) {
      showStatus(describeError(error));
      els.updateApply.disabled = false;
      els.updateApply.textContent = translate('desktop.update.retry');
      els.updateLater.disabled = false;
      if (offersManualDownload(error)) showManualDownload(state.updateOffer);
      await ctx.refreshInstances();
    } finally {
      state.updating = false;
      els.versionButton.disabled = false;
      markAllBusy(false);
    }
  }

  async function runFullUpdate() {
    const version = state.updateOffer?.display_version ?? '';
    const ready = version !== '' && state.fullUpdateReady === version;
    beginUpdating([els.versionButton, els.updateApply, els.updateLater]);
    showStatus(translate('desktop.update.preparing'));
    if (!ready) setUpdateProgress(0);
    try {
      if (ready) {
        // On success the agent stops every instance, hands the package to the system and
        // quits; the page stays in the updating state until then.
        await bridge.invoke('install_full_update');
        return;
      }
      const downloaded = await bridge.invoke('download_full_update_package');
      state.fullUpdateReady = typeof downloaded === 'string' ? downloaded : String(downloaded ?? '');
      state.updating = false;
      els.versionButton.disabled = false;
      showReadyState();
    } catch (error) {
      state.updating = false;
      showStatus(describeError(error));
      els.updateApply.disabled = false;
      els.updateApply.textContent = translate(ready ? 'desktop.update.install' : 'desktop.update.retry');
      els.updateLater.disabled = false;
      els.versionButton.disabled = false;
      if (!ready && offersManualDownload(error)) showManualDownload(state.updateOffer);
      if (ready) await ctx.refreshInstances();
    }
  }

  function applyUpdate() {
    const offer = state.updateOffer;
    if (state.updating) return;
    if (!isInstallable(offer)) closeUpdateDialog(false);
    else if (offer.kind === 'full') runFullUpdate();
    else applyPatch();
  }

  async function installPatchFromFile() {
    if (state.updating) return;
    const buttons = [els.versionButton, els.updateApply, els.updateLater, els.updateManualPick];
    beginUpdating(buttons);
    els.updateMeter.hidden = true;
    markAllBusy(true);
    try {
      const record = await bridge.invoke('install_runtime_patch_from_file');
      if (record !== null && record !== undefined) {
        markCurrent(record.display_version ?? '');
        state.updating = false;
        closeUpdateDialog(true);
        ctx.showToast(translate('desktop.update.done', { version: record.display_version ?? '' }));
      }
    } catch (error) {
      showStatus(describeError(error));
    } finally {
      state.updating = false;
      for (const button of buttons) button.disabled = false;
      markAllBusy(false);
      await ctx.refreshInstances();
    }
  }

  async function openDownloadLink() {
    const kind = state.updateOffer?.kind;
    if (kind !== 'patch' && kind !== 'full') return;
    try {
      await bridge.invoke('open_update_download_link', { kind });
    } catch (error) {
      ctx.showToast(describeError(error), 'error');
    }
  }

  els.updateApply.addEventListener('click', applyUpdate);
  els.updateLater.addEventListener('click', () => closeUpdateDialog(false));
  els.updateManualOpen.addEventListener('click', openDownloadLink);
  els.updateManualPick.addEventListener('click', installPatchFromFile);
  bindClosers(els.updateBackdrop, () => closeUpdateDialog(false));

  Object.assign(ctx, {
    checkForUpdates,
    closeUpdateDialog,
    onUpdateProgress: onProgress,
    refreshVersionTitle() {
      if (state.updateOffer) els.versionButton.title = versionButtonTitle(state.updateOffer);
    },
  });
}
