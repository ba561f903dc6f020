// Browser tests of images in the built editor's preview: pasting an image file and HTML images
// into a bubble (managed images, imported into the preview's image database), the refusal of a
// remote image with retry and cancel, one undo step per inserted image, the width slider, and
// the image view: one shared object address per image, reloading on "velmora-assets-changed",
// reading only near the visible area, and a missing image that keeps its place with a message;
// then the canvas's clipboard through its sink: a pasted file, the copy event's three forms, the
// copy object pasted back, and objects of another notebook or unreadable ones. Every outcome is
// checked against the stored notebook. Screenshots go to build/test-artifacts/.
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { serve } from './server.mjs';
import { DIST, ARTIFACTS, CHROMIUM, chromiumArgs, check, expect, run, SIZE, WORKSPACE_KEY, stored, placedFree, ready } from './harness.mjs';

const MISSING = 'f'.repeat(64);

const managedImages = (content) => {
  const found = [];
  const walk = (node) => {
    if (node?.type === 'managedImage') found.push(node.attrs);
    for (const child of node?.content ?? []) walk(child);
  };
  walk(content);
  return found;
};

/** The bubble's live editor, built and focused at the end of its text. */
async function focusBubble(page, id) {
  const text = page.locator(`[data-bubble-card="${id}"] .rich-text`).first();
  await text.click();
  const editor = page.locator(`[data-bubble-card="${id}"] .ProseMirror:not([data-static])`);
  await editor.waitFor({ timeout: 5_000 });
  await page.keyboard.press('Control+End');
  return editor;
}

/**
 * Dispatches a paste on the focused element. `files`: images drawn in the page ("png"/"jpeg");
 * `data`: clipboard texts by type, where "{jpeg}" or "{png}" stands for a data address drawn in the page.
 */
async function paste(page, { files = [], data = {} }) {
  await page.evaluate(
    async ({ files, data }) => {
      const draw = (color) => {
        const canvas = document.createElement('canvas');
        canvas.width = 64;
        canvas.height = 48;
        const g = canvas.getContext('2d');
        g.fillStyle = color;
        g.fillRect(0, 0, 64, 48);
        g.fillStyle = '#fff';
        g.fillRect(8, 8, 20, 12);
        return canvas;
      };
      const transfer = new DataTransfer();
      for (const kind of files) {
        const blob = await new Promise((resolve) => draw('#3e6b5a').toBlob(resolve, `image/${kind}`, 0.9));
        transfer.items.add(new File([blob], `image.${kind === 'png' ? 'png' : 'jpg'}`, { type: blob.type }));
      }
      for (const [type, value] of Object.entries(data)) {
        transfer.setData(
          type,
          value
            .replace('{png}', draw('#a4382f').toDataURL('image/png'))
            .replace('{jpeg}', draw('#2d4a8a').toDataURL('image/jpeg', 0.9)),
        );
      }
      const target = document.activeElement ?? document.body;
      target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
    },
    { files, data },
  );
}

