// The page's own cut, copy and paste menu, which replaces the web view's context menu.

import { pointerMenuPosition } from './state.js';

function editableTarget(start) {
  const el = start?.closest?.('input, textarea, [contenteditable="true"]');
  if (!el || el.disabled) return null;
  return el;
}

function isTextField(el) {
  return el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement;
}

// What the menu works on, captured when it opens.
export function captureEditTarget(doc, start) {
  const el = editableTarget(start);
  if (el && isTextField(el)) {
    const selectionStart = el.selectionStart ?? 0;
    const selectionEnd = el.selectionEnd ?? selectionStart;
    const from = Math.min(selectionStart, selectionEnd);
    const to = Math.max(selectionStart, selectionEnd);
    return {
      field: el,
      element: null,
      selectionStart,
      selectionEnd,
      selectedText: el.value.slice(from, to),
      editable: !el.readOnly,
      range: null,
    };
  }
  const selection = doc.getSelection();
  const selectedText = selection && !selection.isCollapsed ? selection.toString() : '';
  return {
    field: null,
    element: el,
    selectionStart: 0,
    selectionEnd: 0,
    selectedText,
    editable: !!el,
    range: el && selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null,
  };
}

export function insertIntoTarget(doc, target, text) {
  if (!target || !target.editable) return;
  const field = target.field;
  if (field) {
    if (!field.isConnected) return;
    field.focus();
    const from = Math.min(target.selectionStart, target.selectionEnd);
    const to = Math.max(target.selectionStart, target.selectionEnd);
    field.setRangeText(text, from, to, 'end');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return;
  }
  const el = target.element;
  if (!el || !el.isConnected || !target.range) return;
  el.focus();
  const selection = doc.getSelection();
  selection.removeAllRanges();
  selection.addRange(target.range);
  doc.execCommand('insertText', false, text);
}

export function createEditMenu(ctx) {
  const { els, bridge, doc, win } = ctx;
  const menu = els.editMenu;
  const items = Object.fromEntries([...menu.querySelectorAll('[data-edit]')].map((el) => [el.dataset.edit, el]));
  let captured = null;

  function closeEditMenu() {
    menu.hidden = true;
  }

  doc.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    if (menu.contains(event.target)) return;
    captured = captureEditTarget(doc, event.target);
    if (captured.selectedText === '' && !captured.editable) {
      closeEditMenu();
      return;
    }
    ctx.closeRowMenu(false);
    items.cut.hidden = !(captured.selectedText !== '' && captured.editable);
    items.copy.hidden = captured.selectedText === '';
    items.paste.hidden = !captured.editable;
    menu.hidden = false;
    const position = pointerMenuPosition({ x: event.clientX, y: event.clientY },
      { width: menu.offsetWidth, height: menu.offsetHeight }, { width: win.innerWidth, height: win.innerHeight });
    menu.style.left = `${position.left}px`;
    menu.style.top = `${position.top}px`;
  });

  // Pressing on the menu must keep the focus and the selection where they are.
  menu.addEventListener('mousedown', (event) => event.preventDefault());

  async function readClipboard() {
    try {
      const text = await bridge.readClipboardText();
      if (typeof text === 'string') return text;
    } catch {
      // Fall back to the web view's own clipboard below.
    }
    try {
      const text = await win.navigator.clipboard.readText();
      return typeof text === 'string' ? text : '';
    } catch {
      return '';
    }
  }

  function copyThroughScratch(text) {
    const scratch = doc.createElement('textarea');
    scratch.value = text;
    scratch.readOnly = true;
    scratch.className = 'clipboard-scratch';
    doc.body.append(scratch);
    scratch.select();
    try {
      doc.execCommand('copy');
    } finally {
      scratch.remove();
    }
  }

  async function runItem(kind) {
    const target = captured ? { ...captured } : null;
    if (!target) return closeEditMenu();
    if (kind === 'paste') {
      const text = await readClipboard();
      closeEditMenu();
      if (text !== '') insertIntoTarget(doc, target, text);
      return undefined;
    }
    let done = false;
    try {
      done = doc.execCommand(kind);
    } catch {
      done = false;
    }
    if (!done && target.selectedText !== '') {
      copyThroughScratch(target.selectedText);
      if (kind === 'cut') insertIntoTarget(doc, target, '');
    }
    closeEditMenu();
    return undefined;
  }

  for (const [kind, item] of Object.entries(items)) {
    item.addEventListener('click', () => runItem(kind));
  }

  Object.assign(ctx, {
    closeEditMenu,
    isEditMenuOpen: () => !menu.hidden,
  });
}
