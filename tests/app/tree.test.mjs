// The notebook tree and the search in the real window over a real archive: a folder and two
// lessons are made in the sidebar, a word written in one is found by its prefix through the
// archive's index, the hit opens its lesson, the lesson goes to the trash and comes back, and
// after a restart everything is still there.
//
// Every save_patch the editor sends is recorded in the page with its answer; a refused save is
// written to build/test-artifacts/tree-save-patches.json, so the exact request can be replayed.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { App, artifacts, waitFor } from './harness.mjs';
import { watchSave } from './page.mjs';

const SAVED = 'Salvato in locale';
const WORD = 'girasole';

// Wraps the page's fetch so that each save_patch and its answer are kept in window.__savePatches.
const RECORD_SAVES = `
  if (!window.__savePatches) {
    window.__savePatches = [];
    const original = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const url = typeof input === 'string' ? input : input.url;
      if (!url.endsWith('/save_patch')) return original(input, init);
      const entry = { at: new Date().toISOString(), request: typeof init?.body === 'string' ? init.body : null };
      window.__savePatches.push(entry);
      try {
        const response = await original(input, init);
        entry.status = response.status;
        entry.answer = await response.clone().text();
        return response;
      } catch (error) {
        entry.error = String(error);
        throw error;
      }
    };
  }`;

function page(app) {
  const driver = app.driver;
  const script = (body, ...args) => driver.executeScript(body, ...args);
  const rowXpath = (title) => `//div[@role="treeitem"][.//span[contains(@class,"tree-title") and normalize-space(text())="${title}"]]`;
  const button = (label) => By.xpath(`//button[normalize-space(.)="${label}"]`);
  const ui = {
    row: (title) => driver.findElement(By.xpath(rowXpath(title))),
    rows: () => script('return [...document.querySelectorAll("[role=treeitem] .tree-title")].map((e) => e.textContent)'),
    heading: () => script('return document.querySelector(".lesson-heading")?.textContent ?? null'),
    path: () => script('return document.querySelector(".lesson-path")?.textContent ?? null'),
    status: () => script('return document.querySelector("[role=status]")?.getAttribute("data-status")'),
    // What the page shows, for failure messages.
    state: () =>
      script(`return JSON.stringify({
        rows: [...document.querySelectorAll('[role=treeitem]')].map((e) => e.textContent),
        heading: document.querySelector('.lesson-heading')?.textContent,
        status: document.querySelector('[role=status]')?.textContent,
        alerts: [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent),
        entry: document.querySelector('.tree-name-entry input')?.value ?? null,
        page: document.body.innerText.slice(0, 600),
      })`),
    async until(what, check, timeout) {
      try {
        return await waitFor(what, check, timeout);
      } catch (error) {
        throw new Error(`${error.message}: ${await ui.state()}`);
      }
    },
    waitRow: (title, present = true) => ui.until(`row ${title} ${present ? 'shown' : 'gone'}`, async () => (await ui.rows()).includes(title) === present),
    waitHeading: (title) => ui.until(`lesson ${title} open`, async () => (await ui.heading()) === title),
    waitSaved: () => ui.until('the notebook saved', async () => (await ui.status()) === SAVED, 20000),
    recordSaves: () => script(RECORD_SAVES),
    saves: () => script('return window.__savePatches ?? []'),
    async click(locator, what) {
      const element = await ui.until(what, async () => (await driver.findElements(locator))[0]);
      await element.click();
    },
    async nameAs(title) {
      const field = await ui.until('the name field', async () => (await driver.findElements(By.css('.tree-name-entry input')))[0]);
      // The entry shows its default title selected: typing replaces it. The driver may drop the
      // shift of a first capital, so the field then gets its exact text the way typing delivers it.
      await field.sendKeys(title);
      await script(
        `const [input, value] = arguments;
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
         input.dispatchEvent(new Event('input', { bubbles: true }));`,
        field,
        title,
      );
      await field.sendKeys(Key.ENTER);
      await ui.waitRow(title);
    },
    // The row menu through its "⋯" button (the driver's right-click would also click the row).
    async menu(title, item) {
      const more = await driver.findElement(By.css(`button[aria-label="Azioni: ${title}"]`));
      // The button shows on hover or focus; a script click does not depend on either.
      await script('arguments[0].click()', more);
      await ui.click(By.xpath(`//*[@role="menu"]//button[normalize-space(.)="${item}"]`), `menu item ${item}`);
    },
    async search(text) {
      const field = await driver.findElement(By.css('input[type=search]'));
      await script('arguments[0].select()', field);
      await field.sendKeys(text);
      // The last page stays shown while a new one runs: wait until none runs.
      return ui.until(`hits for ${text}`, async () => {
        if ((await script('return document.querySelector(".search-results-panel")?.textContent ?? ""')).includes('Ricerca in corso')) return null;
        const hits = await script('return [...document.querySelectorAll("[role=option]")].map((e) => e.textContent)');
        return hits.length > 0 ? hits : null;
      });
    },
    button,
  };
  return ui;
}

