// Images in the real window, over two runs of the program on the same data: images imported
// through the command channel and from files, an image on the X clipboard (owned by xclip) pasted
// with Ctrl+V onto the canvas and into a bubble, a canvas image copied and pasted back with its
// settings, an image point tied to a new bubble with its line, undo and redo of a move, and after
// a restart everything again, with a damaged image row of the archive served from its ".bak"
// copy through the recovery path, then restored. Screenshots: build/test-artifacts/app-images-*.png.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { App, waitFor, xdotool } from './harness.mjs';
import { cards, ctrlV, focusCanvas, picture as makePicture, selectCard, visiblePoint } from './canvas.mjs';
import { button, click, css, offer, placedFree, releaseClipboard, shown, waitSaved, watchSave, xpath } from './page.mjs';

const RECOVERED = 'Copia principale mancante/corrotta: visualizzata la copia di recupero.';
const dir = mkdtempSync(join(tmpdir(), 'velmora-images-'));
const picture = (name, geometry, color, format) => makePicture(dir, name, geometry, color, format);
const run = promisify(execFile);

/** The managed images of a bubble's stored content (as the page holds the notebook). */
const bubbleImages = (app, bubbleId) =>
  app.driver.executeScript(
    `const found = [];
     const walk = (node) => { if (node?.type === 'managedImage') found.push(node.attrs); (node?.content ?? []).forEach(walk); };
     const text = document.querySelector('[data-bubble-card="' + arguments[0] + '"] .ProseMirror:not([data-static])');
     return text?.editor ? (walk(text.editor.getJSON()), found) : null;`,
    bubbleId,
  );

/** Puts the caret at the end of a bubble's live editor (building it first) and focuses the window. */
async function focusBubbleEnd(app, bubbleId) {
  await shown(app, css(`[data-bubble-card="${bubbleId}"] .rich-text`), 'the bubble text');
  // A press builds the text's editor; sent by script, since other cards may cover the bubble.
  await app.driver.executeScript(`
    document.querySelector('[data-bubble-card="' + arguments[0] + '"] .rich-text')
      .dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 }));`, bubbleId);
  await shown(app, css(`[data-bubble-card="${bubbleId}"] .ProseMirror:not([data-static])`), 'the bubble editor');
  await app.driver.executeScript(`
    const editable = document.querySelector('[data-bubble-card="' + arguments[0] + '"] .ProseMirror:not([data-static])');
    editable.focus();
    const range = document.createRange();
    range.selectNodeContents(editable);
    range.collapse(false);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);`, bubbleId);
  await app.focusWindow();
}

