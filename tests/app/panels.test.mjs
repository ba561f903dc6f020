// The start-up sequence and the management section in the real window: archives, passwords and
// backups driven through the panels, native dialogs answered with xdotool, and the notebook
// checked after every step.
//
// Order matters inside each group: its tests share one app and one data folder and each goes on
// from the state the one before left (written at its start). A failure skips the rest of its
// group (see `chain`); the groups themselves start from fresh data and do not depend on each other.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { App, answerFileDialog, chain, dialogWindow, waitFor } from './harness.mjs';
import { button, click as clickOn, openManagement, shown, waitSaved, watchSave, xpath } from './page.mjs';

const text = xpath;

const click = (app, label) => clickOn(app, button(label), `the button "${label}"`);

// Everything the editor shows of the notebook: lesson titles in the tree and the canvas text.
function notebookText(app) {
  return app.driver.executeScript(`
    const tree = [...document.querySelectorAll('.sidebar')].map((node) => node.innerText).join('\\n');
    const canvas = [...document.querySelectorAll('.rich-text-host')].map((node) => node.innerText).join('\\n');
    return tree + '\\n' + canvas;`);
}

// Types `word` at the end of the first text block and waits until it is saved.
async function typeWord(app, word) {
  const editable = await shown(app, By.css('.rich-text-host [contenteditable="true"]'), 'an editable text');
  await editable.click();
  const saved = await watchSave(app);
  await app.driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(` ${word}`).perform();
  await waitFor(`"${word}" in the canvas`, async () => (await notebookText(app)).includes(word));
  await saved(`the save of "${word}"`);
}

async function assertNotebook(app, word, what) {
  await waitFor(`${what}: the editor`, async () => (await app.driver.findElements(By.css('.rich-text-host'))).length > 0);
  const content = await waitFor(`${what}: "${word}" still in the lesson`, async () => {
    const now = await notebookText(app);
    return now.includes(word) ? now : null;
  });
  assert.ok(content.includes('Pensieri connessi'), `${what}: the lesson title\n${content}`);
}

// Fills the password dialog of the archive controls and submits it.
async function answerPasswordAsk(app, { current, password, confirmation = password, consent = true, submit = 'Continua' }) {
  const form = await shown(app, By.css('.password-ask'), 'the password dialog');
  const fields = await form.findElements(By.css('input[type="password"]'));
  const values = [current, password, confirmation].filter((value) => value !== undefined);
  assert.equal(fields.length, values.length, 'the password fields');
  for (let i = 0; i < values.length; i += 1) await fields[i].sendKeys(values[i]);
  if (consent) await (await form.findElement(text('.//label[contains(normalize-space(.), "Ho letto gli avvisi")]/input'))).click();
  await (await form.findElement(button(submit))).click();
}

async function archiveMessage(app) {
  const element = await shown(app, By.css('.archive-panel .message'), 'the archive message', 60000);
  return element.getText();
}

// A screenshot with the element matching `css` scrolled into view first.
async function shot(app, name, css) {
  await app.driver.executeScript('document.querySelector(arguments[0])?.scrollIntoView({ block: "start" })', css);
  await app.screenshot(name);
}

// While an archive action waits for its file dialog, the editor is inert and the panel says why.
async function assertBusy(app) {
  assert.equal(await app.driver.executeScript('return document.querySelector(".app").dataset.busy'), 'true');
  assert.equal(await app.driver.executeScript('return document.querySelector("main").inert'), true);
  await shown(app, text('//*[contains(@class,"archive-panel")]//*[normalize-space(.)="Operazione archivio in corso. Attendi il completamento."]'), 'the busy note');
  const disabled = await app.driver.executeScript(
    'return [...document.querySelectorAll(".archive-panel button[data-action]")].every((b) => b.disabled)');
  assert.equal(disabled, true, 'every archive button waits');
}

async function assertIdle(app) {
  await waitFor('the editor to become usable again', () =>
    app.driver.executeScript('return document.querySelector(".app").dataset.busy === "false" && !document.querySelector("main").inert'));
}

// The commands the page sent since the `mark`-th one, by name.
function commandsSince(app, mark) {
  return app.trace().filter((entry) => entry.command).map((entry) => entry.command).slice(mark);
}

