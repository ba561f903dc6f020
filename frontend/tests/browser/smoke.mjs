// Browser smoke test of the built editor in its browser-preview mode: the page loads, an edit
// turns the status to "Modifiche da salvare…" and then "Salvato in locale", and a reload shows
// the edit. Runs Debian's Chromium through playwright-core; never downloads a browser.
import { chromium } from 'playwright-core';
import { existsSync } from 'node:fs';
import { serve } from './server.mjs';
import { DIST, ARTIFACTS, CHROMIUM, chromiumArgs, check, run } from './harness.mjs';

const ARGS = chromiumArgs('--lang=it-IT');

async function main() {
  if (!existsSync(DIST + 'index.html')) throw new Error('frontend/dist is missing: run npm run build first');
  const server = await serve(DIST);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, timeout: 60_000 });
  const problems = [];
  try {
    const context = await browser.newContext({ locale: 'it-IT' });
    const page = await context.newPage();
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`console: ${message.text()}`);
    });
    page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
    const status = page.getByRole('status');
    // The lesson title is a heading renamed through its form; the text is the block's editor.
    const title = page.locator('.lesson-heading');
    const text = page.getByRole('textbox', { name: 'Testo della lezione' });
    const ITALIAN = { rename: 'Rinomina lezione', name: 'Nome della lezione', confirm: 'Conferma nome' };
    const ENGLISH = { rename: 'Rename lesson', name: 'Lesson name', confirm: 'Confirm name' };
    const rename = async (target, value, labels = ITALIAN) => {
      await target.getByRole('button', { name: labels.rename }).click();
      await target.getByLabel(labels.name).fill(value);
      await target.getByRole('button', { name: labels.confirm }).click();
      await target.locator('.lesson-heading').getByText(value, { exact: true }).waitFor({ timeout: 5_000 });
    };

    await check('the page loads the starter notebook and saves it', async () => {
      await page.goto(server.url);
      await title.waitFor({ timeout: 15_000 });
      if ((await title.textContent()) !== 'Pensieri connessi') throw new Error(`title ${await title.textContent()}`);
      await status.getByText('Salvato in locale', { exact: true }).waitFor({ timeout: 10_000 });
    });

    await check('an edit shows "Modifiche da salvare…", then "Salvato in locale"', async () => {
      // Record every status text: the unsaved state lasts only the 250 ms before the save.
      await page.evaluate(() => {
        const element = document.querySelector('[role="status"]');
        const seen = (window.__statuses = [element.textContent]);
        new MutationObserver(() => {
          if (seen[seen.length - 1] !== element.textContent) seen.push(element.textContent);
        }).observe(element, { childList: true, characterData: true, subtree: true });
      });
      await rename(page, 'Lezione di prova');
      await status.getByText('Salvato in locale', { exact: true }).waitFor({ timeout: 5_000 });
      await page.waitForFunction(() => window.__statuses.at(-1) === 'Salvato in locale', undefined, { timeout: 5_000 });
      const seen = await page.evaluate(() => window.__statuses);
      const dirty = seen.indexOf('Modifiche da salvare…');
      if (dirty < 0 || seen.indexOf('Salvato in locale', dirty) < 0) throw new Error(`status sequence ${JSON.stringify(seen)}`);
      await text.click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('\nUna riga scritta nel test.');
      await status.getByText('Salvato in locale', { exact: true }).waitFor({ timeout: 5_000 });
    });

    await check('a reload shows the edit', async () => {
      await page.reload();
      await title.waitFor({ timeout: 15_000 });
      await page.waitForFunction(
        () => document.querySelector('.lesson-heading')?.textContent === 'Lezione di prova',
        undefined,
        { timeout: 5_000 },
      );
      const body = (await text.innerText()).trim();
      if (!body.endsWith('Una riga scritta nel test.')) throw new Error(`block text: ${body}`);
      if (!body.startsWith('Ogni idea ha un punto di partenza.')) throw new Error('untouched lines were lost');
    });

    await check('Ctrl+S saves, and the language selector switches the interface', async () => {
      await rename(page, 'Salvata subito');
      await page.keyboard.press('Control+s');
      await status.getByText('Salvato in locale', { exact: true }).waitFor({ timeout: 2_000 });
      await page.getByLabel('Lingua dell’interfaccia').selectOption('en-US');
      await status.getByText('Saved locally', { exact: true }).waitFor({ timeout: 2_000 });
      await page.getByRole('button', { name: 'Rename lesson' }).waitFor({ timeout: 2_000 });
      const lang = await page.evaluate(() => document.documentElement.lang);
      if (lang !== 'en-US') throw new Error(`lang attribute ${lang}`);
    });

    await check('a notebook saved by another window is never overwritten; the edit stays in memory', async () => {
      const other = await context.newPage();
      await other.goto(server.url);
      await other.getByRole('button', { name: 'Rename lesson' }).waitFor({ timeout: 15_000 });
      await rename(other, 'Scritta altrove', ENGLISH);
      await other.getByRole('status').getByText('Saved locally', { exact: true }).waitFor({ timeout: 5_000 });
      await other.close();

      await rename(page, 'Scritta qui', ENGLISH);
      const refused =
        'Save failed: Archive changed outside this window. Saving blocked; your changes stay in memory.';
      await status.getByText(refused, { exact: true }).waitFor({ timeout: 5_000 });
      await page.getByRole('alert').getByText(refused, { exact: true }).waitFor({ timeout: 2_000 });
      if ((await title.textContent()) !== 'Scritta qui') throw new Error('edit lost');
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('velmora-notes.workspace.v1')).title);
      if (stored !== 'Scritta altrove') throw new Error(`stored title ${stored}`);
    });

    await check('the toolbar applies headings, a numbered list, a quote, underline and strikethrough; an empty text says what it is for', async () => {
      const own = await browser.newContext({ locale: 'it-IT', viewport: { width: 1440, height: 900 } });
      const page = await own.newPage();
      page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
      await page.goto(server.url);
      await page.getByRole('status').getByText('Salvato in locale', { exact: true }).waitFor({ timeout: 15_000 });
      const placeholderOf = (locator) => locator.evaluate((element) => getComputedStyle(element, '::before').content);
      await page.getByRole('button', { name: 'Nuovo blocco di testo' }).click();
      const card = page.locator('.card:focus-within');
      await card.waitFor({ timeout: 3_000 });
      const body = card.locator('.rich-text');
      const empty = await placeholderOf(body);
      if (empty !== '"Scrivi qui il testo…"') throw new Error(`placeholder of the new card: ${empty}`);
      const tool = (name) => card.getByRole('button', { name, exact: true });
      await page.keyboard.type('Argomento');
      if ((await placeholderOf(body)) !== 'none') throw new Error('the placeholder stays over typed text');
      await tool('Titolo 1').click();
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await page.keyboard.type('primo punto');
      await tool('Elenco numerato').click();
      if ((await tool('Elenco numerato').getAttribute('aria-pressed')) !== 'true') throw new Error('numbered list not shown as applied');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await page.keyboard.type('detto da altri');
      await tool('Citazione').click();
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await page.keyboard.type('vecchia parola');
      for (let i = 0; i < 'parola'.length; i += 1) await page.keyboard.press('Shift+ArrowLeft');
      await tool('Sottolineato').click();
      await tool('Barrato').click();
      await body.locator('h1', { hasText: 'Argomento' }).waitFor({ timeout: 2_000 });
      await body.locator('ol > li', { hasText: 'primo punto' }).waitFor({ timeout: 2_000 });
      await body.locator('blockquote', { hasText: 'detto da altri' }).waitFor({ timeout: 2_000 });
      await body.locator('u s, s u', { hasText: 'parola' }).first().waitFor({ timeout: 2_000 });
      // What was applied is what is stored.
      const text = await page.waitForFunction(
        () => {
          const stored = localStorage.getItem('velmora-notes.workspace.v1') ?? '';
          return ['"orderedList"', '"blockquote"', '"underline"', '"strike"', '"level":1'].every((part) => stored.includes(part)) && stored;
        },
        undefined,
        { timeout: 5_000 },
      );
      if (!(await text.jsonValue())) throw new Error('formats not stored');
      // The starter card is not being worked in: passing over it leaves its toolbar quiet.
      const starter = page.locator('.card', { has: page.getByRole('textbox', { name: 'Testo della lezione' }) }).first();
      await starter.locator('.card-header, .block-header').first().hover().catch(() => starter.hover());
      const quiet = await starter.locator('.toolbar').first().evaluate((element) => Number(getComputedStyle(element).opacity));
      if (!(quiet < 0.5)) throw new Error(`toolbar of a card not being edited: opacity ${quiet}`);
      await page.waitForTimeout(200);
      await page.screenshot({ path: `${ARTIFACTS}formatting-toolbar.png` });
      await own.close();
    });

    await check('at 900 × 650 and 1280 × 720, light and dark, the canvas overlays and the status bar do not overlap', async () => {
      for (const viewport of [
        { width: 900, height: 650 },
        { width: 1280, height: 720 },
      ]) {
        for (const colorScheme of ['light', 'dark']) {
          const own = await browser.newContext({ locale: 'it-IT', colorScheme, viewport });
          const page = await own.newPage();
          page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
          await page.goto(server.url);
          await page.getByRole('status').getByText('Salvato in locale', { exact: true }).waitFor({ timeout: 15_000 });
          const where = `${viewport.width}×${viewport.height} ${colorScheme}`;
          const layout = await page.evaluate(() => {
            const box = (selector) =>
              [...document.querySelectorAll(selector)]
                .filter((element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden')
                .map((element) => {
                  const r = element.getBoundingClientRect();
                  return { selector, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
                });
            const status = document.querySelector('[role="status"]');
            return {
              overlays: ['.canvas-caption > *', '.zoom-controls', '.image-tools', '.canvas-hint', '.recovery-overlay'].flatMap(box),
              bar: ['.statusbar .status', '.statusbar .mode', '.focus-toggle', '.statusbar .save', '.statusbar-version'].flatMap(box),
              statusCut: status.scrollWidth > status.clientWidth,
              statusText: status.textContent,
              width: window.innerWidth,
              height: window.innerHeight,
            };
          });
          const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
          for (const group of [layout.overlays, layout.bar]) {
            for (const [i, a] of group.entries()) {
              if (a.left < -0.5 || a.top < -0.5 || a.right > layout.width + 0.5 || a.bottom > layout.height + 0.5) {
                throw new Error(`${where}: ${a.selector} leaves the window ${JSON.stringify(a)}`);
              }
              for (const b of group.slice(i + 1)) {
                if (meet(a, b)) throw new Error(`${where}: ${a.selector} overlaps ${b.selector}: ${JSON.stringify([a, b])}`);
              }
            }
          }
          if (layout.overlays.length < 5) throw new Error(`${where}: overlays missing ${JSON.stringify(layout.overlays)}`);
          if (layout.statusCut) throw new Error(`${where}: the save status is cut: "${layout.statusText}"`);
          await page.screenshot({ path: `${ARTIFACTS}small-window-${viewport.width}x${viewport.height}-${colorScheme}.png` });
          await own.close();
        }
      }
    });

    await check('no script errors or policy violations', async () => {
      if (problems.length > 0) throw new Error(problems.join('\n'));
    });
    await context.close();
  } finally {
    await browser.close();
    await server.close();
  }
}

await run('browser smoke run', main);
