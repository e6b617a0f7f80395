import { test } from 'node:test';
import assert from 'node:assert/strict';
import { translations } from '../../src/translations.js';
import {
  applyLocale,
  describeError,
  fillPlaceholders,
  getLocale,
  initLocale,
  normalizeLocale,
  onLocaleChange,
  parseMessageString,
  translate,
} from '../../src/i18n.js';

function keysOf(table, prefix = '') {
  return Object.entries(table).flatMap(([name, value]) =>
    typeof value === 'string' ? [`${prefix}${name}`] : keysOf(value, `${prefix}${name}.`));
}

const GENERIC_VI = translations.vi.desktop.error.generic;

test('both tables hold the same 239 keys in the same order, 127 desktop and 112 agent', () => {
  const vi = keysOf(translations.vi);
  const zh = keysOf(translations['zh-CN']);
  assert.equal(vi.length, 239);
  assert.deepEqual(zh, vi);
  assert.equal(vi.filter((k) => k.startsWith('desktop.')).length, 127);
  assert.equal(vi.filter((k) => k.startsWith('agent.')).length, 112);
  assert.equal(new Set(vi).size, vi.length);
});

test('every text is plain and non-empty, uses only known placeholders, and line breaks only in the manual hints', () => {
  const allowed = new Set(['total', 'running', 'path', 'version', 'size', 'name', 'length']);
  const withBreaks = new Set(['desktop.update.manualPatchHint', 'desktop.update.manualFullWindows', 'desktop.update.manualFullMac']);
  for (const locale of ['vi', 'zh-CN']) {
    applyLocale(locale, null);
    for (const key of keysOf(translations.vi)) {
      const text = translate(key);
      assert.notEqual(text, key, `${locale} ${key} missing`);
      assert.ok(text.trim() !== '', `${locale} ${key} empty`);
      assert.doesNotMatch(text, /<[a-z/]/i, `${locale} ${key} holds markup`);
      for (const [, word] of text.matchAll(/\{(\w+)\}/g)) assert.ok(allowed.has(word), `${locale} ${key} uses {${word}}`);
      assert.equal(text.includes('\n'), withBreaks.has(key), `${locale} ${key} line breaks`);
      if (withBreaks.has(key)) assert.equal(text.split('\n').length, 4, `${locale} ${key} has four lines`);
    }
    // A placeholder appears in both tables' texts of the same key.
    for (const key of keysOf(translations.vi)) {
      const words = (l) => [...(lookup(l, key).matchAll(/\{(\w+)\}/g))].map((m) => m[1]).sort();
      assert.deepEqual(words('zh-CN'), words('vi'), key);
    }
  }
  applyLocale('vi', null);
});

function lookup(locale, key) {
  return key.split('.').reduce((node, part) => node[part], translations[locale]);
}

test('quoted texts are exact', () => {
  const cases = [
    ['desktop.brand', 'Quorbelin · Trung tâm điều khiển', 'Quorbelin 控制中心'],
    ['desktop.title.running', '{total} tài khoản, {running} đang chạy', '{total} 个账号，{running} 个正在运行'],
    ['desktop.phase.error.label', 'Lỗi khởi động', '没有启动成功'],
    ['desktop.row.preparing', 'Đang chuẩn bị…', '正在准备…'],
    ['desktop.confirm.deleteTypeAfter', 'để xác nhận xóa', '确认删除'],
    ['desktop.toast.created', 'Đã tạo {name}', '{name} 已创建'],
    ['agent.instance.notFound', 'Không tìm thấy tài khoản “{name}”.', '没有找到账号“{name}”。'],
    ['agent.instance.filesDirInUse', 'Nơi lưu tệp này đã được tài khoản “{name}” sử dụng.', '这个文件保存位置已被实例“{name}”使用。'],
    ['agent.file.rangeInvalid', 'Không đọc được phạm vi tệp được yêu cầu, kích thước tệp là {length} byte.', '无法读取请求的文件范围，文件大小为 {length} 字节。'],
    ['agent.update.progress.agentRestarting', 'Đang khởi động lại Trung tâm điều khiển', '正在重新启动控制中心'],
    ['agent.init.creatingFirst', 'Đang tạo tài khoản đầu tiên', '正在创建第一个账号'],
  ];
  for (const [key, vi, zh] of cases) {
    assert.equal(lookup('vi', key), vi, key);
    assert.equal(lookup('zh-CN', key), zh, key);
  }
  assert.equal(lookup('vi', 'desktop.update.manualPatchHint').split('\n')[2],
    '2. Quay lại đây, nhấn “Chọn gói cập nhật đã tải” và chọn tệp vừa tải (tên tệp có đuôi .wpatch);');
  // Button texts that the hints and details quote must match the buttons themselves.
  for (const locale of ['vi', 'zh-CN']) {
    const hint = lookup(locale, 'desktop.update.manualPatchHint');
    assert.ok(hint.includes(`“${lookup(locale, 'desktop.update.manualOpen')}”`), locale);
    assert.ok(hint.includes(`“${lookup(locale, 'desktop.update.manualPick')}”`), locale);
    assert.ok(lookup(locale, 'desktop.update.fullReadyMac').includes(`“${lookup(locale, 'desktop.update.install')}”`), locale);
  }
});

