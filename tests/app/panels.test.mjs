// The start-up sequence and the management section in the real window: archives, passwords and
// backups driven through the panels, native dialogs answered with xdotool, and the notebook
// checked after every step.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { App, answerFileDialog, sleep, waitFor } from './harness.mjs';

const text = (xpath) => By.xpath(xpath);
const button = (label) => text(`//button[normalize-space(.)="${label}"]`);
const shown = (app, locator, what, timeout = 20000) =>
  waitFor(what, async () => (await app.driver.findElements(locator))[0], timeout);
const SAVED = 'Salvato in locale';

async function click(app, label) {
  const element = await shown(app, button(label), `the button "${label}"`);
  await waitFor(`"${label}" enabled`, () => element.isEnabled());
  await element.click();
}

async function openManagement(app) {
  const bar = await shown(app, By.css('.management-bar'), 'the management bar');
  if ((await bar.getAttribute('aria-expanded')) !== 'true') await bar.click();
  await shown(app, By.css('.archive-panel'), 'the archive controls');
}

// Everything the editor shows of the notebook: lesson titles in the tree and the canvas text.
function notebookText(app) {
  return app.driver.executeScript(`
    const tree = [...document.querySelectorAll('.sidebar')].map((node) => node.innerText).join('\\n');
    const canvas = [...document.querySelectorAll('.rich-text-host')].map((node) => node.innerText).join('\\n');
    return tree + '\\n' + canvas;`);
}

async function waitSaved(app) {
  await waitFor('the saved status', () =>
    app.driver.executeScript('return document.querySelector(".status")?.dataset.status === arguments[0]', SAVED));
}

// Types `word` at the end of the first text block and waits until it is saved.
async function typeWord(app, word) {
  const editable = await shown(app, By.css('.rich-text-host [contenteditable="true"]'), 'an editable text');
  await editable.click();
  await app.driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(` ${word}`).perform();
  await waitFor(`"${word}" in the canvas`, async () => (await notebookText(app)).includes(word));
  await waitFor('the save to start', () =>
    app.driver.executeScript('return document.querySelector(".status")?.dataset.status !== arguments[0]', SAVED), 3000)
    .catch(() => undefined);
  await waitSaved(app);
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
  before(async () => {
    app = await App.start();
  });
  after(async () => {
    await app?.stop();
  });

  test('a first start opens the new archive at once, asking which archive before anything opens it', async () => {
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

  test('the management section opens on the archive controls and names the protection', async () => {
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

  test('"Attiva password" makes a new encrypted file current', async () => {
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

    await click(app, 'Attiva password');
    await answerPasswordAsk(app, { password: first });
    const target = join(app.runDir, 'Cifrato.velmoranotes');
    await answerFileDialog('Crea archivio cifrato verificato', target);
    assert.equal(await archiveMessage(app), `Archivio verificato e aperto: ${target}`);
    await noArchiveError(app);
    const info = await archiveInfo(app);
    assert.equal(info.path, target);
    assert.equal(info.encrypted, true);
    assert.ok(existsSync(before.path), 'the plain original is kept');
    await shown(app, text('//*[contains(@class,"badge") and normalize-space(.)="Cifrato"]'), 'the encrypted badge');
    await passwordFieldsEmpty(app);
    await assertNotebook(app, word, 'after the encryption');
    await app.screenshot('app-panels-password-on');
  });

  test('a restart asks for the password; a wrong one is refused, the right one opens', async () => {
    await app.closeWindow();
    assert.equal(await app.waitForExit(), 0);
    await app.stop();
    app = await App.start({ dataHome });
    await shown(app, text('//h1[normalize-space(.)="Apri un archivio"]'), 'the start-up screen');
    await app.screenshot('app-panels-startup-encrypted');
    await click(app, 'Continua con l’ultimo archivio');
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

  test('"Cambia password" moves the notebook to a file with the new password', async () => {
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

  test('"Rimuovi password" with a wrong current password fails and changes nothing; the right one decrypts', async () => {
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
});
