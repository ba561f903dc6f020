// A truncated PNG pasted onto the canvas in the real window: the message names the real cause
// (not an unknown storage failure), text edits keep saving, and SIGTERM ends the program with
// status 0 with the earlier text stored. Screenshot: build/test-artifacts/app-limits-truncated-png.png.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { App, sleep, waitFor, xdotool } from './harness.mjs';
import { offer, releaseClipboard, waitSaved } from './page.mjs';
import { storedText, terminate, typeAndSave } from './lesson.mjs';

const dir = mkdtempSync(join(tmpdir(), 'velmora-badimage-'));

describe('an image the archive refuses', () => {
  let app;
  afterEach(async () => {
    releaseClipboard();
    await app?.stop();
    app = null;
  });

  test('a truncated PNG pasted on the canvas says so, blocks nothing, and SIGTERM ends with 0', async () => {
    app = await App.start();
    await waitSaved(app);
    const png = join(dir, 'whole.png');
    execFileSync('convert', ['-size', '200x120', 'xc:#3e6b5a', `png:${png}`]);
    const bytes = readFileSync(png);
    const truncated = join(dir, 'truncated.png');
    writeFileSync(truncated, bytes.subarray(0, bytes.length - 30));
    await offer('image/png', truncated);
    // The canvas background hands the keyboard to the canvas's clipboard sink.
    const point = await app.driver.executeScript(`
      const canvas = document.querySelector('.canvas');
      const box = canvas.getBoundingClientRect();
      for (let y = box.bottom - 120; y > box.top + 80; y -= 20) {
        for (let x = box.left + 30; x < box.right - 30; x += 20) {
          const hit = document.elementFromPoint(x, y);
          if (hit && canvas.contains(hit) && !hit.closest('.card, .canvas-overlay, button, svg, .lines')) return { x: Math.round(x), y: Math.round(y) };
        }
      }
      return null;`);
    await app.driver.actions().move({ x: point.x, y: point.y, origin: 'viewport' }).click().perform();
    await xdotool('windowfocus', await app.windowId());
    await sleep(300);
    const reads = () => app.trace().filter((entry) => entry.command === 'read_clipboard_asset').length;
    await waitFor('the clipboard read', async () => {
      if (reads() === 0) await xdotool('key', '--clearmodifiers', 'ctrl+v');
      return reads() > 0;
    }, 20000, 2000);
    const message = await waitFor('the import message', () =>
      app.driver.executeScript('return document.querySelector("[data-media-feedback] .media-error")?.textContent || null'), 30000);
    assert.match(message, /^PNG incompleto/);
    assert.doesNotMatch(message, /VL_STORAGE_UNKNOWN/);
    await app.screenshot('app-limits-truncated-png');
    await typeAndSave(app, 'Dopoimmagine');
    const dataHome = app.dataHome;
    await terminate(app);
    assert.match(await storedText(dataHome), /Dopoimmagine/);
  });
});