test('translate falls back to Vietnamese, then to the key, and fills only known placeholders', () => {
  assert.equal(translate('desktop.title.running', { total: 3, running: 1 }), '3 tài khoản, 1 đang chạy');
  assert.equal(translate('desktop.title.running'), '{total} tài khoản, {running} đang chạy');
  assert.equal(translate('desktop.no.such.key'), 'desktop.no.such.key');
  assert.equal(translate('desktop.phase'), 'desktop.phase', 'a group is not a text');
  assert.equal(translate('desktop.phase.running.label.extra'), 'desktop.phase.running.label.extra');
  assert.equal(fillPlaceholders('{a} {b_2} {c} {}', { a: 1, b_2: 'x', toString: 'no' }), '1 x {c} {}');
  assert.equal(fillPlaceholders('{constructor}', {}), '{constructor}');

  translations['zh-CN'].desktop.__onlyVi = undefined;
  translations.vi.desktop.__onlyVi = 'chỉ có tiếng Việt';
  try {
    applyLocale('zh-CN', null);
    assert.equal(translate('desktop.__onlyVi'), 'chỉ có tiếng Việt');
    assert.equal(translate('desktop.title.empty'), '还没有账号');
  } finally {
    delete translations.vi.desktop.__onlyVi;
    delete translations['zh-CN'].desktop.__onlyVi;
    applyLocale('vi', null);
  }
});

test('message strings are parsed only when they carry an object with a text key', () => {
  const cases = [
    ['kavo-msg:{"key":"agent.instance.lastOne"}', { key: 'agent.instance.lastOne', params: {} }],
    ['kavo-msg:{"key":"agent.instance.notFound","params":{"name":"QB-1"}}', { key: 'agent.instance.notFound', params: { name: 'QB-1' } }],
    ['kavo-msg:{"params":{"name":"QB-1"},"key":"x"}', { key: 'x', params: { name: 'QB-1' } }],
    ['kavo-msg:{"key":"x","params":[1]}', { key: 'x', params: {} }],
    ['kavo-msg:{"key":5}', null],
    ['kavo-msg:["agent.instance.lastOne"]', null],
    ['kavo-msg:null', null],
    ['kavo-msg:{"key":', null],
    ['kavo-msg:', null],
    ['KAVO-MSG:{"key":"agent.instance.lastOne"}', null],
    [' kavo-msg:{"key":"agent.instance.lastOne"}', null],
    [42, null],
  ];
  for (const [input, expected] of cases) assert.deepEqual(parseMessageString(input), expected, String(input));
});

