// Browser test of the notebook tree and the search panel in the browser preview: creating and
// naming items, keyboard navigation, drag and drop, the trash, searching and opening results,
// and a 2,000-lesson notebook that must open and scroll smoothly. Screenshots of the light and
// dark sidebar are kept under build/test-artifacts/. Runs Debian's Chromium through
// playwright-core; never downloads a browser.
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { serve } from './server.mjs';
import { DIST, ARTIFACTS, CHROMIUM, chromiumArgs, check, expect, run } from './harness.mjs';

const ARGS = chromiumArgs('--lang=it-IT');
const WORKSPACE_KEY = 'velmora-notes.workspace.v1';

/** A notebook of `folders` expanded folders with `perFolder` lessons each (the active lesson at the root). */
function bigNotebook(folders, perFolder) {
  const stamp = '2025-01-01T00:00:00.000Z';
  const lesson = (id, title, text) => ({
    version: 1,
    id,
    title,
    blocks: [{ id: `${id}-b`, title: 'Appunti', position: { x: 100, y: 130 }, width: 520, content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] } }],
    bubbles: {},
    images: [],
    viewport: { x: 0, y: 0, zoom: 1 },
    showLines: true,
  });
  const node = (id, kind, title, parentId, order) => ({ id, kind, title, parentId, order, expanded: kind === 'folder', createdAt: stamp, updatedAt: stamp, deletedAt: null });
  const nodes = [node('start', 'lesson', 'Inizio', null, 0)];
  const documents = {};
  for (let f = 0; f < folders; f += 1) {
    nodes.push(node(`f${f}`, 'folder', `Cartella ${f}`, null, f + 1));
    for (let l = 0; l < perFolder; l += 1) {
      const id = `f${f}-l${l}`;
      nodes.push(node(id, 'lesson', `Lezione ${f}.${l}`, `f${f}`, l));
      documents[id] = lesson(id, `Lezione ${f}.${l}`, `Testo della lezione ${f}.${l} con parola${f}x${l}`);
    }
  }
  return { ...lesson('start', 'Inizio', 'Primo testo'), version: 1, archiveId: 'big-archive', assets: {}, navigation: { nodes, documents } };
}

