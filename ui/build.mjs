// Builds the page into dist/: index.html plus a hashed script, style sheet and icon under
// assets/. The entry page holds no inline script or style, so it runs under a policy that
// allows scripts and styles only from the application itself.
//
// Usage: node build.mjs [output folder]   (default: dist)

import { createHash } from 'node:crypto';
import { mkdir, readFile, rename, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, 'src');
const finalOut = path.resolve(here, process.argv[2] ?? 'dist');
// Build beside the destination and swap it in at the end, so that a reader of dist/ never
// sees a half-written page.
const out = `${finalOut}.tmp-${process.pid}`;
const assets = path.join(out, 'assets');

function contentHash(bytes) {
  return createHash('sha256').update(bytes).digest('base64url').slice(0, 8);
}

await rm(out, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

const result = await esbuild.build({
  entryPoints: { index: path.join(src, 'main.js') },
  bundle: true,
  format: 'esm',
  target: ['safari15', 'chrome100'],
  minify: true,
  legalComments: 'none',
  charset: 'utf8',
  entryNames: '[name]-[hash]',
  outdir: assets,
  metafile: true,
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((file) => path.basename(file));
const script = outputs.find((name) => name.endsWith('.js'));
const style = outputs.find((name) => name.endsWith('.css'));
if (!script || !style) throw new Error(`build produced ${outputs.join(', ')}`);

const icon = await readFile(path.join(src, 'icon.svg'));
const iconName = `icon-${contentHash(icon)}.svg`;
await writeFile(path.join(assets, iconName), icon);

const brandIcon = `data:image/svg+xml,${encodeURIComponent(icon.toString('utf8').trim())}`;
const page = (await readFile(path.join(src, 'index.html'), 'utf8'))
  .replace('__SCRIPT__', script)
  .replace('__STYLE__', style)
  .replace('__ICON__', iconName)
  .replace('__BRAND_ICON__', brandIcon);
await writeFile(path.join(out, 'index.html'), page);

const old = `${finalOut}.old-${process.pid}`;
await rename(finalOut, old).catch(() => {});
await rename(out, finalOut);
await rm(old, { recursive: true, force: true });

console.log(`ui: built ${finalOut} (${script}, ${style}, ${iconName})`);
