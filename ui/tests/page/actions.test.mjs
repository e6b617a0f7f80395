// Row actions, the row menu, the name and confirmation dialogs, the toast, the edit menu and
// the keyboard, driven through the page against the scripted shell.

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

const two = () => ({ snapshot: { instances: [instance('QB-1', 'Bán hàng', 'running'), instance('QB-2', 'Kho', 'stopped')] } });
const row = (id) => `#instance-rows .row[data-instance-id="${id}"]`;
const ready = (page) => page.waitForSelector('#instance-rows:not([hidden]) .row');
const toast = async (page, text) => {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return !el.hidden && document.getElementById('toast-message').textContent === t;
  }, text);
  return page.$eval('#toast', (el) => el.className);
};
const visibleItems = (page) => page.$$eval('#row-menu .menu-item', (items) =>
  items.filter((i) => !i.hidden).map((i) => `${i.dataset.action}${i.disabled ? ':off' : ''}`));

async function openMenu(page, id) {
  await page.click(`${row(id)} .row-more`);
  await page.waitForSelector('#row-menu:not([hidden])');
}

describe('row actions', () => {
  test('enter marks the row busy while its command runs, then refreshes', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    await page.evaluate(() => window.__fake.hold('open_runtime_instance'));
    await page.click(`${row('QB-2')} .row-enter`);
    await page.waitForSelector(`${row('QB-2')}.is-working`);
    const busy = await page.$eval(row('QB-2'), (r) => ({
      tone: r.dataset.tone,
      ariaBusy: r.getAttribute('aria-busy'),
      state: r.querySelector('.row-state').textContent,
      enter: r.querySelector('.row-enter-label').textContent,
      disabled: r.querySelector('.row-enter').disabled,
    }));
    assert.deepEqual(busy, { tone: 'working', ariaBusy: 'true', state: 'Đang xử lý', enter: 'Đang chuẩn bị…', disabled: true });
    await page.evaluate(() => window.__fake.release('open_runtime_instance'));
    await page.waitForSelector(`${row('QB-2')}[data-tone="ok"]`);
    assert.equal(await page.textContent('#instances-title'), '2 tài khoản, 2 đang chạy');
    assert.deepEqual(await actionCalls(page), [{ command: 'open_runtime_instance', args: { instanceId: 'QB-2' } }]);

    // A failure is an error toast and the list is refreshed all the same.
    await page.evaluate((m) => { window.__fake.failing.open_runtime_instance = m; }, msg('agent.startup.slow'));
    const before = await page.evaluate(() => window.__fake.callsOf('runtime_instances').length);
    await page.click(`${row('QB-1')} .row-enter`);
    assert.equal(await toast(page, 'Tài khoản khởi động quá lâu, vui lòng thử lại sau.'), 'toast error');
    await page.waitForFunction((n) => window.__fake.callsOf('runtime_instances').length > n, before);
    await page.waitForSelector(`${row('QB-1')}:not(.is-working)`);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('a poll rebuilds the rows but keeps the keyboard focus where it was', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    const cases = [`${row('QB-2')} .row-more`, `${row('QB-1')} .row-path`, '#instance-rows .row-add'];
    for (const selector of cases) {
      await page.focus(selector);
      const marked = await page.$eval(selector, (el) => { el.dataset.old = '1'; return true; });
      assert.ok(marked);
      const polls = await page.evaluate(() => window.__fake.callsOf('runtime_instances').length);
      await page.waitForFunction((n) => window.__fake.callsOf('runtime_instances').length > n
        && !document.querySelector('[data-old]'), polls);
      assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), selector), true, selector);
    }
    await page.close();
  });

  test('double click opens from the row space but not from its texts; the path button opens the folder', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    await page.dblclick(`${row('QB-2')} .row-name`);
    await page.dblclick(`${row('QB-2')} .row-state`);
    await page.click(`${row('QB-2')} .row-path`);
    const box = await page.$eval(row('QB-2'), (r) => { const b = r.getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.bottom - 8 }; });
    await page.mouse.dblclick(box.x, box.y);
    await page.waitForFunction(() => window.__fake.callsOf('open_runtime_instance').length === 1);
    assert.deepEqual((await actionCalls(page)).map((c) => [c.command, c.args.instanceId]), [
      ['open_instance_files_dir', 'QB-2'],
      ['open_runtime_instance', 'QB-2'],
    ]);
    await page.close();
  });

  test('row menu: items by state, arrow keys wrap, Escape refocuses the more button', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    await openMenu(page, 'QB-1');
    assert.deepEqual(await visibleItems(page), ['rename', 'folder', 'change-folder', 'restart', 'stop', 'delete']);
    assert.equal(await page.getAttribute(`${row('QB-1')} .row-more`, 'aria-expanded'), 'true');
    assert.equal(await page.$eval(`${row('QB-1')} .row-more`, (b) => b.classList.contains('is-open')), true);
    assert.equal(await page.isVisible('#row-menu [data-note="delete"]'), false);
    // The menu's right edge lines up with the more button's, just below it.
    const placed = await page.evaluate(() => {
      const menu = document.getElementById('row-menu');
      const more = document.querySelector('#instance-rows .row[data-instance-id="QB-1"] .row-more').getBoundingClientRect();
      const left = parseFloat(menu.style.left);
      return { right: Math.round(left + menu.offsetWidth - more.right), gap: Math.round(parseFloat(menu.style.top) - more.bottom) };
    });
    assert.deepEqual(placed, { right: 0, gap: 4 });
    await screenshot(page, 'row-menu');

    const focused = () => page.evaluate(() => document.activeElement.dataset.action);
    assert.equal(await focused(), 'rename');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'delete');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'rename');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'folder');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#row-menu'), true);
    assert.equal(await page.evaluate(() => document.activeElement.closest('.row')?.dataset.instanceId + ':' + document.activeElement.className), 'QB-1:btn row-more');
    assert.equal(await page.getAttribute(`${row('QB-1')} .row-more`, 'aria-expanded'), 'false');

    // A second click on the same more button closes it; a press elsewhere closes it too.
    await openMenu(page, 'QB-2');
    assert.deepEqual(await visibleItems(page), ['rename', 'folder', 'change-folder', 'start', 'delete']);
    await page.click(`${row('QB-2')} .row-more`);
    assert.equal(await page.isHidden('#row-menu'), true);
    await openMenu(page, 'QB-2');
    await page.mouse.down({ button: 'left' });
    await page.mouse.up();
    await page.click('.titlebar-summary');
    assert.equal(await page.isHidden('#row-menu'), true);
    await page.close();
  });

  test('start from the menu, change folder, and the menu closing when its instance disappears', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    await openMenu(page, 'QB-2');
    await page.click('#row-menu [data-action="start"]');
    assert.equal(await toast(page, 'Đã khởi động Kho'), 'toast success');
    await page.waitForSelector(`${row('QB-2')}[data-tone="ok"]`);

    await page.evaluate(() => {
      window.__fake.queued.change_instance_files_dir = [{ value: null }, { value: { instance_id: 'QB-1', phase: 'running' } }, { value: { instance_id: 'QB-1', phase: 'stopped' } }];
    });
    await openMenu(page, 'QB-1');
    await page.click('#row-menu [data-action="change-folder"]');
    await page.waitForSelector(`${row('QB-1')}:not(.is-working)`);
    assert.equal(await page.textContent('#toast-message'), 'Đã khởi động Kho', 'a cancelled picker shows nothing');
    await openMenu(page, 'QB-1');
    await page.click('#row-menu [data-action="change-folder"]');
    await toast(page, 'Đã đổi nơi lưu tệp');
    await openMenu(page, 'QB-1');
    await page.click('#row-menu [data-action="change-folder"]');
    await toast(page, 'Đã đổi nơi lưu tệp, thay đổi có hiệu lực từ lần khởi động tới');

    await openMenu(page, 'QB-2');
    await page.evaluate(() => { window.__fake.snapshot.instances.pop(); });
    await page.waitForSelector('#row-menu', { state: 'hidden' });
    assert.deepEqual((await actionCalls(page)).map((c) => c.command),
      ['start_runtime_instance', 'change_instance_files_dir', 'change_instance_files_dir', 'change_instance_files_dir']);
    await page.close();
  });

  test('stop and restart ask first; delete needs the exact name and is kept from the last instance', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);

    await openMenu(page, 'QB-1');
    await page.click('#row-menu [data-action="stop"]');
    await page.waitForSelector('#confirm-backdrop:not([hidden])');
    assert.equal(await page.textContent('#confirm-title'), 'Dừng Bán hàng');
    assert.equal(await page.getAttribute('#confirm-operation', 'class'), 'btn btn-primary');
    assert.equal(await page.isVisible('#delete-field'), false);
    await page.click('#confirm-backdrop .cancel-action');
    assert.equal(await page.isHidden('#confirm-backdrop'), true);
    await openMenu(page, 'QB-1');
    await page.click('#row-menu [data-action="restart"]');
    assert.equal(await page.textContent('#confirm-title'), 'Khởi động lại Bán hàng');
    await page.click('#confirm-operation');
    assert.equal(await toast(page, 'Đã khởi động lại Bán hàng'), 'toast success');

    await openMenu(page, 'QB-1');
    await page.click('#row-menu [data-action="delete"]');
    await page.waitForSelector('#delete-field:not([hidden])');
    assert.equal(await page.textContent('#confirm-title'), 'Xóa Bán hàng');
    assert.equal(await page.textContent('#delete-instance-name'), 'Bán hàng');
    assert.equal(await page.getAttribute('#confirm-operation', 'class'), 'btn btn-danger');
    await page.waitForFunction(() => document.activeElement.id === 'delete-name');
    const typed = [['bán hàng', true], ['Bán hàn', true], ['  Bán hàng  ', false]];
    for (const [text, disabled] of typed) {
      await page.fill('#delete-name', text);
      assert.equal(await page.$eval('#confirm-operation', (b) => b.disabled), disabled, text);
    }
    await screenshot(page, 'delete-dialog');
    await page.press('#delete-name', 'Enter');
    assert.equal(await toast(page, 'Đã xóa Bán hàng'), 'toast success');
    await page.waitForSelector(row('QB-1'), { state: 'detached' });

    // With one instance left the delete item is disabled and the note says why.
    await openMenu(page, 'QB-2');
    assert.deepEqual(await visibleItems(page), ['rename', 'folder', 'change-folder', 'start', 'delete:off']);
    assert.equal(await page.textContent('#row-menu [data-note="delete"]'), 'Cần giữ lại ít nhất một tài khoản');
    await page.keyboard.press('Escape');

    assert.deepEqual((await actionCalls(page)).map((c) => [c.command, c.args.instanceId]), [
      ['restart_runtime_instance', 'QB-1'],
      ['delete_runtime_instance', 'QB-1'],
    ]);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('Enter confirms stop and restart; a button keeps its own Enter', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    for (const [action, title, done] of [['stop', 'Dừng Bán hàng', 'Đã dừng Bán hàng'],
      ['restart', 'Khởi động lại Bán hàng', 'Đã khởi động lại Bán hàng']]) {
      await page.evaluate(() => { window.__fake.snapshot.instances[0].phase = 'running'; });
      await page.waitForFunction(() => document.querySelector('#instance-rows .row[data-instance-id="QB-1"]').dataset.tone === 'ok');
      await openMenu(page, 'QB-1');
      await page.click(`#row-menu [data-action="${action}"]`);
      await page.waitForSelector('#confirm-backdrop:not([hidden])');
      assert.equal(await page.textContent('#confirm-title'), title);
      await page.waitForFunction(() => document.activeElement.id === 'confirm-operation');
      await page.keyboard.press('Enter');
      assert.equal(await toast(page, done), 'toast success');
      assert.equal(await page.isHidden('#confirm-backdrop'), true);
    }
    // Enter on the cancel button cancels.
    await openMenu(page, 'QB-1');
    await page.click('#row-menu [data-action="stop"]');
    await page.waitForFunction(() => document.activeElement.id === 'confirm-operation');
    await page.focus('#confirm-backdrop .cancel-action');
    await page.keyboard.press('Enter');
    assert.equal(await page.isHidden('#confirm-backdrop'), true);
    assert.deepEqual((await actionCalls(page)).map((c) => c.command), ['stop_runtime_instance', 'restart_runtime_instance']);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('the name to type before a delete is taken whole by a click and can be copied', async () => {
    const name = 'Kho 🦜 hàng';
    const page = await openPage(browser, server.url, { snapshot: { instances: [instance('QB-1', 'Bán hàng'), instance('QB-2', name)] } });
    await ready(page);
    await page.evaluate(() => {
      window.__copied = [];
      document.addEventListener('copy', () => window.__copied.push(document.getSelection().toString()));
    });
    await openMenu(page, 'QB-2');
    await page.click('#row-menu [data-action="delete"]');
    await page.waitForFunction(() => document.activeElement.id === 'delete-name');

    await page.click('#delete-instance-name');
    assert.equal(await page.evaluate(() => document.getSelection().toString()), name);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'delete-name', 'the press left the focus alone');
    await page.click('#delete-instance-name', { button: 'right' });
    await page.waitForSelector('#edit-menu:not([hidden])');
    const shown = await page.$$eval('#edit-menu [data-edit]', (items) => items.filter((i) => !i.hidden).map((i) => i.dataset.edit));
    assert.deepEqual(shown, ['copy']);
    await page.click('#edit-menu [data-edit="copy"]');
    assert.deepEqual(await page.evaluate(() => window.__copied), [name]);

    // What was copied is what the field wants.
    await page.fill('#delete-name', name);
    assert.equal(await page.$eval('#confirm-operation', (b) => b.disabled), false);
    await page.press('#delete-name', 'Enter');
    assert.equal(await toast(page, `Đã xóa ${name}`), 'toast success');
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('a long name without spaces wraps inside the toast, clear of its close button', async () => {
    const long = 'W'.repeat(48);
    for (const width of [900, 420]) {
      const page = await openPage(browser, server.url, two(), { viewport: { width, height: 640 } });
      await ready(page);
      await page.click('#instance-rows .row-add');
      await page.fill('#create-name', long);
      await page.click('#confirm-create');
      assert.equal(await toast(page, `Đã tạo ${long}`), 'toast success');
      const box = await page.evaluate(() => {
        const message = document.getElementById('toast-message').getBoundingClientRect();
        const close = document.querySelector('#toast .toast-close').getBoundingClientRect();
        const toastBox = document.getElementById('toast').getBoundingClientRect();
        const el = document.getElementById('toast-message');
        return { clear: message.right <= close.left, inside: toastBox.left >= 0 && toastBox.right <= innerWidth,
          fits: el.scrollWidth <= el.clientWidth, lines: Math.round(message.height / parseFloat(getComputedStyle(el).lineHeight)) };
      });
      assert.equal(box.clear, true, `${width}: the message ends before the close button`);
      assert.equal(box.inside, true, `${width}: the toast stays inside the window`);
      assert.equal(box.fits, true, `${width}: nothing overflows the message`);
      assert.ok(box.lines >= 2, `${width}: the name broke onto more lines`);
      if (width === 420) await screenshot(page, 'toast-long-name');
      await page.close();
    }
  });

  test('the agent refusing a delete shows its translated message', async () => {
    const page = await openPage(browser, server.url, { ...two(), failing: { delete_runtime_instance: msg('agent.instance.lastOne') } });
    await ready(page);
    await openMenu(page, 'QB-2');
    await page.click('#row-menu [data-action="delete"]');
    await page.fill('#delete-name', 'Kho');
    await page.click('#confirm-operation');
    assert.equal(await toast(page, 'Cần giữ lại ít nhất một tài khoản, không thể xóa tài khoản cuối cùng.'), 'toast error');
    await screenshot(page, 'error-toast');
    await page.close();
  });
});

