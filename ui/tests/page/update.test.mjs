// The update flow against the scripted shell: automatic and manual checks, applying a patch
// with progress events, failures with and without the browser download, the patch file, and
// downloading then installing a full update.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { actionCalls, instance, msg, openPage, screenshot, startBrowser, startServer } from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const MB = 1024 * 1024;
const instances = [instance('QB-1', 'Bán hàng', 'running'), instance('QB-2', 'Kho', 'stopped')];
const patch = { kind: 'patch', current_version: '1.4.2', display_version: '1.5.0', release_notes: 'Sửa lỗi đăng nhập\nTải tệp nhanh hơn', notice: null, installable: true, download_size: null, manual_download: true };
const full = { kind: 'full', current_version: '1.4.2', display_version: '2.0.0', release_notes: null, notice: null, installable: true, download_size: 1.5 * 1024 * MB, manual_download: true };

const dialogShown = (page) => page.waitForSelector('#update-backdrop:not([hidden])');
const dialog = (page) => page.evaluate(() => {
  const text = (id) => { const el = document.getElementById(id); return el.hidden ? null : el.textContent; };
  return {
    title: text('update-title'),
    detail: text('update-detail'),
    notes: text('update-notes'),
    status: text('update-status'),
    percent: document.getElementById('update-meter').hidden ? null : text('update-percent'),
    manual: document.getElementById('update-manual').hidden ? null : text('update-manual-text'),
    pick: !document.getElementById('update-manual-pick').hidden,
    later: document.getElementById('update-later').hidden ? null : !document.getElementById('update-later').disabled,
    apply: document.getElementById('update-apply').disabled ? `(${text('update-apply')})` : text('update-apply'),
  };
});
const toastText = (page, text) => page.waitForFunction((t) => !document.getElementById('toast').hidden
  && document.getElementById('toast-message').textContent === t, text);

