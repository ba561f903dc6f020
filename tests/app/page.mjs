// What the whole-app tests share about the page: locating and pressing its controls, the status
// line, and the X clipboard owned by xclip on the test's behalf.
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