async function archiveInfo(app) {
  const answer = await app.invoke('archive_info');
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body);
}

async function noArchiveError(app) {
  const errors = await app.driver.findElements(By.css('.archive-panel .inline-error, .feedback'));
  const texts = await Promise.all(errors.map((element) => element.getText()));
  assert.deepEqual(texts.filter((value) => value !== ''), []);
}

// Every password field of the page is empty (none is left holding a secret).
async function passwordFieldsEmpty(app) {
  const values = await app.driver.executeScript(
    'return [...document.querySelectorAll("input[type=password], .password-ask input")].map((input) => input.value)');
  assert.deepEqual(values.filter((value) => value !== ''), []);
}

describe('start-up and management section', () => {
  let app;
  const step = chain();
  before(async () => {
    app = await App.start();
  });
  after(async () => {
    await app?.stop();
  });

  step('a first start opens the new archive at once, asking which archive before anything opens it', async () => {
    // Needs: the fresh app of this group, untouched.
    await shown(app, By.css('.lesson-heading'), 'the editor');
    await shown(app, text('//*[@role="status" and normalize-space(.)="Salvato in locale"]'), 'the saved status');
    assert.equal((await app.driver.findElements(text('//h1[normalize-space(.)="Apri un archivio"]'))).length, 0);
    await waitFor('the backup status', () => app.trace().some((entry) => entry.command === 'backup_status'));
    const commands = app.trace().filter((entry) => entry.command).map((entry) => entry.command);
    // The backup status opens the archive natively: it must not come before the start-up question.
    assert.ok(commands.indexOf('startup_archive') >= 0, commands.join(','));
    assert.ok(commands.indexOf('startup_archive') < commands.indexOf('backup_status'), commands.join(','));
    assert.ok(commands.indexOf('startup_archive') < commands.indexOf('load_workspace'), commands.join(','));
    assert.equal(commands.filter((command) => command === 'frontend_ready').length, 1);
  });

  step('the management section opens on the archive controls and names the protection', async () => {
    // Needs: the first start above, on its new unencrypted archive, the section still closed.
    await (await app.driver.findElement(By.css('.management-bar'))).click();
    await shown(app, button('Crea copia portabile'), 'the archive controls');
    await shown(app, button('Attiva password'), 'the password control');
    await shown(app, text('//*[contains(@class,"badge") and normalize-space(.)="Non cifrato"]'), 'the security badge');
    assert.equal(await app.driver.executeScript('return localStorage.getItem("velmora-notes.ui.management.v1")'), 'open');
    await shown(app, text('//h3[starts-with(normalize-space(.), "Backup ·")]'), 'the backup panel');
    await app.screenshot('panels-management-window');
  });
});

