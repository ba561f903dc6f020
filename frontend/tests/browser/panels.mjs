// Browser checks of the management section in the preview: it opens and closes, remembers its
// state across a reload, refuses archive actions outside the desktop application, and looks right
// in light and dark. Screenshots go to build/test-artifacts/.
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { serve } from './server.mjs';
import { DIST, ARTIFACTS, CHROMIUM, chromiumArgs, check, expect, expectScheme, run } from './harness.mjs';

const ARGS = chromiumArgs('--lang=it-IT');

async function main() {
  if (!existsSync(DIST + 'index.html')) throw new Error('frontend/dist is missing: run npm run build first');
  mkdirSync(ARTIFACTS, { recursive: true });
  const server = await serve(DIST);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, timeout: 60_000 });
  const problems = [];
  try {
    for (const scheme of ['light', 'dark']) {
      const context = await browser.newContext({ locale: 'it-IT', colorScheme: scheme, viewport: { width: 1280, height: 860 } });
      const page = await context.newPage();
      page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
      const bar = page.getByRole('button', { name: /Archivio · sicurezza · backup/ });

      await check(`${scheme}: the section starts closed and opens, and the state survives a reload`, async () => {
        await page.goto(server.url);
        await bar.waitFor({ timeout: 15_000 });
        if ((await bar.getAttribute('aria-expanded')) !== 'false') throw new Error('should start closed');
        await bar.click();
        await page.getByRole('region', { name: 'Archivio' }).waitFor({ timeout: 2_000 });
        const stored = await page.evaluate(() => localStorage.getItem('velmora-notes.ui.management.v1'));
        if (stored !== 'open') throw new Error(`stored ${stored}`);
        await page.reload();
        await bar.waitFor({ timeout: 15_000 });
        if ((await bar.getAttribute('aria-expanded')) !== 'true') throw new Error('should reopen expanded');
        await expectScheme(page, scheme);
        await page.screenshot({ path: `${ARTIFACTS}panels-management-${scheme}.png` });
      });

      await check(`${scheme}: archive actions explain that they need the desktop application`, async () => {
        const open = page.getByRole('button', { name: 'Apri archivio', exact: true });
        if (!(await open.isEnabled())) throw new Error('open should be enabled');
        const created = page.getByRole('button', { name: 'Nuovo archivio', exact: true });
        if (await created.isEnabled()) throw new Error('new should be disabled in the preview');
        await open.click();
        await page.getByText('Gli archivi .velmoranotes richiedono l’app desktop.').first().waitFor({ timeout: 3_000 });
        await bar.click();
        if ((await bar.getAttribute('aria-expanded')) !== 'false') throw new Error('should close');
        const stored = await page.evaluate(() => localStorage.getItem('velmora-notes.ui.management.v1'));
        if (stored !== 'closed') throw new Error(`stored ${stored}`);
      });
      await context.close();
    }
    await check('the search results close on an opened hit, a press elsewhere and Escape, and hide under a confirmation', async () => {
      const context = await browser.newContext({ locale: 'it-IT', viewport: { width: 1280, height: 860 } });
      const page = await context.newPage();
      page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
      await page.goto(server.url);
      const field = page.getByRole('searchbox', { name: 'Cerca nell’archivio' });
      const results = page.locator('.search-results-panel');
      const hits = page.getByRole('listbox', { name: 'Risultati ricerca' }).getByRole('option');
      const canvas = page.getByRole('region', { name: 'Canvas della lezione' });
      const shown = async () => {
        await field.focus();
        await hits.first().waitFor({ timeout: 5_000 });
      };
      const gone = (what) => results.waitFor({ state: 'detached', timeout: 2_000 }).catch(() => {
        throw new Error(`the results stayed open after ${what}`);
      });
      await field.waitFor({ timeout: 15_000 });
      await field.fill('conness');
      await hits.first().waitFor({ timeout: 5_000 });

      // A press on the canvas, beside the results.
      const box = await canvas.boundingBox();
      await page.mouse.click(box.x + box.width - 40, box.y + box.height - 80);
      await gone('a press on the canvas');

      // Escape with the focus on the tree, not in the field.
      await shown();
      await page.locator('[data-row-id="lesson-demo"]').focus();
      await page.keyboard.press('Escape');
      await gone('Escape on the tree');

      // A confirmation raised from the keyboard while the results are open: nothing of them stands
      // over the page until it is answered, then they are back.
      await shown();
      const spot = await results.boundingBox();
      await page.locator('[data-row-id="lesson-demo"]').focus();
      await page.keyboard.press('Delete');
      const confirm = page.getByRole('alertdialog').or(page.getByRole('dialog'));
      await confirm.first().waitFor({ timeout: 3_000 });
      expect(!(await results.isVisible()), 'the results are drawn during the confirmation');
      const above = await page.evaluate(
        ([x, y]) => document.elementFromPoint(x, y)?.closest('.search-results-panel') !== null,
        [spot.x + spot.width / 2, spot.y + spot.height / 2],
      );
      expect(!above, 'the results cover the confirmation');
      await page.screenshot({ path: `${ARTIFACTS}search-under-confirmation.png` });
      await page.keyboard.press('Escape');
      await confirm.first().waitFor({ state: 'detached', timeout: 3_000 });
      await results.waitFor({ timeout: 2_000 });

      // Opening a hit by a click: the lesson is shown, the results are not.
      await hits.first().click();
      await gone('opening a hit');
      await page.screenshot({ path: `${ARTIFACTS}search-hit-opened.png` });
      await context.close();
    });

    await check('no script errors', async () => {
      if (problems.length > 0) throw new Error(problems.join('\n'));
    });
  } finally {
    await browser.close();
    await server.close();
  }
}

await run('panels run', main);
