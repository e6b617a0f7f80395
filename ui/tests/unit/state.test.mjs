import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  boardModel,
  boardNoteKey,
  createPageState,
  dismissalKey,
  formatDownloadSize,
  formatProgressBytes,
  nextUpdateProgress,
  offersManualDownload,
  phaseOf,
  placeMenuPosition,
  pointerMenuPosition,
  rowMenuModel,
  rowModel,
  updateDialogModel,
} from '../../src/state.js';
import { applyLocale, translate } from '../../src/i18n.js';

const view = (id, phase = 'stopped', extra = {}) => ({
  instance_id: id,
  display_name: `Tên ${id}`,
  phase,
  desired_running: false,
  files_dir: `/data/${id}`,
  default_files_dir: `/downloads/${id}`,
  files_dir_unavailable: false,
  last_error: null,
  ...extra,
});

function readyState(instances, snapshot = {}) {
  const state = createPageState();
  state.loading = false;
  state.snapshot = { runtime_installed: true, instances, initializing: false, initialization_progress: 100, initialization_message: '', initialization_error: null, ...snapshot };
  return state;
}

test('the initial state shows placeholder rows and the preparing title', () => {
  const model = boardModel(createPageState());
  assert.equal(model.title, 'Đang chuẩn bị tài khoản');
  assert.deepEqual([model.showPlaceholders, model.showList, model.showStartup, model.showError, model.showSetup, model.showBoardNote],
    [true, false, false, false, false, false]);
});

test('board model: titles, notices and the start-up panel', () => {
  const cases = [
    ['no instances', readyState([]), { title: 'Chưa có tài khoản', showList: true, showBoardNote: false }],
    ['all stopped', readyState([view('QB-1'), view('QB-2', 'error')]), { title: '2 tài khoản, tất cả đã dừng', showBoardNote: true }],
    ['some running', readyState([view('QB-1', 'running'), view('QB-2', 'starting'), view('QB-3', 'running')]), { title: '3 tài khoản, 2 đang chạy' }],
    ['not installed', readyState([view('QB-1')], { runtime_installed: false }), { showSetup: true, showError: false }],
    ['start-up error', readyState([], { initialization_error: 'kavo-msg:{"key":"agent.init.failed"}' }), { showError: true, errorText: 'Tạm thời không thể khởi động Quorbelin' }],
    ['initializing', readyState([], { initializing: true, initialization_progress: 140, initialization_message: 'kavo-msg:{"key":"agent.init.checking"}' }),
      { title: 'Đang chuẩn bị tài khoản', showStartup: true, showList: false, progress: 100, progressText: '100%', startupMessage: 'Đang kiểm tra Quorbelin', showError: false }],
    ['retry key wins', readyState([], { initializing: true, initialization_progress: 8, initialization_message_key: 'desktop.startup.retrying', initialization_message: 'kavo-msg:{"key":"agent.init.checking"}' }),
      { startupMessage: 'Đang chuẩn bị lại Quorbelin', progressText: '8%' }],
    ['no message', readyState([], { initializing: true, initialization_progress: -3, initialization_message: '' }),
      { startupMessage: 'Đang chuẩn bị Quorbelin', progress: 0 }],
  ];
  for (const [name, state, expected] of cases) {
    const model = boardModel(state);
    for (const [field, value] of Object.entries(expected)) assert.deepEqual(model[field], value, `${name}: ${field}`);
  }

  const failed = readyState([view('QB-1')], { initialization_error: 'kavo-msg:{"key":"agent.init.failed"}' });
  failed.globalError = 'Mất kết nối';
  assert.equal(boardModel(failed).errorText, 'Mất kết nối', 'a failed refresh is shown before the start-up error');
});