describe('passwords through the security controls', () => {
  let app;
  const step = chain();
  let dataHome;
  const word = 'Cifrario';
  const first = 'prima-password-lunga';
  const second = 'seconda-password-lunga';
  before(async () => {
    app = await App.start();
    dataHome = app.dataHome;
    await shown(app, By.css('.lesson-heading'), 'the editor');
    await waitSaved(app);
    await typeWord(app, word);
    await openManagement(app);
  });
  after(async () => {
    await app?.stop();
  });

  step('"Attiva password" makes a new encrypted file current', async () => {
    // Needs: the unencrypted starter archive with the typed word, management section open.
    const before = await archiveInfo(app);
    await click(app, 'Attiva password');
    await shown(app, text('//h2[normalize-space(.)="Attiva password"]'), 'the dialog title');
    await app.screenshot('app-panels-password-on-dialog');
    // Two different new passwords keep the dialog open and reach nothing native.
    await answerPasswordAsk(app, { password: first, confirmation: `${first}x` });
    await shown(app, text('//*[contains(@class,"password-ask")]//*[normalize-space(.)="Le password non coincidono."]'), 'the mismatch');
    assert.ok(!app.trace().some((entry) => entry.command === 'archive_action'));
    await (await app.driver.findElement(button('Annulla'))).click();
    await waitFor('the dialog to close', async () => (await app.driver.findElements(By.css('.password-ask'))).length === 0);
    await passwordFieldsEmpty(app);

    const mark = commandsSince(app, 0).length;
    await click(app, 'Attiva password');
    await answerPasswordAsk(app, { password: first });
    await passwordFieldsEmpty(app);
    await dialogWindow('Crea archivio cifrato verificato');
    await assertBusy(app);
    await shot(app, 'app-panels-password-on-busy', '.management');
    const target = join(app.runDir, 'Cifrato.velmoranotes');
    await answerFileDialog('Crea archivio cifrato verificato', target);
    assert.equal(await archiveMessage(app), `Archivio verificato e aperto: ${target}`);
    await assertIdle(app);
    await noArchiveError(app);
    const info = await archiveInfo(app);
    assert.equal(info.path, target);
    assert.equal(info.encrypted, true);
    assert.ok(existsSync(before.path), 'the plain original is kept');
    // Save first, list the plain copies for the dialog, prepare, activate, describe the new file.
    const sent = commandsSince(app, mark).filter((command) => !['backup_status', 'backup_start', 'save_patch'].includes(command));
    assert.deepEqual(sent.slice(0, 4), ['plaintext_copies', 'archive_action', 'activate_archive', 'archive_info'], sent.join(','));
    await shown(app, text('//*[contains(@class,"badge") and normalize-space(.)="Cifrato"]'), 'the encrypted badge');
    await passwordFieldsEmpty(app);
    await assertNotebook(app, word, 'after the encryption');
    await app.screenshot('app-panels-password-on');
  });

  step('a restart asks for the password; a cancel returns to the question, a wrong one is refused, the right one opens', async () => {
    // Needs: the archive made current by "Attiva password", encrypted with `first`.
    await app.closeWindow();
    assert.equal(await app.waitForExit(), 0);
    await app.stop();
    app = await App.start({ dataHome });
    await shown(app, text('//h1[normalize-space(.)="Apri un archivio"]'), 'the start-up screen');
    await app.screenshot('app-panels-startup-encrypted');
    await click(app, 'Continua con l’ultimo archivio');
    await shown(app, By.css('[role="dialog"] input[type="password"]'), 'the unlock dialog');
    // Cancelling goes back to the question, which now offers to unlock the archive.
    await click(app, 'Annulla');
    await shown(app, text('//h1[normalize-space(.)="Apri un archivio"]'), 'the start-up screen again');
    await shown(app, text('//*[contains(@class,"startup")]//summary[normalize-space(.)="Sicurezza archivio · Bloccato"]'), 'the locked state');
    await app.screenshot('app-panels-startup-locked');
    await (await shown(app, By.css('.startup .archive-panel button[data-action="unlock"]'), 'the unlock control')).click();
    const field = await shown(app, By.css('[role="dialog"] input[type="password"]'), 'the unlock dialog');
    await field.sendKeys('sbagliata');
    await click(app, 'Sblocca');
    await shown(app, text('//*[@role="dialog"]//*[contains(@class,"inline-error")]'), 'the refusal', 30000);
    await app.screenshot('app-panels-unlock-refused');
    const again = await shown(app, By.css('[role="dialog"] input[type="password"]'), 'the unlock dialog again');
    await again.sendKeys(first);
    await click(app, 'Sblocca');
    await assertNotebook(app, word, 'after the unlock');
    assert.equal((await archiveInfo(app)).encrypted, true);
    await passwordFieldsEmpty(app);
  });

  step('"Cambia password" moves the notebook to a file with the new password', async () => {
    // Needs: the encrypted archive unlocked with `first` after the restart.
    await openManagement(app);
    await click(app, 'Cambia password');
    await shown(app, text('//h2[normalize-space(.)="Cambia password"]'), 'the dialog title');
    await app.screenshot('app-panels-password-change-dialog');
    await answerPasswordAsk(app, { current: first, password: second });
    const target = join(app.runDir, 'Nuova password.velmoranotes');
    await answerFileDialog('Crea archivio con nuova password', target);
    assert.equal(await archiveMessage(app), `Archivio verificato e aperto: ${target}`);
    await noArchiveError(app);
    const info = await archiveInfo(app);
    assert.equal(info.path, target);
    assert.equal(info.encrypted, true);
    await passwordFieldsEmpty(app);
    await assertNotebook(app, word, 'after the password change');
    await app.screenshot('app-panels-password-changed');
  });

  step('an encrypted backup asks for its own password before the deep verification', async () => {
    // Needs: "Nuova password.velmoranotes" current, encrypted with `second`.
    await openBackupPanel(app);
    await waitFor('an encrypted copy of this archive', async () => {
      const history = await backupHistory(app);
      return history.length > 0 && history[0].text.includes('Cifrato') && !(await backupSummary(app)).includes('IN CORSO');
    }, 90000);
    const verifyNewest = async () =>
      (await app.driver.findElement(By.css('.backup-history li:first-child'))).findElement(button('Verifica backup'));
    const prompt = 'Inserisci la password di questo backup: può essere precedente a quella corrente.';

    await (await verifyNewest()).click();
    await shown(app, text(`//*[contains(@class,"password-ask")]//p[normalize-space(.)="${prompt}"]`), 'the backup password prompt');
    await app.screenshot('app-panels-backup-password');
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor('the dialog to close', async () => (await app.driver.findElements(By.css('.password-ask'))).length === 0);
    await assertIdle(app);
    assert.ok(!app.trace().some((entry) => entry.command === 'backup_verify'), 'a cancelled password sends nothing');
    assert.equal((await app.driver.findElements(By.css('.backup-panel .message'))).length, 0);

    await (await verifyNewest()).click();
    const field = await shown(app, By.css('.password-ask input[type="password"]'), 'the backup password');
    await field.sendKeys(second);
    await (await app.driver.findElement(button('Continua'))).click();
    assert.equal(await backupMessage(app, 'the verification'),
      'Verifica approfondita completata: integrità, struttura, BLOB e ricerca controllati.');
    await passwordFieldsEmpty(app);
    await assertNotebook(app, word, 'after verifying the encrypted copy');
  });

  step('"Rimuovi password" with a wrong current password fails and changes nothing; the right one decrypts', async () => {
    // Needs: the archive still encrypted with `second`, so that `first` is the wrong password.
    const before = await archiveInfo(app);
    await click(app, 'Rimuovi password');
    await answerPasswordAsk(app, { current: first });
    await answerFileDialog('Crea archivio senza password', join(app.runDir, 'Mai creato.velmoranotes'));
    await shown(app, By.css('.archive-panel .inline-error'), 'the refusal', 60000);
    await app.screenshot('app-panels-password-off-refused');
    assert.deepEqual(await archiveInfo(app), before);
    assert.ok(!existsSync(join(app.runDir, 'Mai creato.velmoranotes')));
    await passwordFieldsEmpty(app);

    await click(app, 'Rimuovi password');
    await answerPasswordAsk(app, { current: second });
    const target = join(app.runDir, 'In chiaro.velmoranotes');
    await answerFileDialog('Crea archivio senza password', target);
    assert.equal(await archiveMessage(app), `Archivio verificato e aperto: ${target}`);
    await noArchiveError(app);
    const info = await archiveInfo(app);
    assert.equal(info.path, target);
    assert.equal(info.encrypted, false);
    await shown(app, text('//*[contains(@class,"badge") and normalize-space(.)="Non cifrato"]'), 'the plain badge');
    await passwordFieldsEmpty(app);
    await assertNotebook(app, word, 'after removing the password');
    await app.screenshot('app-panels-password-off');
  });

  step('"Apri archivio" on an encrypted file asks for its password and opens it', async () => {
    // Needs: "Nuova password.velmoranotes" encrypted with `second` (decrypted only into a copy above).
    const encrypted = join(app.runDir, 'Nuova password.velmoranotes');
    await click(app, 'Apri archivio');
    await answerFileDialog('Apri archivio Velmora Notes', encrypted);
    const field = await shown(app, By.css('[role="dialog"] input[type="password"]'), 'the unlock dialog', 30000);
    await app.screenshot('app-panels-open-encrypted');
    await field.sendKeys(second);
    await click(app, 'Sblocca');
    assert.equal(await archiveMessage(app), `Archivio verificato e aperto: ${encrypted}`);
    const info = await archiveInfo(app);
    assert.equal(info.path, encrypted);
    assert.equal(info.encrypted, true);
    await passwordFieldsEmpty(app);
    await assertNotebook(app, word, 'in the encrypted file opened again');
  });
});

