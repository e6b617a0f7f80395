// Shared pieces of the page tests: a static server for the built page on 127.0.0.1 that
// sends the application's content security policy, a headless Chromium with a fresh profile,
// and a page opened with the scripted shell stand-in.

import { createServer } from 'node:http';
import { cp, mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = process.env.QB_UI_DIST || path.resolve(here, '../../dist');
export const artifactsDir = process.env.QB_TEST_ARTIFACTS || path.join(tmpdir(), 'quorbelin-ui-artifacts');
const chromiumPath = process.env.QB_CHROMIUM || '/usr/bin/chromium';

// The policy the window shell serves the entry page with, less the shell's own IPC origins.
export const PAGE_POLICY = "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; connect-src 'self'";

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

// The server works on a private copy of the built page, so that a rebuild of ui/dist by
// another build folder while the tests run cannot change the page under them.
export async function startServer() {
  const root = await mkdtemp(path.join(tmpdir(), 'quorbelin-ui-page-'));
  await cp(distDir, root, { recursive: true });
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const wanted = path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, '');
    let file = path.join(root, wanted);
    if (!file.startsWith(root + path.sep) || !TYPES[path.extname(file)]) file = path.join(root, 'index.html');
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = path.join(root, 'index.html');
      body = await readFile(file);
    }
    res.writeHead(200, {
      'content-type': TYPES[path.extname(file)],
      'content-security-policy': PAGE_POLICY,
      'cache-control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    async close() {
      await new Promise((resolve) => server.close(resolve));
      await rm(root, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'quorbelin-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
    viewport: { width: 900, height: 640 },
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

const fakeShell = await readFile(path.join(here, 'fake-shell.js'), 'utf8');

// Opens the page with the stand-in configured by `config`; collects policy violations and
// script errors so that a test can insist there were none.
export async function openPage(browser, baseUrl, config = {}, options = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  if (options.viewport) await page.setViewportSize(options.viewport);
  await page.emulateMedia({ colorScheme: options.colorScheme ?? 'light', reducedMotion: options.reducedMotion ?? 'no-preference' });
  await page.addInitScript((c) => { window.__FAKE_CONFIG__ = c; }, config);
  await page.addInitScript(fakeShell);
  await page.goto(baseUrl);
  page.problems = problems;
  return page;
}

export async function screenshot(page, name) {
  await mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `ui-${name}.png`);
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// Commands the page invoked, in order, without the polling and start-up noise.
export async function actionCalls(page) {
  const quiet = new Set(['runtime_instances', 'get_locale', 'set_locale', 'desktop_platform', 'runtime_version', 'check_runtime_update_status']);
  return page.evaluate((q) => window.__fake.calls.filter((c) => !q.includes(c.command)), [...quiet]);
}

export function instance(id, name, phase = 'stopped', extra = {}) {
  return {
    instance_id: id,
    display_name: name,
    phase,
    desired_running: phase === 'running',
    files_dir: `/home/user/Downloads/${id}`,
    default_files_dir: `/home/user/Downloads/${id}`,
    files_dir_unavailable: false,
    last_error: null,
    ...extra,
  };
}

export const msg = (key, params) => `kavo-msg:${JSON.stringify(params ? { key, params } : { key })}`;
