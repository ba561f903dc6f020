// A truncated PNG pasted onto the canvas in the real window: the message names the real cause
// (not an unknown storage failure), text edits keep saving, and SIGTERM ends the program with
// status 0 with the earlier text stored. Screenshot: build/test-artifacts/app-limits-truncated-png.png.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { App, waitFor } from './harness.mjs';
import { ctrlV, focusCanvas } from './canvas.mjs';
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
    await focusCanvas(app);
    await ctrlV(app);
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