async function main() {
  if (!existsSync(DIST + 'index.html')) throw new Error('frontend/dist is missing: run npm run build first');
  mkdirSync(ARTIFACTS, { recursive: true });
  const server = await serve(DIST);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, timeout: 60_000 });
  const problems = [];
  try {
    const context = await browser.newContext({ locale: 'it-IT', viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`console: ${message.text()}`);
    });
    page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
    const status = page.getByRole('status');
    const tree = page.getByRole('tree', { name: 'Lezioni e cartelle' });
    const row = (title) => tree.getByRole('treeitem').filter({ has: page.locator('.tree-title', { hasText: new RegExp(`^${title}$`) }) });
    const heading = page.locator('.lesson-heading');
    const saved = () => status.getByText('Salvato in locale', { exact: true }).waitFor({ timeout: 10_000 });
    const stored = () => page.evaluate((key) => JSON.parse(localStorage.getItem(key)), WORKSPACE_KEY);
    const storedNode = async (title) => (await stored()).navigation.nodes.find((node) => node.title === title);
    const nameField = page.getByRole('textbox', { name: 'Nuovo nome' });

    await check('the tree shows the starter lesson, selected', async () => {
      await page.goto(server.url);
      await row('Pensieri connessi').waitFor({ timeout: 15_000 });
      await saved();
      expect((await row('Pensieri connessi').getAttribute('aria-selected')) === 'true', 'active lesson not selected');
      await page.getByText('LEZIONI', { exact: true }).waitFor();
    });

    await check('a new folder is named in place and saved at once', async () => {
      await page.getByRole('button', { name: 'Nuova cartella alla radice' }).click();
      await nameField.waitFor();
      expect((await nameField.inputValue()) === 'Nuova cartella', 'default title');
      const selected = await nameField.evaluate((input) => input.value.slice(input.selectionStart, input.selectionEnd));
      expect(selected === 'Nuova cartella', `selected text ${selected}`);
      await nameField.fill('Storia');
      await nameField.press('Enter');
      await row('Storia').waitFor();
      // Saved at once: the stored notebook already has it when the entry closes.
      const node = await storedNode('Storia');
      expect(node?.kind === 'folder' && node.parentId === null, `stored folder ${JSON.stringify(node)}`);
      expect(await row('Storia').evaluate((element) => element === document.activeElement), 'focus not on the new folder');
    });

    await check('an empty name is refused and creates nothing; Escape cancels', async () => {
      const before = (await stored()).navigation.nodes.length;
      await page.getByRole('button', { name: 'Nuova lezione alla radice' }).click();
      await nameField.fill('   ');
      await nameField.press('Enter');
      await page.getByText('Inserisci un nome da 1 a 500 caratteri.', { exact: true }).waitFor();
      await nameField.press('Escape');
      await nameField.waitFor({ state: 'detached' });
      expect((await stored()).navigation.nodes.length === before, 'something was created');
    });

    await check('a lesson created in a folder from the row menu opens, inside the folder', async () => {
      await row('Storia').click({ button: 'right' });
      await page.getByRole('menu', { name: 'Menu Storia' }).getByRole('menuitem', { name: 'Nuova lezione qui' }).click();
      await nameField.fill('Rivoluzione');
      await nameField.press('Enter');
      await heading.getByText('Rivoluzione', { exact: true }).waitFor({ timeout: 5_000 });
      const folder = await storedNode('Storia');
      const lesson = await storedNode('Rivoluzione');
      expect(lesson.parentId === folder.id, 'lesson not in the folder');
      expect((await row('Rivoluzione').getAttribute('aria-level')) === '2', 'lesson not indented under the folder');
    });

    await check('arrow keys move the focus, Enter opens, F2 renames, Left collapses', async () => {
      await row('Rivoluzione').focus();
      await page.keyboard.press('ArrowUp');
      expect(await row('Storia').evaluate((e) => e === document.activeElement), 'ArrowUp did not reach the folder');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      await heading.getByText('Pensieri connessi', { exact: true }).waitFor({ timeout: 5_000 });
      await page.keyboard.press('End');
      expect(await row('Rivoluzione').evaluate((e) => e === document.activeElement), 'End did not reach the last row');
      await page.keyboard.press('F2');
      await nameField.fill('Rivoluzione francese');
      await nameField.press('Enter');
      await row('Rivoluzione francese').waitFor();
      expect((await storedNode('Rivoluzione francese'))?.kind === 'lesson', 'rename not saved at once');
      await page.keyboard.press('ArrowLeft');
      expect(await row('Storia').evaluate((e) => e === document.activeElement), 'ArrowLeft did not go to the parent');
      await page.keyboard.press('ArrowLeft');
      await row('Rivoluzione francese').waitFor({ state: 'detached' });
      await page.keyboard.press('ArrowRight');
      await row('Rivoluzione francese').waitFor();
    });

    await check('drag and drop moves a lesson to the root and back into the folder', async () => {
      await row('Rivoluzione francese').dragTo(page.locator('.tree-root-strip'));
      await page.waitForFunction(() => document.querySelector('[data-row-id] .tree-title') !== null);
      await page.waitForFunction(
        () => [...document.querySelectorAll('[role="treeitem"]')].some((e) => e.textContent.includes('Rivoluzione francese') && e.getAttribute('aria-level') === '1'),
        undefined,
        { timeout: 5_000 },
      );
      await saved();
      expect((await storedNode('Rivoluzione francese')).parentId === null, 'not moved to the root');
      const box = await row('Storia').boundingBox();
      await row('Rivoluzione francese').dragTo(row('Storia'), { targetPosition: { x: 40, y: box.height / 2 } });
      await page.waitForFunction(
        () => [...document.querySelectorAll('[role="treeitem"]')].some((e) => e.textContent.includes('Rivoluzione francese') && e.getAttribute('aria-level') === '2'),
        undefined,
        { timeout: 5_000 },
      );
    });

    await check('Delete asks before trashing; restore brings the lesson back under its folder', async () => {
      await saved();
      await row('Rivoluzione francese').focus();
      await page.keyboard.press('Delete');
      const dialog = page.getByRole('alertdialog', { name: 'Conferma eliminazione' });
      await dialog.getByText('Spostare nel cestino?').waitFor();
      await dialog.getByText('«Rivoluzione francese»: 0 cartelle e 1 lezione.', { exact: false }).waitFor();
      expect(await dialog.getByRole('button', { name: 'Annulla' }).evaluate((e) => e === document.activeElement), 'Annulla not focused');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      expect(await row('Rivoluzione francese').evaluate((e) => e === document.activeElement), 'focus not back on the row');
      await page.keyboard.press('Delete');
      await dialog.getByRole('button', { name: 'Conferma cestino' }).click();
      await row('Rivoluzione francese').waitFor({ state: 'detached' });
      await page.getByRole('button', { name: '♲ Cestino (1)' }).click();
      await page.screenshot({ path: ARTIFACTS + 'tree-trash-light.png' });
      await page.locator('.tree-trash-list li', { hasText: 'Rivoluzione francese' }).getByRole('button', { name: 'Ripristina' }).click();
      await row('Rivoluzione francese').waitFor();
      await page.getByText('Il cestino è vuoto.').waitFor();
      await saved();
      const node = await storedNode('Rivoluzione francese');
      expect(node.deletedAt === null && node.parentId === (await storedNode('Storia')).id, 'not restored in place');
    });

    await check('the search finds a prefix, opens the hit, and reports a trashed result', async () => {
      const field = page.getByRole('searchbox', { name: 'Cerca nell’archivio' });
      await page.keyboard.press('Control+f');
      expect(await field.evaluate((e) => e === document.activeElement), 'Ctrl+F did not focus the search');
      await page.getByText('Scrivi per cercare titoli, testo e bollicine.').waitFor();
      await field.fill('rivol');
      const results = page.getByRole('listbox', { name: 'Risultati ricerca' });
      await results.getByRole('option').first().waitFor({ timeout: 5_000 });
      await page.getByText('1–1 di 1 risultati').waitFor();
      await page.screenshot({ path: ARTIFACTS + 'search-light.png' });
      await page.keyboard.press('Enter');
      await heading.getByText('Rivoluzione francese', { exact: true }).waitFor({ timeout: 5_000 });
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-row-id') !== null, undefined, { timeout: 2_000 });

      await field.fill('connes');
      await page.getByText('1–1 di 1 risultati').waitFor({ timeout: 5_000 });
      await field.fill('zzzz');
      await page.getByText('Nessun risultato').waitFor({ timeout: 5_000 });
      await field.fill('w w w w w w w w w w w w w');
      await page.getByText('Ricerca non riuscita: Usa al massimo 12 parole di 64 caratteri.').waitFor({ timeout: 5_000 });

      // A hit whose lesson goes to the trash after the search.
      await field.fill('rivol');
      await results.getByRole('option').first().waitFor({ timeout: 5_000 });
      await page.evaluate(() => {
        window.__results = document.querySelector('[role="listbox"]');
      });
      await row('Rivoluzione francese').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Sposta nel cestino…' }).click();
      await page.getByRole('button', { name: 'Conferma cestino' }).click();
      await row('Rivoluzione francese').waitFor({ state: 'detached' });
      // The open search runs again when the notebook changes: the trashed lesson drops out.
      await page.getByText('Nessun risultato').waitFor({ timeout: 5_000 });
      await page.getByRole('button', { name: '♲ Cestino (1)' }).waitFor();
      await page.keyboard.press('Escape');
    });

    await check('a hit opened after its lesson went to the trash says so', async () => {
      // A page whose timers stand still: the search runs again only when the test lets time pass.
      // A context of its own: its notebook must not replace the one the other checks work on.
      const heldContext = await browser.newContext({ locale: 'it-IT', viewport: { width: 1280, height: 860 } });
      const held = await heldContext.newPage();
      await held.clock.install();
      await held.goto(server.url);
      await held.getByRole('tree').waitFor({ timeout: 15_000 });
      await held.evaluate(([key, text]) => localStorage.setItem(key, text), [WORKSPACE_KEY, JSON.stringify(bigNotebook(1, 2))]);
      await held.reload();
      await held.locator('[data-row-id="f0-l1"]').waitFor({ timeout: 15_000 });
      // From here on time moves only when the test says so (pending timers run first).
      await held.clock.pauseAt(new Date(Date.now() + 60_000));
      await held.getByRole('searchbox', { name: 'Cerca nell’archivio' }).fill('parola0x1');
      await held.clock.runFor(250);
      const option = held.getByRole('listbox', { name: 'Risultati ricerca' }).getByRole('option');
      await option.first().waitFor({ timeout: 5_000 });
      expect((await option.count()) === 1, 'one hit expected');
      await held.locator('[data-row-id="f0-l1"]').focus();
      await held.keyboard.press('Delete');
      // A paused clock holds animation frames too, so clicks go to the elements directly.
      await held.getByRole('button', { name: 'Conferma cestino' }).dispatchEvent('click');
      await held.locator('[data-row-id="f0-l1"]').waitFor({ state: 'detached' });
      await option.first().dispatchEvent('click');
      await held.locator('.search-results-panel').getByText('Il risultato è nel cestino.', { exact: true }).waitFor({ timeout: 5_000 });
      expect((await held.locator('.lesson-heading').textContent()) === 'Inizio', 'the trashed lesson was opened');
      await heldContext.close();
    });

    await check('the row menu by keyboard, and a subfolder of a collapsed folder (dark theme)', async () => {
      await page.emulateMedia({ colorScheme: 'dark' });
      await row('Storia').focus();
      if ((await row('Storia').getAttribute('aria-expanded')) === 'true') await page.keyboard.press('ArrowLeft');
      expect((await row('Storia').getAttribute('aria-expanded')) === 'false', 'folder not collapsed');
      await row('Storia').click({ button: 'right' });
      const menu = page.getByRole('menu', { name: 'Menu Storia' });
      const focused = () => page.evaluate(() => document.activeElement?.textContent);
      await menu.waitFor();
      expect((await focused()) === 'Nuova sottocartella', `first item not focused: ${await focused()}`);
      await page.screenshot({ path: ARTIFACTS + 'tree-menu-dark.png' });
      await page.keyboard.press('ArrowDown');
      expect((await focused()) === 'Nuova lezione qui', `ArrowDown went to ${await focused()}`);
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      // The provisional row shows at the end of the folder, which is shown open while the entry is.
      await nameField.waitFor();
      const provisional = tree.locator('.tree-row.is-provisional');
      expect((await provisional.getAttribute('aria-level')) === '2', 'provisional row not inside the folder');
      await page.screenshot({ path: ARTIFACTS + 'tree-create-dark.png' });
      await nameField.fill('Età moderna');
      await nameField.press('Enter');
      await row('Età moderna').waitFor();
      expect((await row('Storia').getAttribute('aria-expanded')) === 'true', 'the folder did not stay open');
      expect((await row('Età moderna').getAttribute('aria-level')) === '2', 'subfolder not inside');
      await page.emulateMedia({ colorScheme: 'light' });
    });

    await check('a notebook of 2,000 lessons in 200 folders opens and scrolls smoothly', async () => {
      const big = JSON.stringify(bigNotebook(200, 10));
      const freshContext = await browser.newContext({ locale: 'it-IT', viewport: { width: 1280, height: 860 } });
      const fresh = await freshContext.newPage();
      fresh.on('pageerror', (error) => problems.push(`page: ${error.message}`));
      await fresh.goto(server.url);
      await fresh.getByRole('tree').waitFor({ timeout: 15_000 });
      await fresh.evaluate(([key, text]) => {
        localStorage.setItem(key, text);
        localStorage.removeItem(key + '.backup');
      }, [WORKSPACE_KEY, big]);
      const started = Date.now();
      await fresh.reload();
      await fresh.locator('[data-row-id="f0"]').waitFor({ timeout: 15_000 });
      const openMs = Date.now() - started;
      const rendered = await fresh.locator('[role="treeitem"]').count();
      expect(rendered < 120, `${rendered} rows in the page: the list is not virtualised`);
      const scroller = fresh.locator('.tree-scroll');
      const height = await scroller.evaluate((e) => e.scrollHeight);
      expect(height >= 2201 * 30, `scroll height ${height}`);
      // Scroll the whole list in steps and record the gaps between animation frames.
      const frames = await scroller.evaluate(async (element) => {
        const gaps = [];
        let last = performance.now();
        for (let top = 0; top < element.scrollHeight; top += 240) {
          element.scrollTop = top;
          element.dispatchEvent(new Event('scroll'));
          await new Promise((resolve) => requestAnimationFrame(resolve));
          const now = performance.now();
          gaps.push(now - last);
          last = now;
        }
        gaps.sort((a, b) => a - b);
        return { count: gaps.length, median: gaps[Math.floor(gaps.length / 2)], p95: gaps[Math.floor(gaps.length * 0.95)], max: gaps[gaps.length - 1] };
      });
      console.log(`# 2,000 lessons: open ${openMs} ms; scroll ${frames.count} steps, frame gap median ${frames.median.toFixed(1)} ms, p95 ${frames.p95.toFixed(1)} ms, max ${frames.max.toFixed(1)} ms`);
      // Two frames at most for the typical step; the machine running the test is shared, so the tail is looser.
      expect(frames.median < 34 && frames.p95 < 100, `frame gaps median ${frames.median} ms, p95 ${frames.p95} ms`);
      await fresh.locator('[data-row-id="f199-l9"]').waitFor();
      // Keyboard focus follows through the virtualised list.
      await fresh.locator('[data-row-id="f199-l9"]').focus();
      await fresh.keyboard.press('Home');
      await fresh.locator('[data-row-id="start"]').waitFor();
      expect(await fresh.locator('[data-row-id="start"]').evaluate((e) => e === document.activeElement), 'Home did not focus the first row');
      await fresh.keyboard.press('End');
      expect(await fresh.locator('[data-row-id="f199-l9"]').evaluate((e) => e === document.activeElement), 'End did not focus the last row');
      await fresh.keyboard.press('Enter');
      await fresh.locator('.lesson-heading').getByText('Lezione 199.9', { exact: true }).waitFor({ timeout: 5_000 });
      await fresh.getByRole('searchbox', { name: 'Cerca nell’archivio' }).fill('parola57x');
      await fresh.getByText('1–10 di 10 risultati').waitFor({ timeout: 5_000 });
      await fresh.screenshot({ path: ARTIFACTS + 'tree-2000-light.png' });
      // Opening a hit far up the list: its lesson opens, its row is scrolled to and focused, the word is marked.
      await fresh.keyboard.press('Enter');
      await fresh.locator('.lesson-heading').getByText('Lezione 57.0', { exact: true }).waitFor({ timeout: 5_000 });
      await fresh.waitForFunction(() => document.activeElement?.getAttribute('data-row-id') === 'f57-l0', undefined, { timeout: 3_000 });
      await fresh.locator('.search-match', { hasText: 'parola57x0' }).first().waitFor({ timeout: 3_000 });
      await fresh.getByRole('button', { name: 'Chiudi ricerca' }).click();
      await fresh.locator('.search-match').first().waitFor({ state: 'detached', timeout: 3_000 });
      await freshContext.close();
    });

    await check('no script errors or policy violations', async () => {
      expect(problems.length === 0, problems.join('\n'));
    });
    await context.close();
  } finally {
    await browser.close();
    await server.close();
  }
}

await run('tree browser run', main);