async function openBackupPanel(app, backupNow = 'Crea backup adesso') {
  const details = await shown(app, By.css('.backup-panel details'), 'the backup panel');
  if ((await details.getAttribute('open')) === null) await (await details.findElement(By.css('summary'))).click();
  await shown(app, button(backupNow), 'the backup body');
}

const backupSummary = (app) => app.driver.executeScript('return document.querySelector(".backup-panel summary")?.innerText ?? ""');

// The history as shown: state and text of each entry, newest first.
const backupHistory = (app) =>
  app.driver.executeScript(`
    return [...document.querySelectorAll('.backup-history li')].map((item) => ({
      state: item.dataset.state, text: item.innerText, file: item.querySelector('.entry-file')?.title ?? '' }));`);

async function backupMessage(app, what, timeout = 60000) {
  const element = await shown(app, By.css('.backup-panel .message'), what, timeout);
  return element.getText();
}

async function backupIdle(app) {
  await waitFor('no backup running', async () => !(await backupSummary(app)).includes('IN CORSO'), 60000);
}

describe('portable copies and backups', () => {
  let app;
  const step = chain();
  const word = 'Salvagente';
  before(async () => {
    app = await App.start();
    await shown(app, By.css('.lesson-heading'), 'the editor');
    await waitSaved(app);
    await typeWord(app, word);
    await openManagement(app);
  });
  after(async () => {
    await app?.stop();
  });

  step('a portable copy is verified and opens with the same notebook; the open archive is not opened twice', async () => {
    // Needs: the fresh app of this group on its starter archive with the typed word, section open.
    const original = (await archiveInfo(app)).path;
    await click(app, 'Apri archivio');
    await answerFileDialog('Apri archivio Velmora Notes', original);
    assert.equal(await archiveMessage(app), 'L’archivio è già aperto.');
    assert.equal((await archiveInfo(app)).path, original);

    const copy = join(app.runDir, 'Portabile.velmoranotes');
    await click(app, 'Crea copia portabile');
    await answerFileDialog('Crea copia portabile', copy);
    assert.equal(await archiveMessage(app), `Copia portabile verificata: ${copy}`);
    await noArchiveError(app);
    assert.ok(existsSync(copy));
    assert.equal((await archiveInfo(app)).path, original, 'the copy is not opened by itself');
    await app.screenshot('app-panels-portable-copy');

    await click(app, 'Apri archivio');
    await answerFileDialog('Apri archivio Velmora Notes', copy);
    assert.equal(await archiveMessage(app), `Archivio verificato e aperto: ${copy}`);
    await noArchiveError(app);
    assert.equal((await archiveInfo(app)).path, copy);
    await assertNotebook(app, word, 'in the portable copy');
    await app.screenshot('app-panels-portable-copy-opened');
  });

  step('a manual backup shows as verified, verifies deeply and restores into a new file that opens', async () => {
    // Needs: the portable copy, with the typed word, open as the copy test above leaves it.
    await openBackupPanel(app);
    await backupIdle(app);
    const before = await backupHistory(app);
    await shot(app, 'app-panels-backup-panel', '.backup-panel');
    await click(app, 'Crea backup adesso');
    // The request's message lasts only while the run does, which on this small notebook may be
    // shorter than one look: every message seen until the copy is listed must be that one.
    const seen = new Set();
    const history = await waitFor('the new copy in the history', async () => {
      const message = await app.driver.executeScript(
        'return document.querySelector(".backup-panel .message")?.innerText ?? null');
      if (message !== null) seen.add(message);
      const now = await backupHistory(app);
      return now.length === before.length + 1 && !(await backupSummary(app)).includes('IN CORSO') ? now : null;
    }, 60000);
    for (const message of seen) {
      assert.equal(message, 'Backup richiesto. Puoi continuare a scrivere durante la copia.');
    }
    await waitFor('the request message gone with the run', async () =>
      (await app.driver.findElements(By.css('.backup-panel .message'))).length === 0, 10000);
    assert.equal(history[0].state, 'verified-at-recorded-time');
    assert.match(history[0].text, /Verificato il .+; nessun cambiamento rilevato nei metadati del file\./);
    assert.match(history[0].text, /In chiaro/);
    assert.match(await backupSummary(app), /^BACKUP · ULTIMO: /);
    await shot(app, 'app-panels-backup-history', '.backup-history');

    const newest = () => app.driver.findElement(By.css('.backup-history li:first-child'));
    await (await (await newest()).findElement(button('Verifica backup'))).click();
    assert.equal(await backupMessage(app, 'the verification'),
      'Verifica approfondita completata: integrità, struttura, BLOB e ricerca controllati.');
    await shot(app, 'app-panels-backup-verified', '.backup-panel .message');

    await (await (await newest()).findElement(button('Ripristina copia'))).click();
    const dialog = await shown(app, By.css('[aria-labelledby="restore-title"]'), 'the restore confirmation');
    const go = await dialog.findElement(button('Scegli nuovo file e ripristina'));
    assert.equal(await go.isEnabled(), false, 'the restore waits for the consent');
    // The consent has the focus, so a keystroke gives it.
    await app.driver.actions().sendKeys(Key.SPACE).perform();
    await waitFor('the consent', () => go.isEnabled());
    await app.screenshot('app-panels-backup-restore-confirm');
    await go.click();
    const restored = join(app.runDir, 'Ripristinato.velmoranotes');
    await answerFileDialog('Ripristina backup in un nuovo file', restored);
    assert.equal(await backupMessage(app, 'the restore'),
      // The message carries the button that opens the copy at once.
      `Copia ripristinata e riapertura verificata: ${restored}. L’archivio corrente è conservato. Usa Apri archivio per aprire la copia.Apri la copia ora`);
    assert.ok(existsSync(restored));
    await assertNotebook(app, word, 'after the restore');
    await shot(app, 'app-panels-backup-restored', '.backup-panel .message');

    await click(app, 'Apri archivio');
    await answerFileDialog('Apri archivio Velmora Notes', restored);
    assert.equal(await archiveMessage(app), `Archivio verificato e aperto: ${restored}`);
    await noArchiveError(app);
    await assertNotebook(app, word, 'in the restored copy');
  });

  step('the history of another archive can be browsed and verified while its schedule stays locked', async () => {
    // Needs: the restored copy open (the backup test above), so that the backed-up archive is another one.
    await openBackupPanel(app);
    await backupIdle(app);
    const select = await shown(app, By.css('.backup-panel select'), 'the history selector');
    const options = await app.driver.executeScript(
      'return [...arguments[0].options].map((option) => ({ value: option.value, text: option.text, title: option.title }))', select);
    const first = options.find((option) => option.title.endsWith('/Il mio quaderno.velmoranotes'));
    assert.ok(first, JSON.stringify(options));
    assert.match(first.text, /^Il mio quaderno\.velmoranotes · /);
    await app.driver.executeScript(`
      const select = arguments[0];
      select.value = arguments[1];
      select.dispatchEvent(new Event('change', { bubbles: true }));`, select, first.value);
    await shown(app, text('//*[contains(@class,"backup-panel")]//p[starts-with(normalize-space(.), "Archivio di origine: Il mio quaderno.velmoranotes")]'), 'the other history');
    assert.equal(await app.driver.executeScript('return document.querySelector(".backup-group").disabled'), true);
    assert.equal(await (await app.driver.findElement(button('Crea backup adesso'))).isEnabled(), false);
    const history = await backupHistory(app);
    assert.ok(history.length >= 1, JSON.stringify(history));
    await shot(app, 'app-panels-backup-other-history', '.backup-panel');
    await (await (await app.driver.findElement(By.css('.backup-history li:first-child'))).findElement(button('Verifica backup'))).click();
    assert.equal(await backupMessage(app, 'the verification'),
      'Verifica approfondita completata: integrità, struttura, BLOB e ricerca controllati.');
    assert.equal((await archiveInfo(app)).path.endsWith('/Ripristinato.velmoranotes'), true, 'the open archive stays');
  });
});