describe('update flow', () => {
  test('the automatic check offers a patch; applying it shows progress and ends with the new version', async () => {
    const page = await openPage(browser, server.url, { snapshot: { instances }, updateStatus: patch });
    await dialogShown(page);
    assert.equal(await page.getAttribute('#version-button', 'class'), 'tb-button version-button has-update');
    assert.equal(await page.getAttribute('#version-button', 'title'), 'Có phiên bản mới 1.5.0');
    assert.equal(await page.textContent('#version-label'), '1.4.2');
    assert.deepEqual(await dialog(page), {
      title: 'Phiên bản mới 1.5.0',
      detail: 'Bản cập nhật sẽ được tải và cài đặt ngay. Các tài khoản đang chạy sẽ tự khởi động lại một lần, thông tin đăng nhập và tệp đều được giữ lại.',
      notes: 'Sửa lỗi đăng nhập\nTải tệp nhanh hơn',
      status: null, percent: null, manual: null, pick: false, later: true, apply: 'Cập nhật ngay',
    });

    await page.evaluate(() => window.__fake.hold('apply_runtime_update'));
    await page.click('#update-apply');
    await page.waitForFunction(() => document.querySelectorAll('#instance-rows .row.is-working').length === 2);
    assert.equal((await dialog(page)).status, 'Đang chuẩn bị cập nhật…');
    await page.evaluate(({ m, MB }) => {
      window.__fake.emit('runtime-update-progress', { message: m, percent: 41.6, received: 3.5 * MB, total: 8.2 * MB });
      window.__fake.emit('runtime-update-progress', { message: '', percent: 55, received: null, total: null });
    }, { m: msg('agent.update.progress.downloading'), MB });
    const running = await dialog(page);
    assert.deepEqual([running.status, running.percent, running.apply, running.later], ['Đang tải bản cập nhật', '55% · 3.5 MB / 8.2 MB', '(Cập nhật ngay)', false]);
    assert.equal(await page.$eval('#update-bar', (bar) => bar.value), 55);
    await screenshot(page, 'update-progress');

    // Nothing closes the dialog while the update runs.
    await page.keyboard.press('Escape');
    await page.mouse.click(4, 320);
    assert.equal(await page.isVisible('#update-backdrop'), true);

    await page.evaluate(() => window.__fake.release('apply_runtime_update'));
    await toastText(page, 'Đã cập nhật lên 1.5.0');
    await page.waitForSelector('#update-backdrop', { state: 'hidden' });
    assert.equal(await page.textContent('#version-label'), '1.5.0');
    assert.equal(await page.getAttribute('#version-button', 'class'), 'tb-button version-button');
    assert.equal(await page.getAttribute('#version-button', 'title'), 'Kiểm tra bản cập nhật');
    await page.waitForFunction(() => document.querySelectorAll('#instance-rows .row.is-working').length === 0);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('a failed patch offers the browser download unless the patch is in place; a cancelled pick changes nothing', async () => {
    const page = await openPage(browser, server.url, {
      snapshot: { instances },
      updateStatus: patch,
      queued: { apply_runtime_update: [{ error: msg('agent.update.restartManually') }, { error: msg('agent.update.downloadIncomplete') }] },
    });
    await dialogShown(page);
    await page.click('#update-apply');
    await page.waitForFunction(() => document.getElementById('update-apply').textContent === 'Thử lại' && !document.getElementById('update-apply').disabled);
    let state = await dialog(page);
    assert.equal(state.status, 'Bản cập nhật đã được cài đặt nhưng có tài khoản chưa tự khởi động lại. Hãy khởi động lại các tài khoản đó trong danh sách tài khoản, sau đó sẽ dùng phiên bản mới.');
    assert.equal(state.manual, null);

    await page.click('#update-apply');
    await page.waitForSelector('#update-manual:not([hidden])');
    state = await dialog(page);
    assert.equal(state.status, 'Bản cập nhật tải về chưa đầy đủ, vui lòng thử lại.');
    assert.equal(state.manual.split('\n').length, 4);
    assert.equal(state.pick, true);
    await screenshot(page, 'update-manual');

    await page.click('#update-manual-open');
    const refreshes = await page.evaluate(() => window.__fake.callsOf('runtime_instances').length);
    await page.click('#update-manual-pick');
    await page.waitForFunction((n) => window.__fake.callsOf('runtime_instances').length > n, refreshes);
    await page.waitForFunction(() => !document.getElementById('update-manual-pick').disabled);
    state = await dialog(page);
    assert.deepEqual([state.percent, state.apply, state.later], [null, 'Thử lại', true]);
    assert.equal(await page.isVisible('#update-backdrop'), true);

    // Later records the dismissal; the version button still shows the offer on demand.
    await page.click('#update-later');
    assert.equal(await page.isHidden('#update-backdrop'), true);
    await page.click('#version-button');
    await dialogShown(page);
    assert.deepEqual((await actionCalls(page)).map((c) => [c.command, c.args]), [
      ['apply_runtime_update', null],
      ['apply_runtime_update', null],
      ['open_update_download_link', { kind: 'patch' }],
      ['install_runtime_patch_from_file', null],
    ]);
    await page.close();
  });

  test('a full update downloads, then installs from the ready state', async () => {
    const page = await openPage(browser, server.url, { snapshot: { instances }, updateStatus: full });
    await dialogShown(page);
    let state = await dialog(page);
    assert.equal(state.title, 'Phiên bản mới 2.0.0');
    assert.match(state.detail, /\(khoảng 1\.5 GB\)/);
    assert.equal(state.apply, 'Tải về');
    await page.click('#update-apply');
    await page.waitForFunction(() => document.getElementById('update-apply').textContent === 'Cài đặt ngay');
    state = await dialog(page);
    assert.match(state.status, /^Đã tải xong gói cài đặt\. Nhấn “Cài đặt ngay”/);
    assert.deepEqual([state.percent, state.later], [null, true]);

    // Closing and reopening keeps the downloaded package: the dialog opens ready.
    await page.click('#update-later');
    await page.click('#version-button');
    await dialogShown(page);
    assert.equal((await dialog(page)).apply, 'Cài đặt ngay');
    await page.click('#update-apply');
    await page.waitForFunction(() => window.__fake.callsOf('install_full_update').length === 1);
    // After a successful install the page waits, updating, for the agent to quit.
    assert.equal((await dialog(page)).apply, '(Cài đặt ngay)');
    assert.equal(await page.$eval('#version-button', (b) => b.disabled), true);
    assert.deepEqual((await actionCalls(page)).map((c) => c.command), ['download_full_update_package', 'install_full_update']);
    await page.close();
  });

  test('a plain notice is a toast when automatic and a dialog when asked for; check failures only when asked', async () => {
    const current = { kind: 'current', current_version: '1.4.2', display_version: '1.4.2', release_notes: null, notice: 'Máy chủ bảo trì lúc 22:00', installable: false, download_size: null, manual_download: false };
    const page = await openPage(browser, server.url, { snapshot: { instances }, updateStatus: current });
    await toastText(page, 'Máy chủ bảo trì lúc 22:00');
    assert.equal(await page.isHidden('#update-backdrop'), true);
    await page.click('#version-button');
    await dialogShown(page);
    assert.deepEqual(await dialog(page), {
      title: 'Đã là phiên bản mới nhất', detail: 'Máy chủ bảo trì lúc 22:00', notes: null, status: null, percent: null,
      manual: null, pick: false, later: null, apply: 'Đã hiểu',
    });
    await page.click('#update-apply');
    assert.equal(await page.isHidden('#update-backdrop'), true);

    await page.evaluate((m) => { window.__fake.failing.check_runtime_update_status = m; }, msg('agent.update.checkFailed'));
    await page.click('#version-button');
    await toastText(page, 'Không kiểm tra được bản cập nhật, vui lòng thử lại sau.');
    await page.close();

    const silent = await openPage(browser, server.url, { snapshot: { instances }, failing: { check_runtime_update_status: msg('agent.update.checkFailed') } });
    await silent.waitForFunction(() => window.__fake.callsOf('check_runtime_update_status').length === 1);
    await silent.waitForFunction(() => !document.getElementById('version-button').disabled);
    assert.equal(await silent.isHidden('#toast'), true);
    await silent.close();
  });
});