// Keeps the recorded saves as an artifact when any was refused, and fails with its answer.
async function assertSavesAccepted(ui, step) {
  const saves = await ui.saves();
  assert.ok(saves.length > 0, `${step}: no save_patch was recorded`);
  const refused = saves.filter((save) => save.status !== 200);
  if (refused.length === 0) return;
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, 'tree-save-patches.json');
  writeFileSync(file, JSON.stringify({ step, saves }, null, 2));
  assert.fail(`${step}: save_patch refused with ${JSON.stringify(refused.map((save) => save.answer ?? save.error))}; requests in ${file}`);
}

describe('notebook tree and search', () => {
  let app;
  after(async () => {
    await app?.stop();
  });

  test('a folder and two lessons, a word found by its prefix, trash and restore, all there after a restart', async () => {
    app = await App.start();
    await app.editorStarted();
    let ui = page(app);
    await ui.waitRow('Pensieri connessi');
    await ui.waitSaved();
    await ui.recordSaves();

    await ui.click(By.css('button[aria-label="Nuova cartella alla radice"]'), 'the new folder button');
    await ui.nameAs('Storia');
    // A new lesson inside a folder created moments before: creation and naming are saved at
    // once, then the opened lesson follows in the next patch. This is the save that once came
    // back "[VL_STORAGE_UNKNOWN]"; the recorded requests show which patch it was.
    await ui.menu('Storia', 'Nuova lezione qui');
    await ui.nameAs('Alfa');
    await ui.waitHeading('Alfa');
    await ui.waitSaved();
    await assertSavesAccepted(ui, 'the first lesson in the new folder');
    assert.equal(await ui.path(), 'Storia');

    await ui.menu('Storia', 'Nuova lezione qui');
    await ui.nameAs('Beta');
    await ui.waitHeading('Beta');

    const text = await ui.until('the editable text of Beta', async () =>
      (await app.driver.findElements(By.css('[aria-label="Testo della lezione"]')))[0]);
    await text.click();
    const editor = await ui.until('the text editor', async () =>
      (await app.driver.findElements(By.css('[contenteditable="true"][aria-label="Testo della lezione"]')))[0]);
    const saved = await watchSave(app);
    await editor.sendKeys(`Il ${WORD} segue il sole`);
    await ui.until('the typed text', async () => (await editor.getText()).includes(WORD));
    await saved('the save of the typed text');
    await assertSavesAccepted(ui, 'the word written in Beta');

    // Found through the archive's index by a prefix, from another lesson.
    await ui.row('Alfa').click();
    await ui.waitHeading('Alfa');
    const hits = await ui.search('giras');
    assert.equal(hits.length, 1, JSON.stringify(hits));
    assert.match(hits[0], /Beta/);
    assert.match(hits[0], /Storia/);
    await ui.click(By.css('[role=option]'), 'the hit');
    await ui.waitHeading('Beta');
    await ui.until('the word marked in the text', () => app.driver.executeScript('return document.querySelector(".search-match")?.textContent ?? null'));
    await ui.until('the revealed row focused', async () => (await app.driver.executeScript('return document.activeElement?.getAttribute("data-row-id")')) !== null);
    await app.screenshot('tree-search-hit');
    // Opening a hit closes the results; the word stays marked in the lesson.
    await ui.until('the results closed', async () => (await app.driver.findElements(By.css('[role=option]'))).length === 0);
    assert.ok(await app.driver.executeScript('return document.querySelector(".search-match") !== null'), 'the word stays marked');

    // To the trash by the keyboard on the focused row, and back through the trash list.
    await app.driver.executeScript('arguments[0].focus()', await ui.row('Beta'));
    await app.driver.actions().sendKeys(Key.DELETE).perform();
    await ui.click(ui.button('Conferma cestino'), 'the trash dialog');
    await ui.waitRow('Beta', false);
    assert.notEqual(await ui.heading(), 'Beta');
    await ui.click(By.css('.tree-trash-toggle'), 'the trash toggle');
    await ui.click(By.css('.tree-trash-list .tree-restore'), 'the restore button');
    await ui.waitRow('Beta');
    await ui.waitSaved();
    await assertSavesAccepted(ui, 'trash and restore');

    await app.closeWindow();
    assert.equal(await app.waitForExit(), 0);
    const { dataHome } = app;
    await app.stop();

    app = await App.start({ dataHome });
    await app.editorStarted();
    ui = page(app);
    // A later start asks which archive to open.
    await ui.click(ui.button('Continua con l’ultimo archivio'), 'the start-up question');
    await ui.waitRow('Beta');
    assert.deepEqual((await ui.rows()).filter((title) => ['Storia', 'Alfa', 'Beta'].includes(title)), ['Storia', 'Alfa', 'Beta']);
    const again = await ui.search('girasol');
    assert.equal(again.length, 1, JSON.stringify(again));
    await ui.click(By.css('[role=option]'), 'the hit after the restart');
    await ui.waitHeading('Beta');
    assert.equal(await ui.path(), 'Storia');
    const body = await app.driver.executeScript('return document.querySelector("[aria-label=\\"Testo della lezione\\"]")?.textContent');
    assert.match(body, new RegExp(`Il ${WORD} segue il sole`));
  });
});
