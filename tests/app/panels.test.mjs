// The start-up sequence and the management section in the real window.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { App, waitFor } from './harness.mjs';

const text = (xpath) => By.xpath(xpath);
const button = (label) => text(`//button[normalize-space(.)="${label}"]`);
const shown = (app, locator, what) => waitFor(what, async () => (await app.driver.findElements(locator))[0], 20000);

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