// A notebook of the older plain store: a folder with a lesson, and a second lesson at the root.
function plainStore() {
  const node = (id, kind, title, parentId, order) => ({
    id, kind, title, parentId, order, expanded: true,
    createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z', deletedAt: null,
  });
  const lesson = (id, title, words) => ({
    version: 1, id, title, archiveId: 'quaderno-json',
    blocks: [{
      id: `${id}-block`, title: 'Appunti', position: { x: 100, y: 130 }, width: 520,
      content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: words }] }] },
    }],
    bubbles: {}, viewport: { x: 0, y: 0, zoom: 1 }, showLines: true, assets: {}, images: [],
  });
  return {
    ...lesson('lezione-json', 'Lezione dal JSON', 'Parole migrate intatte'),
    navigation: {
      nodes: [
        node('cartella', 'folder', 'Cartella JSON', null, 0),
        node('lezione-json', 'lesson', 'Lezione dal JSON', 'cartella', 0),
        node('seconda', 'lesson', 'Seconda lezione', null, 1),
      ],
      documents: { seconda: lesson('seconda', 'Seconda lezione', 'Altre parole') },
    },
  };
}

describe('migration of the older JSON store', () => {
  let app;
  let store;
  before(async () => {
    const dataHome = mkdtempSync(join(tmpdir(), 'velmora-json-'));
    store = join(dataHome, 'com.velmoranotes.prototype');
    mkdirSync(store, { recursive: true, mode: 0o700 });
    writeFileSync(join(store, 'workspace-v1.json'), JSON.stringify(plainStore()));
    app = await App.start({ dataHome });
  });
  after(async () => {
    await app?.stop();
  });

  test('"Migra JSON in .velmoranotes" moves the notebook into a new archive and keeps the JSON file', async () => {
    await openManagement(app);
    await shown(app, text('//*[contains(@class,"archive-file") and normalize-space(.)="JSON precedente · workspace-v1.json"]'), 'the plain store');
    await shown(app, text('//*[contains(@class,"note") and starts-with(normalize-space(.), "Il formato precedente resta intatto.")]'), 'the migration note');
    const before = await notebookText(app);
    for (const title of ['Cartella JSON', 'Lezione dal JSON', 'Seconda lezione', 'Parole migrate intatte']) {
      assert.ok(before.includes(title), `${title}\n${before}`);
    }
    const json = readFileSync(join(store, 'workspace-v1.json'), 'utf8');
    await app.screenshot('app-panels-migration-before');

    await click(app, 'Migra JSON in .velmoranotes');
    // Without an extension the archive gets its own.
    await answerFileDialog('Migra JSON in un nuovo archivio', join(app.runDir, 'Migrato'));
    const target = join(app.runDir, 'Migrato.velmoranotes');
    assert.equal(await archiveMessage(app), `Archivio verificato e aperto: ${target}`);
    const info = await archiveInfo(app);
    assert.equal(info.kind, 'sqlite');
    assert.equal(info.path, target);
    await shown(app, text(`//*[contains(@class,"archive-file") and normalize-space(.)="SQLite · Migrato.velmoranotes"]`), 'the new archive');
    const after = await notebookText(app);
    for (const title of ['Cartella JSON', 'Lezione dal JSON', 'Seconda lezione', 'Parole migrate intatte']) {
      assert.ok(after.includes(title), `${title}\n${after}`);
    }
    assert.equal(readFileSync(join(store, 'workspace-v1.json'), 'utf8'), json, 'the JSON store stays as it was');
    assert.equal((await app.driver.findElements(button('Migra JSON in .velmoranotes'))).length, 0);
    await app.screenshot('app-panels-migration-after');
  });
});

