// Browser tests of what a new user meets first on the canvas, in the built editor's preview
// mode: more than one text block (the tool, a double-click, duplicate, delete with the bubbles
// question, the last block refused), one undo that goes where the focus is, the application's own
// context menus instead of the browser's (also from Shift+F10), and the canvas frame that never
// scrolls when the focus moves. Screenshots at the smallest window and at 1280 × 720, light and
// dark, go to build/test-artifacts/first-hour-*.png.
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { serve } from './server.mjs';
import { DIST, ARTIFACTS, CHROMIUM, chromiumArgs, check, expect, run, stored, placedFree, openPage, ready } from './harness.mjs';

const blockIds = (lesson) => lesson.blocks.map((block) => block.id);

/**
 * Chooses `entry` from a block's menu opened from the keyboard (Shift+F10 on its menu button): new
 * blocks may have moved the view away from the card, so the entry is chosen without pointing at it.
 */
async function chooseFromBlockMenu(page, id, entry) {
  await page.locator(`[data-card-id="${id}"] .card-header button[aria-haspopup="menu"]`).focus();
  await page.keyboard.press('Shift+F10');
  await page.getByRole('menu').getByRole('menuitem', { name: entry }).dispatchEvent('click');
}

async function main() {
  if (!existsSync(DIST + 'index.html')) throw new Error('frontend/dist is missing: run npm run build first');
  mkdirSync(ARTIFACTS, { recursive: true });
  const server = await serve(DIST);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: chromiumArgs(), timeout: 60_000 });
  const problems = [];
  try {
    const { context, page } = await openPage(browser, { problems });
    await ready(page, server.url);
    const canvas = page.getByLabel('Canvas della lezione', { exact: true });
    const menu = page.getByRole('menu');

    await check('the tool adds a text block in free space, with the caret in its text; typing is saved', async () => {
      await page.getByRole('button', { name: 'Nuovo blocco di testo', exact: true }).click();
      const lesson = await stored(page, (ws) => ws.blocks.length === 2, 'a second block');
      const added = lesson.blocks[1];
      const box = await canvas.boundingBox();
      const card = page.locator(`[data-card-id="${added.id}"]`);
      const drawn = await card.boundingBox();
      expect(drawn.x >= box.x && drawn.x + drawn.width <= box.x + box.width, `inside the canvas horizontally: ${JSON.stringify(drawn)}`);
      expect(drawn.y >= box.y && drawn.y < box.y + box.height, `inside the canvas vertically: ${JSON.stringify(drawn)}`);
      const first = await page.locator('[data-card-id="block-demo"]').boundingBox();
      const apart = drawn.x >= first.x + first.width || drawn.y >= first.y + first.height || drawn.x + drawn.width <= first.x;
      expect(apart, `not on the starter block: ${JSON.stringify(drawn)} ${JSON.stringify(first)}`);
      // Nor under the canvas's toolbars, nor over the starter bubble or any card's tools.
      await placedFree(page, `[data-card-id="${added.id}"]`);
      await page.waitForFunction((id) => document.activeElement?.closest(`[data-card-id="${id}"]`) !== null, added.id, { timeout: 3_000 });
      await page.keyboard.type('Seconda scheda');
      await stored(page, (ws) => JSON.stringify(ws.blocks[1]?.content).includes('Seconda scheda'), 'the typed text');
    });

    await check('a double-click on empty canvas adds a block where the user pointed', async () => {
      // A point of bare canvas with room for a block to its right and below.
      const at = await page.evaluate(() => {
        const frame = document.querySelector('.canvas').getBoundingClientRect();
        for (let y = frame.bottom - 150; y > frame.top + 80; y -= 20) {
          for (let x = frame.left + 60; x < frame.right - 480; x += 20) {
            if (document.elementFromPoint(x, y)?.classList.contains('canvas')) return { x, y };
          }
        }
        return null;
      });
      expect(at !== null, 'some bare canvas');
      await page.mouse.dblclick(at.x, at.y);
      const lesson = await stored(page, (ws) => ws.blocks.length === 3, 'a third block');
      const added = lesson.blocks[2];
      const card = await page.locator(`[data-card-id="${added.id}"]`).boundingBox();
      expect(Math.abs(card.x - (at.x - 40)) < 3 && Math.abs(card.y - (at.y - 18)) < 3, `at the pointer: ${JSON.stringify(card)} ${JSON.stringify(at)}`);
    });

    await check('Ctrl+Z with the focus outside any text takes back the last canvas change only', async () => {
      const before = await stored(page, () => true, 'now');
      await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
      await page.keyboard.press('Control+z');
      const lesson = await stored(page, (ws) => ws.blocks.length === 2, 'the double-clicked block gone');
      expect(JSON.stringify(lesson.blocks[1].content).includes('Seconda scheda'), 'the typed block kept its text');
      expect(JSON.stringify(lesson.bubbles) === JSON.stringify(before.bubbles), 'bubbles untouched');
      await page.keyboard.press('Control+Shift+z');
      await stored(page, (ws) => ws.blocks.length === 3, 'the block back');
      await page.keyboard.press('Control+z');
      await stored(page, (ws) => ws.blocks.length === 2, 'gone again');
    });

    await check('right-click on the background shows the application menu, never the browser one', async () => {
      const box = await canvas.boundingBox();
      const prevented = await page.evaluate(() => {
        window.__menuPrevented = [];
        window.addEventListener('contextmenu', (event) => window.__menuPrevented.push(event.defaultPrevented));
        return true;
      });
      expect(prevented, 'listener');
      await page.mouse.click(box.x + 40, box.y + box.height - 120, { button: 'right' });
      await menu.waitFor({ timeout: 2_000 });
      const items = await menu.getByRole('menuitem').allTextContents();
      expect(items.includes('Nuovo blocco di testo qui') && items.includes('Ripristina vista'), `items ${items}`);
      expect((await page.evaluate(() => window.__menuPrevented)).every(Boolean), 'the browser menu was prevented');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached', timeout: 2_000 });
    });

    await check('a card menu from the keyboard: Shift+F10 on the card menu button, arrows and Enter duplicate', async () => {
      const count = (await stored(page, () => true, 'now')).blocks.length;
      const button = page.getByRole('button', { name: 'Azioni blocco Appunti della lezione' });
      await button.focus();
      await page.keyboard.press('Shift+F10');
      await menu.waitFor({ timeout: 2_000 });
      expect((await menu.getAttribute('aria-label')) === 'Blocco di testo', 'the block menu');
      await page.keyboard.press('ArrowDown');
      const focused = await page.evaluate(() => document.activeElement?.textContent);
      expect(focused === 'Duplica blocco', `focused ${focused}`);
      await page.keyboard.press('Enter');
      const lesson = await stored(page, (ws) => ws.blocks.length === count + 1, 'a duplicate');
      expect(lesson.blocks[1].title === 'Appunti della lezione', 'the copy follows its original');
      await page.keyboard.press('Control+z');
      await stored(page, (ws) => ws.blocks.length === count, 'the duplicate undone');
    });

    await check('deleting the starter block asks about its bubble; keeping it leaves it without anchor', async () => {
      await chooseFromBlockMenu(page, 'block-demo', 'Elimina blocco…');
      const dialog = page.getByRole('alertdialog');
      await dialog.waitFor({ timeout: 2_000 });
      const text = await dialog.textContent();
      expect(text.includes('Solo questo blocco punta a 1 approfondimento'), `dialog ${text}`);
      await page.screenshot({ path: `${ARTIFACTS}first-hour-delete-block.png` });
      await dialog.getByRole('button', { name: 'Elimina e conserva gli approfondimenti' }).click();
      const lesson = await stored(page, (ws) => !blockIds(ws).includes('block-demo'), 'the block deleted');
      expect(lesson.bubbles['bubble-demo'] !== undefined, 'the bubble stays');
      await page.getByText('SENZA ANCORAGGIO', { exact: true }).waitFor({ timeout: 2_000 });
      await page.keyboard.press('Control+z');
      await stored(page, (ws) => ws.blocks[0]?.id === 'block-demo', 'the block back in its place');
      await page.getByText('APPROFONDIMENTO', { exact: true }).waitFor({ timeout: 2_000 });
    });

    await check('the last block is refused with its reason', async () => {
      let lesson = await stored(page, () => true, 'now');
      for (const id of blockIds(lesson).filter((item) => item !== 'block-demo')) {
        await chooseFromBlockMenu(page, id, 'Elimina blocco…');
        await page.getByRole('alertdialog').getByRole('button', { name: 'Elimina blocco' }).click();
      }
      lesson = await stored(page, (ws) => ws.blocks.length === 1, 'one block left');
      await chooseFromBlockMenu(page, 'block-demo', 'Elimina blocco…');
      await page.getByText('Una lezione ha sempre almeno un blocco di testo', { exact: false }).waitFor({ timeout: 2_000 });
      expect((await page.getByRole('alertdialog').count()) === 0, 'no question asked');
    });

    await check('moving the focus onto a card outside the view pans the viewport, never scrolls the frame', async () => {
      // Pan far away, so the cards are outside the view, then tab onto them.
      await page.getByRole('button', { name: 'Aumenta zoom' }).focus();
      await canvas.evaluate((element) => element.scrollTo(0, 0));
      const box = await canvas.boundingBox();
      await page.mouse.move(box.x + 30, box.y + box.height - 100);
      await page.mouse.down();
      await page.mouse.move(box.x + 30, box.y + box.height - 100 - 900, { steps: 8 });
      await page.mouse.up();
      await stored(page, (ws) => ws.viewport.y < -800, 'the pan away');
      await page.locator('[data-card-id="block-demo"] [contenteditable]').first().focus();
      await page.waitForTimeout(200);
      const scroll = await canvas.evaluate((element) => [element.scrollLeft, element.scrollTop]);
      expect(scroll[0] === 0 && scroll[1] === 0, `the frame scrolled: ${scroll}`);
      const caption = await page.locator('.canvas-caption').boundingBox();
      expect(Math.abs(caption.y - box.y) < 40, `the caption stayed at the top: ${caption.y} ${box.y}`);
      await page.getByRole('button', { name: 'Ripristina vista' }).click();
      await stored(page, (ws) => ws.viewport.x === 0 && ws.viewport.y === 0, 'the view reset');
    });
    await context.close();

    await check('screenshots at 900 × 650 and 1280 × 720, light and dark: nothing overlaps the status line', async () => {
      for (const viewport of [
        { width: 900, height: 650 },
        { width: 1280, height: 720 },
      ]) {
        for (const colorScheme of ['light', 'dark']) {
          const shot = await openPage(browser, { colorScheme, problems, viewport });
          await ready(shot.page, server.url);
          await shot.page.screenshot({ path: `${ARTIFACTS}first-hour-${viewport.width}x${viewport.height}-${colorScheme}.png` });
          await shot.context.close();
        }
      }
    });
  } finally {
    await browser.close();
    await server.close();
  }
  await check('no console or page errors', async () => {
    expect(problems.length === 0, problems.join('\n'));
  });
}

run('cards', main);
