// Native file dialogs: the real GTK dialog, answered with keystrokes from xdotool.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { App, sleep, waitFor, xdotool } from './harness.mjs';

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

  test('archive_action refuses bad arguments without a dialog', async () => {
    const answer = await app.invoke('archive_action', { kind: 'encrypt', session: '', revision: 0, password: 'uno', confirmation: 'due' });
    assert.equal(answer.body, 'Le password non coincidono');
    await sleep(300);
    assert.equal(await xdotool('search', '--onlyvisible', '--name', 'Velmora Notes archive').catch(() => ''), '');
  });

  test('a dialog in the interface language: cancelled answers null, a chosen name goes on', async () => {
    assert.equal((await app.invoke('set_ui_language', { locale: 'en-US' })).status, 200);

    const cancelled = await app.begin('archive_action', { kind: 'open', session: '', revision: 0 });
    const open = await dialogWindow('Open Velmora Notes archive');
    await app.screenshot('dialog-open');
    await xdotool('windowfocus', open);
    await xdotool('key', '--clearmodifiers', 'Escape');
    assert.deepEqual(await app.settled(cancelled), { status: 200, body: 'null' });

    const chosen = await app.begin('archive_action', { kind: 'new', session: '', revision: 0 });
    const save = await dialogWindow('New Velmora Notes archive');
    await xdotool('windowfocus', save);
    await xdotool('key', '--clearmodifiers', 'ctrl+a');
    await xdotool('type', '--delay', '20', `${app.runDir}/Prova`);
    await app.screenshot('dialog-save');
    await xdotool('key', '--clearmodifiers', 'Return');
    const answer = await app.settled(chosen);
    // The chosen path reached the archive preparation (which answers for itself).
    assert.notEqual(answer.body, 'null');
    assert.equal(app.exitStatus(), null);
  });
});
