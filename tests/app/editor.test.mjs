// The editor in the real window, over several runs of the program on the same data: the starter
// lesson in the system language, typing and the status line, a bubble and its line, focus mode,
// closing with a save, the start-up screen of the next run, and an encrypted archive that asks
// for its password. Screenshots of each state go to build/test-artifacts/app-editor-*.png.
//
// The first group is one story over three runs on one data folder: each test goes on from the
// state the one before left (written at its start), and a failure skips the rest of the group
// (see `chain`). The other groups start from fresh data.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, renameSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { App, binary, chain, waitFor, xdotool } from './harness.mjs';
import { SAVED, button, click, css, placedFree, shown, status, waitSaved, xpath } from './page.mjs';

const DIRTY = 'Modifiche da salvare…';
const UNLOCK_FAILED = 'Password non valida oppure archivio danneggiato/incompatibile. Riprova.';
const PASSWORD = 'una-password-lunga-di-prova';


// Every status text from now on, in order, kept in the page: the unsaved state lasts only the
// quarter of a second before the save.
function recordStatuses(app) {
  return app.driver.executeScript(`
    const element = document.querySelector('.status');
    const seen = (window.__statuses = [element.dataset.status]);
    new MutationObserver(() => {
      if (seen.at(-1) !== element.dataset.status) seen.push(element.dataset.status);
    }).observe(element, { attributes: true, attributeFilter: ['data-status'] });`);
}

// Waits until the statuses recorded since `recordStatuses` went to unsaved and back to saved.
function savedSinceRecording(app, what) {
  return waitFor(what, async () => {
    const seen = await app.driver.executeScript('return window.__statuses');
    const dirty = seen.indexOf(DIRTY);
    return dirty >= 0 && seen.indexOf(SAVED, dirty) > dirty && seen.at(-1) === SAVED;
  });
}

// Types `text` at the very end of the first text block (the caret is put there by script, so no
// click lands on an anchor by chance).
async function typeAtEnd(app, text) {
  await shown(app, css('.block-card [contenteditable="true"]'), 'the editable block text');
  await app.driver.executeScript(`
    const editable = document.querySelector('.block-card [contenteditable="true"]');
    editable.focus();
    const range = document.createRange();
    range.selectNodeContents(editable);
    range.collapse(false);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);`);
  await app.driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(text).perform();
}

// The lesson title once the editor shows one.
const headingText = (app) =>
  waitFor('the lesson title', () =>
    app.driver.executeScript('return document.querySelector(".lesson-heading")?.textContent || null'), 20000);

const blockText = (app) =>
  app.driver.executeScript('return document.querySelector(".block-card .rich-text-host, .block-card [contenteditable]")?.innerText ?? ""');

const darkScheme = (app) => app.driver.executeScript('return matchMedia("(prefers-color-scheme: dark)").matches');

// What the connection lines layer draws: one entry per line, keyed by its bubble.
const drawnLines = (app) =>
  app.driver.executeScript(`
    return [...document.querySelectorAll('.lines g[data-bubble-id]')].map((g) => ({
      bubbleId: g.dataset.bubbleId,
      d: g.querySelector('path')?.getAttribute('d') ?? '',
    }));`);

