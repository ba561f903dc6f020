// Browser tests of canvas images in the built editor's preview mode: importing real PNG and JPEG
// bytes through the file input, moving and resizing cards, numbered points tied to bubbles with
// their lines and preview, layering, the image undo history by buttons and keys, deletion, the
// 20-file limit, file drops, the narrow-window tools menu, and the display-size copies cards paint
// as the zoom changes, and a lesson of 50 images whose pictures appear as panning brings them into
// view. Each interaction is checked against what the page stores. Screenshots (light and dark) go
// to build/test-artifacts/; the frame times of 50 large images are a benchmark
// (scripts/bench-editor).
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { serve } from './server.mjs';
import { importFiles, makeImages } from './pictures.mjs';
import { DIST, ARTIFACTS, CHROMIUM, chromiumArgs, check, expect, expectScheme, run, SIZE, WORKSPACE_KEY, near, stored, placedFree, center, drag, openPage, ready } from './harness.mjs';

const ARGS = chromiumArgs();

const images = (ws) => ws.images ?? [];

async function main() {
  if (!existsSync(DIST + 'index.html')) throw new Error('the editor bundle is missing: build it first');
  mkdirSync(ARTIFACTS, { recursive: true });
  const server = await serve(DIST);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, timeout: 60_000 });
  const problems = [];
  try {
    const { context, page } = await openPage(browser, { problems });
    await ready(page, server.url);
    const card = (id) => page.locator(`[data-image-card="${id}"]`);
    // The selected image's toolbar is drawn above every image, outside the card itself.
    const tools = (id) => page.locator(`[data-image-tools="${id}"]`);
    // The "⠿" at the left of a header: free even where another image covers the rest.
    const handle = (id) => card(id).locator('.drag-handle');
    // Showing a focused item outside the view pans the canvas (the frame's scroll becomes a pan),
    // so a card clicked by an earlier check may have carried the others off screen.
    const homeView = () => page.getByRole('button', { name: 'Ripristina vista' }).click();
    let png;
    let jpeg;

    await check('importing a PNG and a JPEG from files shows both cards, in front, with their assets', async () => {
      const files = await makeImages(page, [
        { width: 640, height: 400, type: 'image/png', seed: 1, label: 'PNG' },
        { width: 400, height: 300, type: 'image/jpeg', seed: 2, label: 'JPEG' },
      ]);
      await page.getByRole('button', { name: 'Inserisci immagine' }).waitFor();
      await importFiles(page, files);
      const ws = await stored(page, (value) => images(value).length === 2, 'two images');
      [png, jpeg] = images(ws);
      expect(png.layer === 3001 && jpeg.layer === 3002, `layers ${png.layer} ${jpeg.layer}`);
      expect(png.width === 480 && jpeg.width === 400, `widths ${png.width} ${jpeg.width}`);
      expect(ws.assets[png.assetId].mime === 'image/png' && ws.assets[jpeg.assetId].mime === 'image/jpeg', 'asset types');
      expect(ws.assets[png.assetId].width === 640 && ws.assets[png.assetId].height === 400, 'png size');
      await card(png.id).locator('.image-format').getByText('PNG').waitFor();
      await card(jpeg.id).locator('.image-format').getByText('JPEG').waitFor();
      await card(png.id).locator('img').waitFor({ timeout: 8_000 });
      await card(jpeg.id).locator('img').waitFor({ timeout: 8_000 });
      // The surface keeps the asset's aspect ratio.
      const surface = await card(png.id).locator('.image-surface').boundingBox();
      near(surface.height / surface.width, 400 / 640, 0.01, 'png surface ratio');
      const z = await card(jpeg.id).evaluate((element) => element.style.zIndex);
      expect(z === '3003', `stacking order ${z}`);
      // The import job is over: bubbles may be closed again without any further change.
      await page.waitForFunction(() => !document.querySelector('[data-bubble-card="bubble-demo"] .close-bubble')?.disabled, undefined, { timeout: 3_000 });
      // Without a drop point each lands in free space of the view, the two apart.
      await placedFree(page, `[data-image-card="${png.id}"]`);
      await placedFree(page, `[data-image-card="${jpeg.id}"]`);
    });

    await check('dragging the header moves the image by the movement divided by the zoom; one undo returns it', async () => {
      const position = (ws, id) => ws.images.find((image) => image.id === id).position;
      const start = position(await stored(page, () => true, 'any'), jpeg.id);
      // To a free place right of the other image (world = screen at zoom 1).
      const to = { x: 580, y: 300 };
      await drag(page, await center(card(jpeg.id).locator('.image-header')), to.x - start.x, to.y - start.y, 12);
      let ws = await stored(page, (value) => position(value, jpeg.id).x !== start.x, 'the move');
      near(position(ws, jpeg.id).x, to.x, 1e-6, 'x after the drag');
      near(position(ws, jpeg.id).y, to.y, 1e-6, 'y after the drag');
      const moved = position(ws, jpeg.id);
      await page.getByRole('button', { name: 'Annulla immagine' }).click();
      await stored(page, (value) => position(value, jpeg.id).x === start.x && position(value, jpeg.id).y === start.y, 'the image back where the drag began');
      await page.getByRole('button', { name: 'Ripristina immagine canvas' }).click();
      await stored(page, (value) => position(value, jpeg.id).x === moved.x && position(value, jpeg.id).y === moved.y, 'the redo');
      // The other image to the left, free of this one.
      const other = position(ws, png.id);
      await drag(page, await center(handle(png.id)), 40 - other.x, 300 - other.y, 12);
      await stored(page, (value) => Math.abs(position(value, png.id).x - 40) < 0.01 && Math.abs(position(value, png.id).y - 300) < 0.01, 'png at 40,300');
      // Zoomed out, the same pointer movement moves further in the world.
      for (let i = 0; i < 3; i += 1) await page.getByRole('button', { name: 'Riduci zoom' }).click();
      ws = await stored(page, (value) => Math.abs(value.viewport.zoom - 1 / 1.728) < 1e-9, 'zoom 1/1.728');
      const before = position(ws, png.id);
      await drag(page, await center(handle(png.id)), 50, 0);
      ws = await stored(page, (value) => position(value, png.id).x !== before.x, 'the zoomed move');
      near(position(ws, png.id).x, before.x + 50 * 1.728, 1e-6, 'x at zoom 1/1.728');
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
      ws = await stored(page, (value) => value.viewport.zoom === 1 && value.viewport.x === 0, 'the reset view');
      const here = position(ws, png.id);
      await drag(page, await center(handle(png.id)), 40 - here.x, 300 - here.y, 12);
      await stored(page, (value) => Math.abs(position(value, png.id).x - 40) < 0.01 && Math.abs(position(value, png.id).y - 300) < 0.01, 'png at 40,300');
    });

    await check('keys undo and redo on the canvas: Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y', async () => {
      const position = (ws) => ws.images.find((image) => image.id === png.id).position.x;
      const moved = position(await stored(page, () => true, 'any'));
      await page.getByLabel('Canvas della lezione', { exact: true }).focus();
      await page.keyboard.press('Control+z');
      const undone = await stored(page, (ws) => position(ws) !== moved, 'the key undo');
      await page.keyboard.press('Control+Shift+Z');
      await stored(page, (ws) => position(ws) === moved, 'the key redo');
      await page.keyboard.press('Control+z');
      await stored(page, (ws) => position(ws) === position(undone), 'undo again');
      await page.keyboard.press('Control+y');
      await stored(page, (ws) => position(ws) === moved, 'Ctrl+Y redo');
    });

    await check('the resize handle changes the width within 96–4096, and the arrows by 16', async () => {
      await card(png.id).locator('.drag-handle').click();
      const handle = page.getByRole('slider', { name: `Ridimensiona immagine ${png.id}` });
      await drag(page, await center(handle), -120, 0);
      await stored(page, (ws) => ws.images.find((image) => image.id === png.id).width === 360, 'width 360');
      await drag(page, await center(handle), -500, 0);
      await stored(page, (ws) => ws.images.find((image) => image.id === png.id).width === 96, 'width clamped to 96');
      await handle.focus();
      await page.keyboard.press('ArrowRight');
      await stored(page, (ws) => ws.images.find((image) => image.id === png.id).width === 112, 'width 112 by key');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      await stored(page, (ws) => ws.images.find((image) => image.id === png.id).width === 96, 'width 96 by key');
      // Back to a comfortable size: three undo steps.
      for (let i = 0; i < 3; i += 1) await page.getByRole('button', { name: 'Annulla immagine' }).click();
      await stored(page, (ws) => ws.images.find((image) => image.id === png.id).width === 360, 'width 360 again');
      await drag(page, await center(handle), 120, 0);
      await stored(page, (ws) => ws.images.find((image) => image.id === png.id).width === 480, 'width 480');
    });

    await check('layering: "Avanti" and "Indietro" change only the selected image', async () => {
      await card(png.id).locator('.drag-handle').click();
      await tools(png.id).getByRole('button', { name: 'Porta davanti alle altre immagini' }).click();
      let ws = await stored(page, (value) => value.images.find((image) => image.id === png.id).layer === 3003, 'png at 3003');
      expect(ws.images.find((image) => image.id === jpeg.id).layer === 3002, 'jpeg keeps its layer');
      await tools(png.id).getByRole('button', { name: 'Porta dietro alle altre immagini' }).click();
      ws = await stored(page, (value) => value.images.find((image) => image.id === png.id).layer === 999, 'png at 999');
      const z = await card(png.id).evaluate((element) => element.style.zIndex);
      expect(z === '1000', `stacking order ${z}`);
      // Sent back under the other image, which now covers where its toolbar is drawn: the
      // toolbar of the selected image still shows above everything and takes the clicks.
      const start = ws.images.find((image) => image.id === png.id).position;
      const other = await card(jpeg.id).boundingBox();
      const header = await center(card(png.id).locator('.image-header'));
      const box = await card(png.id).boundingBox();
      // The drag keeps the image selected.
      await drag(page, { x: header.x, y: header.y }, other.x + 20 - box.x, other.y + 90 - box.y);
      const reachable = await tools(png.id)
        .getByRole('button', { name: 'Porta davanti alle altre immagini' })
        .evaluate((button) => {
          const r = button.getBoundingClientRect();
          return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === button;
        });
      expect(reachable, 'the toolbar of the image behind is drawn above the image in front');
      await page.keyboard.press('Control+z');
      await stored(page, (value) => {
        const now = value.images.find((image) => image.id === png.id).position;
        return now.x === start.x && now.y === start.y;
      }, 'the move undone');
    });

    await check('a point with "Nuova bollicina" creates a numbered marker, a bubble beside the image and its line', async () => {
      await card(jpeg.id).locator('.drag-handle').click();
      const linesBefore = await page.locator('.lines path').count();
      await tools(jpeg.id).getByRole('button', { name: '+ Punto' }).click();
      await card(jpeg.id).getByText('Fai clic nel punto esatto dell’immagine.').waitFor();
      const target = card(jpeg.id).getByRole('combobox', { name: 'Destinazione punto immagine' });
      expect((await target.inputValue()) === '', 'new bubble is the default target');
      const surface = await card(jpeg.id).locator('.image-surface').boundingBox();
      await page.mouse.click(surface.x + surface.width * 0.25, surface.y + surface.height * 0.5);
      const ws = await stored(page, (value) => value.images.find((item) => item.id === jpeg.id).anchors.length === 1, 'one point');
      const point = ws.images.find((item) => item.id === jpeg.id).anchors[0];
      near(point.x, 0.25, 0.01, 'point x');
      near(point.y, 0.5, 0.01, 'point y');
      const bubble = ws.bubbles[point.bubbleId];
      expect(bubble && bubble.open, 'a new open bubble');
      // Beside the image where there is room, always in free space of the view.
      await placedFree(page, `[data-bubble-card="${point.bubbleId}"]`);
      const marker = card(jpeg.id).getByRole('button', { name: 'Apri o chiudi punto immagine 1' });
      expect((await marker.textContent()) === '1', 'numbered marker');
      expect((await marker.getAttribute('aria-expanded')) === 'true', 'marker expanded');
      await page.waitForFunction((count) => document.querySelectorAll('.lines path').length === count + 1, linesBefore, { timeout: 3_000 });
      expect((await tools(jpeg.id).getByRole('button', { name: '+ Punto' }).getAttribute('aria-pressed')) === 'false', 'anchor mode ended');
      // The line starts at the marker's centre (in world coordinates).
      const line = page.locator(`.lines g[data-bubble-id="${point.bubbleId}"] path`);
      const d = await line.getAttribute('d');
      const [sx, sy] = d.slice(2).split(' ').map(Number);
      const markerCentre = await center(marker);
      const world = await page.locator('.world').boundingBox();
      const zoom = ws.viewport.zoom;
      near(sx, (markerCentre.x - world.x) / zoom, 1.5, 'line start x');
      near(sy, (markerCentre.y - world.y) / zoom, 1.5, 'line start y');
      globalThis.firstPointBubble = point.bubbleId;
    });

    await check('the marker previews its bubble on hover and toggles it on click', async () => {
      const marker = card(jpeg.id).getByRole('button', { name: 'Apri o chiudi punto immagine 1' });
      await marker.hover();
      const preview = page.getByRole('tooltip');
      await preview.getByText('Nuovo approfondimento').waitFor({ timeout: 2_000 });
      await page.mouse.move(5, 5);
      await preview.waitFor({ state: 'detached', timeout: 2_000 });
      await marker.click();
      await stored(page, (ws) => ws.bubbles[globalThis.firstPointBubble].open === false, 'bubble closed');
      expect((await marker.getAttribute('aria-expanded')) === 'false', 'marker collapsed');
      await marker.click();
      await stored(page, (ws) => ws.bubbles[globalThis.firstPointBubble].open === true, 'bubble open again');
    });

    await check('a point linked to an existing bubble; removing a point keeps its bubble', async () => {
      await card(jpeg.id).locator('.drag-handle').click();
      await tools(jpeg.id).getByRole('button', { name: '+ Punto' }).click();
      await card(jpeg.id).getByRole('combobox', { name: 'Destinazione punto immagine' }).selectOption({ label: 'Un punto nel testo' });
      const surface = await card(jpeg.id).locator('.image-surface').boundingBox();
      await page.mouse.click(surface.x + surface.width * 0.75, surface.y + surface.height * 0.25);
      let ws = await stored(page, (value) => value.images.find((item) => item.id === jpeg.id).anchors.length === 2, 'two points');
      expect(ws.images.find((item) => item.id === jpeg.id).anchors[1].bubbleId === 'bubble-demo', 'linked to the starter bubble');
      await card(jpeg.id).getByRole('button', { name: 'Apri o chiudi punto immagine 2' }).waitFor();
      await card(jpeg.id).getByRole('button', { name: 'Elimina punto immagine 1' }).click();
      ws = await stored(page, (value) => value.images.find((item) => item.id === jpeg.id).anchors.length === 1, 'one point left');
      expect(ws.bubbles[globalThis.firstPointBubble] !== undefined, 'the bubble of the removed point stays');
      expect(ws.images.find((item) => item.id === jpeg.id).anchors[0].bubbleId === 'bubble-demo', 'the other point is now number 1');
      await card(jpeg.id).getByRole('button', { name: 'Apri o chiudi punto immagine 1' }).waitFor();
    });

    await check('"Duplica" copies the image into free space beside it with new point ids, selected', async () => {
      const before = (await stored(page, () => true, 'any')).images.find((item) => item.id === jpeg.id);
      await card(jpeg.id).locator('.drag-handle').click();
      await tools(jpeg.id).getByRole('button', { name: 'Duplica' }).click();
      const ws = await stored(page, (value) => value.images.length === 3, 'three images');
      const copy = ws.images[2];
      await placedFree(page, `[data-image-card="${copy.id}"]`);
      expect(copy.anchors.length === 1 && copy.anchors[0].id !== before.anchors[0].id && copy.anchors[0].bubbleId === 'bubble-demo', 'points copied');
      await page.locator(`[data-image-card="${copy.id}"].selected`).waitFor();
      globalThis.copyId = copy.id;
    });

    await check('Delete removes the selected image; undo brings it back with its points', async () => {
      const copy = page.locator(`[data-image-card="${globalThis.copyId}"]`);
      await copy.locator('.drag-handle').click();
      await page.keyboard.press('Delete');
      await stored(page, (ws) => ws.images.length === 2, 'two images after Delete');
      expect((await copy.count()) === 0, 'card gone');
      await page.getByLabel('Canvas della lezione', { exact: true }).focus();
      await page.keyboard.press('Control+z');
      const ws = await stored(page, (value) => value.images.length === 3, 'three images after undo');
      expect(ws.images[2].anchors.length === 1, 'points back');
      await copy.locator('.drag-handle').click();
      await tools(globalThis.copyId).getByRole('button', { name: 'Elimina', exact: true }).click();
      await stored(page, (value) => value.images.length === 2, 'two images after "Elimina"');
    });

    await check('Backspace in a text field is the text’s own: no image is removed', async () => {
      await homeView();
      await card(png.id).locator('.drag-handle').click();
      const title = page.getByRole('textbox', { name: 'Titolo Un punto nel testo' });
      await title.click();
      await page.keyboard.press('End');
      await page.keyboard.press('Backspace');
      // The key did its own work, and that change is saved: a removal would have been saved with it.
      const ws = await stored(page, (value) => JSON.stringify(value).includes('"Un punto nel test"'), 'the shortened title');
      expect(ws.images.length === 2, 'both images kept');
      await page.keyboard.type('o');
    });

    await check('21 files at once import none, with the message', async () => {
      const one = (await makeImages(page, [{ width: 32, height: 32, type: 'image/png', seed: 9 }]))[0];
      const files = Array.from({ length: 21 }, (_, i) => ({ ...one, name: `f${i}.png` }));
      await importFiles(page, files);
      await page.getByRole('alert').getByText('Importa al massimo 20 immagini alla volta.').waitFor({ timeout: 3_000 });
      // The count is refused before any file is read: with the message, no import is under way.
      expect(!(await page.getByRole('button', { name: 'Inserisci immagine' }).isDisabled()), 'no import running');
      const ws = await stored(page, () => true, 'any');
      expect(ws.images.length === 2, `images ${ws.images.length}`);
    });

    await check('a file that is no image is refused at once: its message until closed, nothing added, import free', async () => {
      const before = (await stored(page, () => true, 'any')).images.length;
      const good = (await makeImages(page, [{ width: 40, height: 40, type: 'image/png', seed: 11 }]))[0];
      await importFiles(page, [good, { name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('GIF89a not really a picture') }]);
      const feedback = page.locator('[data-media-feedback]');
      const refusal = feedback.getByText('Formato non supportato o corrotto: usa PNG o JPEG.');
      await refusal.waitFor({ timeout: 5_000 });
      // A refusal for the image itself cannot be mended by a retry: it holds back nothing.
      expect((await page.getByRole('button', { name: 'Riprova importazione' }).count()) === 0, 'no retry for a refusal');
      expect(!(await page.getByRole('button', { name: 'Inserisci immagine' }).isDisabled()), 'import stays free');
      // The job is over once no processing line is left; only then can "nothing added" be read.
      await feedback.locator('[role="status"]').waitFor({ state: 'detached', timeout: 5_000 });
      expect((await stored(page, () => true, 'any')).images.length === before, 'the good file was not added alone');
      expect((await page.locator('.image-card').count()) === before, 'no card added');
      await feedback.getByRole('button', { name: 'Chiudi' }).click();
      await feedback.waitFor({ state: 'detached', timeout: 3_000 });
    });

    await check('files dropped on the canvas go to the drop point, stepped by 28 px', async () => {
      const files = await makeImages(page, [
        { width: 300, height: 200, type: 'image/png', seed: 4, label: 'A' },
        { width: 300, height: 200, type: 'image/jpeg', seed: 5, label: 'B' },
      ]);
      const box = await page.getByLabel('Canvas della lezione', { exact: true }).boundingBox();
      const point = { x: box.x + 200, y: box.y + box.height - 220 };
      const transfer = await page.evaluateHandle((list) => {
        const data = new DataTransfer();
        for (const file of list) {
          const bytes = Uint8Array.from(atob(file.base64), (c) => c.charCodeAt(0));
          data.items.add(new File([bytes], file.name, { type: file.mimeType }));
        }
        return data;
      }, files.map((file) => ({ name: file.name, mimeType: file.mimeType, base64: file.buffer.toString('base64') })));
      const effect = await page.evaluate(
        ({ x, y, data }) => {
          const target = document.elementFromPoint(x, y);
          const over = new DragEvent('dragover', { bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: data });
          target.dispatchEvent(over);
          const result = over.defaultPrevented ? 'accepted' : 'not accepted';
          target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: data }));
          return result;
        },
        { ...point, data: transfer },
      );
      expect(effect === 'accepted', `the drag over the canvas was ${effect}`);
      const ws = await stored(page, (value) => value.images.length === 4, 'four images');
      const [a, b] = ws.images.slice(2);
      const view = ws.viewport;
      near(a.position.x, (point.x - box.x - view.x) / view.zoom, 1.5, 'first at the drop x');
      near(a.position.y, (point.y - box.y - view.y) / view.zoom, 1.5, 'first at the drop y');
      expect(b.position.x - a.position.x === 28 && b.position.y - a.position.y === 28, 'second 28 px further');
      expect(b.layer === a.layer + 1, 'layers in order');
    });

    await check('copy and paste on the canvas: the copy keeps its settings; another notebook’s copy is refused', async () => {
      const before = (await stored(page, () => true, 'any')).images;
      const source = before.find((item) => item.id === jpeg.id);
      await card(jpeg.id).locator('.drag-handle').click();
      const data = await page.evaluateHandle(() => new DataTransfer());
      const copied = await page.evaluate((transfer) => {
        const sink = document.querySelector('[data-clipboard-sink]');
        const event = new ClipboardEvent('copy', { bubbles: true, cancelable: true, clipboardData: transfer });
        sink.dispatchEvent(event);
        return {
          prevented: event.defaultPrevented,
          object: transfer.getData('application/x-velmora-canvas-image'),
          html: transfer.getData('text/html'),
          text: transfer.getData('text/plain'),
        };
      }, data);
      expect(copied.prevented, 'the copy was the canvas’s');
      const object = JSON.parse(copied.object);
      const ws0 = await stored(page, () => true, 'any');
      expect(object.type === 'velmora-canvas-image' && object.archiveId === ws0.archiveId && object.image.id === jpeg.id, `copy object ${copied.object.slice(0, 200)}`);
      expect(copied.text === 'Immagine Velmora Notes' && copied.html.includes('data-velmora-canvas="'), 'html and text forms');
      const paste = (transfer) =>
        page.evaluate((t) => {
          const sink = document.querySelector('[data-clipboard-sink]');
          sink.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: t }));
        }, transfer);
      await paste(data);
      let ws = await stored(page, (value) => value.images.length === before.length + 1, 'the pasted copy');
      const copy = ws.images.at(-1);
      expect(copy.id !== source.id && copy.assetId === source.assetId && copy.width === source.width && copy.layer === source.layer, 'settings kept');
      await placedFree(page, `[data-image-card="${copy.id}"]`);
      expect(copy.anchors.length === source.anchors.length && copy.anchors.every((a, i) => a.id !== source.anchors[i].id && a.bubbleId === source.anchors[i].bubbleId), 'points copied with new ids');
      await page.locator(`[data-image-card="${copy.id}"].selected`).waitFor();
      // The same object from another notebook: never its points; without an image file the message says so.
      const foreign = await page.evaluateHandle((text) => {
        const transfer = new DataTransfer();
        const value = JSON.parse(text);
        value.archiveId = 'another-notebook';
        transfer.setData('application/x-velmora-canvas-image', JSON.stringify(value));
        return transfer;
      }, copied.object);
      await paste(foreign);
      await page.getByText('La clipboard non contiene un PNG/JPEG supportato.').waitFor({ timeout: 3_000 });
      ws = await stored(page, () => true, 'any');
      expect(ws.images.length === before.length + 1, 'nothing pasted from another notebook');
      await page.getByRole('button', { name: 'Annulla immagine' }).click();
      await stored(page, (value) => value.images.length === before.length, 'the paste undone');
    });

    await check('consultation mode hides the image tools and handles and refuses changes', async () => {
      await homeView();
      await card(png.id).locator('.drag-handle').click();
      await page.getByRole('button', { name: 'Consultazione', exact: true }).click();
      await page.getByRole('button', { name: 'Modifica', exact: true }).waitFor({ timeout: 3_000 });
      expect((await page.locator('.image-toolbar').count()) === 0, 'no image toolbar');
      expect((await page.locator('.image-resize').count()) === 0, 'no resize handle');
      expect(await page.getByRole('button', { name: 'Inserisci immagine' }).isDisabled(), 'import disabled');
      const before = (await stored(page, () => true, 'any')).images.find((item) => item.id === png.id).position;
      await drag(page, await center(card(png.id).locator('.drag-handle')), 60, 0);
      await page.keyboard.press('Delete');
      const shown = await card(png.id).evaluate((element) => element.style.transform);
      const [x, y] = (shown.match(/-?[\d.]+/g) ?? []).map(Number);
      near(x, before.x, 0.01, `the card stays put (${shown})`);
      near(y, before.y, 0.01, `the card stays put (${shown})`);
      expect((await card(png.id).count()) === 1, 'not deleted');
      await page.getByRole('button', { name: 'Modifica', exact: true }).click();
      await page.getByRole('button', { name: 'Inserisci immagine' }).waitFor();
      expect(!(await page.getByRole('button', { name: 'Inserisci immagine' }).isDisabled()), 'import enabled again');
    });

    await check('screenshots of a lesson with images, light and dark', async () => {
      const close = page.locator('[data-media-feedback]').getByRole('button', { name: 'Chiudi' });
      while ((await close.count()) > 0) await close.first().click();
      await homeView();
      await card(jpeg.id).locator('.drag-handle').click();
      // Clicks on cards near the edge scroll the page to show them; the shot shows the whole view.
      await page.evaluate(() => {
        for (let element = document.querySelector('.canvas'); element; element = element.parentElement) {
          element.scrollTop = 0;
          element.scrollLeft = 0;
        }
      });
      await page.mouse.move(SIZE.width - 40, SIZE.height - 60);
      // What the shots are for: every card painted with its picture, the selected one whole in view.
      const shown = async () => {
        const count = await page.locator('.image-card').count();
        const painted = await page.locator('.image-card img').evaluateAll((all) => all.filter((img) => img.complete && img.naturalWidth > 0).length);
        expect(painted === count && count >= 2, `${painted} of ${count} cards painted`);
        const selected = await page.locator(`[data-image-card="${jpeg.id}"].selected`).boundingBox();
        expect(selected !== null && selected.x >= 0 && selected.y >= 0 && selected.x + selected.width <= SIZE.width && selected.y + selected.height <= SIZE.height,
          `the selected card in view: ${JSON.stringify(selected)}`);
      };
      await expectScheme(page, 'light');
      await shown();
      await page.screenshot({ path: `${ARTIFACTS}images-light.png` });
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => matchMedia('(prefers-color-scheme: dark)').matches, undefined, { timeout: 3_000 });
      await expectScheme(page, 'dark');
      await shown();
      await page.screenshot({ path: `${ARTIFACTS}images-dark.png` });
      await page.emulateMedia({ colorScheme: 'light' });
    });

    await check('narrow windows: the tools collapse behind "⋯" with its keyboard rules', async () => {
      await page.setViewportSize({ width: 740, height: 800 });
      const more = page.getByRole('button', { name: 'Altri strumenti del canvas' });
      await more.waitFor({ timeout: 3_000 });
      expect((await page.getByRole('button', { name: 'Inserisci immagine' }).count()) === 0, 'tools hidden');
      await more.focus();
      await page.keyboard.press('ArrowDown');
      const insert = page.getByRole('button', { name: 'Inserisci immagine' });
      await insert.waitFor();
      // The menu focuses its first enabled command once it is drawn.
      await page
        .waitForFunction(() => document.activeElement?.textContent === 'Nuovo blocco di testo', undefined, { timeout: 3_000 })
        .catch(async () => {
          throw new Error(`first command not focused: ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`);
        });
      await page.keyboard.press('Shift+Tab');
      expect(await more.evaluate((element) => element === document.activeElement), 'back on the button');
      expect((await insert.count()) === 0, 'menu closed by Shift+Tab');
      await page.keyboard.press('Tab');
      await insert.waitFor();
      await page.keyboard.press('Escape');
      expect((await insert.count()) === 0, 'Escape closes');
      await more.click();
      await insert.waitFor();
      await page.mouse.click(300, 600);
      expect((await insert.count()) === 0, 'a press outside closes');
      await more.focus();
      await page.keyboard.press('ArrowDown');
      await insert.waitFor();
      await page.setViewportSize(SIZE);
      // The open menu already shows "Inserisci immagine": the sign of the wide row is the "⋯" gone.
      await more.waitFor({ state: 'detached', timeout: 3_000 }).catch(() => {
        throw new Error('wide again: no "⋯"');
      });
      await page.getByRole('button', { name: 'Inserisci immagine' }).waitFor({ timeout: 3_000 });
      const inRow = await page.evaluate(() => document.activeElement?.closest('.canvas-tools-menu') === null);
      expect(inRow, 'focus left the menu');
    });

    await check('images and points survive a reload', async () => {
      const before = await stored(page, () => true, 'any');
      await page.reload();
      await page.locator('.image-card').first().waitFor({ timeout: 10_000 });
      expect((await page.locator('.image-card').count()) === before.images.length, 'cards after reload');
      await page.locator('.image-card img').first().waitFor({ timeout: 8_000 });
      await page.getByRole('button', { name: 'Apri o chiudi punto immagine 1' }).first().waitFor();
    });

    await context.close();

    await check('50 images on a grid: all load, and panning brings their pictures into view', async () => {
      const big = await openPage(browser, { problems });
      const p = big.page;
      await ready(p, server.url);
      for (let batch = 0; batch < 5; batch += 1) {
        const specs = Array.from({ length: 10 }, (_, i) => ({ width: 320, height: 240, type: 'image/jpeg', seed: 100 + batch * 10 + i, label: `${batch * 10 + i}` }));
        await importFiles(p, await makeImages(p, specs));
        await stored(p, (ws) => images(ws).length === (batch + 1) * 10, `${(batch + 1) * 10} images`, 30_000);
      }
      // A grid wider and taller than the window: some cards start out of view.
      const ws = await stored(p, () => true, 'any');
      const grid = ws.images.map((image, i) => ({ ...image, position: { x: 80 + (i % 10) * 500, y: 420 + Math.floor(i / 10) * 380 } }));
      // From the home view (the imports moved the view to show the images they placed).
      await p.evaluate(({ key, value }) => localStorage.setItem(key, value), { key: WORKSPACE_KEY, value: JSON.stringify({ ...ws, images: grid, viewport: { x: 0, y: 0, zoom: 1 } }) });
      await p.reload();
      await p.locator('.image-card').nth(49).waitFor({ timeout: 20_000 });
      expect((await p.locator('.image-card').count()) === 50, 'a card for every image');
      // The ids of the cards inside the canvas whose picture is decoded.
      const paintedInView = () =>
        p.evaluate(() => {
          const view = document.querySelector('.canvas').getBoundingClientRect();
          return [...document.querySelectorAll('.image-card')]
            .filter((card) => {
              const box = card.getBoundingClientRect();
              const img = card.querySelector('img');
              return box.right > view.left && box.left < view.right && box.bottom > view.top && box.top < view.bottom && img?.complete && img.naturalWidth > 0;
            })
            .map((card) => card.dataset.imageCard);
        });
      const last = grid.at(-1).id;
      await p.waitForFunction(() => document.querySelectorAll('.image-card img').length > 0, undefined, { timeout: 10_000 });
      expect(!(await paintedInView()).includes(last), 'the far corner starts out of view');
      // Pan until the far corner of the grid is in the middle of the canvas.
      const box = await p.getByLabel('Canvas della lezione', { exact: true }).boundingBox();
      const target = grid.at(-1).position;
      // A spot of bare background, low and right so that the drag stays inside the canvas.
      const from = await p.evaluate(() => {
        const canvas = document.querySelector('.canvas');
        const view = canvas.getBoundingClientRect();
        for (let y = view.bottom - 20; y > view.top + 200; y -= 10) {
          for (let x = view.right - 20; x > view.left + 200; x -= 10) {
            if (document.elementFromPoint(x, y) === canvas) return { x, y };
          }
        }
        return null;
      });
      expect(from !== null, 'no bare background found');
      const dx = box.width / 2 - target.x - 200;
      const dy = box.height / 2 - target.y - 150;
      await drag(p, from, dx, dy, 20);
      await stored(p, (value) => value.viewport.x !== 0 || value.viewport.y !== 0, 'the pan');
      const seen = await p
        .waitForFunction(
          (id) => {
            const view = document.querySelector('.canvas').getBoundingClientRect();
            const card = document.querySelector(`[data-image-card="${id}"]`);
            const img = card?.querySelector('img');
            const box = card?.getBoundingClientRect();
            return box && box.left < view.right && box.right > view.left && img?.complete && img.naturalWidth > 0;
          },
          last,
          { timeout: 15_000 },
        )
        .then(() => paintedInView());
      expect(seen.includes(last) && seen.length >= 4, `pictures in view after the pan: ${seen.length}`);
      await big.context.close();
    });

    await check('a card paints a display-size copy, then the original or a smaller copy once the zoom settles, never blank; its copies go with it', async () => {
      const one = await openPage(browser, { problems });
      const p = one.page;
      await ready(p, server.url);
      // 1000 px wide, shown 480 px wide: the 512 px copy at 100 %, the original from 120 %, 256 px at 48 %.
      await importFiles(p, await makeImages(p, [{ width: 1000, height: 625, type: 'image/jpeg', seed: 7, label: 'copia' }]));
      await stored(p, (ws) => images(ws).length === 1, 'the image');
      const picture = p.locator('.image-card [data-image-state="ready"] img');
      const painted = async (width) => {
        await p.waitForFunction(
          (w) => {
            const img = document.querySelector('.image-card [data-image-state="ready"] img');
            return img !== null && img.complete && img.naturalWidth === w;
          },
          width,
          { timeout: 10_000 },
        );
        return picture.evaluate((img) => ({ src: img.getAttribute('src'), width: Number(img.dataset.pictureWidth) }));
      };
      const copy = await painted(512);
      expect(copy.src.startsWith('blob:') && copy.width === 512, `the copy ${JSON.stringify(copy)}`);
      // Every frame while the zoom changes and settles shows a decoded picture. The processor is
      // slowed down meanwhile, as on a busy machine: a picture swapped in before it is loaded then
      // leaves blank frames every time instead of once in a while.
      const cpu = await p.context().newCDPSession(p);
      await cpu.send('Emulation.setCPUThrottlingRate', { rate: 6 });
      await p.evaluate(() => {
        window.__blank = 0;
        window.__sampling = true;
        const tick = () => {
          const img = document.querySelector('.image-card img');
          if (!img || img.naturalWidth === 0) window.__blank += 1;
          if (window.__sampling) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      await p.getByRole('button', { name: 'Aumenta zoom' }).click();
      const original = await painted(1000);
      expect(original.src !== copy.src && original.width === 1000, `the original ${JSON.stringify(original)} after the copy ${copy.src}`);
      // Back at 100 %: the copy made before is still held by the card, so it returns at once.
      await p.getByRole('button', { name: 'Ripristina vista' }).click();
      const again = await painted(512);
      expect(again.src === copy.src, `the same copy again: ${again.src}, was ${copy.src}`);
      for (let i = 0; i < 4; i += 1) await p.getByRole('button', { name: 'Riduci zoom' }).click();
      const small = await painted(256);
      expect(small.src !== copy.src && small.src !== original.src, `a new copy ${small.src}`);
      const blank = await p.evaluate(() => {
        window.__sampling = false;
        return window.__blank;
      });
      await cpu.send('Emulation.setCPUThrottlingRate', { rate: 1 });
      expect(blank === 0, `${blank} frames without a picture`);
      // The card goes: its copies lose their last view and their addresses no longer load.
      await p.getByRole('button', { name: 'Ripristina vista' }).click();
      await p.locator('.image-card .image-header').click();
      await p.locator('[data-image-tools]').getByRole('button', { name: 'Elimina', exact: true }).click();
      await p.locator('.image-card').waitFor({ state: 'detached' });
      const before = problems.length;
      const loadable = await p.evaluate(
        (addresses) =>
          Promise.all(
            addresses.map(
              (address) =>
                new Promise((resolve) => {
                  const probe = new Image();
                  probe.onload = () => resolve(true);
                  probe.onerror = () => resolve(false);
                  probe.src = address;
                }),
            ),
          ),
        [copy.src, small.src, original.src],
      );
      expect(loadable.every((loads) => !loads), `released addresses still load: ${loadable}`);
      // The failed loads just provoked are expected.
      problems.splice(before, problems.length - before, ...problems.slice(before).filter((problem) => !problem.includes('ERR_FILE_NOT_FOUND')));
      await one.context.close();
    });

    await check('no script errors or policy violations', async () => {
      expect(problems.length === 0, problems.join('\n'));
    });
  } finally {
    await browser.close();
    server.close();
  }
}

await run('images', main);
