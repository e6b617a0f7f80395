// The built page: one module script, one style sheet and the icon under assets/, no inline
// script or style anywhere in the entry page, and a script that stays small.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = process.env.QB_UI_DIST || path.resolve(here, '../../dist');
const SCRIPT_BUDGET = 96 * 1024;

test('the entry page refers only to hashed assets and holds no inline script or style', async () => {
  const page = await readFile(path.join(dist, 'index.html'), 'utf8');
  const assets = (await readdir(path.join(dist, 'assets'))).sort();
  assert.equal(assets.length, 3);
  const [icon, css, js] = ['icon-', 'index-', 'index-'].map((prefix, i) =>
    assets.find((name) => name.startsWith(prefix) && name.endsWith(['.svg', '.css', '.js'][i])));
  assert.ok(icon && css && js, assets.join(', '));

  assert.match(page, new RegExp(`<script type="module" crossorigin src="\\./assets/${js}"></script>`));
  assert.match(page, new RegExp(`<link rel="stylesheet" crossorigin href="\\./assets/${css}" />`));
  assert.match(page, new RegExp(`<link rel="icon" type="image/svg\\+xml" href="\\./assets/${icon}" />`));
  assert.match(page, /<html lang="vi">/);
  assert.match(page, /<title>Quorbelin<\/title>/);

  assert.equal([...page.matchAll(/<script\b/g)].length, 1, 'one script element, and it has a src');
  assert.doesNotMatch(page, /<style\b/);
  assert.doesNotMatch(page, /\sstyle=/);
  assert.doesNotMatch(page, /\son[a-z]+=/i, 'no inline event handlers');
  assert.doesNotMatch(page, /__[A-Z_]+__/, 'every placeholder was filled');
  // The only resource that is not a file is the brand image.
  assert.equal([...page.matchAll(/data:/g)].length, 1);
  assert.match(page, /<img class="brand-icon" src="data:image\/svg\+xml,[^"]+" alt="" \/>/);
});

test('the script stays small and loads nothing at run time', async () => {
  const assets = await readdir(path.join(dist, 'assets'));
  const js = assets.find((name) => name.endsWith('.js'));
  const { size } = await stat(path.join(dist, 'assets', js));
  assert.ok(size < SCRIPT_BUDGET, `${js} is ${size} bytes`);
  const code = await readFile(path.join(dist, 'assets', js), 'utf8');
  assert.doesNotMatch(code, /\bimport\s*\(|\bimport\s*["'{*]|\bfetch\(|new WebSocket|XMLHttpRequest|\beval\(|new Function\(/);
});