describe('name dialog', () => {
  test('create: empty name is sent as null, names are trimmed and limited, the new row gets the focus', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    await page.click('#instance-rows .row-add');
    await page.waitForSelector('#create-backdrop:not([hidden])');
    assert.equal(await page.textContent('#create-title'), 'Thêm tài khoản');
    assert.equal(await page.textContent('#confirm-create'), 'Tạo');
    assert.equal(await page.getAttribute('#create-name', 'placeholder'), 'Ví dụ: Tài khoản bán hàng');
    await page.waitForFunction(() => document.activeElement.id === 'create-name');
    assert.equal(await page.$eval('#confirm-create', (b) => b.disabled), false);
    await screenshot(page, 'name-dialog');
    await page.press('#create-name', 'Enter');
    await toast(page, 'Đã tạo QB-3');
    await page.waitForFunction(() => document.activeElement.closest('.row')?.dataset.instanceId === 'QB-3');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('row-enter')), true);

    await page.click('#instance-rows .row-add');
    await page.waitForFunction(() => document.activeElement.id === 'create-name');
    await page.keyboard.type(`  ${'Tài khoản rất dài '.repeat(4)}`);
    const value = await page.inputValue('#create-name');
    assert.equal(value.length, 48);
    await page.click('#confirm-create');
    await toast(page, `Đã tạo ${value.trim()}`);

    const creates = (await actionCalls(page)).filter((c) => c.command === 'create_runtime_instance');
    assert.deepEqual(creates.map((c) => c.args), [{ displayName: null }, { displayName: value.trim() }]);
    await page.close();
  });

  test('rename: the field starts with the name selected, an empty name cannot be saved, failures keep the dialog', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    await openMenu(page, 'QB-2');
    await page.click('#row-menu [data-action="rename"]');
    await page.waitForSelector('#create-backdrop:not([hidden])');
    assert.equal(await page.textContent('#create-title'), 'Đổi tên tài khoản');
    assert.equal(await page.textContent('#confirm-create'), 'Lưu');
    await page.waitForFunction(() => {
      const f = document.activeElement;
      return f.id === 'create-name' && f.selectionStart === 0 && f.selectionEnd === 3;
    });
    await page.fill('#create-name', '   ');
    assert.equal(await page.$eval('#confirm-create', (b) => b.disabled), true);
    await page.press('#create-name', 'Enter');

    await page.evaluate((m) => { window.__fake.queued.rename_runtime_instance = [{ error: m }]; }, msg('agent.instance.nameInvalid'));
    await page.fill('#create-name', ' Kho tổng ');
    await page.click('#confirm-create');
    assert.equal(await toast(page, 'Tên tài khoản tối đa 48 ký tự và không được chứa ký tự điều khiển.'), 'toast error');
    assert.equal(await page.isVisible('#create-backdrop'), true);
    assert.equal(await page.inputValue('#create-name'), ' Kho tổng ');
    assert.equal(await page.textContent('#confirm-create'), 'Lưu');

    // While the command runs the dialog cannot be closed; afterwards it closes on success.
    await page.evaluate(() => window.__fake.hold('rename_runtime_instance'));
    await page.click('#confirm-create');
    await page.waitForFunction(() => document.getElementById('confirm-create').textContent === 'Đang lưu…');
    assert.equal(await page.$eval('#create-name', (f) => f.disabled), true);
    await page.keyboard.press('Escape');
    await page.click('#create-backdrop .dialog-close', { force: true });
    assert.equal(await page.isVisible('#create-backdrop'), true);
    await page.evaluate(() => window.__fake.release('rename_runtime_instance'));
    await toast(page, 'Đã đổi tên thành Kho tổng');
    await page.waitForSelector('#create-backdrop', { state: 'hidden' });
    assert.equal(await page.textContent(`${row('QB-2')} .row-name`), 'Kho tổng');

    const renames = (await actionCalls(page)).filter((c) => c.command === 'rename_runtime_instance');
    assert.deepEqual(renames.map((c) => c.args), [
      { instanceId: 'QB-2', displayName: 'Kho tổng' },
      { instanceId: 'QB-2', displayName: 'Kho tổng' },
    ]);
    await page.close();
  });

  test('Escape closes only the first open element; a backdrop press closes its dialog', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    await page.click('#instance-rows .row-add');
    await page.waitForSelector('#create-backdrop:not([hidden])');
    await page.mouse.click(5, 300);
    assert.equal(await page.isHidden('#create-backdrop'), true);

    await openMenu(page, 'QB-1');
    await page.click('#row-menu [data-action="stop"]');
    await page.waitForSelector('#confirm-backdrop:not([hidden])');
    // A right click on the dialog text selects nothing editable: no edit menu.
    await page.click('#confirm-detail', { button: 'right' });
    assert.equal(await page.isHidden('#edit-menu'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#confirm-backdrop'), true);
    assert.deepEqual(await actionCalls(page), []);
    await page.close();
  });
});

