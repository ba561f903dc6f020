// Browser test of the notebook tree and the search panel in the browser preview: creating and
// naming items, keyboard navigation, drag and drop, the trash, searching and opening results
// (the canvas brings the hit's card into view), the lesson header's folder path, and a
// 2,000-lesson notebook whose opening and scrolling are measured (logged, never asserted).
// Screenshots of the light and dark sidebar are kept under build/test-artifacts/. Runs Debian's
// Chromium through playwright-core; never downloads a browser.
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { serve } from './server.mjs';
import { DIST, ARTIFACTS, CHROMIUM, chromiumArgs, check, expect, run, WORKSPACE_KEY } from './harness.mjs';

const ARGS = chromiumArgs('--lang=it-IT');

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

/**
 * A notebook whose lesson "Lontana" (in the folder "Geografia") has a block far outside the view
 * and a closed bubble on the other side; "Vicina" at the root has its block in plain view.
 */
function farNotebook() {
  const stamp = '2025-01-01T00:00:00.000Z';
  const doc = (text) => ({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] });
  const block = (id, x, y, text) => ({ id, title: 'Appunti', position: { x, y }, width: 520, content: doc(text) });
  const lesson = (id, title, blocks, bubbles = {}) => ({ version: 1, id, title, blocks, bubbles, images: [], viewport: { x: 0, y: 0, zoom: 1 }, showLines: true });
  const node = (id, kind, title, parentId, order) => ({ id, kind, title, parentId, order, expanded: kind === 'folder', createdAt: stamp, updatedAt: stamp, deletedAt: null });
  const bubble = { id: 'far-bubble', title: 'Nota', content: doc('magma incandescente'), position: { x: -3000, y: -2000 }, width: 340, height: 270, open: false };
  return {
    ...lesson('start', 'Inizio', [block('start-b', 100, 130, 'Primo testo')]),
    archiveId: 'far-archive',
    assets: {},
    navigation: {
      nodes: [node('start', 'lesson', 'Inizio', null, 0), node('geo', 'folder', 'Geografia', null, 1), node('far', 'lesson', 'Lontana', 'geo', 0), node('near', 'lesson', 'Vicina', null, 2)],
      documents: {
        far: lesson('far', 'Lontana', [block('far-a', 100, 130, 'primo blocco'), block('far-b', 4200, 2600, 'il vulcano erutta')], { 'far-bubble': bubble }),
        near: lesson('near', 'Vicina', [block('near-b', 100, 130, 'un ghiacciaio vicino')]),
      },
    },
  };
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
      await page.getByText('Inserisci un titolo da 1 a 500 caratteri.', { exact: true }).waitFor();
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
      await dialog.getByText('«Rivoluzione francese»: 1 lezione.', { exact: false }).waitFor();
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

      // Opening the hit closed the results; the field brings them back, with the new search.
      expect(!(await page.locator('.search-results-panel').isVisible()), 'the results stayed open over the opened lesson');
      await field.fill('connes');
      await page.getByText('1–2 di 2 risultati').waitFor({ timeout: 5_000 });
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
      // From the keyboard, so the results stay open: a press on the tree would close them.
      await row('Rivoluzione francese').focus();
      await page.keyboard.press('Delete');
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

    await check('Shift+F10 and the menu key open a row’s menu; "Sposta…" refuses a folder’s own subfolder and moves by keyboard', async () => {
      const focused = () => page.evaluate(() => document.activeElement?.textContent);
      await row('Storia').focus();
      await page.keyboard.press('Shift+F10');
      const menu = page.getByRole('menu', { name: 'Menu Storia' });
      await menu.waitFor();
      expect((await menu.getByRole('menuitem').allTextContents()).join('|') === 'Nuova sottocartella|Nuova lezione qui|Rinomina|Sposta…|Sposta su|Sposta giù|Sposta nel cestino…', 'folder menu entries');
      await page.screenshot({ path: ARTIFACTS + 'tree-row-menu.png' });
      for (let i = 0; i < 8 && (await focused()) !== 'Sposta…'; i += 1) await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: 'Sposta elemento' });
      const chooser = dialog.getByRole('listbox');
      await chooser.waitFor();
      expect(await chooser.evaluate((element) => element === document.activeElement), 'the chooser does not have the focus');
      const inner = await storedNode('Età moderna');
      await chooser.selectOption(inner.id);
      await dialog.getByRole('alert').getByText('Una cartella non può essere spostata in sé stessa o in un discendente.', { exact: true }).waitFor();
      expect(await dialog.getByRole('button', { name: 'Sposta', exact: true }).isDisabled(), 'a refused place can be chosen');
      await page.screenshot({ path: ARTIFACTS + 'tree-move-refused.png' });
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      expect((await storedNode('Età moderna')).parentId === (await storedNode('Storia')).id, 'the refused move happened');
      expect(await row('Storia').evaluate((element) => element === document.activeElement), 'focus did not return to the row');

      await row('Età moderna').focus();
      await page.keyboard.press('ContextMenu');
      await page.getByRole('menu', { name: 'Menu Età moderna' }).getByRole('menuitem', { name: 'Sposta…' }).waitFor();
      for (let i = 0; i < 8 && (await focused()) !== 'Sposta…'; i += 1) await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await chooser.waitFor();
      await page.keyboard.press('Home');
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached' });
      await row('Età moderna').and(page.locator('[aria-level="1"]')).waitFor({ timeout: 5_000 });
      for (let i = 0; i < 50 && (await storedNode('Età moderna')).parentId !== null; i += 1) await page.waitForTimeout(100);
      expect((await storedNode('Età moderna')).parentId === null, 'not moved to the root');
    });

    await check('an opened hit brings its block or bubble into view, marked and selected; the header names the folders', async () => {
      const ownContext = await browser.newContext({ locale: 'it-IT', viewport: { width: 1280, height: 860 } });
      const own = await ownContext.newPage();
      own.on('pageerror', (error) => problems.push(`page: ${error.message}`));
      await own.goto(server.url);
      await own.getByRole('tree').waitFor({ timeout: 15_000 });
      await own.evaluate(([key, text]) => {
        localStorage.setItem(key, text);
        localStorage.removeItem(key + '.backup');
      }, [WORKSPACE_KEY, JSON.stringify(farNotebook())]);
      await own.reload();
      await own.locator('[data-row-id="far"]').waitFor({ timeout: 15_000 });
      const path = own.locator('.lesson-path');
      expect((await path.textContent()) === 'Il mio quaderno', `root lesson path ${await path.textContent()}`);
      const field = own.getByRole('searchbox', { name: 'Cerca nell’archivio' });
      const results = own.getByRole('listbox', { name: 'Risultati ricerca' });
      const canvas = own.getByRole('region', { name: 'Canvas della lezione' });
      const centreOf = async (locator) => {
        const box = await locator.boundingBox();
        return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      };
      const storedViewport = (id) =>
        own.evaluate(([key, lessonId]) => {
          const stored = JSON.parse(localStorage.getItem(key));
          return (stored.id === lessonId ? stored : stored.navigation.documents[lessonId]).viewport;
        }, [WORKSPACE_KEY, id]);

      // A text hit whose block lies far outside the view: the view centres it, at the same zoom.
      await field.fill('vulca');
      await results.getByRole('option').filter({ hasText: 'Lontana' }).first().waitFor({ timeout: 5_000 });
      await own.keyboard.press('Enter');
      await own.locator('.lesson-heading').getByText('Lontana', { exact: true }).waitFor({ timeout: 5_000 });
      const far = own.locator('[data-card-id="far-b"]');
      await own.locator('[data-card-id="far-b"][data-revealed]').waitFor({ timeout: 3_000 });
      expect(await far.evaluate((e) => e.classList.contains('selected')), 'the revealed block is not selected');
      const [cardCentre, canvasCentre] = [await centreOf(far), await centreOf(canvas)];
      expect(
        Math.abs(cardCentre.x - canvasCentre.x) < 3 && Math.abs(cardCentre.y - canvasCentre.y) < 20,
        `block centre ${JSON.stringify(cardCentre)}, canvas centre ${JSON.stringify(canvasCentre)}`,
      );
      expect((await canvas.getAttribute('data-zoom')) === '1', 'the zoom changed');
      expect((await path.textContent()) === 'Geografia', `lesson path ${await path.textContent()}`);
      // The focus stays on the tree row; the word is marked in the text.
      expect(await own.evaluate(() => document.activeElement?.getAttribute('data-row-id')) === 'far', 'the row is not focused');
      await own.locator('[data-card-id="far-b"] .search-match', { hasText: 'vulcano' }).waitFor({ timeout: 3_000 });
      await own.screenshot({ path: ARTIFACTS + 'search-reveal-light.png' });
      // The mark is brief; the new view is an ordinary change of the lesson and is saved.
      await own.locator('[data-card-id="far-b"][data-revealed]').waitFor({ state: 'detached', timeout: 4_000 });
      await own.waitForFunction(
        ([key]) => JSON.parse(localStorage.getItem(key)).viewport.x < -3000,
        [WORKSPACE_KEY],
        { timeout: 5_000 },
      );

      // A bubble hit: the closed bubble opens, and the view moves to it.
      await field.fill('magma');
      await results.getByRole('option').filter({ hasText: 'Bollicina' }).first().waitFor({ timeout: 5_000 });
      await own.keyboard.press('Enter');
      const note = own.locator('[data-bubble-card="far-bubble"]');
      await own.locator('[data-bubble-card="far-bubble"][data-revealed]').waitFor({ timeout: 3_000 });
      expect(await note.evaluate((e) => e.classList.contains('selected')), 'the revealed bubble is not selected');
      const noteCentre = await centreOf(note);
      expect(Math.abs(noteCentre.x - canvasCentre.x) < 3 && Math.abs(noteCentre.y - canvasCentre.y) < 3, `bubble centre ${JSON.stringify(noteCentre)}`);

      // A block already in view: the view stays where it is.
      await field.fill('ghiacc');
      // The previous page stays shown until the new one arrives.
      await results.getByRole('option').filter({ hasText: 'Vicina' }).first().waitFor({ timeout: 5_000 });
      await own.keyboard.press('Enter');
      await own.locator('.lesson-heading').getByText('Vicina', { exact: true }).waitFor({ timeout: 5_000 });
      await own.locator('[data-card-id="near-b"][data-revealed]').waitFor({ timeout: 3_000 });
      const nearView = await storedViewport('near');
      expect(nearView.x === 0 && nearView.y === 0 && nearView.zoom === 1, `the view moved: ${JSON.stringify(nearView)}`);
      expect((await own.locator('.world').evaluate((e) => e.style.transform)).startsWith('translate(0px, 0px)'), 'the world layer moved');

      // Leaving the lesson and coming back while the result is still open shows it as the user left it.
      await own.locator('[data-card-id="near-b"][data-revealed]').waitFor({ state: 'detached', timeout: 4_000 });
      await own.locator('[data-row-id="start"]').click();
      await own.locator('.lesson-heading').getByText('Inizio', { exact: true }).waitFor({ timeout: 5_000 });
      await own.locator('[data-row-id="near"]').click();
      await own.locator('.lesson-heading').getByText('Vicina', { exact: true }).waitFor({ timeout: 5_000 });
      await own.waitForTimeout(300);
      expect((await own.locator('[data-revealed]').count()) === 0, 'an old result was revealed again');
      await ownContext.close();
    });

    await check('a notebook of 2,000 lessons in 200 folders opens and scrolls with few rows in the page (frame times logged)', async () => {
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
      // Scroll as a user would for a few seconds, then flick through the whole list, recording the
      // time between animation frames and the long tasks. Timing is only logged: the machine
      // running the suite is shared, and timing limits belong to benchmarks.
      const measured = await scroller.evaluate(async (element) => {
        const longTasks = [];
        const observer = PerformanceObserver.supportedEntryTypes.includes('longtask')
          ? new PerformanceObserver((list) => {
              for (const entry of list.getEntries()) longTasks.push(entry.duration);
            })
          : null;
        observer?.observe({ type: 'longtask' });
        let mostRows = 0;
        const phase = (duration, position) =>
          new Promise((resolve) => {
            const gaps = [];
            let start = 0;
            let last = 0;
            const step = (now) => {
              if (start === 0) start = last = now;
              else gaps.push(now - last);
              last = now;
              const max = element.scrollHeight - element.clientHeight;
              element.scrollTop = Math.min(max, position((now - start) / duration, max));
              mostRows = Math.max(mostRows, element.querySelectorAll('[role="treeitem"]').length);
              if (now - start < duration) requestAnimationFrame(step);
              else resolve(gaps);
            };
            requestAnimationFrame(step);
          });
        const summary = (gaps) => {
          const sorted = [...gaps].sort((a, b) => a - b);
          return { frames: sorted.length, median: sorted[Math.floor(sorted.length / 2)], worst: sorted[sorted.length - 1], over50: sorted.filter((gap) => gap > 50).length };
        };
        element.scrollTop = 0;
        // About 2,400 pixels a second, a brisk wheel or trackpad scroll.
        const steady = summary(await phase(3000, (t) => t * 7200));
        // Top to bottom and back in two seconds: every row of the list passes by.
        const flick = summary(await phase(2000, (t, max) => (t <= 0.5 ? t * 2 : (1 - t) * 2) * max));
        await new Promise((resolve) => setTimeout(resolve, 100));
        observer?.disconnect();
        const longTaskSummary = { count: longTasks.length, worst: longTasks.length ? Math.max(...longTasks) : 0, observed: observer !== null };
        return { steady, flick, longTasks: longTaskSummary, mostRows };
      });
      const show = (name, p) => `${name} ${p.frames} frames, median ${p.median.toFixed(1)} ms, worst ${p.worst.toFixed(1)} ms, ${p.over50} over 50 ms`;
      console.log(
        `# 2,000 lessons in 200 folders: open ${openMs} ms; ${show('steady scroll', measured.steady)}; ${show('flick', measured.flick)}; ` +
          `long tasks ${measured.longTasks.observed ? `${measured.longTasks.count}, worst ${measured.longTasks.worst.toFixed(0)} ms` : 'not observable'}; ` +
          `at most ${measured.mostRows} rows in the page`,
      );
      expect(measured.mostRows < 120, `${measured.mostRows} rows in the page while scrolling: the list is not virtualised`);
      await scroller.evaluate((element) => {
        element.scrollTop = element.scrollHeight;
      });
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
      // Escape, here on the tree row, ends the search and its marks.
      await fresh.keyboard.press('Escape');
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
