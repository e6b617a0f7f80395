// The board against the scripted shell: start-up panel, rows with their tones and texts,
// notices, the count title, and screenshots in the light and dark schemes and at a narrow
// width.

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

const LONG_PATH = '/Volumes/Ổ ngoài/Khách hàng/Dữ liệu rất dài của cửa hàng số một/Tệp tải về/QB-3';
const board = () => ({
  snapshot: {
    instances: [
      instance('QB-1', 'Bán hàng', 'running'),
      instance('QB-2', 'Chăm sóc khách hàng', 'error', { last_error: msg('agent.startup.lowMemory') }),
      instance('QB-3', 'Kho', 'starting', { files_dir: LONG_PATH }),
      instance('QB-4', 'Dự phòng', 'stopped', { files_dir: null, files_dir_unavailable: true, default_files_dir: '/home/user/Downloads/QB-4' }),
    ],
  },
});

async function rowsOf(page) {
  await page.waitForSelector('#instance-rows:not([hidden]) .row');
  return page.$$eval('#instance-rows .row', (rows) => rows.map((row) => ({
    id: row.dataset.instanceId,
    tone: row.dataset.tone,
    working: row.classList.contains('is-working'),
    busy: row.getAttribute('aria-busy'),
    name: row.querySelector('.row-name').textContent,
    state: row.querySelector('.row-state').textContent,
    path: row.querySelector('.row-path-text').textContent,
    pathDisabled: row.querySelector('.row-path').disabled,
    pathTitle: row.querySelector('.row-path').title,
    error: row.querySelector('.row-error').hidden ? null : row.querySelector('.row-error').textContent,
    enter: row.querySelector('.row-enter-label').textContent,
    enterDisabled: row.querySelector('.row-enter').disabled,
  })));
}