describe('images in the real window', () => {
  let app;
  let dataHome;
  let pastedHash = '';
  const png = picture('import.png', '48x32', '#3e6b5a', 'png');
  const jpeg = picture('import.jpg', '40x30', '#2d4a8a', 'jpeg');

  after(async () => {
    releaseClipboard();
    await app?.stop();
  });

  test('PNG and JPEG bytes are imported through the command channel and read back unchanged', async () => {
    app = await App.start();
    dataHome = app.dataHome;
    await app.editorStarted();
    await shown(app, css('.lesson-heading'), 'the editor');
    for (const [file, mime, width, height] of [
      [png, 'image/png', 48, 32],
      [jpeg, 'image/jpeg', 40, 30],
    ]) {
      const bytes = readFileSync(file);
      const imported = await app.invoke('import_asset', {}, 'application/octet-stream', [...bytes]);
      assert.equal(imported.status, 200, imported.body);
      const meta = JSON.parse(imported.body);
      assert.deepEqual({ mime: meta.mime, width: meta.width, height: meta.height, byteLength: meta.byteLength }, { mime, width, height, byteLength: bytes.length });
      const info = JSON.parse((await app.invoke('asset_info', { hash: meta.id })).body);
      assert.deepEqual(info, meta);
      // The page's own reading path: the bytes, checked against their hash, as an object address.
      const read = await app.driver.executeAsyncScript(`
        const [hash, done] = arguments;
        fetch('ipc://localhost/read_asset', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ hash }) })
          .then((r) => r.arrayBuffer())
          .then(async (buffer) => {
            const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', buffer))].map((b) => b.toString(16).padStart(2, '0')).join('');
            done({ length: buffer.byteLength, digest });
          })
          .catch((error) => done({ error: String(error) }));`, meta.id);
      assert.deepEqual(read, { length: bytes.length, digest: meta.id });
      assert.equal((await app.invoke('asset_needs_recovery', { hash: meta.id })).body, 'false');
    }
  });

  test('a PNG and a JPEG chosen as files become two cards on the canvas', async () => {
    // Under automation WebKit answers the page's file chooser from the driver: the paths are typed into it.
    const chooser = await app.driver.findElement(css('input[type="file"]'));
    await chooser.sendKeys(`${picture('card.png', '320x200', '#3e6b5a', 'png')}\n${picture('card.jpg', '300x240', '#2d4a8a', 'jpeg')}`);
    const shownCards = await waitFor('two ready cards', async () => {
      const list = await cards(app);
      return list.length === 2 && list.every((card) => card.ready) ? list : null;
    }, 30000);
    assert.deepEqual(shownCards.map((card) => card.format).sort(), ['JPEG', 'PNG']);
    assert.deepEqual(shownCards.map((card) => card.width).sort(), [300, 320]);
    // Each new image goes in front of the others.
    assert.deepEqual(shownCards.map((card) => card.layer).sort(), [3001, 3002]);
    await waitSaved(app);
    await app.screenshot('app-images-imported');
  });

  test('an image on the X clipboard pasted with Ctrl+V on the canvas becomes a card', async () => {
    await offer('image/png', picture('canvas-clip.png', '260x180', '#a4382f', 'png'));
    const before = await cards(app);
    await focusCanvas(app);
    await ctrlV(app);
    const added = await waitFor('the pasted card', async () => {
      const list = await cards(app);
      return list.length === before.length + 1 && list.every((card) => card.ready) ? list.find((card) => !before.some((old) => old.id === card.id)) : null;
    }, 30000);
    assert.equal(added.format, 'PNG');
    assert.equal(added.width, 260);
    const meta = JSON.parse((await app.invoke('asset_info', { hash: added.asset })).body);
    assert.deepEqual([meta.mime, meta.width, meta.height], ['image/png', 260, 180]);
    await waitSaved(app);
  });

  test('a canvas image copied with Ctrl+C and pasted back keeps its settings', async () => {
    const original = (await cards(app)).find((card) => card.format === 'PNG' && card.width === 320);
    await selectCard(app, original.id);
    // A width of its own: three steps of the resize key.
    const handle = await shown(app, css(`[data-image-card="${original.id}"] .image-resize`), 'the resize handle');
    await app.driver.executeScript('arguments[0].focus()', handle);
    for (let i = 0; i < 3; i += 1) await handle.sendKeys('\uE014'); // ArrowRight
    await waitFor('the wider card', async () => (await cards(app)).find((card) => card.id === original.id).width === 368);
    await selectCard(app, original.id);
    await focusCanvas(app);
    await selectCard(app, original.id);
    await app.driver.executeScript('document.querySelector("[data-clipboard-sink]").focus()');
    await app.focusWindow();
    await xdotool('key', '--clearmodifiers', 'ctrl+c');
    // The native copy (image and copy object) runs as a job: wait until the clipboard holds it.
    await waitFor('the copy object on the clipboard', async () => {
      try {
        const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard', '-t', 'com.velmoranotes.canvas-image.v1'], { timeout: 5000 });
        return stdout.includes(original.id);
      } catch {
        return false;
      }
    }, 20000).catch(async (error) => {
      const targets = await run('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS'], { timeout: 5000 }).then((r) => r.stdout, (e) => String(e));
      await app.screenshot('app-images-copy-failed');
      throw new Error(`${error.message}; the clipboard offers ${targets.split('\n').join(' ')}`);
    });
    const before = await cards(app);
    await focusCanvas(app);
    await ctrlV(app);
    const copy = await waitFor('the pasted copy', async () => {
      const list = await cards(app);
      return list.length === before.length + 1 ? list.find((card) => !before.some((old) => old.id === card.id)) : null;
    }, 30000);
    const source = before.find((card) => card.id === original.id);
    assert.equal(copy.width, 368);
    assert.equal(copy.asset, source.asset);
    // Beside the original in free space of the view, never over it.
    await placedFree(app, `[data-image-card="${copy.id}"]`);
    await waitSaved(app);
    await app.screenshot('app-images-copied');
  });

  test('an image point tied to a new bubble shows its number and its line', async () => {
    const jpeg = (await cards(app)).find((card) => card.format === 'JPEG');
    await selectCard(app, jpeg.id);
    await click(app, xpath(`//*[@data-image-tools="${jpeg.id}"]//button[normalize-space(.)="+ Punto"]`), 'the point button');
    const select = await shown(app, css(`[data-image-card="${jpeg.id}"] select`), 'the bubble choice');
    assert.equal(await select.getAttribute('aria-label'), 'Destinazione punto immagine');
    const surface = await shown(app, css(`[data-image-card="${jpeg.id}"] .image-surface`), 'the image surface');
    await surface.click();
    const [point] = await waitFor('the numbered point', async () => (await cards(app)).find((card) => card.id === jpeg.id).anchors.length === 1 && (await cards(app)).find((card) => card.id === jpeg.id).anchors);
    assert.equal(point.text, '1');
    await shown(app, css(`[data-bubble-card="${point.bubbleId}"]`), 'the new bubble');
    await waitFor('the line of the point', () =>
      app.driver.executeScript('return document.querySelector(\'.lines g[data-bubble-id="\' + arguments[0] + \'"] path\') !== null', point.bubbleId), 10000);
    await waitSaved(app);
    await app.screenshot('app-images-point');
  });

  test('a moved image goes back with "Annulla immagine" and again with "Ripristina immagine canvas"', async () => {
    const jpeg = (await cards(app)).find((card) => card.format === 'JPEG');
    const start = await waitFor('a free spot of the header', () => visiblePoint(app, jpeg.id, '.image-header'));
    const at = (dx, dy) => ({ x: start.x + dx, y: start.y + dy, origin: 'viewport' });
    await app.driver.actions().move(at(0, 0)).press().move(at(30, 15)).move(at(90, 45)).move(at(120, 60)).release().perform();
    const moved = await waitFor('the moved card', async () => {
      const card = (await cards(app)).find((item) => item.id === jpeg.id);
      return card.x !== jpeg.x ? card : null;
    });
    assert.deepEqual([Math.round(moved.x - jpeg.x), Math.round(moved.y - jpeg.y)], [120, 60]);
    await click(app, css('button[aria-label="Annulla immagine"]'), 'the image undo button');
    await waitFor('the card back where it was', async () => {
      const card = (await cards(app)).find((item) => item.id === jpeg.id);
      return card.x === jpeg.x && card.y === jpeg.y;
    });
    await click(app, css('button[aria-label="Ripristina immagine canvas"]'), 'the image redo button');
    await waitFor('the card moved again', async () => {
      const card = (await cards(app)).find((item) => item.id === jpeg.id);
      return card.x === moved.x && card.y === moved.y;
    });
    await waitSaved(app);
  });

  test('a PNG on the X clipboard pasted with Ctrl+V into a bubble becomes a managed image', async () => {
    await offer('image/png', picture('clipboard.png', '64x40', '#a4382f', 'png'));
    await focusBubbleEnd(app, 'bubble-demo');
    await ctrlV(app);
    await waitFor('the managed image in the text', async () => (await bubbleImages(app, 'bubble-demo'))?.length === 1, 20000);
    const image = await shown(app, css('[data-bubble-card="bubble-demo"] .managed-image [data-image-state="ready"] img'), 'the pasted image', 30000).catch(async (error) => {
      await app.screenshot('app-images-bubble-paste-failed');
      throw error;
    });
    assert.match(await image.getAttribute('src'), /^blob:/);
    const [attrs] = await waitFor('the managed image in the bubble', async () => {
      const found = await bubbleImages(app, 'bubble-demo');
      return found?.length === 1 ? found : null;
    });
    assert.equal(attrs.width, 280);
    pastedHash = attrs.assetId;
    const meta = JSON.parse((await app.invoke('asset_info', { hash: pastedHash })).body);
    assert.deepEqual([meta.mime, meta.width, meta.height], ['image/png', 64, 40]);
    await waitSaved(app);
    await app.screenshot('app-images-bubble-paste');
  });

  test('after a restart everything is there, and a damaged image row is shown from the ".bak" copy and restored', async () => {
    // One more saved change, so that the ".bak" checkpoint holds the archive with the image row.
    await focusBubbleEnd(app, 'bubble-demo');
    const saved = await watchSave(app);
    await xdotool('type', '--delay', '20', 'ok');
    await saved('the save of "ok"');
    const path = JSON.parse((await app.invoke('archive_info')).body).path;
    const kept = await cards(app);
    await app.closeWindow();
    assert.equal(await app.waitForExit(), 0);
    await app.stop();

    // Same length, other bytes: the row still passes the table's checks but no longer its hash.
    execFileSync('sqlite3', [path, `UPDATE assets SET data=zeroblob(byte_length) WHERE hash='${pastedHash}'`]);
    const backup = execFileSync('sqlite3', [path + '.bak', `SELECT count(*) FROM assets WHERE hash='${pastedHash}' AND hex(data) NOT GLOB '00*'`]).toString().trim();
    assert.equal(backup, '1', 'the checkpoint copy holds the intact image');

    app = await App.start({ dataHome });
    await click(app, button('Continua con l’ultimo archivio'), 'the continue button');
    await shown(app, css('.lesson-heading'), 'the editor');
    const again = await waitFor('every card', async () => {
      const list = await cards(app);
      return list.length === kept.length && list.every((card) => card.ready) ? list : null;
    }, 30000);
    const settings = (list) => list.map(({ id, x, y, width, layer, asset, anchors }) => ({ id, x, y, width, layer, asset, anchors })).sort((p, q) => p.id.localeCompare(q.id));
    assert.deepEqual(settings(again), settings(kept));
    const point = again.find((card) => card.anchors.length === 1).anchors[0];
    await waitFor('the line of the point', () =>
      app.driver.executeScript('return document.querySelector(\'.lines g[data-bubble-id="\' + arguments[0] + \'"] path\') !== null', point.bubbleId), 10000);
    await app.screenshot('app-images-restarted');
    // The bubble's image sits below its first lines: scroll the bubble's text to it, so it is read.
    await shown(app, css('[data-bubble-card="bubble-demo"] .managed-image'), 'the image in the bubble');
    await app.driver.executeScript(`
      const body = document.querySelector('[data-bubble-card="bubble-demo"] .bubble-body');
      body.scrollTop = body.scrollHeight;`);
    const notice = await shown(app, xpath(`//*[contains(@class,"image-view-recovered")]//*[normalize-space(.)="${RECOVERED}"]`), 'the recovery notice', 30000);
    assert.ok(notice);
    assert.equal((await app.invoke('asset_needs_recovery', { hash: pastedHash })).body, 'true');
    await app.screenshot('app-images-recovery');

    const restore = await shown(app, xpath('//*[contains(@class,"image-view-recovered")]//button[normalize-space(.)="Ripristina immagine"]'), 'the restore button');
    // The bubble of the image point covers part of this one: the button is pressed by script.
    await app.driver.executeScript('arguments[0].click()', restore);
    await waitFor('the notice to go', async () => (await app.driver.findElements(css('.image-view-recovered'))).length === 0, 20000);
    await shown(app, css('[data-bubble-card="bubble-demo"] .managed-image [data-image-state="ready"] img'), 'the restored image');
    assert.equal((await app.invoke('asset_needs_recovery', { hash: pastedHash })).body, 'false');
    const row = execFileSync('sqlite3', [path, `SELECT count(*) FROM assets WHERE hash='${pastedHash}' AND hex(data) NOT GLOB '00*'`]).toString().trim();
    assert.equal(row, '1', 'the archive row holds the image again');
    await app.screenshot('app-images-restored');
  });
});
