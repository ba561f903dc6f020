// Native file dialogs: the real GTK dialog, answered with keystrokes from xdotool.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { App, waitFor, xdotool } from './harness.mjs';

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

  // Every visible window of the program but its main window.
  const otherWindows = async () => {
    const main = await app.windowId();
    const ids = await xdotool('search', '--onlyvisible', '--pid', String(app.pid)).catch(() => '');
    return ids.split('\n').filter((id) => id !== '' && id !== main);
  };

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
});