// A headless velmora-cli on the same data directory, answering one request at a time.
class Cli {
  constructor(dataHome) {
    this.process = spawn(join(binary, '../../backend/velmora-cli'), [], {
      env: { ...process.env, XDG_DATA_HOME: dataHome, ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1' },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.lines = createInterface({ input: this.process.stdout })[Symbol.asyncIterator]();
    this.next = 1;
    this.exited = new Promise((done) => this.process.on('exit', (code) => done(code)));
  }

  async request(cmd, args = {}, extra = {}) {
    const id = this.next++;
    this.process.stdin.write(`${JSON.stringify({ id, cmd, args, ...extra })}\n`);
    for (;;) {
      const { value, done } = await this.lines.next();
      if (done) throw new Error(`velmora-cli ended before answering ${cmd}`);
      const answer = JSON.parse(value);
      if (answer.id !== id) continue; // event lines
      if ('err' in answer) throw new Error(`${cmd}: ${answer.err}`);
      return answer.ok;
    }
  }
}

// Makes the remembered archive an encrypted copy of itself, as the security controls would.
async function encryptRememberedArchive(dataHome, target) {
  const cli = new Cli(dataHome);
  const load = await cli.request('load_workspace');
  const prepared = await cli.request(
    'archive_action',
    { kind: 'encrypt', session: load.session, revision: 0, password: PASSWORD, confirmation: PASSWORD, consent: true },
    { dialog: target },
  );
  const active = await cli.request('activate_archive', { token: prepared.token, session: load.session, revision: 0 });
  assert.equal(active.info.encrypted, true);
  await cli.request('exit_after_save', { session: active.session, revision: 0 });
  assert.equal(await cli.exited, 0);
}

describe('the editor over three runs on the same data', () => {
  let app;
  const step = chain();
  let dataHome;
  const word = 'Velmoratest';
  const closingWord = 'Chiusura';
  after(async () => {
    await app?.stop();
  });

  step('a first start shows the starter lesson in the system language, saved at once', async () => {
    // Needs: nothing; it starts the first run on fresh data.
    app = await App.start();
    dataHome = app.dataHome;
    assert.equal(await headingText(app), 'Pensieri connessi');
    await waitSaved(app);
    assert.match(await blockText(app), /^Ogni idea ha un punto di partenza\./);
    await shown(app, xpath('//*[contains(@class,"bubble-card")]//input[@value="Un punto nel testo"]'), 'the starter bubble');
    // The starter bubble is open and anchored: its line is drawn.
    await waitFor('the starter line', async () => (await drawnLines(app)).some((line) => line.bubbleId === 'bubble-demo'));
    assert.equal(await app.driver.executeScript('return document.documentElement.lang'), 'it-IT');
    assert.equal(await darkScheme(app), false);
    // The whole starter lesson is in view in the 1440 × 960 window, nothing cut at an edge.
    const cut = await app.driver.executeScript(`
      const canvas = document.querySelector('.canvas').getBoundingClientRect();
      return [...document.querySelectorAll('.block-card, .bubble-card')]
        .map((card) => [card.className, card.getBoundingClientRect()])
        .filter(([, r]) => r.left < canvas.left || r.right > canvas.right || r.top < canvas.top || r.bottom > canvas.bottom)
        .map(([name]) => name);`);
    assert.deepEqual(cut, []);
    // The editor fills the window exactly: the page beneath the canvas does not scroll.
    const main = await app.driver.executeScript('const m = document.querySelector("main"); return [m.scrollHeight, m.clientHeight];');
    assert.ok(main[0] <= main[1], `the page scrolls: ${main}`);
    await app.screenshot('app-editor-starter-it');
  });

  step('typing shows "Modifiche da salvare…", then "Salvato in locale"', async () => {
    // Needs: the first run on its starter lesson, saved.
    await recordStatuses(app);
    await typeAtEnd(app, ` ${word}`);
    await waitFor('the typed word', async () => (await blockText(app)).includes(word));
    await savedSinceRecording(app, 'the save after typing');
    const saves = app.trace().filter((entry) => entry.command === 'save_patch');
    assert.ok(saves.length >= 1, 'the edit went out as a patch');
    await app.screenshot('app-editor-typed');
  });

  step('a bubble created at the caret draws its line from the anchor to the bubble', async () => {
    // Needs: the first run with the typed word saved.
    const before = await drawnLines(app);
    await recordStatuses(app);
    await click(app, css('.block-card button.tool-anchor'), 'the anchor button');
    await shown(app, xpath('//*[contains(@class,"bubble-card")]//input[@value="Nuovo approfondimento"]'), 'the new bubble');
    const line = await waitFor('the new line', async () =>
      (await drawnLines(app)).find((entry) => !before.some((old) => old.bubbleId === entry.bubbleId)));
    // From the anchor's centre (in world coordinates) to the bubble's left edge, 24 px down.
    const geometry = await app.driver.executeScript(`
      const id = arguments[0];
      const anchor = document.querySelector('.block-card [data-bubble-id="' + id + '"]').getBoundingClientRect();
      const world = document.querySelector('.world').getBoundingClientRect();
      const zoom = Number(document.querySelector('.canvas').dataset.zoom);
      return { x: (anchor.left + anchor.width / 2 - world.left) / zoom, y: (anchor.top + anchor.height / 2 - world.top) / zoom };`,
    line.bubbleId);
    const numbers = line.d.match(/-?\d+(\.\d+)?/g).map(Number);
    assert.equal(numbers.length, 8, line.d);
    assert.ok(Math.abs(numbers[0] - geometry.x) < 1.5 && Math.abs(numbers[1] - geometry.y) < 1.5, `${line.d} from ${JSON.stringify(geometry)}`);
    // The line ends at the new bubble, which lies in free space of the view beside the block.
    const end = await app.driver.executeScript(`
      const card = document.querySelector('[data-bubble-card="' + arguments[0] + '"]').getBoundingClientRect();
      const world = document.querySelector('.world').getBoundingClientRect();
      const zoom = Number(document.querySelector('.canvas').dataset.zoom);
      return { x: (card.left - world.left) / zoom, y: (card.top - world.top) / zoom + 24 };`,
    line.bubbleId);
    assert.ok(Math.abs(numbers[6] - end.x) < 1.5 && Math.abs(numbers[7] - end.y) < 1.5, `${line.d} to ${JSON.stringify(end)}`);
    await placedFree(app, `[data-bubble-card="${line.bubbleId}"]`);
    await savedSinceRecording(app, 'the save of the new bubble');
    await app.screenshot('app-editor-bubble-line');
  });

  step('Ctrl+Shift+F maximises the canvas; Escape, the shortcut, the button and Ctrl+F bring the sidebar back', async () => {
    // Needs: the first run showing its sidebar.
    const canvasWidth = () => app.driver.executeScript('return document.querySelector(".canvas").getBoundingClientRect().width');
    const sidebarShown = async () => (await app.driver.findElement(css('.sidebar'))).isDisplayed();
    const normal = await canvasWidth();
    await app.driver.executeScript('document.querySelector(".canvas").focus()');
    const shortcut = () => app.driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('f').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    await shortcut();
    await shown(app, css('.app.focus-mode'), 'focus mode');
    assert.equal(await sidebarShown(), false);
    assert.equal((await app.driver.findElements(css('.management-bar'))).length, 0);
    assert.ok((await canvasWidth()) > normal + 200, 'the canvas takes the room of the sidebar');
    const toggle = await app.driver.findElement(css('.focus-toggle'));
    assert.equal(await toggle.getText(), 'Esci da Focus Ctrl+Shift+F');
    await app.screenshot('app-editor-focus-mode');

    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor('focus mode left by Escape', async () => (await app.driver.findElements(css('.app.focus-mode'))).length === 0);
    assert.equal(await sidebarShown(), true);

    await shortcut();
    await shown(app, css('.app.focus-mode'), 'focus mode again');
    await shortcut();
    await waitFor('focus mode left by the shortcut', async () => (await app.driver.findElements(css('.app.focus-mode'))).length === 0);
    // Ctrl+F brings the sidebar back and its search field takes the focus.
    await shortcut();
    await shown(app, css('.app.focus-mode'), 'focus mode before the search');
    await app.driver.actions().keyDown(Key.CONTROL).sendKeys('f').keyUp(Key.CONTROL).perform();
    await waitFor('focus mode left for the search', async () => (await app.driver.findElements(css('.app.focus-mode'))).length === 0);
    await waitFor('the search field focused', () =>
      app.driver.executeScript('return document.activeElement?.placeholder === "Cerca nell’archivio…"'));
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await app.driver.executeScript('document.querySelector(".canvas").focus()');

    assert.equal(await toggle.getText(), 'Massimizza canvas Ctrl+Shift+F');
    await click(app, css('.focus-toggle'), 'the focus button');
    await shown(app, css('.app.focus-mode'), 'focus mode from the button');
    await click(app, css('.focus-toggle'), 'the leave button');
    await waitFor('focus mode left by the button', async () => (await app.driver.findElements(css('.app.focus-mode'))).length === 0);
  });

  step('closing the window saves the last word and ends the process with 0', async () => {
    // Needs: the first run, still open and editable.
    await typeAtEnd(app, ` ${closingWord}`);
    await waitFor('the last word', async () => (await blockText(app)).includes(closingWord));
    await app.closeWindow();
    assert.equal(await app.waitForExit(), 0);
    const trace = app.trace();
    const exit = trace.findIndex((entry) => entry.command === 'exit_after_save');
    assert.ok(exit > trace.findIndex((entry) => entry.event === 'velmora-save-before-exit'), JSON.stringify(trace));
    await app.stop();
  });

  step('the next start asks which archive to open, then shows what was typed', async () => {
    // Needs: the first run closed with 0 and its typed words saved.
    app = await App.start({ dataHome });
    const path = await shown(app, css('.startup-path'), 'the start-up screen');
    assert.equal(await (await app.driver.findElement(css('#startup-title'))).getText(), 'Apri un archivio');
    assert.match(await path.getText(), /Il mio quaderno\.velmoranotes$/);
    // Nothing is opened before the user answers.
    const commands = app.trace().filter((entry) => entry.command).map((entry) => entry.command);
    assert.ok(commands.includes('startup_archive'), commands.join(','));
    assert.ok(!commands.includes('load_workspace'), commands.join(','));
    await app.screenshot('app-editor-startup');

    await click(app, button('Continua con l’ultimo archivio'), 'the continue button');
    await shown(app, css('.lesson-heading'), 'the editor');
    await waitFor('the typed words', async () => {
      const text = await blockText(app);
      return text.includes(word) && text.includes(closingWord);
    });
    await shown(app, xpath('//*[contains(@class,"bubble-card")]//input[@value="Nuovo approfondimento"]'), 'the created bubble');
    await waitFor('both lines', async () => (await drawnLines(app)).length === 2);
    await waitSaved(app);
    await app.screenshot('app-editor-reopened');
    await app.closeWindow();
    assert.equal(await app.waitForExit(), 0);
    await app.stop();
  });

  step('an encrypted archive asks for the password, refuses a wrong one and opens with the right one', async () => {
    // Needs: the data folder of the runs above, remembering its unencrypted archive.
    const target = join(dataHome, 'Cifrato.velmoranotes');
    await encryptRememberedArchive(dataHome, target);
    app = await App.start({ dataHome });
    const path = await shown(app, css('.startup-path'), 'the start-up screen');
    assert.equal(await path.getText(), target);
    await click(app, button('Continua con l’ultimo archivio'), 'the continue button');

    const field = await shown(app, css('[role="dialog"] input[type="password"]'), 'the password dialog');
    await app.screenshot('app-editor-unlock');
    assert.equal(await field.getAttribute('autocomplete'), 'off', 'never offered to a password manager');
    await click(app, button('Sblocca'), 'the unlock button');
    const empty = await shown(app, css('[role="dialog"] .inline-error'), 'the empty-password message');
    assert.equal(await empty.getText(), 'Inserisci una password non vuota.');
    assert.ok(!app.trace().some((entry) => entry.command === 'unlock_archive'), 'nothing was tried');
    await field.sendKeys('password-sbagliata');
    await click(app, button('Sblocca'), 'the unlock button');
    const refusal = await shown(app, css('[role="dialog"] .inline-error'), 'the refusal', 30000);
    assert.equal(await refusal.getText(), UNLOCK_FAILED);
    await app.screenshot('app-editor-unlock-refused');

    const again = await shown(app, css('[role="dialog"] input[type="password"]'), 'the password dialog again');
    assert.equal(await again.getAttribute('value'), '', 'the wrong password is not kept');
    // No canvas is on screen: the paste shortcut must still reach the focused field.
    const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'UTF8_STRING'], { stdio: ['pipe', 'ignore', 'ignore'] });
    owner.stdin.end(PASSWORD);
    try {
      await again.click();
      await xdotool('windowfocus', await app.windowId());
      await xdotool('key', '--clearmodifiers', 'ctrl+v');
      await waitFor('the pasted password', async () => (await again.getAttribute('value')) === PASSWORD);
    } finally {
      owner.kill();
    }
    await click(app, button('Sblocca'), 'the unlock button');
    await shown(app, css('.lesson-heading'), 'the editor');
    await waitFor('the typed words', async () => (await blockText(app)).includes(closingWord));
    const info = JSON.parse((await app.invoke('archive_info')).body);
    assert.equal(info.encrypted, true);
    assert.equal(info.path, target);
    const commands = app.trace().filter((entry) => entry.command).map((entry) => entry.command);
    assert.equal(commands.filter((command) => command === 'unlock_archive').length, 2);
    assert.equal(commands.filter((command) => command === 'cancel_prepared_archive').length, 1);
    await app.screenshot('app-editor-unlocked');
    // The exit waits for the backup the activation scheduled.
    await app.closeWindow();
    assert.equal(await app.waitForExit(60000), 0);
    await app.stop();
  });

  step('Escape at the password returns to the start-up screen; closing the window there ends the program', async () => {
    // Needs: the data folder remembering the encrypted archive made above.
    await app?.stop();
    app = await App.start({ dataHome });
    await click(app, button('Continua con l’ultimo archivio'), 'the continue button');
    await shown(app, css('[role="dialog"] input[type="password"]'), 'the password dialog');
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor('the dialog to go', async () => (await app.driver.findElements(css('[role="dialog"]'))).length === 0);
    await shown(app, css('.startup-path'), 'the start-up screen again');
    assert.equal((await app.driver.findElements(css('.load-error'))).length, 0, 'a cancelled unlock is no load error');

    await click(app, button('Continua con l’ultimo archivio'), 'the continue button');
    await shown(app, css('[role="dialog"] input[type="password"]'), 'the password dialog again');
    await app.closeWindow();
    assert.equal(await app.waitForExit(), 0);
    const commands = app.trace().filter((entry) => entry.command).map((entry) => entry.command);
    assert.ok(!commands.includes('unlock_archive'), commands.join(','));
    assert.ok(commands.includes('exit_after_save'), commands.join(','));
  });

  step('with "Riapri automaticamente l’ultimo archivio" chosen, the next start opens the archive without asking', async () => {
    // Needs: the data folder remembering the encrypted archive, no run of the program left.
    await app?.stop();
    app = await App.start({ dataHome });
    await shown(app, css('.startup-path'), 'the start-up screen');
    const choice = await shown(
      app,
      xpath('//label[contains(normalize-space(.), "Riapri automaticamente l’ultimo archivio")]//input[@type="checkbox"]'),
      'the reopen choice',
    );
    await choice.click();
    await waitFor('the choice stored', async () =>
      (await app.driver.executeScript('return localStorage.getItem("velmora-notes.reopen-last-archive")')) === 'true');
    await app.closeWindow();
    assert.equal(await app.waitForExit(), 0);
    await app.stop();

    app = await App.start({ dataHome });
    // Straight to the archive, which asks for its password: no start-up question in between.
    const field = await shown(app, css('[role="dialog"] input[type="password"]'), 'the password question at once');
    assert.equal((await app.driver.findElements(css('.startup-path'))).length, 0);
    const commands = app.trace().filter((entry) => entry.command).map((entry) => entry.command);
    assert.ok(commands.indexOf('startup_archive') >= 0 && commands.indexOf('startup_archive') < commands.indexOf('load_workspace'), commands.join(','));
    await field.sendKeys(PASSWORD);
    await click(app, button('Sblocca'), 'the unlock button');
    await waitFor('the typed words', async () => (await blockText(app)).includes(closingWord));
  });
});

describe('the editor in another system language and the dark theme', () => {
  let app;
  after(async () => {
    await app?.stop();
  });

  test('a first start in English with a dark desktop theme shows the English starter lesson, dark', async () => {
    app = await App.start({ env: { LANGUAGE: 'en_US:en', GTK_THEME: 'Adwaita:dark' } });
    assert.equal(await headingText(app), 'Connected thoughts');
    await waitFor('the saved status', async () => (await status(app)) === SAVED);
    assert.equal(await app.driver.executeScript('return document.querySelector(".status").textContent'), 'Saved locally');
    assert.match(await blockText(app), /^Every idea has a starting point\./);
    await waitFor('the starter line', async () => (await drawnLines(app)).length === 1);
    assert.equal(await app.driver.executeScript('return document.documentElement.lang'), 'en-US');
    assert.equal(await darkScheme(app), true, 'the page follows the desktop theme');
    // The dark theme reaches the page itself, not only the media query.
    const background = await app.driver.executeScript('return getComputedStyle(document.body).backgroundColor');
    const [r, g, b] = background.match(/\d+/g).map(Number);
    assert.ok(r + g + b < 200, background);
    await app.screenshot('app-editor-starter-en-dark');
  });
});

describe('closing in the middle of something', () => {
  let app;
  after(async () => {
    await app?.stop();
  });

  test('the close stops at "Chiusura sospesa"; retry fails again, "Annulla chiusura" returns to editing', async () => {
    app = await App.start();
    await headingText(app);
    await waitSaved(app);
    // Another program puts a copy in the archive's place: the open file is no longer the one there.
    const { path } = JSON.parse((await app.invoke('archive_info')).body);
    copyFileSync(path, `${path}.copia`);
    renameSync(`${path}.copia`, path);
    await typeAtEnd(app, ' Rifiutata');
    const failure = await waitFor('the save failure', async () => {
      const now = await status(app);
      return now?.startsWith('Salvataggio fallito: ') ? now : null;
    });
    // One failure reaches the save and the backup status alike: the bar says it once.
    const bar = await shown(app, css('.feedback'), 'the feedback bar');
    // The bar and the status line show the sentence without its error code, so the reason is
    // taken from what the status line shows, not from its raw status.
    const shownStatus = await app.driver.executeScript('return document.querySelector(".status")?.textContent ?? ""');
    assert.ok(shownStatus.startsWith('Salvataggio fallito: ') && !shownStatus.includes('[VL_'), shownStatus);
    const reason = shownStatus.slice('Salvataggio fallito: '.length);
    assert.equal((await bar.getText()).split(reason).length - 1, 1, await bar.getText());

    const saves = () => app.trace().filter((entry) => entry.command === 'save_patch').length;
    await app.closeWindow();
    const overlay = await shown(app, xpath('//*[@role="alertdialog"][.//h2[normalize-space(.)="Chiusura sospesa"]]'), 'the suspended close');
    assert.match(await overlay.getText(), /L’app rimane aperta\. Le modifiche sono conservate in memoria\./);
    await app.screenshot('app-editor-close-suspended');
    await waitFor('the retry button focused', () =>
      app.driver.executeScript('return document.activeElement?.textContent === "Riprova salvataggio"'));
    const tried = saves();
    await click(app, button('Riprova salvataggio'), 'the retry button');
    await waitFor('a new save attempt', () => saves() > tried);
    await shown(app, xpath('//*[@role="alertdialog"]//h2[normalize-space(.)="Chiusura sospesa"]'), 'the close suspended again');

    await click(app, button('Annulla chiusura'), 'the cancel button');
    await waitFor('the overlay to go', async () => (await app.driver.findElements(css('[role="alertdialog"]'))).length === 0);
    const commands = app.trace().filter((entry) => entry.command).map((entry) => entry.command);
    assert.ok(commands.includes('cancel_close'), commands.join(','));
    assert.ok(!commands.includes('exit_after_save'), 'no exit was asked for');
    assert.equal(app.exitStatus(), null);
    // Back to editing, with the refused text still in memory.
    assert.match(await blockText(app), /Rifiutata/);
    assert.ok((await status(app)).startsWith('Salvataggio fallito: '));
    await typeAtEnd(app, ' ancora');
    await waitFor('the next word', async () => (await blockText(app)).includes('ancora'));
  });

  test('closing while the archive controls ask for a password cancels the question and ends the program', async () => {
    await app?.stop();
    app = await App.start();
    await headingText(app);
    await waitSaved(app);
    const bar = await shown(app, css('.management-bar'), 'the management bar');
    if ((await bar.getAttribute('aria-expanded')) !== 'true') await bar.click();
    await click(app, button('Attiva password'), 'the password control');
    await shown(app, css('.password-ask'), 'the password question');
    await app.closeWindow();
    assert.equal(await app.waitForExit(), 0);
    const commands = app.trace().filter((entry) => entry.command).map((entry) => entry.command);
    assert.ok(!commands.includes('archive_action'), commands.join(','));
  });
});