test('row model: tone, state label, enter button and error line by phase and busy mark', () => {
  const cases = [
    // phase, busy, tone, working, state, enter label, enter disabled
    ['running', false, 'ok', false, 'Đang chạy', 'Vào Quorbelin', false],
    ['running', true, 'working', true, 'Đang xử lý', 'Đang chuẩn bị…', true],
    ['starting', false, 'working', true, 'Đang khởi động', 'Khởi động và vào', true],
    ['starting', true, 'working', true, 'Đang khởi động', 'Đang chuẩn bị…', true],
    ['stopping', false, 'working', true, 'Đang dừng', 'Khởi động và vào', true],
    ['updating', false, 'working', true, 'Đang cập nhật', 'Khởi động và vào', true],
    ['error', false, 'bad', false, 'Lỗi khởi động', 'Khởi động và vào', false],
    ['stopped', false, 'idle', false, 'Đã dừng', 'Khởi động và vào', false],
    ['sleeping', false, 'idle', false, 'Đã dừng', 'Khởi động và vào', false],
    [undefined, false, 'idle', false, 'Đã dừng', 'Khởi động và vào', false],
  ];
  for (const [phase, busy, tone, working, label, enter, disabled] of cases) {
    const v = view('QB-1', phase, { last_error: 'kavo-msg:{"key":"agent.startup.slow"}' });
    const state = readyState([v]);
    if (busy) state.busyIds.add('QB-1');
    const model = rowModel(state, v);
    assert.deepEqual([model.tone, model.working, model.stateLabel, model.enterLabel, model.enterDisabled, model.errorHidden],
      [tone, working, label, enter, disabled, working], `${phase} busy=${busy}`);
    assert.equal(model.errorText, 'Tài khoản khởi động quá lâu, vui lòng thử lại sau.');
  }
  assert.equal(phaseOf({ phase: 'toString' }), 'stopped');
});

test('row model: files folder texts and the fallback note', () => {
  const state = readyState([]);
  const plain = rowModel(state, view('QB-1'));
  assert.deepEqual([plain.pathText, plain.pathDisabled, plain.pathTitle, plain.errorText], ['/data/QB-1', false, 'Mở nơi lưu tệp: /data/QB-1', '']);
  const none = rowModel(state, view('QB-2', 'stopped', { files_dir: null, files_dir_unavailable: true }));
  assert.deepEqual([none.pathText, none.pathDisabled, none.pathTitle], ['Chưa đặt nơi lưu tệp', true, '']);
  assert.equal(none.errorText, 'Nơi lưu tệp này tạm thời không dùng được, tệp đang được lưu vào /downloads/QB-2. Kết nối lại ổ đĩa rồi khởi động lại tài khoản là sẽ dùng lại được.');
  const both = rowModel(state, view('QB-3', 'error', { files_dir_unavailable: true, last_error: 'Không có quyền' }));
  assert.equal(both.errorText, 'Không có quyền', 'the last error comes before the fallback note');
});

test('row menu: hidden and disabled items', () => {
  const running = view('QB-1', 'running');
  const stopped = view('QB-2', 'stopped', { files_dir: null });
  const starting = view('QB-3', 'starting');
  const state = readyState([running, stopped, starting]);
  const pick = (m) => Object.fromEntries(Object.entries(m).map(([k, v]) => [k, `${v.hidden ? 'H' : '-'}${v.disabled ? 'D' : '-'}`]));

  assert.deepEqual(pick(rowMenuModel(state, running)),
    { rename: '--', folder: '--', 'change-folder': '--', start: 'H-', restart: '--', stop: '--', delete: '--', note: 'H-' });
  assert.deepEqual(pick(rowMenuModel(state, stopped)),
    { rename: '--', folder: '-D', 'change-folder': '--', start: '--', restart: 'H-', stop: 'H-', delete: '--', note: 'H-' });
  // A transitional phase without a page action keeps rename enabled.
  assert.deepEqual(pick(rowMenuModel(state, starting)),
    { rename: '--', folder: '--', 'change-folder': '-D', start: '-D', restart: 'HD', stop: 'HD', delete: '-D', note: 'H-' });
  state.busyIds.add('QB-1');
  assert.equal(rowMenuModel(state, running).rename.disabled, true);

  const single = readyState([stopped]);
  assert.deepEqual(pick(rowMenuModel(single, stopped)).delete, '-D');
  assert.deepEqual(pick(rowMenuModel(single, stopped)).note, '--');
});