describe('the panels in German with a dark theme', () => {
  let app;
  before(async () => {
    app = await App.start({ env: { LANGUAGE: 'de_DE:de', GTK_THEME: 'Adwaita:dark' } });
    await shown(app, By.css('.lesson-heading'), 'the editor');
    await waitSaved(app);
  });
  after(async () => {
    await app?.stop();
  });

  test('the management section, the password dialog and the restore confirmation speak German on a dark page', async () => {
    assert.equal(await app.driver.executeScript('return matchMedia("(prefers-color-scheme: dark)").matches'), true);
    await openManagement(app);
    await shown(app, text('//*[contains(@class,"management-title") and normalize-space(.)="Archiv · Sicherheit · Sicherung"]'), 'the German bar');
    await openBackupPanel(app, 'Jetzt sichern');
    await waitFor('a first copy in the history', async () => (await backupHistory(app)).length > 0, 60000);
    await shot(app, 'app-panels-dark-de-management', '.management');
    await shot(app, 'app-panels-dark-de-backup', '.backup-panel');

    await (await app.driver.findElement(By.css('.archive-panel button[data-action="encrypt"]'))).click();
    await shown(app, text('//h2[normalize-space(.)="Passwort aktivieren"]'), 'the German dialog');
    await app.screenshot('app-panels-dark-de-password');
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor('the dialog to close', async () => (await app.driver.findElements(By.css('.password-ask'))).length === 0);
    assert.ok(!app.trace().some((entry) => entry.command === 'archive_action'), 'a cancelled dialog sends nothing');

    await (await app.driver.findElement(button('Kopie wiederherstellen'))).click();
    await shown(app, text('//h2[@id="restore-title"]'), 'the restore confirmation');
    await app.screenshot('app-panels-dark-de-restore');
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor('the confirmation to close', async () => (await app.driver.findElements(By.css('#restore-title'))).length === 0);
    assert.ok(!app.trace().some((entry) => entry.command === 'backup_verify'), 'a cancelled restore sends nothing');
  });
});

