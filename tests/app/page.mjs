// What the whole-app tests share about the page: locating and pressing its controls, the status
// line, the management section, and the X clipboard owned by xclip on the test's behalf.
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { waitFor } from './harness.mjs';

export const SAVED = 'Salvato in locale';

export const css = (selector) => By.css(selector);
export const xpath = (path) => By.xpath(path);
export const button = (label) => xpath(`//button[normalize-space(.)="${label}"]`);
export const shown = (app, locator, what, timeout = 20000) =>
  waitFor(what, async () => (await app.driver.findElements(locator))[0], timeout);

export async function click(app, locator, what) {
  const element = await shown(app, locator, what);
  await waitFor(`${what} enabled`, () => element.isEnabled());
  await element.click();
}

export const status = (app) =>
  app.driver.executeScript('return document.querySelector(".status")?.dataset.status ?? null');
export const waitSaved = (app) => waitFor('the saved status', async () => (await status(app)) === SAVED, 20000);

/**
 * Starts keeping every status the page shows and gives a wait for the save that follows: the
 * status has to leave "saved" and come back. Polling alone could miss the moment of unsaved
 * changes and take the previous save's status for the new one.
 */
export async function watchSave(app) {
  await app.driver.executeScript(`
    const element = document.querySelector('.status');
    const seen = (window.__statusesSeen = [element.dataset.status]);
    new MutationObserver(() => {
      if (seen.at(-1) !== element.dataset.status) seen.push(element.dataset.status);
    }).observe(element, { attributes: true, attributeFilter: ['data-status'] });`);
  return (what = 'the save') =>
    waitFor(what, async () => {
      const seen = await app.driver.executeScript('return window.__statusesSeen');
      return seen.some((text) => text !== SAVED) && seen.at(-1) === SAVED;
    }, 20000);
}

/** Opens the sidebar's management section and waits for the archive controls. */
export async function openManagement(app) {
  await shown(app, css('.lesson-heading'), 'the editor');
  // The bar may be drawn anew while the notebook settles: ask again until it is open.
  await waitFor('the management section to open', async () => {
    const bar = (await app.driver.findElements(css('.management-bar')))[0];
    if (!bar) return false;
    if ((await bar.getAttribute('aria-expanded')) === 'true') return true;
    await bar.click().catch(() => undefined);
    return false;
  }, 20000, 500);
  await shown(app, css('.archive-panel'), 'the archive controls');
}

let owner = null;
/** Makes xclip own the clipboard with `file` under `type`; it serves requests until replaced. */
export async function offer(type, file) {
  owner?.kill();
  owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', type, '-i', file], { stdio: 'ignore' });
  const offered = owner;
  // Ready once the clipboard names the type: a paste before that would find the old owner's.
  await waitFor(`the clipboard to offer ${type}`, async () => {
    try {
      const { stdout } = await promisify(execFile)('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS'], { timeout: 5000 });
      return offered.exitCode === null && stdout.split('\n').includes(type);
    } catch {
      return false;
    }
  }, 5000, 50);
}

/** Gives up the clipboard, so that it holds nothing. */
export function releaseClipboard() {
  owner?.kill();
  owner = null;
}

// Page side of `placedFree`: what keeps the card `arguments[0]` names from lying in free space.
const PLACEMENT_PROBLEMS = `
  const STRIP = 44;
  const box = (element, strip = 0) => {
    const r = element.getBoundingClientRect();
    return { left: r.left, top: r.top - strip, right: r.right, bottom: r.bottom };
  };
  const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const card = document.querySelector(arguments[0]);
  if (!card) return ['no ' + arguments[0]];
  const own = box(card, STRIP);
  const canvas = box(document.querySelector('.canvas'));
  const found = [];
  if (own.left < canvas.left || own.top < canvas.top || own.right > canvas.right || own.bottom > canvas.bottom) found.push('outside the canvas ' + JSON.stringify([own, canvas]));
  for (const overlay of document.querySelectorAll('.canvas > .canvas-overlay')) {
    if (overlay.getClientRects().length > 0 && meet(own, box(overlay))) found.push('under ' + overlay.className);
  }
  for (const other of document.querySelectorAll('.world .card')) {
    if (other !== card && meet(own, box(other, STRIP))) found.push('over ' + other.className);
  }
  return found;`;

/**
 * Waits until the card `selector` names is drawn where a new item belongs: inside the canvas,
 * clear of its floating toolbars and pills, and over no other card (the tools' strip above each
 * card kept free too).
 */
export async function placedFree(app, selector) {
  let problems = [];
  try {
    await waitFor(`${selector} in free space`, async () => {
      problems = await app.driver.executeScript(PLACEMENT_PROBLEMS, selector);
      return problems.length === 0;
    }, 5000);
  } catch (error) {
    throw new Error(`${error.message}: ${problems.join('; ')}`);
  }
}