test('menus are placed inside the window', () => {
  const win = { width: 800, height: 600 };
  const menu = { width: 200, height: 300 };
  const cases = [
    [{ left: 600, right: 700, top: 100, bottom: 130 }, { left: 500, top: 134 }],
    [{ left: 700, right: 790, top: 100, bottom: 130 }, { left: 590, top: 134 }],
    [{ left: 10, right: 60, top: 100, bottom: 130 }, { left: 8, top: 134 }],
    [{ left: 600, right: 700, top: 400, bottom: 430 }, { left: 500, top: 96 }],
    [{ left: 600, right: 700, top: 200, bottom: 300 }, { left: 500, top: 8 }],
  ];
  for (const [anchor, expected] of cases) assert.deepEqual(placeMenuPosition(anchor, menu, win), expected, JSON.stringify(anchor));
  assert.deepEqual(pointerMenuPosition({ x: 790, y: 590 }, menu, win), { left: 592, top: 292 });
  assert.deepEqual(pointerMenuPosition({ x: 2, y: 3 }, menu, win), { left: 8, top: 8 });
  assert.deepEqual(pointerMenuPosition({ x: 300, y: 200 }, menu, win), { left: 300, top: 200 });
});

test('sizes read in units of 1024 with a point', () => {
  const download = [[500 * 1024, '1 MB'], [1, '1 MB'], [3.6 * 1024 * 1024, '4 MB'], [1.5 * 1024 ** 3, '1.5 GB'], [1024 ** 3, '1.0 GB']];
  for (const [bytes, text] of download) assert.equal(formatDownloadSize(bytes), text, String(bytes));
  const progress = [[1536, '2 KB'], [0, '0 KB'], [3.5 * 1024 * 1024, '3.5 MB'], [1024 * 1024, '1.0 MB'], [2.25 * 1024 ** 3, '2.25 GB']];
  for (const [bytes, text] of progress) assert.equal(formatProgressBytes(bytes), text, String(bytes));
});

test('update progress keeps, completes and drops the byte counts', () => {
  const MB = 1024 * 1024;
  let step = nextUpdateProgress(null, 41.6, 3.5 * MB, 8.2 * MB);
  assert.equal(step.text, '42% · 3.5 MB / 8.2 MB');
  step = nextUpdateProgress(step.bytes, 60, null, null);
  assert.equal(step.text, '60% · 3.5 MB / 8.2 MB', 'a percentage without counts keeps the last counts');
  step = nextUpdateProgress(step.bytes, 100, undefined, undefined);
  assert.equal(step.text, '100% · 8.2 MB / 8.2 MB');
  step = nextUpdateProgress(step.bytes, 0, null, null);
  assert.deepEqual([step.text, step.bytes], ['0%', null]);
  assert.equal(nextUpdateProgress(null, 250, 5, 0).text, '100%', 'a zero total is no count');
  assert.equal(nextUpdateProgress(null, -5, null, null).percent, 0);
});

test('dismissal keys and the manual download rule', () => {
  assert.equal(dismissalKey({ kind: 'full', display_version: '2.0.1' }), 'full:2.0.1');
  assert.equal(dismissalKey({ kind: 'patch' }), 'patch:');
  assert.equal(dismissalKey({ kind: 'notice', display_version: '9', release_notes: 'Bảo trì' }), 'notice:Bảo trì');
  assert.equal(dismissalKey({ kind: 'notice', release_notes: null }), 'notice:');
  assert.equal(dismissalKey({}), ':');

  assert.equal(offersManualDownload('kavo-msg:{"key":"agent.update.downloadIncomplete"}'), true);
  assert.equal(offersManualDownload('kavo-msg:{"key":"agent.update.restartManually"}'), false);
  assert.equal(offersManualDownload('kavo-msg:{"key":"agent.update.busy"}'), false);
  assert.equal(offersManualDownload('agent.update.busy'), true, 'only the quoted key counts');
  assert.equal(offersManualDownload(new Error('kavo-msg:{"key":"agent.update.busy"}')), false);
});