test('describeError turns every failure into a text for the user', () => {
  const cases = [
    ['kavo-msg:{"key":"agent.instance.notFound","params":{"name":"QB-7"}}', 'Không tìm thấy tài khoản “QB-7”.'],
    ['kavo-msg:{"key":"agent.instance.lastOne"}', translations.vi.agent.instance.lastOne],
    // The agent's truthful failure texts: a Runtime that ended after it ran, one that ended with
    // an error of its own (the error line shown), a launcher that may not be run (its path shown).
    ['kavo-msg:{"key":"agent.runtime.exited"}', 'Tài khoản đã dừng đột ngột. Hãy khởi động lại tài khoản.'],
    ['kavo-msg:{"key":"agent.runtime.crashed","params":{"name":"java.lang.IllegalStateException: no config"}}',
      'Tài khoản đã dừng vì gặp lỗi: java.lang.IllegalStateException: no config. Nếu khởi động lại vẫn gặp lỗi này, hãy gửi nội dung lỗi cho bộ phận hỗ trợ.'],
    ['kavo-msg:{"key":"agent.startup.launcherNotExecutable","params":{"name":"/data/runtime/current/bin/quorbelin-core"}}',
      'Không chạy được tệp “/data/runtime/current/bin/quorbelin-core” của Quorbelin vì tệp này không có quyền chạy. Hãy cài đặt lại Quorbelin rồi thử lại.'],
    ['kavo-msg:{"key":"agent.no.such"}', GENERIC_VI],
    ['kavo-msg:{"key":"desktop.phase"}', GENERIC_VI],
    ['kavo-msg:{not json', GENERIC_VI],
    ['kavo-msg:{"params":{}}', GENERIC_VI],
    ['', GENERIC_VI],
    [null, GENERIC_VI],
    [undefined, GENERIC_VI],
    ['java.lang.IllegalStateException: boom', GENERIC_VI],
    ['Lỗi RUNTIME không rõ', GENERIC_VI],
    ['Something threw an Exception', GENERIC_VI],
    ['Caused by Java', GENERIC_VI],
    ['vertx thread blocked', GENERIC_VI],
    ['io.netty.channel error', GENERIC_VI],
    ['see stack trace', GENERIC_VI],
    ['child exit status 3', GENERIC_VI],
    ['process id 42', GENERIC_VI],
    ['pid 42', GENERIC_VI],
    ['端口 63181 被占用', GENERIC_VI],
    ['端口被占用', GENERIC_VI],
    ['状态码 500', GENERIC_VI],
    ['stderr closed', GENERIC_VI],
    ['invalid args `instanceId` for command `start_runtime_instance`: missing field', GENERIC_VI],
    ['invalid args `displayName`: expected a string', 'invalid args `displayName`: expected a string'],
    ['Javanese text is fine', 'Javanese text is fine'],
    ['rapid response', GENERIC_VI],
    ['Mở lại thư mục', 'Mở lại thư mục'],
    ['状态码', '状态码'],
    [new Error('kavo-msg:{"key":"agent.update.busy"}'), translations.vi.agent.update.busy],
    [new Error('Tệp không mở được'), 'Tệp không mở được'],
    [{ message: 'Không có mạng' }, 'Không có mạng'],
    [404, '404'],
  ];
  for (const [input, expected] of cases) assert.equal(describeError(input), expected, String(input));
});

test('describeError uses the current table and its generic text', () => {
  try {
    applyLocale('zh-TW', null);
    assert.equal(getLocale(), 'zh-CN');
    assert.equal(describeError('kavo-msg:{"key":"agent.update.busy"}'), '更新正在进行，请稍候。');
    assert.equal(describeError('NullPointerException'), translations['zh-CN'].desktop.error.generic);
  } finally {
    applyLocale('vi', null);
  }
});

test('normalizeLocale knows the two tables and the traditional Chinese alias', () => {
  const cases = [['vi', 'vi'], ['zh-CN', 'zh-CN'], ['zh-TW', 'zh-CN'], ['en', null], ['VI', null], ['zh', null], [null, null], [undefined, null], [7, null]];
  for (const [input, expected] of cases) assert.equal(normalizeLocale(input), expected, String(input));
});

test('applyLocale falls back to Vietnamese and tells each listener until it is removed', () => {
  const seen = [];
  const stop = onLocaleChange((locale) => seen.push(locale));
  applyLocale('fr', null);
  applyLocale('zh-CN', null);
  stop();
  applyLocale('vi', null);
  assert.deepEqual(seen, ['vi', 'zh-CN']);
});

function fakeBridge(locale, failures = {}) {
  const calls = [];
  const handlers = {};
  return {
    calls,
    handlers,
    invoke(command, args) {
      calls.push([command, args]);
      if (failures[command]) return Promise.reject(failures[command]);
      return Promise.resolve(command === 'get_locale' ? locale : null);
    },
    listen(event, handler) {
      handlers[event] = handler;
      return Promise.resolve(() => {});
    },
  };
}

test('initLocale puts the stored preference back to Vietnamese and ignores other switches', async () => {
  const cases = [
    [{ locale: 'zh-CN' }, true],
    [{ locale: 'zh-TW' }, true],
    [{}, true],
    [null, true],
    [{ locale: 'vi' }, false],
  ];
  for (const [reply, sendsSet] of cases) {
    const bridge = fakeBridge(reply);
    await initLocale(bridge, null);
    assert.deepEqual(bridge.calls.map((c) => c[0]), sendsSet ? ['get_locale', 'set_locale'] : ['get_locale'], JSON.stringify(reply));
    if (sendsSet) assert.deepEqual(bridge.calls[1][1], { locale: 'vi' });
    assert.equal(getLocale(), 'vi');
    bridge.handlers['locale-changed']({ locale: 'zh-CN' });
    assert.equal(getLocale(), 'vi');
  }

  // Failures of the locale commands are ignored; the page stays Vietnamese.
  const failing = fakeBridge(null, { get_locale: 'kavo-msg:{"key":"agent.operation.failed"}' });
  await initLocale(failing, null);
  assert.equal(getLocale(), 'vi');
  assert.ok(failing.handlers['locale-changed']);

  // A Vietnamese event brings the page back when something else was applied.
  applyLocale('zh-CN', null);
  failing.handlers['locale-changed']({ locale: 'vi' });
  assert.equal(getLocale(), 'vi');
});
