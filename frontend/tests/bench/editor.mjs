// The editor's speed in the browser preview (Debian's Chromium, headless): a lesson of 100 blocks
// and 50 bubbles (time to its cards, time to every editor, a 30-step pan), and 50 images of about
// 3 MB each (frame times while panning, zooming and dragging). Figures only: the browser suites
// check that the same scenes work. Run through scripts/bench-editor.
import { chromium } from 'playwright-core';
import { existsSync } from 'node:fs';
import { serve } from '../browser/server.mjs';
import { importFiles, makeImages } from '../browser/pictures.mjs';
import { DIST, CHROMIUM, chromiumArgs, WORKSPACE_KEY, center, drag, openPage, ready, stored, storeLargeLesson } from '../browser/harness.mjs';

/** The frame intervals while `body` runs, summarised. */
async function frames(page, label, body) {
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      if (window.__measuring) requestAnimationFrame(tick);
    };
    window.__measuring = true;
    requestAnimationFrame(tick);
  });
  await body();
  const times = await page.evaluate(() => {
    window.__measuring = false;
    return window.__frames.slice(1);
  });
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => (sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))] ?? 0).toFixed(1);
  const loaded = await page.locator('.image-card img').count();
  console.log(`${label}: ${times.length} frames, median ${at(0.5)} ms, 95th ${at(0.95)} ms, worst ${at(1)} ms; ${loaded} pictures loaded`);
}

/** A spot of bare canvas background, searched from the top left. */
const bareBackground = (page) =>
  page.evaluate(() => {
    const canvas = document.querySelector('.canvas');
    const box = canvas.getBoundingClientRect();
    for (let y = box.top + 80; y < box.bottom - 60; y += 12) {
      for (let x = box.left + 20; x < box.right - 200; x += 12) {
        if (document.elementFromPoint(x, y) === canvas) return { x, y };
      }
    }
    throw new Error('no bare background found');
  });

async function largeLesson(browser, url, problems) {
  const { context, page } = await openPage(browser, { problems });
  await ready(page, url);
  await storeLargeLesson(page);
  const started = Date.now();
  await page.reload();
  await page.locator('.block-card').nth(99).waitFor({ timeout: 60_000 });
  const cards = Date.now() - started;
  await page.waitForFunction(() => document.querySelectorAll('[data-static]').length === 0, undefined, { timeout: 60_000 });
  const editors = Date.now() - started;
  const from = await bareBackground(page);
  const panStarted = Date.now();
  await drag(page, from, -300, -200, 30);
  const pan = Date.now() - panStarted;
  await stored(page, (ws) => ws.viewport.x === -300 && ws.viewport.y === -200, 'the pan', 20_000);
  console.log(`100 blocks and 50 bubbles: cards ${cards} ms, every editor ${editors} ms, 30-step pan ${pan} ms`);
  await context.close();
}

async function fiftyImages(browser, url, problems) {
  const { context, page } = await openPage(browser, { problems });
  await ready(page, url);
  const started = Date.now();
  let bytes = 0;
  for (let batch = 0; batch < 5; batch += 1) {
    const specs = Array.from({ length: 10 }, (_, i) => ({ width: 1000, height: 760, type: 'image/png', noise: true, seed: 100 + batch * 10 + i }));
    const files = await makeImages(page, specs);
    bytes += files.reduce((sum, file) => sum + file.buffer.length, 0);
    await importFiles(page, files);
    await stored(page, (ws) => (ws.images ?? []).length === (batch + 1) * 10, `${(batch + 1) * 10} images`, 180_000);
  }
  console.log(`50 images imported in ${((Date.now() - started) / 1000).toFixed(1)} s, ${(bytes / 50 / 1e6).toFixed(2)} MB each on average`);
  // Spread them on a grid so that panning crosses them.
  const ws = await stored(page, () => true, 'any');
  const grid = ws.images.map((image, i) => ({ ...image, position: { x: 80 + (i % 10) * 500, y: 420 + Math.floor(i / 10) * 380 } }));
  await page.evaluate(({ key, value }) => localStorage.setItem(key, value), { key: WORKSPACE_KEY, value: JSON.stringify({ ...ws, images: grid }) });
  await page.reload();
  await page.locator('.image-card').nth(49).waitFor({ timeout: 30_000 });
  await page.waitForFunction(() => document.querySelectorAll('.image-card img').length > 0, undefined, { timeout: 30_000 });

  const box = await page.getByLabel('Canvas della lezione', { exact: true }).boundingBox();
  await frames(page, 'panning across 50 images', async () => {
    await page.mouse.move(box.x + 30, box.y + box.height - 30);
    await page.mouse.down();
    for (let i = 1; i <= 120; i += 1) await page.mouse.move(box.x + 30 - i * 20, box.y + box.height - 30 - i * 9);
    await page.mouse.up();
  });
  await frames(page, 'zooming by wheel over 50 images', async () => {
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 40; i += 1) await page.mouse.wheel(0, i < 20 ? 120 : -120);
  });
  // Zoomed out, nearly every picture is on screen and decoded: pan again.
  for (let i = 0; i < 8; i += 1) await page.getByRole('button', { name: 'Riduci zoom' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.image-card img').length >= 40, undefined, { timeout: 120_000 });
  await frames(page, 'panning at 35 % with the pictures on screen', async () => {
    await page.mouse.move(box.x + box.width - 40, box.y + box.height - 30);
    await page.mouse.down();
    for (let i = 1; i <= 120; i += 1) await page.mouse.move(box.x + box.width - 40 - i * 4, box.y + box.height - 30 - i * 2);
    await page.mouse.up();
  });
  await page.getByRole('button', { name: 'Ripristina vista' }).click();
  await frames(page, 'dragging one image among 50', async () => {
    const header = await center(page.locator('.image-card .image-header').nth(20));
    await drag(page, header, 240, 160, 60);
  });
  await context.close();
}

if (!existsSync(DIST + 'index.html')) throw new Error('the editor bundle is missing: build it first');
const server = await serve(DIST);
const browser = await chromium.launch({ executablePath: CHROMIUM, args: chromiumArgs(), timeout: 60_000 });
const problems = [];
try {
  await largeLesson(browser, server.url, problems);
  await fiftyImages(browser, server.url, problems);
  if (problems.length > 0) throw new Error(`script errors during the runs:\n${problems.join('\n')}`);
} finally {
  await browser.close();
  await server.close();
}
