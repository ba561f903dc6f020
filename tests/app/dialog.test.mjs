// Native file dialogs: the real GTK dialog, answered with keystrokes from xdotool, also for
// "Inserisci immagine" on the canvas (a picture inserted, and files the import refuses, told in the
// interface language while text keeps saving). Screenshots: build/test-artifacts/dialog-*.png.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { App, answerFileDialog, sleep, waitFor, xdotool } from './harness.mjs';
import { cards, picture } from './canvas.mjs';
import { typeAndSave } from './lesson.mjs';
import { button, click, css, waitSaved } from './page.mjs';

const dir = mkdtempSync(join(tmpdir(), 'velmora-dialog-'));
const digest = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

describe('dialogs', () => {
  let app;
  before(async () => {
    app = await App.start();
    await app.editorStarted();
  });
  after(async () => {
    await app?.stop();
  });

  // The id of the visible window titled exactly `title`, once it appears.
  const dialogWindow = (title) =>
    waitFor(`the dialog "${title}"`, async () => {
      try {
        return (await xdotool('search', '--onlyvisible', '--name', `^${title}$`)).split('\n')[0];
      } catch {
        return '';
      }
    });

  // The canvas's image message, or null when none shows.
  const feedback = (target) =>
    target.driver.executeScript('return document.querySelector("[data-media-feedback] .media-error")?.textContent ?? null');

  // Every visible window of the program but its main window.
  const otherWindows = async () => {
    const main = await app.windowId();
    const ids = await xdotool('search', '--onlyvisible', '--pid', String(app.pid)).catch(() => '');
    return ids.split('\n').filter((id) => id !== '' && id !== main);
  };

  test('"Inserisci immagine" takes the picture chosen in the real dialog; a cancelled dialog inserts nothing', async () => {
    const file = picture(dir, 'scelta.png', '180x120', '#3e6b5a', 'png');
    await waitSaved(app);
    await click(app, button('Inserisci immagine'), 'the insert button');
    await answerFileDialog('Inserisci immagine', null);
    await waitFor('the insert button enabled again', () => app.driver.findElement(button('Inserisci immagine')).isEnabled());
    // Give a wrongly inserted image the time to show before looking.
    await sleep(1000);
    assert.deepEqual(await cards(app), []);
    assert.equal(await feedback(app), null, 'a cancelled dialog says nothing');

    await click(app, button('Inserisci immagine'), 'the insert button');
    await answerFileDialog('Inserisci immagine', file);
    const [card] = await waitFor('the inserted card', async () => {
      const list = await cards(app);
      return list.length === 1 && list[0].ready && list;
    }, 30000);
    assert.deepEqual([card.format, card.width], ['PNG', 180]);
    // The stored image is the chosen file, byte for byte.
    assert.equal(card.asset, digest(file));
    await waitSaved(app);
    await app.screenshot('dialog-image-inserted');
  });

  test('archive_action refuses bad arguments without a dialog', async () => {
    const answer = await app.invoke('archive_action', { kind: 'encrypt', session: '', revision: 0, password: 'una-password-lunga', confirmation: 'un-altra-password' });
    assert.deepEqual([answer.status, answer.body], [400, 'Le password non coincidono']);
    // A dialog asked for later is up only after one the refusal might have opened: once it shows,
    // it must be the only one.
    const later = await app.begin('archive_action', { kind: 'open', session: '', revision: 0 });
    const open = await dialogWindow('Apri archivio Velmora Notes');
    assert.deepEqual(await otherWindows(), [open]);
    assert.equal(await xdotool('search', '--onlyvisible', '--name', '^Crea archivio cifrato verificato$').catch(() => ''), '');
    await xdotool('windowfocus', '--sync', open);
    await xdotool('key', '--clearmodifiers', 'Escape');
    assert.deepEqual(await app.settled(later), { status: 200, body: 'null' });
    await waitFor('the dialog to close', async () => (await otherWindows()).length === 0);
  });

  test('a dialog in the interface language: cancelled answers null, a chosen name goes on', async () => {
    assert.equal((await app.invoke('set_ui_language', { locale: 'en-US' })).status, 200);

    const cancelled = await app.begin('archive_action', { kind: 'open', session: '', revision: 0 });
    const open = await dialogWindow('Open Velmora Notes archive');
    await app.screenshot('dialog-open');
    await xdotool('windowfocus', '--sync', open);
    await xdotool('key', '--clearmodifiers', 'Escape');
    assert.deepEqual(await app.settled(cancelled), { status: 200, body: 'null' });

    const chosen = await app.begin('archive_action', { kind: 'new', session: '', revision: 0 });
    const save = await dialogWindow('New Velmora Notes archive');
    await xdotool('windowfocus', '--sync', save);
    await xdotool('key', '--clearmodifiers', 'ctrl+a');
    await xdotool('type', '--delay', '20', `${app.runDir}/Prova`);
    await app.screenshot('dialog-save');
    await xdotool('key', '--clearmodifiers', 'Return');
    const answer = await app.settled(chosen);
    // The chosen name reached the archive preparation, which refuses the session this test never
    // opened; a cancelled dialog answers null, a failed one its own text.
    assert.deepEqual(answer, { status: 500, body: '[VL_SAVE_GENERATION] Sessione, revisione o file cambiato. Le modifiche in memoria restano da salvare.' });
    assert.equal(existsSync(`${app.runDir}/Prova.velmoranotes`), false, 'a refused preparation makes no file');
    assert.equal(app.exitStatus(), null);
  });

  test('a file the import refuses, chosen in the dialog, is named in the interface language; nothing is added and text keeps saving', async () => {
    // The page in English as the user chooses it (the test before set the dialogs' language alone).
    await click(app, css('.language select option[value="en-US"]'), 'the English choice');
    await waitFor('the page in English', async () => (await app.driver.executeScript('return document.documentElement.lang')) === 'en-US');
    const whole = readFileSync(picture(dir, 'intera.png', '200x120', '#3e6b5a', 'png'));
    const truncated = join(dir, 'troncata.png');
    writeFileSync(truncated, whole.subarray(0, whole.length - 30));
    const gif = join(dir, 'animata.png');
    execFileSync('convert', ['-size', '40x30', 'xc:#a4382f', `gif:${gif}`]);
    const wide = picture(dir, 'larga.png', '8192x2048', '#2d4a8a', 'png');
    const before = await cards(app);
    for (const [file, message] of [
      [truncated, /^Incomplete PNG/],
      [gif, /^Unsupported format: use PNG or JPEG/],
      [wide, /^Resolution too high: at most 16 megapixels, longest side 8192 px/],
    ]) {
      await click(app, button('Insert image'), 'the insert button');
      await answerFileDialog('Insert image', file);
      const shown = await waitFor(`the message for ${file}`, async () => {
        const text = await feedback(app);
        return text !== null && message.test(text) && text;
      }, 30000);
      assert.doesNotMatch(shown, /VL_|Operazione|Operation/);
      if (file === truncated) {
        await waitFor('the insert button enabled again', () => app.driver.findElement(button('Insert image')).isEnabled());
        await app.screenshot('dialog-image-refused');
      }
      // A refusal is no pending job: the message has its own close button, nothing waits to retry.
      await click(app, button('Close'), 'the close button of the message');
      await waitFor('the message closed', async () => (await feedback(app)) === null);
    }
    assert.deepEqual((await cards(app)).map((card) => card.id), before.map((card) => card.id));
    await typeAndSave(app, 'Dopolimmagine');
    assert.equal(app.exitStatus(), null);
  });
});
