// What the whole-app tests share about the page: locating and pressing its controls, the status
// line, and the X clipboard owned by xclip on the test's behalf.
import { spawn } from 'node:child_process';
import { By } from 'selenium-webdriver';
import { sleep, waitFor } from './harness.mjs';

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

let owner = null;
/** Makes xclip own the clipboard with `file` under `type`; it serves requests until replaced. */
export async function offer(type, file) {
  owner?.kill();
  owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', type, '-i', file], { stdio: 'ignore' });
  await sleep(300);
}

/** Gives up the clipboard, so that it holds nothing. */
export function releaseClipboard() {
  owner?.kill();
  owner = null;
}
