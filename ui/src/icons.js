// The page's fourteen inline icons, each drawn on a 256 × 256 view box in the current text
// colour. Drawing one replaces the element's content; an unknown name leaves it empty.

const SVG_NS = 'http://www.w3.org/2000/svg';
const ring = 'M24 128a104 104 0 1 0 208 0a104 104 0 1 0 -208 0Z';

// Each icon is a list of [element name, attributes] drawn inside one <svg>.
export const ICONS = {
  'arrow-clockwise': [
    ['path', { d: 'M128 48A80 80 0 1 1 58.7 88', fill: 'none', stroke: 'currentColor', 'stroke-width': '24', 'stroke-linecap': 'round' }],
    ['path', { d: 'M120 16L184 48L120 80Z' }],
  ],
  'arrow-circle-up': [
    ['path', { d: `${ring}M128 60L186 118L162 142L144 124V192H112V124L94 142L70 118Z`, 'fill-rule': 'evenodd' }],
  ],
  'check-circle': [
    ['path', { d: `${ring}M70 130L92 108L114 130L164 80L186 102L114 174Z`, 'fill-rule': 'evenodd' }],
  ],
  'caret-down': [
    ['path', { d: 'M52 92H204L128 176Z' }],
  ],
  'folder-open': [
    ['path', { d: 'M24 56H100L124 80H208V112H64L24 192Z' }],
    ['path', { d: 'M72 128H244L200 208H32Z' }],
  ],
  folders: [
    ['path', { d: 'M64 32H124L144 52H232V176H212V72H64Z' }],
    ['path', { d: 'M24 88H92L112 108H196V224H24Z' }],
  ],
  'pencil-simple': [
    ['path', { d: 'M40 216L52 164L172 44L212 84L92 204Z' }],
  ],
  play: [
    ['path', { d: 'M76 40L212 128L76 216Z' }],
  ],
  plus: [
    ['path', { d: 'M112 40H144V112H216V144H144V216H112V144H40V112H112Z' }],
  ],
  'sign-in': [
    ['path', { d: 'M136 32H208A16 16 0 0 1 224 48V208A16 16 0 0 1 208 224H136V196H196V60H136Z' }],
    ['path', { d: 'M24 112H108V72L168 128L108 184V144H24Z' }],
  ],
  stop: [
    ['rect', { x: '56', y: '56', width: '144', height: '144', rx: '16' }],
  ],
  trash: [
    ['path', { d: 'M96 28H160V52H216V76H40V52H96Z' }],
    ['path', { d: 'M60 92H196L184 228H72Z' }],
  ],
  'warning-circle': [
    ['path', { d: `${ring}M114 64H142V148H114ZM146 182a18 18 0 1 0 -36 0a18 18 0 1 0 36 0Z`, 'fill-rule': 'evenodd' }],
  ],
  x: [
    ['path', { d: 'M60 40L128 108L196 40L216 60L148 128L216 196L196 216L128 148L60 216L40 196L108 128L40 60Z' }],
  ],
};

export function drawIcon(el, name) {
  el.replaceChildren();
  const shapes = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : null;
  if (!shapes) return;
  const doc = el.ownerDocument;
  const svg = doc.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 256 256');
  svg.setAttribute('fill', 'currentColor');
  svg.setAttribute('focusable', 'false');
  for (const [tag, attributes] of shapes) {
    const shape = doc.createElementNS(SVG_NS, tag);
    for (const [key, value] of Object.entries(attributes)) shape.setAttribute(key, value);
    svg.append(shape);
  }
  el.append(svg);
  el.classList.add('icon');
  el.setAttribute('aria-hidden', 'true');
}

// Draws every [data-icon] element below root, template contents included.
export function drawIcons(root) {
  for (const el of root.querySelectorAll('[data-icon]')) drawIcon(el, el.getAttribute('data-icon'));
  for (const template of root.querySelectorAll('template')) drawIcons(template.content);
}