describe('edit menu and window', () => {
  test('right click offers cut, copy and paste by what is selected and editable', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    await page.click(`${row('QB-1')} .row-name`, { button: 'right' });
    assert.equal(await page.isHidden('#edit-menu'), true, 'plain text without a selection shows no menu');

    await page.click('#instance-rows .row-add');
    await page.waitForFunction(() => document.activeElement.id === 'create-name');
    await page.click('#create-name', { button: 'right' });
    await page.waitForSelector('#edit-menu:not([hidden])');
    const shown = () => page.$$eval('#edit-menu [data-edit]', (items) => items.filter((i) => !i.hidden).map((i) => i.dataset.edit));
    assert.deepEqual(await shown(), ['paste']);
    await page.click('#edit-menu [data-edit="paste"]');
    assert.equal(await page.inputValue('#create-name'), 'dán từ bộ nhớ tạm');
    assert.equal(await page.isHidden('#edit-menu'), true);

    await page.$eval('#create-name', (f) => f.setSelectionRange(0, 3));
    await page.click('#create-name', { button: 'right', position: { x: 16, y: 16 } });
    assert.deepEqual(await shown(), ['cut', 'copy', 'paste']);
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#edit-menu'), true);
    assert.equal(await page.isVisible('#create-backdrop'), true, 'Escape closed only the edit menu');
    await page.close();
  });

  test('title bar drags the window and toggles maximisation, but not from its buttons', async () => {
    const page = await openPage(browser, server.url, two());
    await ready(page);
    await page.click('.brand-name');
    await page.dblclick('.titlebar-spacer');
    await page.click('#version-button');
    const calls = await page.evaluate(() => window.__fake.windowCalls);
    assert.deepEqual(calls.filter((c) => c === 'toggleMaximize'), ['toggleMaximize']);
    assert.ok(calls.filter((c) => c === 'startDragging').length >= 2);
    await page.close();
  });
});
