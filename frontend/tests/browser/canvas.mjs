// Browser tests of the lesson canvas in the built editor's preview mode: pan, wheel and button
// zoom, moving and resizing cards, creating a bubble from the text, toggling bubbles from their
// anchors, lines, the hover preview and the kept bubble of a deleted anchor. Every interaction is
// checked against what the page stores, not only against what it draws. Screenshots of the
// starter lesson (light and dark, Italian and English) go to build/test-artifacts/.
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { serve } from './server.mjs';
import { DIST, ARTIFACTS, CHROMIUM, chromiumArgs, check, expect, expectScheme, run, near, stored, placedFree, center, drag, openPage, ready as editorReady, storeLargeLesson } from './harness.mjs';

const ARGS = chromiumArgs();

async function ready(page, url) {
  await editorReady(page, url);
  // Lines are laid out on the next animation frame after fonts settle.
  await page.waitForFunction(() => document.querySelectorAll('.lines path').length > 0, undefined, { timeout: 5_000 });
}

async function main() {
  if (!existsSync(DIST + 'index.html')) throw new Error('frontend/dist is missing: run npm run build first');
  mkdirSync(ARTIFACTS, { recursive: true });
  const server = await serve(DIST);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, timeout: 60_000 });
  const problems = [];
  try {
    await check('screenshots of the starter lesson in light and dark, Italian and English', async () => {
      for (const [locale, language] of [
        ['it-IT', 'it'],
        ['en-US', 'en'],
      ]) {
        for (const colorScheme of ['light', 'dark']) {
          const { context, page } = await openPage(browser, { locale, colorScheme, problems });
          await ready(page, server.url);
          const heading = await page.locator('.lesson-heading').textContent();
          expect(heading === (language === 'it' ? 'Pensieri connessi' : 'Connected thoughts'), `${locale} title ${heading}`);
          await expectScheme(page, colorScheme);
          await page.screenshot({ path: `${ARTIFACTS}canvas-starter-${language}-${colorScheme}.png` });
          await context.close();
        }
      }
    });

    const { context, page } = await openPage(browser, { problems });
    const canvas = page.getByLabel('Canvas della lezione', { exact: true });
    const world = page.locator('.world');
    const blockCard = page.locator('.block-card[data-card-id="block-demo"]');
    const bubbleCard = page.locator('[data-bubble-card="bubble-demo"]');
    const anchorButton = page.getByRole('button', { name: 'Apri o chiudi approfondimento' });
    const lines = page.locator('.lines path');
    await ready(page, server.url);

    await check('the starter lesson shows its block, its open bubble and one line', async () => {
      expect((await blockCard.count()) === 1, 'block card');
      expect((await bubbleCard.count()) === 1, 'bubble card');
      expect((await lines.count()) === 1, `lines ${await lines.count()}`);
      expect((await anchorButton.getAttribute('aria-expanded')) === 'true', 'anchor expanded');
      await blockCard.getByText('1 ancoraggio inline').waitFor({ timeout: 2_000 });
      await bubbleCard.getByText('APPROFONDIMENTO', { exact: true }).waitFor({ timeout: 2_000 });
    });

    await check('dragging the background pans by the pointer movement and is saved', async () => {
      const box = await canvas.boundingBox();
      await drag(page, { x: box.x + 60, y: box.y + box.height - 80 }, 120, -70);
      const lesson = await stored(page, (ws) => ws.viewport.x === 120 && ws.viewport.y === -70, 'the pan');
      expect(lesson.viewport.zoom === 1, 'zoom unchanged');
      const transform = await world.evaluate((element) => element.style.transform);
      expect(transform === 'translate(120px, -70px) scale(1)', `world transform ${transform}`);
    });

    await check('the wheel zooms around the pointer and stops at 200 % and 35 %', async () => {
      const box = await canvas.boundingBox();
      const pointer = { x: box.x + 900, y: box.y + 560 };
      const before = (await stored(page, () => true, 'any')).viewport;
      const worldX = (pointer.x - box.x - before.x) / before.zoom;
      const worldY = (pointer.y - box.y - before.y) / before.zoom;
      await page.mouse.move(pointer.x, pointer.y);
      await page.mouse.wheel(0, -100);
      let lesson = await stored(page, (ws) => ws.viewport.zoom !== 1, 'a zoom');
      near(lesson.viewport.zoom, Math.exp(0.2), 1e-9, 'one wheel step');
      near((pointer.x - box.x - lesson.viewport.x) / lesson.viewport.zoom, worldX, 1e-6, 'world x under the pointer');
      near((pointer.y - box.y - lesson.viewport.y) / lesson.viewport.zoom, worldY, 1e-6, 'world y under the pointer');
      for (let i = 0; i < 8; i += 1) await page.mouse.wheel(0, -400);
      lesson = await stored(page, (ws) => ws.viewport.zoom === 2, 'zoom 2');
      near((pointer.x - box.x - lesson.viewport.x) / 2, worldX, 1e-6, 'world x at 200 %');
      await page.locator('.zoom-value').getByText('200%').waitFor({ timeout: 2_000 });
      for (let i = 0; i < 10; i += 1) await page.mouse.wheel(0, 600);
      lesson = await stored(page, (ws) => ws.viewport.zoom === 0.35, 'zoom 0.35');
      near((pointer.y - box.y - lesson.viewport.y) / 0.35, worldY, 1e-6, 'world y at 35 %');
      await page.locator('.zoom-value').getByText('35%').waitFor({ timeout: 2_000 });
    });

    await check('the wheel over a card does not zoom', async () => {
      const zoom = (await stored(page, () => true, 'any')).viewport.zoom;
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
      await stored(page, (ws) => ws.viewport.x === 0 && ws.viewport.y === 0 && ws.viewport.zoom === 1, 'the reset view');
      expect(zoom === 0.35, 'precondition');
      const text = await center(page.getByRole('textbox', { name: 'Testo della lezione' }));
      await page.mouse.move(text.x, text.y);
      await page.mouse.wheel(0, -300);
      // One step over the background after it: wheel events are handled in order, so the zoom it
      // leaves shows what the step over the card did.
      const box = await canvas.boundingBox();
      await page.mouse.move(box.x + 60, box.y + box.height - 80);
      await page.mouse.wheel(0, -100);
      const after = (await stored(page, (ws) => ws.viewport.zoom !== 1, 'the zoom of the background step')).viewport;
      near(after.zoom, Math.exp(0.2), 1e-9, 'only the background step zoomed');
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
      await stored(page, (ws) => ws.viewport.x === 0 && ws.viewport.y === 0 && ws.viewport.zoom === 1, 'the reset view');
    });

    await check('zoom buttons step by 1.2 around the centre', async () => {
      await page.getByRole('button', { name: 'Aumenta zoom' }).click();
      let lesson = await stored(page, (ws) => Math.abs(ws.viewport.zoom - 1.2) < 1e-9, 'zoom 1.2');
      const box = await canvas.boundingBox();
      // The canvas centre keeps its world point: x' = c − c × 1.2.
      near(lesson.viewport.x, box.width / 2 - (box.width / 2) * 1.2, 1, 'x after zooming in');
      await page.getByRole('button', { name: 'Riduci zoom' }).click();
      lesson = await stored(page, (ws) => Math.abs(ws.viewport.zoom - 1) < 1e-9, 'zoom back to 1');
      near(lesson.viewport.x, 0, 1e-6, 'x after zooming out');
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
      await stored(page, (ws) => ws.viewport.x === 0 && ws.viewport.zoom === 1, 'the reset view');
    });

    await check('the focused canvas pans with the arrow keys and resets with 0', async () => {
      await canvas.focus();
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('Shift+ArrowUp');
      await stored(page, (ws) => ws.viewport.x === 40 && ws.viewport.y === 200, 'the keyboard pan');
      await page.keyboard.press('+');
      await stored(page, (ws) => Math.abs(ws.viewport.zoom - 1.2) < 1e-9, 'the keyboard zoom');
      await page.keyboard.press('0');
      await stored(page, (ws) => ws.viewport.x === 0 && ws.viewport.y === 0 && ws.viewport.zoom === 1, 'the keyboard reset');
    });

    await check('Ctrl+0 fits every card in the canvas, Ctrl+1 shows 100 % about the centre, F1 shows the shortcut sheet', async () => {
      // Far away and zoomed in: nothing of the lesson is on screen.
      const box = await canvas.boundingBox();
      await drag(page, { x: box.x + 60, y: box.y + box.height - 80 }, -900, -500);
      await page.getByRole('button', { name: 'Aumenta zoom' }).click();
      await page.getByRole('button', { name: 'Aumenta zoom' }).click();
      await stored(page, (ws) => ws.viewport.zoom > 1.4 && ws.viewport.x < -500, 'a far, zoomed-in view');
      await canvas.focus();
      await page.keyboard.press('Control+0');
      const fitted = (await stored(page, (ws) => ws.viewport.zoom <= 1 && ws.viewport.x > -500, 'the fitted view')).viewport;
      const outside = await page.evaluate(() => {
        const frame = document.querySelector('.canvas').getBoundingClientRect();
        return [...document.querySelectorAll('.world .card')]
          .map((card) => [card.dataset.cardId ?? card.dataset.bubbleCard ?? card.dataset.imageCard, card.getBoundingClientRect()])
          .filter(([, r]) => r.left < frame.left || r.top < frame.top || r.right > frame.right || r.bottom > frame.bottom)
          .map(([id]) => id);
      });
      expect((await page.locator('.world .card').count()) >= 2, 'the block and the bubble are drawn');
      expect(outside.length === 0, `cards outside the canvas after Ctrl+0: ${outside}`);
      // The fit button and the key give the same view.
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
      await stored(page, (ws) => ws.viewport.x === 0 && ws.viewport.zoom === 1, 'the reset view');
      await page.getByRole('button', { name: 'Adatta alla lezione' }).click();
      await stored(page, (ws) => ws.viewport.x === fitted.x && ws.viewport.y === fitted.y && ws.viewport.zoom === fitted.zoom, 'the fit button’s view');
      // The background's menu offers both beside "Ripristina vista", with their keys.
      await page.getByRole('button', { name: 'Riduci zoom' }).click();
      await stored(page, (ws) => ws.viewport.zoom < fitted.zoom, 'a zoom below the fit');
      await page.mouse.click(box.x + 60, box.y + box.height - 80, { button: 'right' });
      const entry = page.getByRole('menuitem', { name: 'Zoom al 100%' });
      await entry.waitFor({ timeout: 2_000 });
      expect((await entry.locator('.context-menu-shortcut').textContent()) === 'Ctrl+1', 'the entry shows Ctrl+1');
      expect((await page.getByRole('menuitem', { name: 'Adatta alla lezione' }).count()) === 1, 'the fit entry');
      await entry.click();
      await stored(page, (ws) => ws.viewport.zoom === 1, 'the menu’s 100 %');
      await page.getByRole('button', { name: 'Adatta alla lezione' }).click();
      await stored(page, (ws) => ws.viewport.zoom === fitted.zoom, 'fitted again');
      // Ctrl+1 from inside the text as well: 100 %, the world point at the centre kept.
      await page.getByRole('button', { name: 'Riduci zoom' }).click();
      const before = (await stored(page, (ws) => ws.viewport.zoom < fitted.zoom, 'a smaller zoom')).viewport;
      const centre = await canvas.evaluate((element) => ({ x: element.clientWidth / 2, y: element.clientHeight / 2 }));
      await page.getByRole('textbox', { name: 'Testo della lezione' }).click();
      await page.keyboard.press('Control+1');
      const actual = (await stored(page, (ws) => ws.viewport.zoom === 1, 'zoom 100 %')).viewport;
      near((centre.x - actual.x) / 1, (centre.x - before.x) / before.zoom, 1e-6, 'world x at the centre');
      near((centre.y - actual.y) / 1, (centre.y - before.y) / before.zoom, 1e-6, 'world y at the centre');
      await page.locator('.zoom-value').getByText('100%').waitFor({ timeout: 2_000 });
      // The sheet: F1 opens it with the focus inside, Escape closes it and the focus goes back.
      await canvas.focus();
      await page.evaluate(() => {
        window.focusBeforeSheet = document.activeElement;
      });
      await page.keyboard.press('F1');
      const sheet = page.getByRole('dialog', { name: 'Scorciatoie da tastiera' });
      await sheet.waitFor({ timeout: 2_000 });
      expect(await sheet.evaluate((element) => element.contains(document.activeElement)), 'the focus is in the sheet');
      for (const text of ['Generale', 'Canvas', 'Testo', 'Ctrl+Shift+F', 'Ctrl+0', 'F1']) {
        expect((await sheet.getByText(text, { exact: true }).count()) > 0, `the sheet lists ${text}`);
      }
      expect(!/Cmd|⌘/.test(await sheet.textContent()), 'no Mac keys on the sheet');
      await page.screenshot({ path: `${ARTIFACTS}canvas-shortcuts-it-light.png` });
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached', timeout: 2_000 });
      const back = await canvas.evaluate((element) => element.contains(document.activeElement) && document.activeElement === window.focusBeforeSheet);
      expect(back, 'the focus is back where it was on the canvas');
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
      await stored(page, (ws) => ws.viewport.x === 0 && ws.viewport.y === 0 && ws.viewport.zoom === 1, 'the reset view');
    });

    await check('the shortcut sheet in the dark theme, opened with Ctrl+/ and closed by its button', async () => {
      const dark = await openPage(browser, { colorScheme: 'dark', problems });
      await ready(dark.page, server.url);
      await dark.page.getByLabel('Canvas della lezione', { exact: true }).focus();
      await dark.page.keyboard.press('Control+/');
      const sheet = dark.page.getByRole('dialog', { name: 'Scorciatoie da tastiera' });
      await sheet.waitFor({ timeout: 2_000 });
      await dark.page.screenshot({ path: `${ARTIFACTS}canvas-shortcuts-it-dark.png` });
      await sheet.getByRole('button', { name: 'Chiudi' }).click();
      await sheet.waitFor({ state: 'detached', timeout: 2_000 });
      await dark.context.close();
    });

    await check('dragging a header moves the card by the movement divided by the zoom', async () => {
      const header = await center(blockCard.locator('.card-header .card-title'));
      await drag(page, header, 50, 30);
      await stored(page, (ws) => ws.blocks[0].position.x === 150 && ws.blocks[0].position.y === 160, 'block at 150,160');
      await page.getByRole('button', { name: 'Riduci zoom' }).click();
      await page.getByRole('button', { name: 'Riduci zoom' }).click();
      await stored(page, (ws) => Math.abs(ws.viewport.zoom - 1 / 1.44) < 1e-9, 'zoom 1/1.44');
      const bubbleHeader = await center(bubbleCard.locator('.card-kind'));
      await drag(page, bubbleHeader, 50, 100);
      await stored(
        page,
        (ws) => Math.abs(ws.bubbles['bubble-demo'].position.x - 812) < 1e-6 && Math.abs(ws.bubbles['bubble-demo'].position.y - 304) < 1e-6,
        'bubble moved by 72,144 world pixels',
      );
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
      await stored(page, (ws) => ws.viewport.zoom === 1, 'the reset view');
    });

    await check('resize handles keep the block and bubble within their limits', async () => {
      const width = blockCard.getByRole('separator', { name: 'Larghezza blocco Appunti della lezione' });
      await drag(page, await center(width), 100, 0);
      await stored(page, (ws) => ws.blocks[0].width === 620, 'width 620');
      await drag(page, await center(width), -2000, 0);
      await stored(page, (ws) => ws.blocks[0].width === 280, 'width clamped to 280');
      await width.focus();
      await page.keyboard.press('ArrowRight');
      await stored(page, (ws) => ws.blocks[0].width === 290, 'width 290 by key');
      await page.keyboard.press('Shift+ArrowRight');
      await stored(page, (ws) => ws.blocks[0].width === 340, 'width 340 by Shift key');
      // The corner's Right key changes the width only: no minimum height appears.
      await blockCard.getByRole('separator', { name: 'Ridimensiona blocco Appunti della lezione' }).focus();
      await page.keyboard.press('ArrowRight');
      let keyed = await stored(page, (ws) => ws.blocks[0].width === 350, 'width 350 by the corner key');
      expect(!('height' in keyed.blocks[0]), `height appeared: ${keyed.blocks[0].height}`);
      await page.keyboard.press('ArrowLeft');
      await stored(page, (ws) => ws.blocks[0].width === 340, 'width back to 340');
      const height = blockCard.getByRole('separator', { name: 'Altezza minima blocco Appunti della lezione' });
      const drawn = (await blockCard.boundingBox()).height;
      await drag(page, await center(height), 0, 40);
      const lesson = await stored(page, (ws) => typeof ws.blocks[0].height === 'number', 'a minimum height');
      near(lesson.blocks[0].height, drawn + 40, 1.5, 'height drag starts from the drawn height');
      // Zoomed out, the bubble's corner is in view and a short drag covers a long world distance.
      for (let i = 0; i < 4; i += 1) await page.getByRole('button', { name: 'Riduci zoom' }).click();
      const zoom = (await stored(page, (ws) => ws.viewport.zoom < 0.5, 'zoom below 50 %')).viewport.zoom;
      const corner = bubbleCard.getByRole('separator', { name: 'Ridimensiona Un punto nel testo' });
      await drag(page, await center(corner), 700, -300);
      await stored(
        page,
        (ws) => ws.bubbles['bubble-demo'].width === 1600 && ws.bubbles['bubble-demo'].height === 180,
        'bubble clamped to 1600 × 180',
      );
      await corner.focus();
      await page.keyboard.press('Shift+ArrowLeft');
      await stored(page, (ws) => ws.bubbles['bubble-demo'].width === 1590, 'bubble keys step by 10');
      await drag(page, await center(corner), -700, 100);
      const resized = await stored(page, (ws) => ws.bubbles['bubble-demo'].width === 260, 'bubble clamped to width 260');
      near(resized.bubbles['bubble-demo'].height, 180 + 100 / zoom, 0.5, 'bubble height by movement / zoom');
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
      await stored(page, (ws) => ws.viewport.zoom === 1, 'the reset view');
    });

    await check('an anchor toggles its bubble by click and by keyboard; the close button closes it', async () => {
      await anchorButton.click();
      await stored(page, (ws) => ws.bubbles['bubble-demo'].open === false, 'the bubble closed');
      await bubbleCard.waitFor({ state: 'detached', timeout: 2_000 });
      expect((await anchorButton.getAttribute('aria-expanded')) === 'false', 'collapsed state');
      expect((await lines.count()) === 0, 'no line to a closed bubble');
      await anchorButton.focus();
      await page.keyboard.press('Enter');
      await stored(page, (ws) => ws.bubbles['bubble-demo'].open === true, 'the bubble open again');
      await bubbleCard.waitFor({ timeout: 2_000 });
      expect(await bubbleCard.evaluate((element) => element.classList.contains('selected')), 'opened bubble is selected');
      await page.waitForFunction(() => document.querySelectorAll('.lines path').length === 1, undefined, { timeout: 2_000 });
      await page.keyboard.press('Space');
      await stored(page, (ws) => ws.bubbles['bubble-demo'].open === false, 'closed by Space');
      await page.keyboard.press('Space');
      await stored(page, (ws) => ws.bubbles['bubble-demo'].open === true, 'opened by Space');
      await page.getByRole('button', { name: 'Chiudi Un punto nel testo' }).click();
      await stored(page, (ws) => ws.bubbles['bubble-demo'].open === false, 'closed by its button');
      await anchorButton.click();
      await stored(page, (ws) => ws.bubbles['bubble-demo'].open === true, 'open for the next checks');
    });

    await check('the line follows the anchor and ends at the bubble (x, y + 24)', async () => {
      await page.waitForFunction(() => document.querySelectorAll('.lines path').length === 1, undefined, { timeout: 2_000 });
      const lesson = await stored(page, () => true, 'any');
      const bubble = lesson.bubbles['bubble-demo'];
      const d = await lines.first().getAttribute('d');
      const end = d.trim().split(/[ ,]+/).slice(-2).map(Number);
      near(end[0], bubble.position.x, 0.1, 'line end x');
      near(end[1], bubble.position.y + 24, 0.1, 'line end y');
      const anchorBox = await center(anchorButton);
      const worldBox = await world.boundingBox();
      const zoom = lesson.viewport.zoom;
      const start = d.trim().split(/[ ,]+/).slice(1, 3).map(Number);
      near(start[0], (anchorBox.x - worldBox.x) / zoom, 1, 'line start x at the anchor centre');
      near(start[1], (anchorBox.y - worldBox.y) / zoom, 1, 'line start y at the anchor centre');
    });

    await check('"Nascondi linee" hides the lines and "Mostra linee" shows them again', async () => {
      await page.getByRole('button', { name: 'Nascondi linee' }).click();
      await stored(page, (ws) => ws.showLines === false, 'lines hidden');
      expect((await page.locator('.lines').count()) === 0, 'line layer gone');
      await page.getByRole('button', { name: 'Mostra linee' }).click();
      await stored(page, (ws) => ws.showLines === true, 'lines shown');
      await page.waitForFunction(() => document.querySelectorAll('.lines path').length === 1, undefined, { timeout: 2_000 });
    });

    await check('hovering an anchor shows the preview of its bubble, "click to open" only while it is closed; leaving hides it', async () => {
      await anchorButton.hover();
      const preview = page.getByRole('tooltip');
      const kind = preview.locator('.preview-kind');
      await preview.getByText('Un punto nel testo', { exact: true }).waitFor({ timeout: 2_000 });
      await preview.getByText('Questo approfondimento è collegato a una posizione reale nel paragrafo. Sposta il blocco').waitFor({ timeout: 2_000 });
      expect((await kind.textContent()) === 'APPROFONDIMENTO', 'an open bubble is not offered to open');
      await anchorButton.click();
      await stored(page, (ws) => ws.bubbles['bubble-demo'].open === false, 'the bubble closed');
      await page.mouse.move(5, 5);
      await preview.waitFor({ state: 'detached', timeout: 2_000 });
      await anchorButton.hover();
      await preview.getByText('APPROFONDIMENTO · CLIC PER APRIRE', { exact: true }).waitFor({ timeout: 2_000 });
      await page.screenshot({ path: `${ARTIFACTS}canvas-hover-closed-bubble.png` });
      await anchorButton.click();
      await stored(page, (ws) => ws.bubbles['bubble-demo'].open === true, 'open again');
      await page.mouse.move(5, 5);
      await preview.waitFor({ state: 'detached', timeout: 2_000 });
    });

    await check('"+ Ancoraggio" inserts an anchor with a new open bubble and its line', async () => {
      const text = page.getByRole('textbox', { name: 'Testo della lezione' });
      await text.getByText('Le connessioni restano nel testo').click();
      await page.keyboard.press('End');
      await page.getByRole('button', { name: 'Inserisci ancoraggio' }).click();
      const lesson = await stored(page, (ws) => Object.keys(ws.bubbles).length === 2, 'a second bubble');
      const fresh = Object.values(lesson.bubbles).find((bubble) => bubble.id !== 'bubble-demo');
      expect(fresh.title === 'Nuovo approfondimento' && fresh.open === true && fresh.recovered === undefined, JSON.stringify(fresh));
      // In free space, in view (the view moves to it when the lesson leaves no room), never over a card.
      await placedFree(page, `[data-bubble-card="${fresh.id}"]`);
      expect(JSON.stringify(lesson.blocks[0].content).includes(`"bubbleId":"${fresh.id}"`), 'the anchor points to the new bubble');
      await page.locator(`[data-bubble-card="${fresh.id}"]`).getByText('Scrivi qui la tua spiegazione.').waitFor({ timeout: 2_000 });
      await blockCard.getByText('2 ancoraggi inline').waitFor({ timeout: 2_000 });
      await page.waitForFunction(() => document.querySelectorAll('.lines path').length === 2, undefined, { timeout: 2_000 });
      // The insertion is one undo step, and undoing it keeps the bubble.
      await page.keyboard.press('Control+z');
      await blockCard.getByText('1 ancoraggio inline').waitFor({ timeout: 2_000 });
      await stored(page, (ws) => !JSON.stringify(ws.blocks[0].content).includes(fresh.id) && ws.bubbles[fresh.id], 'anchor undone, bubble kept');
      await page.locator(`[data-bubble-card="${fresh.id}"]`).getByText('SENZA ANCORAGGIO').waitFor({ timeout: 2_000 });
      await page.keyboard.press('Control+y');
      await blockCard.getByText('2 ancoraggi inline').waitFor({ timeout: 2_000 });
      await page.locator(`[data-bubble-card="${fresh.id}"]`).getByText('APPROFONDIMENTO', { exact: true }).waitFor({ timeout: 2_000 });
      // Back to the view the next checks start from.
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
    });

    await check('deleting an anchor keeps its bubble, and the panel lists it without anchor', async () => {
      await page.getByRole('textbox', { name: 'Testo della lezione' }).getByText('testo con una spiegazione.').click();
      await page.keyboard.press('Home');
      // Past "Questo è un", the anchor is the next thing Delete removes.
      for (let i = 0; i < 'Questo è un'.length; i += 1) await page.keyboard.press('ArrowRight');
      await page.keyboard.press('Delete');
      await stored(page, (ws) => !JSON.stringify(ws.blocks[0].content).includes('anchor-demo') && ws.bubbles['bubble-demo'], 'anchor gone, bubble kept');
      await bubbleCard.getByText('SENZA ANCORAGGIO').waitFor({ timeout: 2_000 });
      await page.getByRole('button', { name: /bollicine · Senza ancoraggio: 1/ }).click();
      const panel = page.getByRole('region', { name: 'Bollicine conservate' });
      await panel.getByText('Senza ancoraggio · contenuto conservato').waitFor({ timeout: 2_000 });
      await page.getByRole('button', { name: /bollicine · Senza ancoraggio: 1/ }).click();
      await page.getByRole('textbox', { name: 'Testo della lezione' }).getByText('Posiziona il cursore').click();
      await page.keyboard.press('Control+z');
      await stored(page, (ws) => JSON.stringify(ws.blocks[0].content).includes('anchor-demo'), 'anchor back');
      await bubbleCard.getByText('APPROFONDIMENTO', { exact: true }).waitFor({ timeout: 2_000 });
    });

    await check('the toolbar formats the selection, shows the active format and keeps the focus in the text', async () => {
      const text = page.getByRole('textbox', { name: 'Testo della lezione' });
      const toolbar = blockCard.getByRole('toolbar', { name: 'Formato Testo della lezione' });
      await text.getByText('Posiziona il cursore').click({ position: { x: 4, y: 8 } });
      await page.keyboard.press('Home');
      for (let i = 0; i < 'Posiziona'.length; i += 1) await page.keyboard.press('Shift+ArrowRight');
      await toolbar.getByRole('button', { name: 'Grassetto' }).click();
      const bold = await stored(page, (ws) => JSON.stringify(ws.blocks[0].content).includes('"bold"'), 'a bold word');
      const runs = bold.blocks[0].content.content[2].content;
      expect(runs[0].text.trim() === 'Posiziona' && runs[0].marks?.[0]?.type === 'bold', `bold run ${JSON.stringify(runs[0])}`);
      expect((await toolbar.getByRole('button', { name: 'Grassetto' }).getAttribute('aria-pressed')) === 'true', 'bold shown active');
      expect(await text.evaluate((element) => element.contains(document.activeElement)), 'focus left the text');
      await toolbar.getByRole('button', { name: 'Elenco', exact: true }).click();
      await stored(page, (ws) => ws.blocks[0].content.content.some((node) => node.type === 'bulletList'), 'a bullet list');
      await toolbar.getByRole('button', { name: 'Annulla' }).click();
      await toolbar.getByRole('button', { name: 'Annulla' }).click();
      await stored(page, (ws) => !JSON.stringify(ws.blocks[0].content).includes('"bold"') && !JSON.stringify(ws.blocks[0].content).includes('bulletList'), 'both undone');
    });

    await check('a link address with another scheme is refused; an empty one removes the link', async () => {
      const text = page.getByRole('textbox', { name: 'Testo della lezione' });
      await text.getByText('Ogni idea ha un punto di partenza.').dblclick();
      const toolbar = blockCard.getByRole('toolbar');
      await toolbar.getByRole('button', { name: 'Link' }).click();
      const address = page.getByLabel('Indirizzo link');
      await address.fill('ftp://example.org');
      await page.getByRole('button', { name: 'Applica' }).click();
      await page.getByText('Usa https://, http:// o mailto:').waitFor({ timeout: 2_000 });
      await address.fill('https://example.org/');
      await page.getByRole('button', { name: 'Applica' }).click();
      await stored(page, (ws) => JSON.stringify(ws.blocks[0].content).includes('https://example.org/'), 'the link');
      await text.locator('a').first().click();
      expect(page.url().startsWith('http://127.0.0.1'), 'a click followed the link');
      await toolbar.getByRole('button', { name: 'Link' }).click();
      await page.getByLabel('Indirizzo link').fill('');
      await page.getByRole('button', { name: 'Applica' }).click();
      await stored(page, (ws) => !JSON.stringify(ws.blocks[0].content).includes('"link"'), 'the link removed');
    });

    await check('copy gives anchors a snapshot; pasting them keeps or recovers their bubbles', async () => {
      const { context: clip, page: clipPage } = await openPage(browser, { problems });
      await ready(clipPage, server.url);
      const archiveId = (await stored(clipPage, () => true, 'any')).archiveId;
      const blockText = clipPage.getByRole('textbox', { name: 'Testo della lezione' });
      // A copy of the whole block text: the anchor travels with its bubble's snapshot.
      await blockText.click();
      await clipPage.keyboard.press('Control+a');
      const copied = await clipPage.evaluate(() => {
        const data = new DataTransfer();
        document.activeElement.dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
        return data.getData('text/html');
      });
      expect(copied.includes('data-snapshot'), `copied html without snapshot: ${copied.slice(0, 300)}`);
      const snapshot = JSON.parse(
        copied.match(/data-snapshot="([^"]*)"/)[1].replaceAll('&quot;', '"').replaceAll('&amp;', '&'),
      );
      expect(snapshot.title === 'Un punto nel testo' && snapshot.archiveId === archiveId, JSON.stringify(snapshot));

      const paste = async (target, html) =>
        clipPage.evaluate(
          ({ selector, html }) => {
            const element = document.querySelector(selector);
            element.focus();
            const data = new DataTransfer();
            data.setData('text/html', html);
            data.setData('text/plain', 'x');
            element.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
          },
          { selector: target, html },
        );
      const blockEditor = '.block-card .rich-text';
      const span = (id, bubbleId, snap) =>
        `<span data-anchor-id="${id}" data-bubble-id="${bubbleId}" data-snapshot="${JSON.stringify(snap).replaceAll('"', '&quot;')}">●</span>`;

      // Copied in this archive, bubble present: the pasted anchor keeps the link.
      await blockText.getByText('Le connessioni restano').click();
      await clipPage.keyboard.press('End');
      await paste(blockEditor, `<p>qui ${span('x1', 'bubble-demo', snapshot)}</p>`);
      let lesson = await stored(clipPage, (ws) => (JSON.stringify(ws.blocks[0].content).match(/"bubbleId":"bubble-demo"/g) ?? []).length === 2, 'two anchors on bubble-demo');
      expect(Object.keys(lesson.bubbles).length === 1, 'no new bubble for a link kept');
      expect(!JSON.stringify(lesson.blocks[0].content).includes('"id":"x1"'), 'a pasted anchor keeps its old id');

      // From another archive, twice in one paste: one recovered bubble from the snapshot.
      const foreign = { title: 'Da un altro quaderno', content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'Contenuto copiato' }] }] }, archiveId: 'another-archive' };
      await paste(blockEditor, `<p>${span('y1', 'bubble-demo', foreign)} e ${span('y2', 'bubble-demo', foreign)}</p>`);
      lesson = await stored(clipPage, (ws) => Object.keys(ws.bubbles).length === 2, 'one recovered bubble');
      const recovered = Object.values(lesson.bubbles).find((item) => item.id !== 'bubble-demo');
      expect(recovered.recovered === true && recovered.title === 'Da un altro quaderno', JSON.stringify(recovered));
      expect(lesson.bubbles['bubble-demo'].title === 'Un punto nel testo', 'the bubble of this lesson is untouched');
      const links = JSON.stringify(lesson.blocks[0].content).match(new RegExp(`"bubbleId":"${recovered.id}"`, 'g')) ?? [];
      expect(links.length === 2, `anchors on the recovered bubble: ${links.length}`);
      await clipPage.locator(`[data-bubble-card="${recovered.id}"]`).getByText('Contenuto copiato').waitFor({ timeout: 2_000 });

      // Anchors are refused inside bubbles; images inside text blocks.
      const bubbleEditor = '[data-bubble-card="bubble-demo"] .rich-text';
      await paste(bubbleEditor, `<p>${span('z1', 'bubble-demo', snapshot)}</p>`);
      const refusal = clipPage.getByText('Il testo contiene ancoraggi. Incollalo nel blocco della lezione: gli approfondimenti non supportano ancoraggi annidati.');
      await refusal.waitFor({ timeout: 2_000 });
      // The recovered bubble took the default place, over this one: close by keyboard.
      await clipPage.locator('.paste-message').getByRole('button', { name: 'Chiudi' }).press('Enter');
      await refusal.waitFor({ state: 'detached', timeout: 2_000 });
      await clipPage.evaluate((selector) => {
        const element = document.querySelector(selector);
        element.focus();
        const data = new DataTransfer();
        data.items.add(new File([new Uint8Array([137, 80, 78, 71])], 'a.png', { type: 'image/png' }));
        element.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }, blockEditor);
      await clipPage.getByText('Seleziona il canvas o una bollicina per incollare immagini.').waitFor({ timeout: 2_000 });
      lesson = await stored(clipPage, () => true, 'any');
      expect(!JSON.stringify(lesson.bubbles['bubble-demo'].content).includes('inlineAnchor'), 'anchor pasted into a bubble');
      await clip.close();
    });

    await check('consultation mode hides the toolbars and handles', async () => {
      await page.getByRole('button', { name: 'Consultazione', exact: true }).click();
      expect((await page.getByRole('toolbar').count()) === 0, 'toolbars in consultation');
      expect((await page.getByRole('separator').count()) === 0, 'handles in consultation');
      const editable = await page.getByRole('textbox', { name: 'Testo della lezione' }).getAttribute('contenteditable');
      expect(editable === 'false', `contenteditable ${editable}`);
      await page.getByRole('button', { name: 'Modifica', exact: true }).click();
      await page.getByRole('toolbar').first().waitFor({ timeout: 2_000 });
    });

    await context.close();

    await check('100 blocks and 50 bubbles: the lesson loads, every card gets its editor, and a pan moves it', async () => {
      const { context: big, page: bigPage } = await openPage(browser, { problems });
      await ready(bigPage, server.url);
      await storeLargeLesson(bigPage);
      await bigPage.reload();
      await bigPage.locator('.block-card').nth(99).waitFor({ timeout: 30_000 });
      await bigPage.waitForFunction(() => document.querySelectorAll('.lines path').length === 50, undefined, { timeout: 10_000 });
      // Cards paint first from static copies of their text; the editors follow in slices.
      await bigPage.waitForFunction(() => document.querySelectorAll('[data-static]').length === 0, undefined, { timeout: 30_000 });
      expect((await bigPage.locator('.rich-text[role="textbox"]').count()) === 150, 'an editor for every block and bubble');
      // How fast this goes is measured by scripts/bench-editor; here only that it works.
      // A spot of bare background between the cards.
      const from = await bigPage.evaluate(() => {
        const canvas = document.querySelector('.canvas');
        const box = canvas.getBoundingClientRect();
        for (let y = box.top + 80; y < box.bottom - 60; y += 12) {
          for (let x = box.left + 20; x < box.right - 200; x += 12) {
            if (document.elementFromPoint(x, y) === canvas) return { x, y };
          }
        }
        return null;
      });
      expect(from !== null, 'no bare background found');
      await drag(bigPage, from, -300, -200, 30);
      await stored(bigPage, (ws) => ws.viewport.x === -300 && ws.viewport.y === -200, 'the pan on the large lesson', 10_000);
      expect((await bigPage.locator('.block-card').count()) === 100, 'all blocks drawn');
      expect((await bigPage.locator('.bubble-card').count()) === 50, 'all bubbles drawn');
      await bigPage.screenshot({ path: `${ARTIFACTS}canvas-large-lesson.png` });
      await big.close();
    });

    await check('no script errors or policy violations', async () => {
      expect(problems.length === 0, problems.join('\n'));
    });
  } finally {
    await browser.close();
    await server.close();
  }
}

await run('browser canvas run', main);