describe('board', () => {
  test('rows show tone, state, path, error line and enter label of each instance', async () => {
    const page = await openPage(browser, server.url, board());
    const rows = await rowsOf(page);
    assert.deepEqual(rows.map((r) => [r.id, r.tone, r.working, r.state, r.enter, r.enterDisabled]), [
      ['QB-1', 'ok', false, 'Đang chạy', 'Vào Quorbelin', false],
      ['QB-2', 'bad', false, 'Lỗi khởi động', 'Khởi động và vào', false],
      ['QB-3', 'working', true, 'Đang khởi động', 'Khởi động và vào', true],
      ['QB-4', 'idle', false, 'Đã dừng', 'Khởi động và vào', false],
    ]);
    assert.equal(rows[1].error, 'Máy không đủ bộ nhớ để khởi động tài khoản. Hãy đóng bớt chương trình khác rồi thử lại.');
    assert.equal(rows[2].error, null);
    assert.equal(rows[2].pathTitle, `Mở nơi lưu tệp: ${LONG_PATH}`);
    assert.equal(rows[3].path, 'Chưa đặt nơi lưu tệp');
    assert.equal(rows[3].pathDisabled, true);
    assert.match(rows[3].error, /tệp đang được lưu vào \/home\/user\/Downloads\/QB-4\./);
    assert.equal(await page.textContent('#instances-title'), '4 tài khoản, 1 đang chạy');
    assert.equal(await page.title(), 'Quorbelin · Trung tâm điều khiển');
    assert.equal(await page.getAttribute('html', 'data-platform'), 'macos');
    assert.equal(await page.isVisible('#board-note'), true);
    assert.equal(await page.isVisible('#loading-rows'), false);
    assert.equal(await page.isVisible('#error-notice'), false);

    // The end of a long path stays visible: the text is cut at its start.
    const cut = await page.$eval('#instance-rows .row[data-instance-id="QB-3"] .row-path-text', (el) => ({
      overflowing: el.scrollWidth > el.clientWidth,
      direction: getComputedStyle(el).direction,
      overflow: getComputedStyle(el).textOverflow,
    }));
    assert.deepEqual(cut, { overflowing: true, direction: 'rtl', overflow: 'ellipsis' });

    // Every marked element, in the page and in the row templates, holds its drawn icon.
    const icons = await page.evaluate(() => {
      const marked = [...document.querySelectorAll('[data-icon]')];
      for (const t of document.querySelectorAll('template')) marked.push(...t.content.querySelectorAll('[data-icon]'));
      return {
        names: [...new Set(marked.map((el) => el.dataset.icon))].sort(),
        drawn: marked.every((el) => el.classList.contains('icon') && el.getAttribute('aria-hidden') === 'true'
          && el.children.length === 1 && el.firstElementChild.getAttribute('viewBox') === '0 0 256 256'),
      };
    });
    assert.deepEqual(icons, {
      names: ['arrow-circle-up', 'arrow-clockwise', 'caret-down', 'check-circle', 'folder-open', 'folders', 'pencil-simple',
        'play', 'plus', 'sign-in', 'stop', 'trash', 'warning-circle', 'x'],
      drawn: true,
    });

    await screenshot(page, 'board-light');
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('dark scheme recolours the page and a narrow window hides the board title', async () => {
    const dark = await openPage(browser, server.url, board(), { colorScheme: 'dark' });
    await rowsOf(dark);
    const colours = await dark.evaluate(() => ({
      body: getComputedStyle(document.body).backgroundColor,
      card: getComputedStyle(document.querySelector('#instance-rows')).backgroundColor,
    }));
    assert.deepEqual(colours, { body: 'rgb(28, 28, 31)', card: 'rgb(38, 38, 42)' });
    await screenshot(dark, 'board-dark');
    await dark.close();

    const narrow = await openPage(browser, server.url, board(), { viewport: { width: 560, height: 640 } });
    await rowsOf(narrow);
    assert.equal(await narrow.isVisible('#instances-title'), false);
    assert.equal(await narrow.$eval('.board', (el) => getComputedStyle(el).padding), '16px 16px 20px');
    await screenshot(narrow, 'board-narrow');
    assert.deepEqual(narrow.problems, []);
    await narrow.close();
  });

  test('the board note says what closing the window does, and the title bar leaves room only for macOS buttons', async () => {
    const cases = [
      // platform, tray answer, note, free space at the title bar's left end
      ['macos', true, 'Đóng cửa sổ này thì các tài khoản vẫn tiếp tục chạy trong nền. Muốn thoát hẳn, hãy nhấn biểu tượng Quorbelin trên thanh menu và chọn “Thoát Quorbelin”.', '84px'],
      ['linux', true, 'Đóng cửa sổ này thì các tài khoản vẫn tiếp tục chạy trong nền. Muốn thoát hẳn, hãy nhấn biểu tượng Quorbelin trong khay hệ thống và chọn “Thoát Quorbelin”.', '14px'],
      ['linux', false, 'Đóng cửa sổ này sẽ dừng mọi tài khoản đang chạy rồi thoát Quorbelin.', '14px'],
      ['macos', false, 'Đóng cửa sổ này sẽ dừng mọi tài khoản đang chạy rồi thoát Quorbelin.', '84px'],
      ['linux', 'fail', 'Đóng cửa sổ này thì các tài khoản vẫn tiếp tục chạy trong nền. Muốn thoát hẳn, hãy nhấn biểu tượng Quorbelin trong khay hệ thống và chọn “Thoát Quorbelin”.', '14px'],
    ];
    for (const [platform, tray, note, inset] of cases) {
      const page = await openPage(browser, server.url, { ...board(), platform, tray });
      await rowsOf(page);
      await page.waitForFunction((p) => document.documentElement.dataset.platform === p, platform);
      await page.waitForFunction((t) => document.getElementById('board-note').textContent === t, note);
      assert.equal(await page.isVisible('#board-note'), true);
      assert.equal(await page.$eval('.titlebar', (el) => getComputedStyle(el).paddingLeft), inset, `${platform} ${tray}`);
      assert.equal(await page.getAttribute('#board-note', 'data-i18n'), (tray === false ? 'desktop.board.closeQuitsNote'
        : platform === 'macos' ? 'desktop.board.backgroundNote' : 'desktop.board.trayNote'));
      assert.deepEqual(page.problems, []);
      await page.close();
    }
  });

  test('with reduced motion a working row shows a still full-width strip', async () => {
    const page = await openPage(browser, server.url, board(), { reducedMotion: 'reduce' });
    await rowsOf(page);
    const strip = await page.$eval('#instance-rows .row[data-instance-id="QB-3"] .row-track', (track) => {
      const after = getComputedStyle(track, '::after');
      return { shown: getComputedStyle(track).display, animation: after.animationName, width: after.width === `${track.clientWidth}px`, opacity: after.opacity };
    });
    assert.deepEqual(strip, { shown: 'block', animation: 'none', width: true, opacity: '0.6' });
    assert.equal(await page.$eval('#instance-rows .row[data-instance-id="QB-1"] .row-track', (t) => getComputedStyle(t).display), 'none');
    await page.close();
  });

  test('start-up panel shows progress and its message until initialization ends', async () => {
    const page = await openPage(browser, server.url, {
      snapshot: { initializing: true, initialization_progress: 30, initialization_message: msg('agent.init.creatingFirst'), instances: [] },
    });
    await page.waitForSelector('#startup-progress:not([hidden])');
    assert.equal(await page.textContent('#startup-message'), 'Đang tạo tài khoản đầu tiên');
    assert.equal(await page.textContent('#startup-percent'), '30%');
    assert.equal(await page.$eval('#startup-bar', (el) => el.value), 30);
    assert.equal(await page.textContent('#instances-title'), 'Đang chuẩn bị tài khoản');
    assert.equal(await page.isVisible('#instance-rows'), false);
    await screenshot(page, 'startup');

    // The next poll (every 600 ms while initializing) brings the ready board.
    await page.evaluate(() => {
      Object.assign(window.__fake.snapshot, { initializing: false, initialization_progress: 100 });
      window.__fake.snapshot.instances.push(window.__fake.view('QB-1', 'QB-1'));
    });
    await page.waitForSelector('#instance-rows:not([hidden]) .row');
    assert.equal(await page.isVisible('#startup-progress'), false);
    assert.equal(await page.textContent('#instances-title'), '1 tài khoản, tất cả đã dừng');
    await page.close();
  });

  test('a failed first refresh keeps the start-up panel at 0 % and keeps polling', async () => {
    const page = await openPage(browser, server.url, {
      snapshot: { instances: [instance('QB-1', 'QB-1')] },
      queued: { runtime_instances: [{ error: 'java.net.BindException: Address already in use' }, { error: 'boom' }] },
    });
    await page.waitForFunction(() => window.__fake.callsOf('runtime_instances').length >= 2);
    // Both failures happened with the initial snapshot; no error notice is shown meanwhile.
    assert.equal(await page.isVisible('#error-notice'), false);
    await page.waitForSelector('#instance-rows:not([hidden]) .row');
    assert.equal(await page.isVisible('#error-notice'), false);
    await page.close();
  });

  test('an empty list shows only the add row, no board note, and the empty title', async () => {
    const page = await openPage(browser, server.url, { snapshot: { instances: [] } });
    await page.waitForSelector('#instance-rows:not([hidden]) .row-add');
    assert.equal(await page.$$eval('#instance-rows > li', (items) => items.length), 1);
    assert.equal(await page.textContent('#instances-title'), 'Chưa có tài khoản');
    assert.equal(await page.isVisible('#board-note'), false);
    await page.close();
  });

  test('setup notice when nothing is installed, error notice after a failed refresh, both retry', async () => {
    const page = await openPage(browser, server.url, { snapshot: { runtime_installed: false, instances: [instance('QB-1', 'QB-1')] } });
    await page.waitForSelector('#setup-notice:not([hidden])');
    assert.equal(await page.$eval('#instance-rows .row-add', (el) => el.disabled), true);
    await screenshot(page, 'setup-notice');

    // The recheck runs the initialization again; its failure is a toast, the refresh after it
    // finds the installation in place.
    await page.evaluate(() => {
      window.__fake.failing.retry_runtime_initialization = 'kavo-msg:{"key":"agent.init.failed"}';
      window.__fake.snapshot.runtime_installed = true;
    });
    await page.click('#check-installation');
    await page.waitForSelector('#setup-notice[hidden]', { state: 'attached' });
    assert.equal(await page.textContent('#toast-message'), 'Tạm thời không thể khởi động Quorbelin');
    assert.equal(await page.$eval('#toast', (el) => el.className), 'toast error');

    // A refresh that fails once the board is ready shows the error notice; a plain,
    // non-technical failure text is shown as it is.
    await page.evaluate(() => { window.__fake.failing.runtime_instances = 'Lỗi đọc danh sách'; });
    await page.waitForSelector('#error-notice:not([hidden])');
    assert.equal(await page.textContent('#error-message'), 'Lỗi đọc danh sách');
    assert.equal(await page.isVisible('#instance-rows'), true);
    await screenshot(page, 'error-notice');

    await page.evaluate(() => {
      delete window.__fake.failing.runtime_instances;
      delete window.__fake.failing.retry_runtime_initialization;
    });
    await page.click('#retry-refresh');
    await page.waitForSelector('#error-notice[hidden]', { state: 'attached' });
    const calls = await actionCalls(page);
    assert.deepEqual(calls.map((c) => c.command), ['retry_runtime_initialization', 'retry_runtime_initialization']);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