test('update dialog model by offer', () => {
  const notes = 'Sửa lỗi\nNhanh hơn';
  const cases = [
    [{ kind: 'patch', display_version: '1.5.0', release_notes: notes }, '',
      { title: 'Phiên bản mới 1.5.0', notes, showLater: true, applyLabel: 'Cập nhật ngay', ready: false }],
    [{ kind: 'full', display_version: '2.0.0', installable: true, download_size: 1.5 * 1024 ** 3 }, '',
      { showLater: true, applyLabel: 'Tải về', ready: false }],
    [{ kind: 'full', display_version: '2.0.0', installable: true, download_size: null }, '2.0.0',
      { detail: 'Phiên bản này cần cài gói cài đặt mới. Gói sẽ được tải trong nền, trong lúc tải các tài khoản vẫn chạy bình thường; tải xong, nhấn “Cài đặt ngay” sẽ dừng tất cả tài khoản, đóng chương trình này và mở trình cài đặt.', ready: true }],
    [{ kind: 'full', display_version: '2.0.0', installable: false, release_notes: notes }, '2.0.0',
      { detail: 'Phiên bản này cần cài đặt bằng gói cài đặt mới và chưa thể cài tự động từ đây. Vui lòng liên hệ bộ phận hỗ trợ để nhận gói cài đặt.', showLater: false, applyLabel: 'Đã hiểu', ready: false, notes }],
    [{ kind: 'notice', notice: 'Thông báo bảo trì', release_notes: null }, '',
      { title: 'Thông báo', detail: '', notes: '', showLater: false, applyLabel: 'Đã hiểu' }],
    [{ kind: 'current', notice: 'Máy chủ bảo trì tối nay' }, '',
      { title: 'Đã là phiên bản mới nhất', detail: 'Máy chủ bảo trì tối nay', applyLabel: 'Đã hiểu', showLater: false }],
    [{ kind: 'current', notice: null }, '', { detail: 'Bạn đang dùng phiên bản mới nhất.' }],
  ];
  for (const [offer, ready, expected] of cases) {
    const model = updateDialogModel(offer, ready);
    for (const [field, value] of Object.entries(expected)) assert.equal(model[field], value, `${offer.kind}: ${field}`);
  }
  assert.match(updateDialogModel(cases[1][0], '').detail, /\(khoảng 1\.5 GB\)/);
});

test('the board note follows the tray: quitting on close without one, the tray or menu bar with one', () => {
  const cases = [
    ['macos', true, 'desktop.board.backgroundNote'],
    ['macos', null, 'desktop.board.backgroundNote'],
    ['macos', false, 'desktop.board.closeQuitsNote'],
    ['linux', true, 'desktop.board.trayNote'],
    ['linux', null, 'desktop.board.trayNote'],
    ['linux', false, 'desktop.board.closeQuitsNote'],
    ['windows', true, 'desktop.board.trayNote'],
  ];
  for (const [platform, tray, key] of cases) assert.equal(boardNoteKey(platform, tray), key, `${platform} ${tray}`);

  // Neither note without a tray mentions an icon to click; the tray note names no menu bar.
  const texts = { vi: ['biểu tượng', 'thanh menu'], 'zh-CN': ['图标', '菜单栏'] };
  for (const [locale, [icon, menuBar]] of Object.entries(texts)) {
    applyLocale(locale, null);
    assert.ok(!translate('desktop.board.closeQuitsNote').includes(icon), locale);
    assert.ok(translate('desktop.board.closeQuitsNote').includes('Quorbelin'), locale);
    assert.ok(!translate('desktop.board.trayNote').includes(menuBar), locale);
    assert.ok(translate('desktop.board.backgroundNote').includes(menuBar), locale);
  }
  applyLocale('vi', null);
});
