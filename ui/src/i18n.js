// Texts of the page: lookup with fallbacks and placeholders, the turning of command failures
// into something a user can read, filling of the marked elements, and the locale handling of
// the main window, which always shows Vietnamese.

import { translations } from './translations.js';

export const DEFAULT_LOCALE = 'vi';
export const MESSAGE_PREFIX = 'kavo-msg:';

// Plain failure texts that look like they came from the bowels of a program (Java stack
// traces, socket errors, process details) are never shown to the user as they are.
export const TECHNICAL_TEXT =
  /(?:\bjava\b|java\.|runtime|vertx|netty|bindexception|exception|stack trace|stderr|stdout|exit status|process id|pid\b|端口\s*\d*|状态码\s*\d+)/i;

let currentLocale = DEFAULT_LOCALE;
const listeners = new Set();

export function getLocale() {
  return currentLocale;
}

function lookup(table, key) {
  let node = table;
  for (const part of String(key).split('.')) {
    if (node === null || typeof node !== 'object' || !Object.prototype.hasOwnProperty.call(node, part)) {
      return undefined;
    }
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

// The text of a key in the given locale's table, or undefined when that table lacks it.
export function textIn(locale, key) {
  const table = translations[locale];
  return table ? lookup(table, key) : undefined;
}

export function fillPlaceholders(text, params = {}) {
  const values = params && typeof params === 'object' ? params : {};
  return text.replace(/\{(\w+)\}/g, (whole, word) =>
    Object.prototype.hasOwnProperty.call(values, word) ? String(values[word]) : whole);
}

export function translate(key, params = {}) {
  const text = textIn(currentLocale, key) ?? textIn(DEFAULT_LOCALE, key) ?? String(key);
  return fillPlaceholders(text, params);
}

// Reads a message string. Returns { key, params } when the text is one whose JSON body
// parses to an object with a text `key`; null for every other text.
export function parseMessageString(text) {
  if (typeof text !== 'string' || !text.startsWith(MESSAGE_PREFIX)) return null;
  let body;
  try {
    body = JSON.parse(text.slice(MESSAGE_PREFIX.length));
  } catch {
    return null;
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body) || typeof body.key !== 'string') {
    return null;
  }
  const params = body.params !== null && typeof body.params === 'object' && !Array.isArray(body.params)
    ? body.params
    : {};
  return { key: body.key, params };
}

function failureText(value) {
  if (value === null || value === undefined) return '';
  if (value instanceof Error) return value.message;
  if (typeof value === 'object' && typeof value.message === 'string' && !Array.isArray(value)) {
    return value.message;
  }
  return String(value);
}

export function describeError(value) {
  const text = failureText(value);
  if (text.startsWith(MESSAGE_PREFIX)) {
    const message = parseMessageString(text);
    if (message && textIn(currentLocale, message.key) !== undefined) {
      return translate(message.key, message.params);
    }
    return translate('desktop.error.generic');
  }
  if (text === '' || TECHNICAL_TEXT.test(text)) return translate('desktop.error.generic');
  return text;
}

export function normalizeLocale(value) {
  if (value === 'zh-TW' || value === 'zh-CN') return 'zh-CN';
  if (value === 'vi') return 'vi';
  return null;
}

const ATTRIBUTE_KEYS = [
  ['data-i18n-title', 'title'],
  ['data-i18n-aria-label', 'aria-label'],
  ['data-i18n-placeholder', 'placeholder'],
];

function fillMarked(root) {
  for (const el of root.querySelectorAll('[data-i18n]')) {
    el.textContent = translate(el.getAttribute('data-i18n'));
  }
  for (const [marker, attribute] of ATTRIBUTE_KEYS) {
    for (const el of root.querySelectorAll(`[${marker}]`)) {
      el.setAttribute(attribute, translate(el.getAttribute(marker)));
    }
  }
}

export function applyTranslations(root = globalThis.document) {
  fillMarked(root);
  for (const template of root.querySelectorAll('template')) {
    applyTranslations(template.content);
  }
}

export function onLocaleChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function applyLocale(value, doc = globalThis.document) {
  currentLocale = normalizeLocale(value) ?? DEFAULT_LOCALE;
  if (doc) {
    doc.documentElement.lang = currentLocale;
    doc.title = translate('desktop.brand');
    applyTranslations(doc);
  }
  for (const listener of [...listeners]) listener(currentLocale);
}

// The main window starts in Vietnamese and puts the stored preference back to Vietnamese;
// a switch made from a Runtime window is not followed here.
export async function initLocale(bridge, doc = globalThis.document) {
  applyLocale(DEFAULT_LOCALE, doc);
  try {
    const reply = await bridge.invoke('get_locale');
    if (normalizeLocale(reply?.locale) !== DEFAULT_LOCALE) {
      await bridge.invoke('set_locale', { locale: DEFAULT_LOCALE });
    }
  } catch {
    // The page stays Vietnamese whatever the stored preference says.
  }
  try {
    await bridge.listen('locale-changed', (payload) => {
      if (normalizeLocale(payload?.locale) === DEFAULT_LOCALE && currentLocale !== DEFAULT_LOCALE) {
        applyLocale(DEFAULT_LOCALE, doc);
      }
    });
  } catch {
    // Without the event the page simply keeps its locale.
  }
}