describe('archive controls on the load-error screen', () => {
  let app;
  const step = chain();
  let broken;
  before(async () => {
    const dataHome = mkdtempSync(join(tmpdir(), 'velmora-broken-'));
    const dir = join(dataHome, 'com.velmoranotes.prototype');
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    broken = join(dir, 'Rotto.velmoranotes');
    writeFileSync(broken, 'non è un archivio\n'.repeat(400));
    writeFileSync(join(dir, 'active-archive.json'), JSON.stringify({ archiveId: 'rotto', path: broken }));
    app = await App.start({ dataHome });
  });
  after(async () => {
    await app?.stop();
  });

  step('a damaged archive leaves the way out through "Nuovo archivio", keeping the damaged file', async () => {
    // Needs: the fresh app of this group on its damaged archive, at the start-up screen.
    await shown(app, text('//h1[normalize-space(.)="Apri un archivio"]'), 'the start-up screen');
    await click(app, 'Continua con l’ultimo archivio');
    await shown(app, text('//h1[normalize-space(.)="Impossibile aprire l’archivio locale"]'), 'the load-error screen', 30000);
    await shown(app, By.css('.load-error .archive-panel'), 'the archive controls');
    const backup = await shown(app, By.css('.load-error .backup-panel'), 'the backup panel');
    await (await backup.findElement(By.css('summary'))).click();
    assert.equal(await app.driver.executeScript('return document.querySelector(".backup-group").disabled'), true);
    assert.equal(await (await app.driver.findElement(button('Crea backup adesso'))).isEnabled(), false);
    const offered = await app.driver.executeScript(
      'return [...document.querySelectorAll(".load-error .archive-panel button[data-action]")].map((b) => b.dataset.action)');
    assert.deepEqual(offered, ['new', 'open', 'new-encrypted']);
    await app.screenshot('app-panels-load-error');
    const damaged = readFileSync(broken);

    await click(app, 'Nuovo archivio');
    const created = join(app.runDir, 'Ripartenza.velmoranotes');
    await answerFileDialog('Nuovo archivio Velmora Notes', created);
    await shown(app, By.css('.lesson-heading'), 'the editor on the new archive', 30000);
    assert.equal((await archiveInfo(app)).path, created);
    await assertNotebook(app, 'Ogni idea ha un punto di partenza.', 'the starter notebook');
    assert.deepEqual(readFileSync(broken), damaged, 'the damaged file is kept as it was');
  });

  step('"Nuovo archivio con password" starts an encrypted archive with the starter notebook', async () => {
    // Needs: the new archive the test above made its way out to, open in the editor.
    await openManagement(app);
    await click(app, 'Nuovo archivio con password');
    await shown(app, text('//h2[normalize-space(.)="Nuovo archivio con password"]'), 'the dialog title');
    await shown(app, text('//*[contains(@class,"password-ask")]//label[normalize-space(.)="Ho letto gli avvisi e confermo."]'), 'the consent');
    await answerPasswordAsk(app, { password: 'terza-password-lunga' });
    const created = join(app.runDir, 'Nuovo cifrato.velmoranotes');
    await answerFileDialog('Nuovo archivio Velmora Notes', created);
    assert.equal(await archiveMessage(app), `Archivio verificato e aperto: ${created}`);
    const info = await archiveInfo(app);
    assert.equal(info.path, created);
    assert.equal(info.encrypted, true);
    await passwordFieldsEmpty(app);
    await assertNotebook(app, 'Ogni idea ha un punto di partenza.', 'the new encrypted notebook');
  });
});