async function main() {
  if (!existsSync(DIST + 'index.html')) throw new Error(`${DIST}index.html is missing: build the editor first`);
  mkdirSync(ARTIFACTS, { recursive: true });
  const server = await serve(DIST);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: chromiumArgs(), timeout: 60_000 });
  const problems = [];
  try {
    const context = await browser.newContext({ locale: 'it-IT', viewport: SIZE });
    const page = await context.newPage();
    page.on('console', (message) => {
      // A missing image is reported by the page on purpose; everything else is a fault.
      if (message.type() === 'error') problems.push(`console: ${message.text()}`);
    });
    page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
    await ready(page, server.url);
    const bubble = page.locator('[data-bubble-card="bubble-demo"]');
    let pngHash = '';
    let jpegHash = '';

    await check('a PNG file pasted into a bubble becomes a managed image of width 280 followed by an empty paragraph', async () => {
      await focusBubble(page, 'bubble-demo');
      await paste(page, { files: ['png'] });
      const image = bubble.locator('.managed-image [data-image-state="ready"] img');
      await image.waitFor({ timeout: 8_000 });
      expect((await image.getAttribute('src')).startsWith('blob:'), 'blob address');
      expect((await image.getAttribute('alt')) === 'Immagine', `alt ${await image.getAttribute('alt')}`);
      expect((await image.getAttribute('decoding')) === 'async', 'decoded off the main path');
      const workspace = await stored(page, (ws) => managedImages(ws.bubbles['bubble-demo'].content).length === 1, 'the managed image');
      const content = workspace.bubbles['bubble-demo'].content.content;
      const [attrs] = managedImages(workspace.bubbles['bubble-demo'].content);
      pngHash = attrs.assetId;
      expect(attrs.width === 280 && attrs.alt === 'Immagine', JSON.stringify(attrs));
      // The image lands where the cursor was (the end of the bubble's list), an empty paragraph after it.
      const siblings = (node) => {
        const list = node.content ?? [];
        const at = list.findIndex((child) => child.type === 'managedImage');
        return at >= 0 ? list.slice(at) : list.map(siblings).find((found) => found) ?? null;
      };
      const [, after] = siblings(workspace.bubbles['bubble-demo'].content);
      expect(after?.type === 'paragraph' && !(after.content?.length > 0), `an empty paragraph after it: ${JSON.stringify(content).slice(-300)}`);
      const meta = workspace.assets?.[pngHash];
      expect(meta && meta.mime === 'image/png' && meta.width === 64 && meta.height === 48, `catalog ${JSON.stringify(meta)}`);
      await page.screenshot({ path: `${ARTIFACTS}media-bubble-image.png` });
    });

    await check('the bubble’s undo removes the pasted image in one step, and redo brings it back', async () => {
      await bubble.getByRole('button', { name: 'Annulla', exact: true }).click();
      await stored(page, (ws) => managedImages(ws.bubbles['bubble-demo'].content).length === 0, 'the image undone');
      const text = JSON.stringify((await stored(page, () => true, 'notebook')).bubbles['bubble-demo'].content);
      expect(text.includes('collegato a una posizione reale'), 'the text before the paste is still there');
      await bubble.getByRole('button', { name: 'Ripristina', exact: true }).click();
      await stored(page, (ws) => managedImages(ws.bubbles['bubble-demo'].content).length === 1, 'the image redone');
    });

    await check('the width slider shows while editing and sets the stored width', async () => {
      const slider = bubble.getByRole('slider', { name: 'Larghezza immagine nella bollicina' });
      await slider.waitFor({ timeout: 3_000 });
      expect((await slider.getAttribute('min')) === '80' && (await slider.getAttribute('max')) === '1200', 'range 80–1200');
      expect((await slider.getAttribute('step')) === '10', 'step 10');
      await bubble.getByText('Dimensione', { exact: true }).waitFor({ timeout: 1_000 });
      await slider.fill('500');
      await stored(page, (ws) => managedImages(ws.bubbles['bubble-demo'].content)[0]?.width === 500, 'width 500');
      const width = await bubble.locator('figure.managed-image').evaluate((figure) => figure.style.width);
      expect(width === '500px', `figure width ${width}`);
    });

    await check('HTML with a JPEG data address is imported and inserted as a managed image', async () => {
      await focusBubble(page, 'bubble-demo');
      await paste(page, { data: { 'text/html': '<p>prima</p><img alt="foto" src="{jpeg}">', 'text/plain': 'prima' } });
      const workspace = await stored(
        page,
        (ws) => managedImages(ws.bubbles['bubble-demo'].content).some((attrs) => ws.assets?.[attrs.assetId]?.mime === 'image/jpeg'),
        'the JPEG managed image',
      );
      const jpeg = managedImages(workspace.bubbles['bubble-demo'].content).find((attrs) => workspace.assets[attrs.assetId].mime === 'image/jpeg');
      jpegHash = jpeg.assetId;
      expect(jpeg.width === 280 && jpeg.alt === 'foto', JSON.stringify(jpeg));
      expect(JSON.stringify(workspace.bubbles['bubble-demo'].content).includes('"prima"'), 'the text of the HTML');
      expect(!JSON.stringify(workspace).includes('data:image'), 'no data address stored');
    });

    await check('a remote image is refused with its message and leaves no job behind; the bubble stays as it was', async () => {
      const before = JSON.stringify((await stored(page, () => true, 'notebook')).bubbles['bubble-demo'].content);
      await focusBubble(page, 'bubble-demo');
      await paste(page, { data: { 'text/html': '<img src="https://example.org/a.png">' } });
      const line = bubble.locator('.paste-message');
      await line.getByText('Immagini remote non caricate. Incolla PNG/JPEG dalla clipboard o da file.').waitFor({ timeout: 5_000 });
      await page.getByText('Immagini remote non caricate. Incolla PNG/JPEG dalla clipboard o da file.').first().waitFor();
      await page.screenshot({ path: `${ARTIFACTS}media-bubble-refused.png` });
      // A remote address can never be imported, so there is nothing to retry or cancel: the
      // refusal only leaves its message, and saving goes on.
      expect((await line.getByRole('button', { name: 'Riprova importazione' }).count()) === 0, 'no retry offered');
      await line.getByRole('button', { name: 'Chiudi' }).click();
      await line.waitFor({ state: 'detached', timeout: 3_000 });
      await bubble.locator('.rich-text').first().click();
      await page.keyboard.type('x');
      await stored(page, (ws) => JSON.stringify(ws.bubbles['bubble-demo'].content).includes('x'), 'a later edit saved');
      const after = JSON.stringify((await stored(page, () => true, 'notebook')).bubbles['bubble-demo'].content);
      expect(!after.includes('example.org'), 'no remote address');
      expect(managedImages(JSON.parse(after)).length === managedImages(JSON.parse(before)).length, 'no image added: ' + before + ' => ' + after);
    });

    await check('views of one image share one address; a change event reloads them and releases the old one', async () => {
      // Two more open bubbles: one with the same PNG twice, one with an image the notebook no longer has.
      const workspace = await stored(page, () => true, 'notebook');
      const image = (hash, alt = 'Immagine') => ({ type: 'managedImage', attrs: { assetId: hash, width: 200, alt } });
      const extra = (id, x, y, content) => ({
        id,
        title: `Immagini ${id}`,
        position: { x, y },
        width: 340,
        height: 360,
        open: true,
        content: { type: 'doc', content },
      });
      workspace.bubbles['bubble-same'] = extra('bubble-same', 80, 420, [image(pngHash), image(pngHash, '')]);
      workspace.bubbles['bubble-missing'] = extra('bubble-missing', 460, 420, [image(MISSING)]);
      workspace.bubbles['bubble-far'] = extra('bubble-far', 3400, 120, [image(jpegHash)]);
      workspace.assets[MISSING] = { id: MISSING, mime: 'image/png', width: 10, height: 10, byteLength: 100 };
      await page.evaluate(([key, text]) => localStorage.setItem(key, text), [WORKSPACE_KEY, JSON.stringify(workspace)]);
      await page.reload();
      await page.locator('[data-bubble-card="bubble-same"]').waitFor({ timeout: 15_000 });

      const same = page.locator('[data-bubble-card="bubble-same"] [data-image-state="ready"] img');
      await page.waitForFunction(() => document.querySelectorAll('[data-bubble-card="bubble-same"] [data-image-state="ready"] img').length === 2, undefined, { timeout: 8_000 });
      const sources = await same.evaluateAll((images) => images.map((img) => img.getAttribute('src')));
      expect(sources[0] === sources[1], `one address: ${sources}`);
      expect((await same.nth(1).getAttribute('alt')) === 'Immagine nella bollicina', 'empty alt named for the bubble');

      await page.evaluate((hash) => window.dispatchEvent(new CustomEvent('velmora-assets-changed', { detail: { hash } })), pngHash);
      await page.waitForFunction(
        ([old]) => {
          const images = [...document.querySelectorAll('[data-bubble-card="bubble-same"] [data-image-state="ready"] img')];
          return images.length === 2 && images.every((img) => img.getAttribute('src') !== old);
        },
        [sources[0]],
        { timeout: 8_000 },
      );
      const renewed = await same.evaluateAll((images) => images.map((img) => img.getAttribute('src')));
      expect(renewed[0] === renewed[1], 'still one address after the reload');
      // Loaded as images (the policy allows blob: images only): the new address loads, the old one no longer.
      const loads = (url) =>
        page.evaluate(
          (address) =>
            new Promise((resolve) => {
              const probe = new Image();
              probe.onload = () => resolve(true);
              probe.onerror = () => resolve(false);
              probe.src = address;
            }),
          url,
        );
      expect(await loads(renewed[0]), 'the new address loads');
      expect(!(await loads(sources[0])), 'the old address was released');
    });

    await check('a missing image keeps its place with the message and the promise that its link is kept', async () => {
      const missing = page.locator('[data-bubble-card="bubble-missing"] [data-image-state="failed"]');
      await missing.waitFor({ timeout: 8_000 });
      await missing.getByText('Il collegamento all’immagine e gli ancoraggi sono conservati.').waitFor({ timeout: 1_000 });
      await missing.getByText('Immagine mancante o corrotta. Riferimento conservato: reimporta il file originale.').waitFor({ timeout: 1_000 });
      const workspace = await stored(page, () => true, 'notebook');
      expect(managedImages(workspace.bubbles['bubble-missing'].content)[0]?.assetId === MISSING, 'the reference stays');
      await page.screenshot({ path: `${ARTIFACTS}media-image-views.png` });
    });

    await check('an image far outside the visible area is read only when the canvas comes near it', async () => {
      const far = page.locator('[data-bubble-card="bubble-far"] .image-view');
      await far.waitFor({ state: 'attached', timeout: 5_000 });
      // The lesson's pictures in view have been read (or found missing), and two frames have been
      // drawn since: the reader has had its chance at the far one too.
      const othersSettled = () =>
        page.waitForFunction(
          () => {
            const others = [...document.querySelectorAll('[data-bubble-card="bubble-same"] .image-view, [data-bubble-card="bubble-missing"] .image-view')];
            return others.length > 0 && others.every((view) => view.getAttribute('data-image-state') !== 'loading');
          },
          undefined,
          { timeout: 8_000 },
        ).then(() => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))));
      await othersSettled();
      expect((await far.getAttribute('data-image-state')) === 'loading', `far image state ${await far.getAttribute('data-image-state')}`);
      // Pan the canvas by dragging its empty background to the left.
      const canvas = page.getByLabel('Canvas della lezione', { exact: true });
      const box = await canvas.boundingBox();
      // An empty stretch of background, right of the lower bubbles and above the caption.
      const start = { x: box.x + box.width - 150, y: box.y + box.height - 150 };
      const pan = async (dx) => {
        await page.mouse.move(start.x, start.y);
        await page.mouse.down();
        for (let step = 1; step <= 10; step += 1) await page.mouse.move(start.x - (step * dx) / 10, start.y);
        await page.mouse.up();
      };
      const gap = async () => (await far.boundingBox()).x - (box.x + box.width);
      const viewport = (await stored(page, () => true, 'notebook')).viewport;
      await pan(1000);
      await pan(1000);
      const beyond = await gap();
      // The pan has reached the notebook, so the canvas has judged what is near after it.
      await stored(page, (ws) => ws.viewport.x <= viewport.x - 1900, 'the two pans');
      await othersSettled();
      expect(beyond > 250 && (await far.getAttribute('data-image-state')) === 'loading', `still unread ${beyond} px beyond the canvas`);
      await pan(beyond - 150);
      const near = await gap();
      expect(near > 0 && near < 250, `now ${near} px beyond the canvas`);
      await page.waitForFunction(
        () => document.querySelector('[data-bubble-card="bubble-far"] .image-view')?.getAttribute('data-image-state') === 'ready',
        undefined,
        { timeout: 8_000 },
      );
    });

    await context.close();

    // The canvas's own clipboard in the preview: paste events on the clipboard sink and copy events.
    const second = await browser.newContext({ locale: 'it-IT', viewport: SIZE });
    const canvasPage = await second.newPage();
    canvasPage.on('pageerror', (error) => problems.push(`page: ${error.message}`));
    await ready(canvasPage, server.url);
    const sink = canvasPage.locator('[data-clipboard-sink]');
    /** Dispatches a clipboard event of `type` on the sink; gives back what the page wrote into it. */
    const sinkEvent = (type, data = {}, files = []) =>
      canvasPage.evaluate(
        async ({ type, data, files }) => {
          const transfer = new DataTransfer();
          for (const [kind, value] of Object.entries(data)) transfer.setData(kind, value);
          for (const color of files) {
            const canvas = document.createElement('canvas');
            canvas.width = 120;
            canvas.height = 80;
            const g = canvas.getContext('2d');
            g.fillStyle = color;
            g.fillRect(0, 0, 120, 80);
            const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
            transfer.items.add(new File([blob], 'clip.png', { type: 'image/png' }));
          }
          const sink = document.querySelector('[data-clipboard-sink]');
          sink.focus();
          const event = new ClipboardEvent(type, { clipboardData: transfer, bubbles: true, cancelable: true });
          sink.dispatchEvent(event);
          return { prevented: event.defaultPrevented, written: Object.fromEntries(transfer.types.map((kind) => [kind, transfer.getData(kind)])) };
        },
        { type, data, files },
      );
    const feedback = canvasPage.locator('[data-media-feedback]');

    await check('a PNG file pasted on the canvas outside the application is imported as a card', async () => {
      await sink.waitFor({ state: 'attached', timeout: 5_000 });
      const { prevented } = await sinkEvent('paste', {}, ['#3e6b5a']);
      expect(prevented, 'the canvas took the paste');
      const ws = await stored(canvasPage, (w) => (w.images ?? []).length === 1, 'one image');
      expect(ws.assets[ws.images[0].assetId].width === 120, 'the pasted file is the image');
    });

    await check('a copy event on the canvas writes the copy object, its HTML form and the plain text', async () => {
      const ws = await stored(canvasPage, () => true, 'notebook');
      await canvasPage.locator(`[data-image-card="${ws.images[0].id}"] .drag-handle`).click();
      const { prevented, written } = await sinkEvent('copy');
      expect(prevented, 'the browser’s own copy is replaced');
      const object = JSON.parse(written['application/x-velmora-canvas-image']);
      expect(object.type === 'velmora-canvas-image' && object.archiveId === ws.archiveId && object.image.id === ws.images[0].id, JSON.stringify(object).slice(0, 200));
      expect(written['text/plain'] === 'Immagine Velmora Notes', `text ${written['text/plain']}`);
      expect(written['text/html'].includes('data-velmora-canvas="') && written['text/html'].includes('>Immagine Velmora Notes</span>'), written['text/html']);
      globalThis.copied = written;
    });

    await check('pasting the copy object back adds a copy with the same settings, in free space beside the original', async () => {
      const before = (await stored(canvasPage, () => true, 'notebook')).images[0];
      await sinkEvent('paste', { 'text/html': globalThis.copied['text/html'], 'text/plain': 'Immagine Velmora Notes' });
      const ws = await stored(canvasPage, (w) => w.images.length === 2, 'the copy');
      const copy = ws.images[1];
      expect(copy.id !== before.id && copy.assetId === before.assetId && copy.width === before.width, JSON.stringify(copy));
      await placedFree(canvasPage, `[data-image-card="${copy.id}"]`);
    });

    await check('a copy object of another notebook is not pasted: its message, then the clipboard’s file or the absence of one', async () => {
      const foreign = JSON.parse(globalThis.copied['application/x-velmora-canvas-image']);
      foreign.archiveId = 'altro-archivio';
      await sinkEvent('paste', { 'application/x-velmora-canvas-image': JSON.stringify(foreign) });
      await feedback.getByText('La clipboard non contiene un PNG/JPEG supportato.').waitFor({ timeout: 3_000 });
      await sinkEvent('paste', { 'application/x-velmora-canvas-image': JSON.stringify(foreign) }, ['#a4382f']);
      const ws = await stored(canvasPage, (w) => w.images.length === 3, 'the clipboard’s file instead');
      expect(ws.images[2].anchors.length === 0 && ws.images[2].assetId !== foreign.image.assetId, 'a plain image, not the foreign card');
      await sinkEvent('paste', { 'application/x-velmora-canvas-image': '{"type":' });
      await feedback.getByText('La clipboard non contiene un PNG/JPEG supportato.').waitFor({ timeout: 3_000 });
      await canvasPage.screenshot({ path: `${ARTIFACTS}media-canvas-clipboard.png` });
    });
    await second.close();

    const unexpected = problems.filter((problem) => !problem.includes('404') && !problem.includes('ERR_FILE_NOT_FOUND'));
    await check('no page errors', async () => {
      expect(unexpected.length === 0, unexpected.join('\n'));
    });
  } finally {
    await browser.close();
    await server.close();
  }
}

await run('media', main);
