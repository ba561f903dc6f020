// What every browser suite shares: where the built editor and the artifacts live, how Debian's
// Chromium is started (never a downloaded browser), and the ok/not ok reporting with its exit code.
import { fileURLToPath } from 'node:url';

export const DIST = process.env.EDITOR_DIST ?? fileURLToPath(new URL('../../dist/', import.meta.url));
export const ARTIFACTS = fileURLToPath(new URL('../../../build/test-artifacts/', import.meta.url));
export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

/** Chromium's flags for this machine's closed network, plus `extra`. */
export function chromiumArgs(...extra) {
  return [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    ...extra,
  ];
}

const results = [];

/** Runs one named check and records its outcome; a failure does not stop the suite. */
export async function check(name, body) {
  try {
    await body();
    results.push([name, null]);
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push([name, error]);
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`);
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

/** The preview keeps its notebook in the page's local storage under this key. */
export const WORKSPACE_KEY = 'velmora-notes.workspace.v1';
/** The window the suites draw in: the desktop window's size less its menu bar. */
export const SIZE = { width: 1440, height: 900 };

/**
 * Fails unless the page itself is painted in `scheme`: the media query alone can follow the
 * setting while the page's colours stay those of the other theme.
 */
export async function expectScheme(page, scheme) {
  const { matches, background } = await page.evaluate(() => ({
    matches: matchMedia('(prefers-color-scheme: dark)').matches,
    // What shows behind everything: the body's colour, or the root's where the body has none.
    background: [document.body, document.documentElement]
      .map((element) => getComputedStyle(element).backgroundColor)
      .find((colour) => colour !== 'rgba(0, 0, 0, 0)' && colour !== 'transparent') ?? 'none',
  }));
  expect(background !== 'none', 'the page paints no background');
  const [r, g, b] = background.match(/\d+/g).map(Number);
  const dark = r + g + b < 200;
  expect(matches === (scheme === 'dark'), `the page's media query is not ${scheme}`);
  expect(dark === (scheme === 'dark') && (dark || r + g + b > 600), `a ${scheme} page painted on ${background}`);
}

export function near(actual, expected, tolerance, what) {
  expect(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);
}

/** Waits until the stored notebook satisfies `predicate` (checked here, not in the page). */
export async function stored(page, predicate, what, timeout = 8_000) {
  const until = Date.now() + timeout;
  let last = null;
  for (;;) {
    const raw = await page.evaluate((key) => localStorage.getItem(key), WORKSPACE_KEY);
    last = raw === null ? null : JSON.parse(raw);
    if (last !== null && predicate(last)) return last;
    if (Date.now() > until) throw new Error(`stored notebook never showed ${what}: ${JSON.stringify(last)?.slice(0, 800)}`);
    await page.waitForTimeout(60);
  }
}

/** Runs the suite's `main`, prints the totals and ends the process with 0 only when all passed. */
export async function run(name, main) {
  try {
    await main();
  } catch (error) {
    results.push([name, error]);
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error)}`);
  }
  const failed = results.filter(([, error]) => error !== null).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

/**
 * Waits until the card `selector` names is drawn where a new item belongs: inside the canvas,
 * clear of its floating toolbars and pills, and over no other card (with the tools' strip above
 * each card kept free too).
 */
export async function placedFree(page, selector, timeout = 3_000) {
  const until = Date.now() + timeout;
  for (;;) {
    const problems = await page.evaluate((target) => {
      const STRIP = 44;
      const box = (element, strip = 0) => {
        const r = element.getBoundingClientRect();
        return { left: r.left, top: r.top - strip, right: r.right, bottom: r.bottom };
      };
      const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
      const card = document.querySelector(target);
      if (!card) return [`no ${target}`];
      const own = box(card, STRIP);
      const canvas = box(document.querySelector('.canvas'));
      const found = [];
      if (own.left < canvas.left || own.top < canvas.top || own.right > canvas.right || own.bottom > canvas.bottom) found.push(`outside the canvas ${JSON.stringify([own, canvas])}`);
      for (const overlay of document.querySelectorAll('.canvas > .canvas-overlay')) {
        if (overlay.getClientRects().length > 0 && meet(own, box(overlay))) found.push(`under ${overlay.className}`);
      }
      for (const other of document.querySelectorAll('.world .card')) {
        if (other !== card && meet(own, box(other, STRIP))) found.push(`over ${other.className} ${other.dataset.cardId ?? other.dataset.bubbleCard ?? other.dataset.imageCard ?? ''}`);
      }
      return found;
    }, selector);
    if (problems.length === 0) return;
    if (Date.now() > until) throw new Error(`${selector} is not in free space: ${problems.join('; ')}`);
    await page.waitForTimeout(60);
  }
}

export async function center(locator) {
  const box = await locator.boundingBox();
  if (!box) throw new Error('element not visible');
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, box };
}

/** A pointer drag from `from` by (dx, dy) in `steps` moves. */
export async function drag(page, from, dx, dy, steps = 8) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i += 1) await page.mouse.move(from.x + (dx * i) / steps, from.y + (dy * i) / steps);
  await page.mouse.up();
}

/** A fresh context and page whose console errors and page errors land in `problems`. */
export async function openPage(browser, { locale = 'it-IT', colorScheme = 'light', problems, viewport = SIZE }) {
  const context = await browser.newContext({ locale, colorScheme, viewport });
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
  return { context, page };
}

/** Opens `url` and waits for the first block card and the first save of the notebook. */
export async function ready(page, url) {
  await page.goto(url);
  await page.locator('.block-card').first().waitFor({ timeout: 15_000 });
  await stored(page, () => true, 'a first save', 10_000);
}

/** Stores a lesson of 100 blocks and 50 open bubbles, half the blocks anchoring one, for a reload to show. */
export async function storeLargeLesson(page) {
  await page.evaluate((key) => {
    const workspace = JSON.parse(localStorage.getItem(key));
    const paragraph = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
    workspace.blocks = Array.from({ length: 100 }, (_, i) => ({
      id: `block-${i}`,
      title: `Blocco ${i}`,
      position: { x: (i % 10) * 560, y: Math.floor(i / 10) * 420 },
      width: 520,
      content: {
        type: 'doc',
        content: [
          paragraph(`Paragrafo ${i} con un po’ di testo da leggere.`),
          {
            type: 'paragraph',
            content: i < 50 ? [{ type: 'text', text: 'Punto ' }, { type: 'inlineAnchor', attrs: { id: `anchor-${i}`, bubbleId: `bubble-${i}` } }] : [{ type: 'text', text: 'Senza punto' }],
          },
        ],
      },
    }));
    workspace.bubbles = Object.fromEntries(
      Array.from({ length: 50 }, (_, i) => [
        `bubble-${i}`,
        { id: `bubble-${i}`, title: `Bollicina ${i}`, content: { type: 'doc', content: [paragraph('Spiegazione')] }, position: { x: (i % 10) * 560 + 300, y: Math.floor(i / 10) * 420 + 200 }, width: 300, height: 200, open: true },
      ]),
    );
    localStorage.setItem(key, JSON.stringify(workspace));
  }, WORKSPACE_KEY);
}
